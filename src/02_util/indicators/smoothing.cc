#include "02_util/indicators/smoothing.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace qv::indicators::internal {

namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

constexpr int32_t kPlaces = 16;
constexpr uint64_t kScale = 10000000000000000;  // 10^16
// 10^16 < 2^54: each factor of 10^16 adds at most 54 bits.
constexpr std::size_t kBitsPerStep = 54;
// Inputs whose exponents lie further apart are left to the decimal steps,
// which scale them just the same, only not in bounded scratch space.
constexpr int64_t kMaxSpread = 4096;

// A natural number in little-endian 64-bit limbs over storage it does not
// own; limbs at and above size() are zero. A write past the capacity clears
// ok() instead of happening (the bounds below make that unreachable).
class Natural {
 public:
  Natural(uint64_t* limbs, std::size_t capacity) : d_(limbs), capacity_(capacity) {}

  bool ok() const { return ok_; }
  bool IsZero() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  const uint64_t* data() const { return d_; }

  // Sets the value on zero storage.
  void Assign(Uint128 v) {
    if (capacity_ < 2) {
      ok_ = false;
      return;
    }
    d_[0] = static_cast<uint64_t>(v);
    d_[1] = static_cast<uint64_t>(v >> 64);
    n_ = d_[1] != 0 ? 2 : (d_[0] != 0 ? 1 : 0);
  }

  // this = this x k.
  void Mul(uint64_t k) {
    uint64_t* __restrict d = d_;
    const std::size_t n = n_;
    uint64_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Uint128 p = static_cast<Uint128>(d[i]) * k + carry;
      d[i] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    if (carry != 0) Put(n_++, carry);
  }

  // Sets the magnitude of v's coefficient on zero storage.
  void Load(const Decimal& v) {
    n_ = v.CoefficientLimbs(std::span<uint64_t>(d_, capacity_));
    if (n_ > capacity_) {
      n_ = 0;
      ok_ = false;
    }
  }

  // Back to zero storage.
  void Clear() {
    std::fill_n(d_, n_, 0);
    n_ = 0;
  }

  // this = this x 10^n, n >= 0.
  void MulPow10(int64_t n) {
    for (; n > 18; n -= 18) Mul(decimal_internal::kPow10x64[18]);
    if (n > 0) Mul(decimal_internal::kPow10x64[n]);
  }

  // this = this + b x m.
  void AddMul(const Natural& b, uint64_t m) { AddMul64(b, m, 0); }

