// Exact decimal numbers for prices, quantities and indicator values.
//
// A Decimal is coefficient x 10^exponent and keeps the exponent it was made
// with: 1.500 holds three fractional digits until it is rounded or re-created,
// although it compares equal to 1.5. Addition, subtraction and multiplication
// are exact; division rounds half away from zero to kDivisionPrecision
// fractional digits (or to a chosen number of places) and reports a zero
// divisor as an error value. Comparison, equality and hashing go by value.
//
// Representation: values whose coefficient fits in 128 bits are held inline
// and their +, -, x and comparison never touch the heap; larger coefficients
// move transparently to an immutable, reference-counted arbitrary-precision
// integer. Nothing here throws on bad input: text that is not a decimal gives
// an error value.
//
// Limits: Parse reads outside input (API bodies, configuration, exchange
// replies, stored records) and accepts only what money needs: a magnitude
// below 10^40 and, unless zero, at least 10^-40, written with at most
// kMaxSignificantDigits significant digits (trailing zeros count, as they are
// kept); a zero's exponent lies within kMinParseExponent..kMaxMagnitude.
// Arithmetic within these bounds stays cheap and exact. Everything else is
// refused with `can't convert "<text>" to decimal: out of range`. MustParse,
// for constants written in code, allows up to kMaxLiteralDigits digits and
// exponents up to +-kMaxLiteralExponent; the exponent itself is an int32_t;
// arithmetic whose exact result would need an exponent outside that range
// (only reachable by code that builds such values on purpose) is a
// programming error and aborts.
//
// Thread safety: a Decimal is a value; const use of one object from many
// threads is safe, and copies share their large coefficient safely (the
// shared part is immutable and reference-counted atomically).
#ifndef QV_01_VOCAB_BASE_DECIMAL_H_
#define QV_01_VOCAB_BASE_DECIMAL_H_

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv {

namespace decimal_internal {
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

// Largest coefficient held inline. The range is symmetric (the most negative
// 128-bit value is excluded) so negation never overflows.
inline constexpr Int128 kMaxInline = static_cast<Int128>(~static_cast<Uint128>(0) >> 1);

constexpr Int128 Pow10(int n) {
  Int128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

// 10^0 .. 10^38, every power of ten that fits in 128 signed bits.
inline constexpr int kMaxPow10 = 38;
struct Pow10Table {
  Int128 v[kMaxPow10 + 1];
  constexpr Pow10Table() : v() {
    for (int i = 0; i <= kMaxPow10; ++i) v[i] = Pow10(i);
  }
};
inline constexpr Pow10Table kPow10{};

// 10^0 .. 10^18 for 64 x 64 -> 128-bit products.
inline constexpr int64_t kPow10x64[19] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000,
                                          1000000000000000000};

// Zero when a coefficient fits in 64 signed bits (its high half is the sign
// extension of its low half), otherwise not.
constexpr uint64_t Above64(Int128 c) {
  return static_cast<uint64_t>(c >> 64) + (static_cast<uint64_t>(c) >> 63);
}
}  // namespace decimal_internal

// Number of fractional digits every decimal division rounds to.
inline constexpr int32_t kDivisionPrecision = 16;

// The error of a division by zero, made once and recognised by identity.
inline const Error ErrDivideByZero = NewError("cannot divide by 0");

class Decimal {
 public:
  // Parse's bounds: |value| < 10^kMaxMagnitude, a non-zero |value| is at
  // least 10^kMinMagnitude, at most kMaxSignificantDigits digits.
  static constexpr int32_t kMaxMagnitude = 40;
  static constexpr int32_t kMinMagnitude = -40;
  static constexpr int32_t kMaxSignificantDigits = 60;
  // The smallest exponent a parsed value can have.
  static constexpr int32_t kMinParseExponent = kMinMagnitude - kMaxSignificantDigits + 1;
  // MustParse refuses larger exponents and longer coefficients, and numbers
  // whose text would have more than kMaxLiteralDigits digits before the point.
  static constexpr int32_t kMaxLiteralExponent = 100000;
  static constexpr int32_t kMaxLiteralDigits = 100000;

  // Zero (exponent 0). Small values can be constinit constants:
  //   constinit const Decimal kHundred = Decimal::FromInt(100);
  constexpr Decimal() noexcept = default;
  Decimal(const Decimal& other) noexcept : coef_(other.coef_), big_(other.big_), exp_(other.exp_) {
    if (big_ != nullptr) Retain(big_);
  }
  Decimal(Decimal&& other) noexcept : coef_(other.coef_), big_(other.big_), exp_(other.exp_) {
    other.big_ = nullptr;
  }
  Decimal& operator=(const Decimal& other) noexcept {
    if (other.big_ != nullptr) Retain(other.big_);
    if (big_ != nullptr) Release(big_);
    coef_ = other.coef_;
    big_ = other.big_;
    exp_ = other.exp_;
    return *this;
  }
  Decimal& operator=(Decimal&& other) noexcept {
    if (this != &other) {
      if (big_ != nullptr) Release(big_);
      coef_ = other.coef_;
      big_ = other.big_;
      exp_ = other.exp_;
      other.big_ = nullptr;
    }
    return *this;
  }
  constexpr ~Decimal() {
    if (big_ != nullptr) Release(big_);
  }

  static constexpr Decimal FromInt(int64_t value) noexcept { return Decimal(value, 0); }
  // coefficient x 10^exponent, keeping the exponent.
  static constexpr Decimal New(int64_t coefficient, int32_t exponent) noexcept {
    return Decimal(coefficient, exponent);
  }
  // The decimal written by the shortest text that reads back as value
  // (0.1 gives 0.1, not 0.1000000000000000055...). NaN and infinities give
  // zero; FromDoubleChecked reports them.
  static Decimal FromDouble(double value);
  static Result<Decimal> FromDoubleChecked(double value);
  // coefficient x 10^exponent with the coefficient given as the 64-bit limbs
  // of its magnitude, least significant first, and its sign: the way back
  // for code that computes with wide integers of its own.
  static Decimal FromLimbs(std::span<const uint64_t> magnitude, bool negative, int32_t exponent);

  // Reads [+-]digits[.digits][(e|E)[+-]digits]; either side of the point may
  // be empty but not both ("5.", ".5"). Anything else (blanks, "nan", "inf",
  // hex, repeated signs, empty text) is refused with
  // `can't convert "<text>" to decimal` (a long text is quoted in part), and
  // values outside the bounds above with the same words and ": out of range".
  static Result<Decimal> Parse(std::string_view text);
  // For constants written in code only: aborts on text that does not parse
  // within the literal limits.
  static Decimal MustParse(std::string_view text);
  // Whether String()'s text of this value is within Parse's bounds, so that
  // it reads back.
  bool WithinParseBounds() const;

  // ---- arithmetic ----
  Decimal Add(const Decimal& other) const;
  Decimal Sub(const Decimal& other) const;
  Decimal Mul(const Decimal& other) const;
  Decimal Neg() const;
  Decimal Abs() const;
  // Quotient rounded half away from zero to kDivisionPrecision places.
  Result<Decimal> Div(const Decimal& divisor) const {
    return DivRound(divisor, kDivisionPrecision);
  }
  // Quotient rounded half away from zero to places fractional digits; the
  // result's exponent is -places. ErrDivideByZero for a zero divisor.
  Result<Decimal> DivRound(const Decimal& divisor, int32_t places) const;
  // Exactly this x 10^n.
  Decimal Shift(int32_t n) const;

  // ---- rounding ----
  // Each rounds to places fractional digits (negative places round to tens,
  // hundreds, ...) and gives a value with exponent -places. A value that
  // already has no more than places fractional digits comes back unchanged,
  // exponent included.
  Decimal Round(int32_t places) const;       // half away from zero
  Decimal RoundFloor(int32_t places) const;  // towards negative infinity
  Decimal RoundCeil(int32_t places) const;   // towards positive infinity
  Decimal Truncate(int32_t places) const;    // towards zero
  Decimal Floor() const { return RoundFloor(0); }
  Decimal Ceil() const { return RoundCeil(0); }

  // ---- inspection ----
  int Sign() const noexcept;
  bool IsZero() const noexcept { return Sign() == 0; }
  bool IsNegative() const noexcept { return Sign() < 0; }
  bool IsPositive() const noexcept { return Sign() > 0; }
  int32_t Exponent() const noexcept { return exp_; }
  // The coefficient (the value is coefficient x 10^Exponent()) when it fits
  // in 128 bits, as that of every ordinary price or quantity does.
  std::optional<decimal_internal::Int128> Coefficient128() const noexcept {
    if (big_ != nullptr) return std::nullopt;
    return coef_;
  }
  // The number of 64-bit limbs of the coefficient's magnitude (0 for zero);
  // writes them, least significant first, into out when out has room.
  // FromLimbs makes the decimal back from them, IsNegative() and Exponent().
  std::size_t CoefficientLimbs(std::span<uint64_t> out) const noexcept;
  // Digits of the coefficient (zero has one).
  int64_t NumDigits() const;
  bool IsInteger() const;
  // -1, 0 or 1 as this is less than, equal to or greater than other (by value).
  int Cmp(const Decimal& other) const noexcept;
  // The nearest double; values beyond the double range give +-infinity or 0.
  double ToDouble() const;
  // The integral part (truncated towards zero); an error when out of range.
  Result<int64_t> ToInt64() const;
  // Equal values (1.5 and 1.50) hash alike.
  std::size_t Hash() const noexcept;

  // ---- text ----
  // Canonical text: plain digits, no exponent, no trailing fractional zeros.
  std::string String() const;
  // Appends String's text to out (lists of candles write thousands).
  void AppendString(std::string& out) const;
  // Rounded half away from zero to places and padded with zeros to exactly
  // places fractional digits (none when places <= 0).
  std::string StringFixed(int32_t places) const;

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal operator-() const { return Neg(); }
  Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
  Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
  Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

  friend bool operator==(const Decimal& a, const Decimal& b) noexcept { return a.Cmp(b) == 0; }
  friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    int c = a.Cmp(b);
    return c < 0 ? std::weak_ordering::less
                 : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }

 private:
  using Int128 = decimal_internal::Int128;
  struct BigRep;  // reference-counted arbitrary-precision coefficient
  friend struct DecimalAccess;

  constexpr Decimal(Int128 coef, int32_t exp) noexcept : coef_(coef), exp_(exp) {}

  static void Retain(const BigRep* big) noexcept;
  static void Release(const BigRep* big) noexcept;
  static int SignOfBig(const BigRep* big) noexcept;

  static Result<Decimal> ParseText(std::string_view text, bool bounded);
  static Decimal AddWide(const Decimal& a, const Decimal& b);
  static Decimal AddSlow(const Decimal& a, const Decimal& b, bool negate_b);
  static Decimal MulSlow(const Decimal& a, const Decimal& b);
  int CmpSlow(const Decimal& other) const noexcept;
  Decimal RoundMode(int32_t places, int mode) const;

  // Valid when big_ is null; the value is then coef_ x 10^exp_. Otherwise the
  // coefficient is big_'s, and it never fits inline.
  Int128 coef_ = 0;
  const BigRep* big_ = nullptr;
  int32_t exp_ = 0;
};

