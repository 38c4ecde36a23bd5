#include "indicators/smoothing.h"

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
    uint64_t carry = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const Uint128 p = static_cast<Uint128>(d_[i]) * k + carry;
      d_[i] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    if (carry != 0) Put(n_++, carry);
  }

  // this = this + b x m.
  void AddMul(const Natural& b, Uint128 m) {
    AddMul64(b, static_cast<uint64_t>(m), 0);
    AddMul64(b, static_cast<uint64_t>(m >> 64), 1);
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
    uint64_t carry = 0;
    std::size_t i = 0;
    for (; i < b.n_; ++i) {
      const Uint128 p = static_cast<Uint128>(b.d_[i]) * m + d_[i + shift] + carry;
      d_[i + shift] = static_cast<uint64_t>(p);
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
  // this += b x m for a natural b and a signed m.
  void AddMul(const Natural& b, Int128 m) {
    if (m < 0) {
      neg.AddMul(b, static_cast<Uint128>(0) - static_cast<Uint128>(m));
    } else {
      pos.AddMul(b, static_cast<Uint128>(m));
    }
  }
  // this += b x m for a natural m.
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

// The inputs as integers over one exponent.
struct Scaled {
  int32_t exponent = 0;  // common exponent of the values, -16 ... 0
  Int128 seed = 0;       // at exponent -16
  uint64_t multiplier = 0;
  uint64_t rest = 0;  // 10^16 - multiplier
};

// 64-bit coefficient of v at the given exponent (at most v's own), if any.
bool Rescaled(const Decimal& v, int32_t exponent, int64_t& out) {
  const std::optional<Int128> c = v.Coefficient128();
  if (!c || *c > INT64_MAX || *c < INT64_MIN) return false;
  const int32_t gap = v.Exponent() - exponent;
  if (gap < 0 || gap > 18) return false;
  return !__builtin_mul_overflow(static_cast<int64_t>(*c), decimal_internal::kPow10x64[gap], &out);
}

bool Scale(const Decimal& seed, std::span<const Decimal> values, const Decimal& multiplier,
           Scaled& s) {
  const std::optional<Int128> seed_coef = seed.Coefficient128();
  const std::optional<Int128> m = multiplier.Coefficient128();
  if (!seed_coef || seed.Exponent() != -kPlaces || !m || multiplier.Exponent() != -kPlaces ||
      *m < 0 || *m > static_cast<Int128>(kScale)) {
    return false;
  }
  s.seed = *seed_coef;
  s.multiplier = static_cast<uint64_t>(*m);
  s.rest = kScale - s.multiplier;
  s.exponent = 0;
  for (const Decimal& v : values) s.exponent = std::min(s.exponent, v.Exponent());
  if (s.exponent < -kPlaces) return false;
  int64_t unused;
  for (const Decimal& v : values) {
    if (!Rescaled(v, s.exponent, unused)) return false;
  }
  return true;
}

std::size_t BitLength(Int128 v) {
  const Uint128 m = v < 0 ? static_cast<Uint128>(0) - static_cast<Uint128>(v) : v;
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  return hi != 0 ? 128 - static_cast<std::size_t>(std::countl_zero(hi))
                 : 64 - static_cast<std::size_t>(std::countl_zero(static_cast<uint64_t>(m)));
}

// Scratch limbs: on the stack for the usual lengths.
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

// Runs e (and, when twice, r) over the values. Averages are convex
// combinations, so |e| stays within the largest of |seed| and |values|, and
// so does each of its positive and negative parts; each step scales the
// integers by one more 10^16.
std::optional<Decimal> Smooth(const Decimal& seed, std::span<const Decimal> values,
                              const Decimal& multiplier, bool twice) {
  Scaled s;
  if (!Scale(seed, values, multiplier, s)) return std::nullopt;
  const std::size_t steps = values.size() + (twice ? 1 : 0);
  const std::size_t bits =
      std::max<std::size_t>(BitLength(s.seed), 64 + kBitsPerStep) + kBitsPerStep * steps + 64;
  const std::size_t width = bits / 64 + 2;
  Scratch scratch(width * (twice ? 5 : 3));
  uint64_t* limbs = scratch.get();
  auto next = [&]() {
    Natural n(limbs, width);
    limbs += width;
    return n;
  };
  // e_k x 10^(16 (k + 1)); the values enter scaled by power = 10^(exponent + 16 k).
  Signed e{next(), next()};
  Natural power = next();
  e.Assign(s.seed);
  power.Assign(decimal_internal::kPow10x64[kPlaces + s.exponent]);
  // r_k x 10^(16 (k + 2)), seeded with e_0.
  Signed r{twice ? next() : Natural(nullptr, 0), twice ? next() : Natural(nullptr, 0)};
  if (twice) {
    r.Assign(0);
    r.AddMul(e, kScale);
  }
  for (std::size_t k = 0; k < values.size(); ++k) {
    int64_t c = 0;
    Rescaled(values[k], s.exponent, c);
    e.Mul(s.rest);
    e.AddMul(power, static_cast<Int128>(c) * s.multiplier);
    if (k + 1 < values.size()) power.Mul(kScale);
    if (twice) {
      r.Mul(s.rest);
      r.AddMul(e, s.multiplier);
    }
  }
  if (!e.ok() || !power.ok() || (twice && !r.ok())) return std::nullopt;
  const int32_t exponent = -kPlaces * static_cast<int32_t>(values.size() + 1);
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