  // this = this x k + b x m in one pass (b's storage as wide as this).
  void MulAddMul(uint64_t k, const Natural& b, uint64_t m) {
    const std::size_t n = std::max(n_, b.n_);
    if (n > capacity_) {
      ok_ = false;
      return;
    }
    uint64_t* __restrict d = d_;
    const uint64_t* __restrict bd = b.d_;
    uint64_t carry1 = 0;
    uint64_t carry2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Uint128 p1 = static_cast<Uint128>(d[i]) * k + carry1;
      const Uint128 p2 = static_cast<Uint128>(bd[i]) * m + static_cast<uint64_t>(p1) + carry2;
      d[i] = static_cast<uint64_t>(p2);
      carry1 = static_cast<uint64_t>(p1 >> 64);
      carry2 = static_cast<uint64_t>(p2 >> 64);
    }
    n_ = n;
    const Uint128 top = static_cast<Uint128>(carry1) + carry2;
    if (top != 0) Put(n_++, static_cast<uint64_t>(top));
    if ((top >> 64) != 0) Put(n_++, static_cast<uint64_t>(top >> 64));
    Trim();
  }
  void AddMul(const Natural& b, const Natural& m) {
    for (std::size_t j = 0; j < m.n_; ++j) AddMul64(b, m.d_[j], j);
  }

  // this = this - b, for b <= this.
  void Sub(const Natural& b) {
    uint64_t borrow = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const uint64_t bi = i < b.n_ ? b.d_[i] : 0;
      const uint64_t x = d_[i];
      const uint64_t r = x - bi - borrow;
      borrow = (x < bi || (x == bi && borrow != 0)) ? 1 : 0;
      d_[i] = r;
    }
    Trim();
  }

  friend int Compare(const Natural& a, const Natural& b) {
    if (a.n_ != b.n_) return a.n_ < b.n_ ? -1 : 1;
    for (std::size_t i = a.n_; i-- > 0;) {
      if (a.d_[i] != b.d_[i]) return a.d_[i] < b.d_[i] ? -1 : 1;
    }
    return 0;
  }

 private:
  void Put(std::size_t i, uint64_t v) {
    if (i < capacity_) {
      d_[i] = v;
    } else {
      ok_ = false;
    }
  }

  void AddMul64(const Natural& b, uint64_t m, std::size_t shift) {
    if (m == 0 || b.n_ == 0) return;
    if (b.n_ + shift > capacity_) {
      ok_ = false;
      return;
    }
    uint64_t* __restrict d = d_ + shift;
    const uint64_t* __restrict bd = b.d_;
    const std::size_t bn = b.n_;
    uint64_t carry = 0;
    std::size_t i = 0;
    for (; i < bn; ++i) {
      const Uint128 p = static_cast<Uint128>(bd[i]) * m + d[i] + carry;
      d[i] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    std::size_t j = i + shift;
    for (; carry != 0 && j < capacity_; ++j) {
      const Uint128 s = static_cast<Uint128>(d_[j]) + carry;
      d_[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    if (carry != 0) ok_ = false;
    n_ = std::max(n_, j);
    Trim();
  }

  void Trim() {
    while (n_ > 0 && d_[n_ - 1] == 0) --n_;
  }

  uint64_t* d_;
  std::size_t capacity_;
  std::size_t n_ = 0;
  bool ok_ = true;
};

// A signed number as the difference of two naturals: the steps are linear,
// so positive and negative parts can be carried apart without comparisons.
struct Signed {
  Natural pos;
  Natural neg;

  bool ok() const { return pos.ok() && neg.ok(); }
  void Assign(Int128 v) {
    if (v < 0) {
      neg.Assign(static_cast<Uint128>(0) - static_cast<Uint128>(v));
    } else {
      pos.Assign(static_cast<Uint128>(v));
    }
  }
  void Mul(uint64_t k) {
    pos.Mul(k);
    neg.Mul(k);
  }
  void MulPow10(int64_t n) {
    pos.MulPow10(n);
    neg.MulPow10(n);
  }
  // this = this x k + b x m, m negated when negative.
  void MulAddMul(uint64_t k, const Natural& b, const Natural& m, bool negative) {
    Natural& to = negative ? neg : pos;
    Natural& other = negative ? pos : neg;
    other.Mul(k);
    if (m.size() <= 1) {
      to.MulAddMul(k, b, m.size() == 0 ? 0 : m.data()[0]);
    } else {
      to.Mul(k);
      to.AddMul(b, m);
    }
  }
  // this = this x k + b x m.
  void MulAddMul(uint64_t k, const Signed& b, uint64_t m) {
    pos.MulAddMul(k, b.pos, m);
    neg.MulAddMul(k, b.neg, m);
  }
  // this += b x m.
  void AddMul(const Signed& b, uint64_t m) {
    pos.AddMul(b.pos, m);
    neg.AddMul(b.neg, m);
  }
  // The value x 10^exponent; spoils this.
  Decimal ToDecimal(int32_t exponent) {
    const bool negative = Compare(pos, neg) < 0;
    Natural& big = negative ? neg : pos;
    big.Sub(negative ? pos : neg);
    return Decimal::FromLimbs(std::span<const uint64_t>(big.data(), big.size()), negative,
                              exponent);
  }
};

// Scratch limbs, zeroed: on the stack for the usual lengths.
class Scratch {
 public:
  explicit Scratch(std::size_t limbs) {
    if (limbs <= kStack) {
      std::fill_n(stack_, limbs, 0);
      data_ = stack_;
    } else {
      heap_.assign(limbs, 0);
      data_ = heap_.data();
    }
  }
  uint64_t* get() { return data_; }

 private:
  static constexpr std::size_t kStack = 512;
  uint64_t stack_[kStack];
  std::vector<uint64_t> heap_;
  uint64_t* data_;
};

// An upper bound of the bits of 10^digits (log2(10) < 3.322).
std::size_t BitsOfPow10(int64_t digits) {
  return static_cast<std::size_t>(digits) * 3322 / 1000 + 1;
}

std::size_t BitLength(Int128 v) {
  const Uint128 m = v < 0 ? static_cast<Uint128>(0) - static_cast<Uint128>(v) : v;
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  return hi != 0 ? 128 - static_cast<std::size_t>(std::countl_zero(hi))
                 : 64 - static_cast<std::size_t>(std::countl_zero(static_cast<uint64_t>(m)));
}

// How the inputs map onto integers. The values enter at exponent `values`
// (the smallest of theirs, at most 0) and the averages start at `base`
// (at most -16); step k leaves e at base - 16 k.
struct Plan {
  int32_t values = 0;
  int32_t base = -kPlaces;
  Int128 seed = 0;  // at exponent -16
  uint64_t multiplier = 0;
  uint64_t rest = 0;     // 10^16 - multiplier
  std::size_t bits = 0;  // bound of |e| (and |r|) and of every scratch number
};

bool MakePlan(const Decimal& seed, std::span<const Decimal> values, const Decimal& multiplier,
              bool twice, Plan& plan) {
  const std::optional<Int128> seed_coef = seed.Coefficient128();
  const std::optional<Int128> m = multiplier.Coefficient128();
  if (!seed_coef || seed.Exponent() != -kPlaces || !m || multiplier.Exponent() != -kPlaces ||
      *m < 0 || *m > static_cast<Int128>(kScale)) {
    return false;
  }
  plan.seed = *seed_coef;
  plan.multiplier = static_cast<uint64_t>(*m);
  plan.rest = kScale - plan.multiplier;
  int32_t highest = -kPlaces;
  for (const Decimal& v : values) {
    if (v.IsZero()) continue;  // adds nothing, whatever its exponent
    plan.values = std::min(plan.values, v.Exponent());
    highest = std::max(highest, v.Exponent());
  }
  plan.base = std::min(plan.values, -kPlaces);
  if (static_cast<int64_t>(highest) - plan.base > kMaxSpread) return false;
  // |e| never exceeds the largest of |seed| and |values|: each average is a
  // convex combination of them, and so is each of its positive and negative
  // parts. At exponent base that takes:
  std::size_t largest = BitLength(plan.seed) + BitsOfPow10(-kPlaces - plan.base);
  for (const Decimal& v : values) {
    if (v.IsZero()) continue;
    largest = std::max(largest, 64 * v.CoefficientLimbs({}) +
                                    BitsOfPow10(static_cast<int64_t>(v.Exponent()) - plan.base));
  }
  // Every step scales by one more 10^16, the second smoothing by one more.
  plan.bits = largest + kBitsPerStep * (values.size() + (twice ? 2 : 1)) + 64;
  return true;
}

// e = seed, then e = x m + e (1 - m) for each value; with twice, also
// r = seed, then r = e m + r (1 - m) after each step of e.
std::optional<Decimal> Smooth(const Decimal& seed, std::span<const Decimal> values,
                              const Decimal& multiplier, bool twice) {
  Plan plan;
  if (!MakePlan(seed, values, multiplier, twice, plan)) return std::nullopt;
  const std::size_t width = plan.bits / 64 + 2;
  Scratch scratch(width * (twice ? 6 : 4));
  uint64_t* limbs = scratch.get();
  auto next = [&]() {
    Natural n(limbs, width);
    limbs += width;
    return n;
  };
  // e_k x 10^-(base - 16 k).
  Signed e{next(), next()};
  e.Assign(plan.seed);
  e.MulPow10(-kPlaces - plan.base);
  // x m enters e_k as x scaled to exponent values, times
  // power = m x 10^(values - base + 16 (k - 1)), k >= 1.
  Natural power = next();
  power.Assign(plan.multiplier);
  power.MulPow10(static_cast<int64_t>(plan.values) - plan.base);
  Natural term = next();
  // r_k x 10^-(base - 16 (k + 1)), seeded with e_0.
  Signed r{twice ? next() : Natural(nullptr, 0), twice ? next() : Natural(nullptr, 0)};
  if (twice) r.AddMul(e, kScale);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const Decimal& v = values[k];
    if (v.IsZero()) {
      e.Mul(plan.rest);
    } else {
      term.Clear();
      term.Load(v);
      term.MulPow10(static_cast<int64_t>(v.Exponent()) - plan.values);
      e.MulAddMul(plan.rest, power, term, v.IsNegative());
    }
    if (k + 1 < values.size()) power.Mul(kScale);
    if (twice) r.MulAddMul(plan.rest, e, plan.multiplier);
  }
  if (!e.ok() || !power.ok() || !term.ok() || (twice && !r.ok())) return std::nullopt;
  const int32_t exponent = plan.base - kPlaces * static_cast<int32_t>(values.size());
  return twice ? r.ToDecimal(exponent - kPlaces) : e.ToDecimal(exponent);
}

}  // namespace

std::optional<Decimal> SmoothExactly(const Decimal& seed, std::span<const Decimal> values,
                                     const Decimal& multiplier) {
  return Smooth(seed, values, multiplier, false);
}

std::optional<Decimal> SmoothTwiceExactly(const Decimal& seed, std::span<const Decimal> values,
                                          const Decimal& multiplier) {
  return Smooth(seed, values, multiplier, true);
}

}  // namespace qv::indicators::internal