// ---- inline fast paths ----

inline Decimal operator+(const Decimal& a, const Decimal& b) {
  using Int128 = decimal_internal::Int128;
  using Uint128 = decimal_internal::Uint128;
  // Prices and quantities: 64-bit coefficients whose exponents differ by at
  // most 18. Only the operand with the larger exponent is scaled, and a
  // 64-bit coefficient times 10^18 plus another stays below 2^124, so
  // nothing can overflow. Everything else is out of line, so that this
  // inlines into a few instructions.
  const int64_t gap = static_cast<int64_t>(a.exp_) - b.exp_;
  // One branch for all the conditions: coef_ is always initialised, so it
  // may be read before big_ is known to be null.
  if (((reinterpret_cast<uintptr_t>(a.big_) | reinterpret_cast<uintptr_t>(b.big_) |
        decimal_internal::Above64(a.coef_) | decimal_internal::Above64(b.coef_)) == 0) &
      (static_cast<uint64_t>(gap + 18) <= 36)) {
    const bool a_higher = gap > 0;
    const int64_t scaled = static_cast<int64_t>(a_higher ? a.coef_ : b.coef_);
    const int64_t other = static_cast<int64_t>(a_higher ? b.coef_ : a.coef_);
    const uint64_t p = static_cast<uint64_t>(decimal_internal::kPow10x64[a_higher ? gap : -gap]);
    // scaled x p + other in 64-bit words: one unsigned multiplication,
    // corrected for the signs (the compiler otherwise multiplies and adds
    // in 128 bits here).
    const Uint128 u = static_cast<Uint128>(static_cast<uint64_t>(scaled)) * p;
    uint64_t low;
    const bool carry =
        __builtin_add_overflow(static_cast<uint64_t>(u), static_cast<uint64_t>(other), &low);
    const uint64_t high = static_cast<uint64_t>(u >> 64) - (scaled < 0 ? p : 0) +
                          static_cast<uint64_t>(other >> 63) + carry;
    return Decimal(static_cast<Int128>((static_cast<Uint128>(high) << 64) | low),
                   a_higher ? b.exp_ : a.exp_);
  }
  return Decimal::AddWide(a, b);
}

