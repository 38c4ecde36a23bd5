#include "01_vocab/base/decimal.h"

#include <algorithm>
#include <atomic>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <system_error>

namespace qv {

using BigInt = boost::multiprecision::cpp_int;
using decimal_internal::Int128;
using decimal_internal::kMaxInline;
using decimal_internal::kMaxPow10;
using decimal_internal::kPow10;
using decimal_internal::Uint128;

struct Decimal::BigRep {
  explicit BigRep(BigInt c) : coef(std::move(c)) {}
  mutable std::atomic<uint32_t> refs{1};
  const BigInt coef;
};

void Decimal::Retain(const BigRep* big) noexcept {
  big->refs.fetch_add(1, std::memory_order_relaxed);
}

void Decimal::Release(const BigRep* big) noexcept {
  if (big->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete big;
}

int Decimal::SignOfBig(const BigRep* big) noexcept { return big->coef.sign(); }

namespace {

enum RoundingMode { kHalfAway = 0, kFloor = 1, kCeil = 2, kTruncate = 3 };

[[noreturn]] void ExponentOutOfRange() {
  std::fputs("qv::Decimal: exponent out of the int32 range\n", stderr);
  std::abort();
}

int32_t CheckedExponent(int64_t exp) {
  if (exp < std::numeric_limits<int32_t>::min() || exp > std::numeric_limits<int32_t>::max()) {
    ExponentOutOfRange();
  }
  return static_cast<int32_t>(exp);
}

// Exponent of a zero result: any value will do, so keep it representable.
int32_t ClampedExponent(int64_t exp) {
  return static_cast<int32_t>(std::clamp<int64_t>(exp, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

Uint128 Magnitude(Int128 c) { return c < 0 ? -static_cast<Uint128>(c) : static_cast<Uint128>(c); }

int DigitsOf(Uint128 u) {
  int n = 1;
  while (n <= kMaxPow10 && u >= static_cast<Uint128>(kPow10.v[n])) ++n;
  return n;
}

BigInt Pow10Big(int64_t n) {
  static const BigInt kTen = 10;
  if (n <= kMaxPow10) return BigInt(kPow10.v[n]);
  return boost::multiprecision::pow(kTen, static_cast<unsigned>(n));
}

// Number of decimal digits of |c| (1 for zero).
int64_t DigitsOf(const BigInt& c) {
  if (c.is_zero()) return 1;
  BigInt m = abs(c);
  uint64_t bits = boost::multiprecision::msb(m) + 1;
  // The estimate from the bit length is the digit count or one below it;
  // the checks also absorb any rounding of the estimate itself.
  int64_t d = static_cast<int64_t>(static_cast<double>(bits - 1) * 0.30102999566398119521) + 1;
  if (d > 1 && m < Pow10Big(d - 1)) return d - 1;
  if (m >= Pow10Big(d)) ++d;
  return d;
}

// Writes the decimal digits of u ending at end; returns the first digit.
char* WriteDigits(Uint128 u, char* end) {
  constexpr uint64_t k1e19 = 10000000000000000000ULL;
  char* p = end;
  while (u > std::numeric_limits<uint64_t>::max()) {
    uint64_t chunk = static_cast<uint64_t>(u % k1e19);
    u /= k1e19;
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  uint64_t v = static_cast<uint64_t>(u);
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return p;
}

// Adds the rounding step chosen by mode to a truncated quotient q whose
// dropped remainder is r (same sign as the dividend) out of a positive d.
template <class T>
void AdjustQuotient(T& q, const T& r, const T& d, int mode, int sign) {
  if (r == 0) return;
  switch (mode) {
    case kHalfAway: {
      // |r| >= d / 2, written so that nothing can overflow.
      const T m = r < 0 ? T(-r) : r;
      if (m >= T(d - m)) q += sign;
      break;
    }
    case kFloor:
      if (r < 0) q -= 1;
      break;
    case kCeil:
      if (r > 0) q += 1;
      break;
    default:
      break;
  }
}

// The result of rounding a value of magnitude below half the unit away.
int TinyRounded(int mode, int sign) {
  if (mode == kFloor && sign < 0) return -1;
  if (mode == kCeil && sign > 0) return 1;
  return 0;
}

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

// Arithmetic modulo the Mersenne prime 2^61 - 1, for hashing by value.
constexpr uint64_t kHashPrime = (uint64_t{1} << 61) - 1;
constexpr uint64_t kTwo64ModP = 8;  // 2^64 = 2^3 x 2^61

constexpr uint64_t ModP(Uint128 v) {
  // 2^61 = 1: fold the 61-bit pieces.
  uint64_t r = static_cast<uint64_t>(v & kHashPrime) +
               static_cast<uint64_t>((v >> 61) & kHashPrime) + static_cast<uint64_t>(v >> 122);
  r = (r & kHashPrime) + (r >> 61);
  return r >= kHashPrime ? r - kHashPrime : r;
}

constexpr uint64_t MulModP(uint64_t a, uint64_t b) { return ModP(static_cast<Uint128>(a) * b); }

constexpr uint64_t PowModP(uint64_t base, uint64_t n) {
  uint64_t r = 1;
  for (; n != 0; n >>= 1) {
    if (n & 1) r = MulModP(r, base);
    base = MulModP(base, base);
  }
  return r;
}

constexpr uint64_t kInverseTenModP = PowModP(10, kHashPrime - 2);  // Fermat
static_assert(MulModP(10, kInverseTenModP) == 1);

struct Pow10ModPTable {
  static constexpr int kN = 40;
  uint64_t up[kN + 1];
  uint64_t down[kN + 1];
  constexpr Pow10ModPTable() : up(), down() {
    up[0] = down[0] = 1;
    for (int i = 1; i <= kN; ++i) {
      up[i] = MulModP(up[i - 1], 10);
      down[i] = MulModP(down[i - 1], kInverseTenModP);
    }
  }
};
constexpr Pow10ModPTable kPow10ModP{};

// 10^e modulo the prime, for any exponent.
uint64_t Pow10ModP(int32_t e) {
  if (e >= 0 && e <= Pow10ModPTable::kN) return kPow10ModP.up[e];
  if (e < 0 && e >= -Pow10ModPTable::kN) return kPow10ModP.down[-e];
  const uint64_t n =
      e < 0 ? -static_cast<uint64_t>(static_cast<int64_t>(e)) : static_cast<uint64_t>(e);
  return PowModP(e < 0 ? kInverseTenModP : 10, n);
}

const Error& ErrInt64Range() {
  static const Error err = NewError("decimal out of int64 range");
  return err;
}

}  // namespace

// Access to the representation for the helpers of this file.
struct DecimalAccess {
  static bool Inline(const Decimal& d) { return d.big_ == nullptr; }
  static Int128 Coef(const Decimal& d) { return d.coef_; }
  static BigInt Big(const Decimal& d) { return d.big_ != nullptr ? d.big_->coef : BigInt(d.coef_); }

  // Normalises: coefficients that fit are held inline.
  static Decimal Make(BigInt c, int64_t exp) {
    if (c.is_zero()) return Decimal(0, ClampedExponent(exp));
    int32_t e = CheckedExponent(exp);
    const auto& backend = c.backend();
    if (backend.size() <= 2) {
      Uint128 m = backend.limbs()[0];
      if (backend.size() == 2) m |= static_cast<Uint128>(backend.limbs()[1]) << 64;
      if (m <= static_cast<Uint128>(kMaxInline)) {
        Int128 v = static_cast<Int128>(m);
        return Decimal(backend.sign() ? -v : v, e);
      }
    }
    Decimal d;
    d.big_ = new Decimal::BigRep(std::move(c));
    d.exp_ = e;
    return d;
  }
};

// ---- construction ----

namespace {

// A long text is quoted in part: an error message stays readable.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return fmt::format("{:?}", text);
  return fmt::format("{:?}... ({} bytes)", text.substr(0, kShown), text.size());
}

}  // namespace

Result<Decimal> Decimal::Parse(std::string_view text) { return ParseText(text, true); }

Result<Decimal> Decimal::ParseText(std::string_view text, bool bounded) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  {
    // Fast path for the usual prices and quantities: [+-]digits[.digits]
    // with at most 19 digits, no exponent.
    bool negative = false;
    if (n > 0 && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      i = 1;
    }
    uint64_t acc = 0;
    int digits = 0;
    int frac = -1;  // digits after the point; -1 before any point
    for (; i < n; ++i) {
      const char c = s[i];
      if (c >= '0' && c <= '9') {
        acc = acc * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
        if (frac >= 0) ++frac;
      } else if (c == '.' && frac < 0) {
        frac = 0;
      } else {
        break;
      }
    }
    if (i == n && digits > 0 && digits <= 19) {
      const Int128 v = static_cast<Int128>(acc);
      return Decimal(negative ? -v : v, frac > 0 ? -frac : 0);
    }
    i = 0;
  }
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::size_t int_begin = i;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i;
  std::size_t frac_end = i;
  if (i < n && s[i] == '.') {
    frac_begin = ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    frac_end = i;
  }
  const std::size_t int_digits = int_end - int_begin;
  const std::size_t frac_digits = frac_end - frac_begin;
  bool ok = int_digits + frac_digits > 0;
  int64_t exp = 0;
  if (ok && i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    const std::size_t exp_begin = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      // Saturate: anything this large is refused below.
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    ok = i > exp_begin;
    if (exp_negative) exp = -exp;
  }
  ok = ok && i == n;
  if (!ok) return Fail(Errorf("can't convert {} to decimal", Quoted(text)));
  exp -= static_cast<int64_t>(std::min<std::size_t>(frac_digits, 1000000000));
  // Significant digits, leading zeros skipped.
  std::size_t first = int_begin;
  while (first < int_end && s[first] == '0') ++first;
  if (first == int_end) {
    first = frac_begin;
    while (first < frac_end && s[first] == '0') ++first;
  }
  const std::size_t significant =
      first < int_end ? (int_end - first) + frac_digits : frac_end - first;
  if (bounded) {
    // exp is within +-2e9 here, so nothing below overflows.
    if (significant == 0) {
      ok = exp >= kMinParseExponent && exp <= kMaxMagnitude;
    } else {
      const int64_t lead = exp + static_cast<int64_t>(significant) - 1;  // place of the first digit
      ok = significant <= static_cast<std::size_t>(kMaxSignificantDigits) &&
           lead >= kMinMagnitude && lead < kMaxMagnitude;
    }
    if (!ok) return Fail(Errorf("can't convert {} to decimal: out of range", Quoted(text)));
  } else {
    ok = exp >= -kMaxLiteralExponent && exp <= kMaxLiteralExponent &&
         significant <= static_cast<std::size_t>(kMaxLiteralDigits);
    // String writes a positive exponent as zeros: the text it gives must
    // read back, so the zeros count towards the limit.
    if (ok && significant > 0 && exp > 0) {
      ok = significant + static_cast<std::size_t>(exp) <=
           static_cast<std::size_t>(kMaxLiteralDigits);
    }
    if (!ok) return Fail(Errorf("can't convert {} to decimal", Quoted(text)));
  }

  const int32_t e = static_cast<int32_t>(exp);
  // Up to 38 significant digits accumulate in 128 bits; longer coefficients
  // continue in 19-digit chunks into an arbitrary-precision integer.
  constexpr uint64_t k1e19 = 10000000000000000000ULL;
  Int128 acc = 0;
  int count = 0;
  BigInt big;
  bool use_big = false;
  uint64_t chunk = 0;
  int chunk_len = 0;
  auto feed = [&](std::size_t from, std::size_t to) {
    for (std::size_t p = from; p < to; ++p) {
      const int digit = s[p] - '0';
      if (!use_big) {
        if (count < kMaxPow10) {
          acc = acc * 10 + digit;
          ++count;
          continue;
        }
        use_big = true;
        big = BigInt(acc);
      }
      chunk = chunk * 10 + static_cast<uint64_t>(digit);
      if (++chunk_len == 19) {
        big = big * k1e19 + chunk;
        chunk = 0;
        chunk_len = 0;
      }
    }
  };
  if (first < int_end) {
    feed(first, int_end);
    feed(frac_begin, frac_end);
  } else {
    feed(first, frac_end);
  }
  if (use_big) {
    if (chunk_len > 0) big = big * static_cast<uint64_t>(kPow10.v[chunk_len]) + chunk;
    if (negative) big = -big;
    return DecimalAccess::Make(std::move(big), e);
  }
  return Decimal(negative ? -acc : acc, e);
}

Decimal Decimal::MustParse(std::string_view text) {
  Result<Decimal> d = ParseText(text, false);
  if (!d) {
    std::fprintf(stderr, "qv::Decimal::MustParse: %s\n", d.error().Text().c_str());
    std::abort();
  }
  return *std::move(d);
}

Result<Decimal> Decimal::FromDoubleChecked(double value) {
  if (!std::isfinite(value)) return Fail(Errorf("can't convert {} to decimal", value));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  if (ec != std::errc()) return Fail(Errorf("can't convert {} to decimal", value));
  // Doubles reach 1e308 and 5e-324, beyond what Parse accepts.
  return ParseText(std::string_view(buf, static_cast<std::size_t>(end - buf)), false);
}

Decimal Decimal::FromDouble(double value) {
  Result<Decimal> d = FromDoubleChecked(value);
  return d ? *std::move(d) : Decimal();
}

Decimal Decimal::FromLimbs(std::span<const uint64_t> magnitude, bool negative, int32_t exponent) {
  std::size_t n = magnitude.size();
  while (n > 0 && magnitude[n - 1] == 0) --n;
  if (n <= 2) {
    Uint128 m = n > 0 ? magnitude[0] : 0;
    if (n == 2) m |= static_cast<Uint128>(magnitude[1]) << 64;
    if (m <= static_cast<Uint128>(kMaxInline)) {
      const Int128 v = static_cast<Int128>(m);
      return Decimal(negative ? -v : v, exponent);
    }
  }
  static_assert(sizeof(boost::multiprecision::limb_type) == sizeof(uint64_t));
  BigInt c;
  auto& backend = c.backend();
  backend.resize(n, n);
  std::memcpy(backend.limbs(), magnitude.data(), n * sizeof(uint64_t));
  backend.normalize();
  backend.sign(negative);
  return DecimalAccess::Make(std::move(c), exponent);
}

std::size_t Decimal::CoefficientLimbs(std::span<uint64_t> out) const noexcept {
  if (big_ == nullptr) {
    const Uint128 m = Magnitude(coef_);
    const std::size_t n = (m >> 64) != 0 ? 2 : (m != 0 ? 1 : 0);
    if (out.size() >= n) {
      if (n > 0) out[0] = static_cast<uint64_t>(m);
      if (n > 1) out[1] = static_cast<uint64_t>(m >> 64);
    }
    return n;
  }
  const auto& backend = big_->coef.backend();
  const std::size_t n = backend.size();
  if (out.size() >= n) std::memcpy(out.data(), backend.limbs(), n * sizeof(uint64_t));
  return n;
}

bool Decimal::WithinParseBounds() const {
  if (IsZero()) return true;  // written "0"
  const int64_t digits = NumDigits();
  const int64_t lead = static_cast<int64_t>(exp_) + digits - 1;
  if (lead < kMinMagnitude || lead >= kMaxMagnitude) return false;
  if (digits <= kMaxSignificantDigits) return true;
  // String drops trailing fractional zeros: the text has few enough digits
  // when the value holds no digit below the last place Parse allows.
  return Truncate(static_cast<int32_t>(kMaxSignificantDigits - 1 - lead)) == *this;
}

// ---- arithmetic ----

// The sums operator+ leaves out of line: coefficients beyond 64 bits or
// exponents further apart, aligned in 128 bits where they fit.
Decimal Decimal::AddWide(const Decimal& a, const Decimal& b) {
  if (a.big_ == nullptr && b.big_ == nullptr) {
    int64_t gap = static_cast<int64_t>(a.exp_) - b.exp_;
    const int32_t exp = gap > 0 ? b.exp_ : a.exp_;
    // Scale the operand with the larger exponent down to the smaller one.
    Int128 x = a.coef_;
    Int128 y = b.coef_;
    Int128& scaled = gap > 0 ? x : y;
    if (gap < 0) gap = -gap;
    Int128 sum;
    if (gap <= kMaxPow10 && !__builtin_mul_overflow(scaled, kPow10.v[gap], &scaled) &&
        !__builtin_add_overflow(x, y, &sum) && sum >= -kMaxInline) {
      return Decimal(sum, exp);
    }
  }
  return AddSlow(a, b, false);
}

Decimal Decimal::AddSlow(const Decimal& a, const Decimal& b, bool negate_b) {
  const int32_t exp = std::min(a.exp_, b.exp_);
  // A zero with the larger exponent changes nothing (and needs no scaling).
  if (b.IsZero() && b.exp_ >= a.exp_) return a;
  if (a.IsZero() && a.exp_ >= b.exp_) return negate_b ? b.Neg() : b;
  BigInt x = DecimalAccess::Big(a);
  BigInt y = DecimalAccess::Big(b);
  if (a.exp_ > exp) x *= Pow10Big(static_cast<int64_t>(a.exp_) - exp);
  if (b.exp_ > exp) y *= Pow10Big(static_cast<int64_t>(b.exp_) - exp);
  if (negate_b) {
    x -= y;
  } else {
    x += y;
  }
  return DecimalAccess::Make(std::move(x), exp);
}

Decimal Decimal::MulSlow(const Decimal& a, const Decimal& b) {
  return DecimalAccess::Make(DecimalAccess::Big(a) * DecimalAccess::Big(b),
                             static_cast<int64_t>(a.exp_) + b.exp_);
}

Decimal Decimal::Neg() const {
  if (big_ == nullptr) return Decimal(-coef_, exp_);
  return DecimalAccess::Make(-big_->coef, exp_);
}

Decimal Decimal::Abs() const {
  if (big_ == nullptr) return Decimal(coef_ < 0 ? -coef_ : coef_, exp_);
  if (big_->coef.sign() > 0) return *this;
  return DecimalAccess::Make(-big_->coef, exp_);
}

Decimal Decimal::Shift(int32_t n) const {
  if (IsZero()) return Decimal(0, ClampedExponent(static_cast<int64_t>(exp_) + n));
  Decimal d = *this;
  d.exp_ = CheckedExponent(static_cast<int64_t>(exp_) + n);
  return d;
}

Result<Decimal> Decimal::DivRound(const Decimal& divisor, int32_t places) const {
  if (divisor.IsZero()) return Fail(ErrDivideByZero);
  places = std::max(places, -std::numeric_limits<int32_t>::max());
  const int32_t exp = -places;
  if (IsZero()) return Decimal(0, exp);
  const int sign = Sign() * divisor.Sign();
  // quotient = round(a.coef * 10^s / b.coef) with s chosen so that the
  // result has exactly places fractional digits.
  const int64_t s = static_cast<int64_t>(exp_) - divisor.exp_ + places;
  if (big_ == nullptr && divisor.big_ == nullptr) {
    Int128 num = coef_;
    Int128 den = divisor.coef_;
    Int128& scaled = s < 0 ? den : num;
    const int64_t n = s < 0 ? -s : s;
    if (n <= kMaxPow10 && !__builtin_mul_overflow(scaled, kPow10.v[n], &scaled) &&
        scaled >= -kMaxInline) {
      Int128 q = num / den;
      Int128 r = num % den;
      Int128 d = den < 0 ? -den : den;
      AdjustQuotient(q, r, d, kHalfAway, sign);
      return Decimal(q, exp);
    }
  }
  // A dividend far below half a unit of the last place rounds to zero; this
  // also keeps absurd scale gaps from allocating.
  if (s < 0 && -s >= NumDigits() - divisor.NumDigits() + 2) return Decimal(0, exp);
  BigInt num = DecimalAccess::Big(*this);
  BigInt den = DecimalAccess::Big(divisor);
  if (s > 0) num *= Pow10Big(s);
  if (s < 0) den *= Pow10Big(-s);
  BigInt q;
  BigInt r;
  boost::multiprecision::divide_qr(num, den, q, r);
  BigInt d = abs(den);
  AdjustQuotient(q, r, d, kHalfAway, sign);
  return DecimalAccess::Make(std::move(q), exp);
}

// ---- rounding ----

Decimal Decimal::RoundMode(int32_t places, int mode) const {
  places = std::max(places, -std::numeric_limits<int32_t>::max());
  if (places >= -static_cast<int64_t>(exp_)) return *this;
  const int32_t exp = -places;
  const int64_t k = static_cast<int64_t>(exp) - exp_;  // digits dropped, > 0
  const int sign = Sign();
  if (sign == 0) return Decimal(0, exp);
  if (big_ == nullptr) {
    if (k <= 18 && static_cast<int64_t>(coef_) == coef_) {
      // 64-bit division is several times cheaper than the 128-bit one.
      const int64_t d = decimal_internal::kPow10x64[k];
      int64_t q = static_cast<int64_t>(coef_) / d;
      const int64_t r = static_cast<int64_t>(coef_) % d;
      AdjustQuotient(q, r, d, mode, sign);
      return Decimal(q, exp);
    }
    if (k > kMaxPow10) return Decimal(TinyRounded(mode, sign), exp);
    Int128 d = kPow10.v[k];
    Int128 q = coef_ / d;
    Int128 r = coef_ % d;
    AdjustQuotient(q, r, d, mode, sign);
    return Decimal(q, exp);
  }
  if (k > DigitsOf(big_->coef)) return Decimal(TinyRounded(mode, sign), exp);
  BigInt d = Pow10Big(k);
  BigInt q;
  BigInt r;
  boost::multiprecision::divide_qr(big_->coef, d, q, r);
  AdjustQuotient(q, r, d, mode, sign);
  return DecimalAccess::Make(std::move(q), exp);
}

Decimal Decimal::Round(int32_t places) const { return RoundMode(places, kHalfAway); }
Decimal Decimal::RoundFloor(int32_t places) const { return RoundMode(places, kFloor); }
Decimal Decimal::RoundCeil(int32_t places) const { return RoundMode(places, kCeil); }
Decimal Decimal::Truncate(int32_t places) const { return RoundMode(places, kTruncate); }

// ---- inspection ----

int64_t Decimal::NumDigits() const {
  if (big_ == nullptr) return DigitsOf(Magnitude(coef_));
  return DigitsOf(big_->coef);
}

bool Decimal::IsInteger() const {
  if (exp_ >= 0 || IsZero()) return true;
  const int64_t k = -static_cast<int64_t>(exp_);
  if (big_ == nullptr) return k <= kMaxPow10 && coef_ % kPow10.v[k] == 0;
  if (k > DigitsOf(big_->coef)) return false;
  return (big_->coef % Pow10Big(k)).is_zero();
}

int Decimal::CmpSlow(const Decimal& other) const noexcept {
  const int sa = Sign();
  const int sb = other.Sign();
  if (sa != sb || sa == 0) return (sa > sb) - (sa < sb);
  // Compare the positions of the leading digits first: only values whose
  // leading digits line up get aligned, so the work stays within the
  // operands' own sizes.
  const int64_t lead_a = static_cast<int64_t>(exp_) + NumDigits();
  const int64_t lead_b = static_cast<int64_t>(other.exp_) + other.NumDigits();
  if (lead_a != lead_b) return (lead_a > lead_b) == (sa > 0) ? 1 : -1;
  const int32_t exp = std::min(exp_, other.exp_);
  BigInt x = DecimalAccess::Big(*this);
  BigInt y = DecimalAccess::Big(other);
  if (exp_ > exp) x *= Pow10Big(static_cast<int64_t>(exp_) - exp);
  if (other.exp_ > exp) y *= Pow10Big(static_cast<int64_t>(other.exp_) - exp);
  return x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
}

double Decimal::ToDouble() const {
  if (big_ == nullptr) {
    // Both operands exact: one IEEE operation rounds correctly.
    constexpr Int128 kExact = static_cast<Int128>(1) << 53;
    if (coef_ < kExact && coef_ > -kExact && exp_ >= -22 && exp_ <= 22) {
      static constexpr double kPow[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const double c = static_cast<double>(static_cast<int64_t>(coef_));
      return exp_ >= 0 ? c * kPow[exp_] : c / kPow[-exp_];
    }
  }
  // Otherwise the correctly rounded reading of "<coefficient>e<exponent>".
  double v = 0;
  std::errc ec;
  char exp_text[16];
  exp_text[0] = 'e';
  char* exp_end = std::to_chars(exp_text + 1, exp_text + sizeof(exp_text), exp_).ptr;
  if (big_ == nullptr) {
    char buf[64];
    char* digits_end = buf + 41;
    char* p = WriteDigits(Magnitude(coef_), digits_end);
    if (coef_ < 0) *--p = '-';
    const std::size_t exp_len = static_cast<std::size_t>(exp_end - exp_text);
    std::memcpy(digits_end, exp_text, exp_len);
    ec = std::from_chars(p, digits_end + exp_len, v).ec;
  } else {
    std::string text = big_->coef.str();
    text.append(exp_text, exp_end);
    ec = std::from_chars(text.data(), text.data() + text.size(), v).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    const bool huge = static_cast<int64_t>(exp_) + NumDigits() > 0;
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
    return IsNegative() ? -v : v;
  }
  return v;
}

Result<int64_t> Decimal::ToInt64() const {
  const Decimal t = Truncate(0);
  if (t.big_ != nullptr) return Fail(ErrInt64Range());
  if (t.coef_ == 0) return 0;
  Int128 v = t.coef_;
  if (t.exp_ > 0) {
    if (t.exp_ > 18 || __builtin_mul_overflow(v, kPow10.v[t.exp_], &v))
      return Fail(ErrInt64Range());
  }
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) {
    return Fail(ErrInt64Range());
  }
  return static_cast<int64_t>(v);
}

std::size_t Decimal::Hash() const noexcept {
  // The value c x 10^e is hashed as c x 10^e modulo a prime coprime to ten,
  // which equal values share whatever their exponents, in one pass over the
  // coefficient's limbs.
  const int sign = Sign();
  if (sign == 0) return static_cast<std::size_t>(Mix(0, 0));
  uint64_t c;
  if (big_ == nullptr) {
    c = ModP(Magnitude(coef_));
  } else {
    const auto& backend = big_->coef.backend();
    c = 0;
    for (std::size_t i = backend.size(); i-- > 0;) {
      c = ModP(static_cast<Uint128>(c) * kTwo64ModP + backend.limbs()[i]);
    }
  }
  const uint64_t h = MulModP(c, Pow10ModP(exp_));
  return static_cast<std::size_t>(Mix(static_cast<uint64_t>(sign), h));
}

// ---- text ----

namespace {

// Sign and magnitude digits of a decimal's coefficient.
struct Digits {
  bool negative = false;
  std::string_view digits;
  char buf[48];
  std::string big;
};

void DigitsOfDecimal(const Decimal& d, Digits& out) {
  out.negative = d.IsNegative();
  if (DecimalAccess::Inline(d)) {
    char* end = out.buf + sizeof(out.buf);
    char* p = WriteDigits(Magnitude(DecimalAccess::Coef(d)), end);
    out.digits = std::string_view(p, static_cast<std::size_t>(end - p));
    return;
  }
  BigInt m = DecimalAccess::Big(d);
  if (m.sign() < 0) m = -m;
  out.big = m.str();
  out.digits = out.big;
}

// Writes sign, digits and exponent as plain text with exactly frac_digits
// fractional digits (frac_digits >= -exp or trimmed, as the caller wants).
std::string Layout(const Digits& dg, int32_t exp, bool trim, int64_t min_frac) {
  std::string out;
  const std::string_view digits = dg.digits;
  const bool zero = digits == "0";
  if (exp >= 0) {
    out.reserve(digits.size() + static_cast<std::size_t>(exp) + 2 +
                static_cast<std::size_t>(std::max<int64_t>(min_frac, 0)));
    if (dg.negative && !zero) out += '-';
    out += digits;
    if (!zero) out.append(static_cast<std::size_t>(exp), '0');
    if (min_frac > 0) {
      out += '.';
      out.append(static_cast<std::size_t>(min_frac), '0');
    }
    return out;
  }
  const std::size_t frac = static_cast<std::size_t>(-static_cast<int64_t>(exp));
  std::string_view int_part;
  std::size_t lead_zeros = 0;  // zeros between the point and the digits
  std::string_view frac_part;
  if (digits.size() > frac) {
    int_part = digits.substr(0, digits.size() - frac);
    frac_part = digits.substr(digits.size() - frac);
  } else {
    lead_zeros = frac - digits.size();
    frac_part = digits;
  }
  if (trim) {
    while (!frac_part.empty() && frac_part.back() == '0') frac_part.remove_suffix(1);
    if (frac_part.empty()) lead_zeros = 0;
  }
  std::size_t pad = 0;
  const std::size_t written = lead_zeros + frac_part.size();
  if (min_frac > 0 && static_cast<std::size_t>(min_frac) > written) {
    pad = static_cast<std::size_t>(min_frac) - written;
  }
  out.reserve(int_part.size() + written + pad + 3);
  if (dg.negative && !zero) out += '-';
  if (int_part.empty()) {
    out += '0';
  } else {
    out += int_part;
  }
  if (written + pad > 0) {
    out += '.';
    out.append(lead_zeros, '0');
    out += frac_part;
    out.append(pad, '0');
  }
  return out;
}

}  // namespace

std::string Decimal::String() const {
  std::string out;
  AppendString(out);
  return out;
}

void Decimal::AppendString(std::string& out) const {
  if (big_ == nullptr && exp_ <= 0 && exp_ >= -40 && static_cast<int64_t>(coef_) == coef_) {
    // Fast path: a 64-bit coefficient written right to left into one buffer.
    const bool negative = coef_ < 0;
    uint64_t v = static_cast<uint64_t>(Magnitude(coef_));
    int frac = -exp_;
    while (frac > 0 && v % 10 == 0) {
      v /= 10;
      --frac;
    }
    if (v == 0) {
      out += '0';
      return;
    }
    char buf[64];
    char* end = buf + sizeof(buf);
    char* p = end;
    if (frac > 0) {
      for (int k = 0; k < frac; ++k) {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      *--p = '.';
    }
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    out.append(p, end);
    return;
  }
  Digits dg;
  DigitsOfDecimal(*this, dg);
  out += Layout(dg, exp_, true, 0);
}

std::string Decimal::StringFixed(int32_t places) const {
  const Decimal r = Round(places);
  Digits dg;
  DigitsOfDecimal(r, dg);
  return Layout(dg, r.exp_, false, places);
}

std::ostream& operator<<(std::ostream& out, const Decimal& d) { return out << d.String(); }

}  // namespace qv