inline Decimal operator-(const Decimal& a, const Decimal& b) {
  if (b.big_ == nullptr) return a + Decimal(-b.coef_, b.exp_);
  return Decimal::AddSlow(a, b, true);
}

inline Decimal operator*(const Decimal& a, const Decimal& b) {
  using Int128 = decimal_internal::Int128;
  if (a.big_ == nullptr && b.big_ == nullptr) {
    int64_t exp = static_cast<int64_t>(a.exp_) + b.exp_;
    if (exp >= std::numeric_limits<int32_t>::min() && exp <= std::numeric_limits<int32_t>::max()) {
      // Two 64-bit coefficients never overflow 128 bits.
      if (static_cast<int64_t>(a.coef_) == a.coef_ && static_cast<int64_t>(b.coef_) == b.coef_) {
        return Decimal(a.coef_ * b.coef_, static_cast<int32_t>(exp));
      }
      Int128 product;
      if (!__builtin_mul_overflow(a.coef_, b.coef_, &product) &&
          product >= -decimal_internal::kMaxInline) {
        return Decimal(product, static_cast<int32_t>(exp));
      }
    }
  }
  return Decimal::MulSlow(a, b);
}

inline Decimal Decimal::Add(const Decimal& other) const { return *this + other; }
inline Decimal Decimal::Sub(const Decimal& other) const { return *this - other; }
inline Decimal Decimal::Mul(const Decimal& other) const { return *this * other; }

inline int Decimal::Cmp(const Decimal& other) const noexcept {
  if (big_ == nullptr && other.big_ == nullptr) {
    const int64_t gap = static_cast<int64_t>(exp_) - other.exp_;
    // Prices and quantities: 64-bit coefficients whose exponents differ by at
    // most 18 compare exactly after one 64 x 64 -> 128-bit product.
    if (static_cast<int64_t>(coef_) == coef_ && static_cast<int64_t>(other.coef_) == other.coef_ &&
        gap >= -18 && gap <= 18) {
      const int64_t a = static_cast<int64_t>(coef_);
      const int64_t b = static_cast<int64_t>(other.coef_);
      // Branch-free: the operand with the smaller exponent is scaled by 1.
      const Int128 x = static_cast<Int128>(a) * decimal_internal::kPow10x64[gap > 0 ? gap : 0];
      const Int128 y = static_cast<Int128>(b) * decimal_internal::kPow10x64[gap < 0 ? -gap : 0];
      return (x > y) - (x < y);
    }
    Int128 x = coef_;
    Int128 y = other.coef_;
    if (gap == 0) return (x > y) - (x < y);
    Int128& scaled = gap > 0 ? x : y;
    const int64_t n = gap > 0 ? gap : -gap;
    const int sx = (x > 0) - (x < 0);
    const int sy = (y > 0) - (y < 0);
    if (sx != sy || sx == 0) return (sx > sy) - (sx < sy);
    // Same sign, both non-zero: when scaling overflows, the scaled magnitude
    // exceeds any inline coefficient.
    if (n <= decimal_internal::kMaxPow10 &&
        !__builtin_mul_overflow(scaled, decimal_internal::kPow10.v[n], &scaled)) {
      return (x > y) - (x < y);
    }
    return (gap > 0) == (sx > 0) ? 1 : -1;
  }
  return CmpSlow(other);
}

inline int Decimal::Sign() const noexcept {
  if (big_ == nullptr) return (coef_ > 0) - (coef_ < 0);
  return SignOfBig(big_);
}

std::ostream& operator<<(std::ostream& out, const Decimal& d);

}  // namespace qv

template <>
struct std::hash<qv::Decimal> {
  std::size_t operator()(const qv::Decimal& d) const noexcept { return d.Hash(); }
};

template <>
struct fmt::formatter<qv::Decimal> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qv::Decimal& d, FormatContext& ctx) const {
    std::string text = d.String();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

#endif  // QV_01_VOCAB_BASE_DECIMAL_H_
