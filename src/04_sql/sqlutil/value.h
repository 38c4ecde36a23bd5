// Values bound to SQL statements and the stored forms of times.
//
// A Value is one bound parameter: NULL, a 64-bit integer, a double, text or
// bytes (a BLOB). Text and bytes are either owned or borrowed (the *Ref
// forms); a borrowed value must outlive the statement run it is bound to.
//
// Times are stored as one fixed-width UTC text form with nine fraction
// digits, "2024-02-19T11:41:00.500000000Z", so that comparing and sorting
// the texts orders the instants. ParseTime reads that form back exactly and
// also accepts the looser forms older files may hold.
//
// Thread safety: values are plain data; the functions are pure.
#ifndef QV_04_SQL_SQLUTIL_VALUE_H_
#define QV_04_SQL_SQLUTIL_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::sqlutil {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kInt, kReal, kText, kBlob };

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(int v) : kind_(Kind::kInt), int_(v) {}
  Value(int64_t v) : kind_(Kind::kInt), int_(v) {}
  Value(double v) : kind_(Kind::kReal), real_(v) {}
  Value(std::string text) : kind_(Kind::kText), owned_(std::move(text)) {}
  Value(const char* text) : kind_(Kind::kText), owned_(text) {}

  static Value Bool(bool b) { return Value(int64_t{b ? 1 : 0}); }
  static Value Text(std::string_view text) { return Value(std::string(text)); }
  static Value TextRef(std::string_view text) { return Value(Kind::kText, text); }
  static Value Blob(std::string_view bytes);
  static Value BlobRef(std::string_view bytes) { return Value(Kind::kBlob, bytes); }
  // The stored form of t (UTC, fixed width).
  static Value Time(const qv::Time& t);
  // NULL when t is empty.
  static Value OptionalTime(const std::optional<qv::Time>& t);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  // Text or bytes.
  std::string_view bytes() const { return borrowed_ ? view_ : std::string_view(owned_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Value(Kind kind, std::string_view view) : kind_(kind), borrowed_(true), view_(view) {}

  Kind kind_ = Kind::kNull;
  bool borrowed_ = false;
  int64_t int_ = 0;
  double real_ = 0;
  std::string owned_;
  std::string_view view_;
};

// Length of the stored time form.
inline constexpr std::size_t kStoredTimeSize = 30;

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" of t in UTC (fixed width for the years
// 0000 to 9999).
std::string FormatTime(const Time& t);
void AppendTime(std::string* out, const Time& t);

// Reads a stored time: the stored form first, then (for files written by
// other versions) a date with a space or "T" and a time of day with optional
// seconds and fraction, followed by nothing, "Z", "+hh:mm" or a space with
// "+hhmm" and a zone abbreviation; anything from "m=" on is ignored; a date
// alone is midnight UTC. The result is in UTC.
Result<Time> ParseTime(std::string_view text);

}  // namespace qv::sqlutil

#endif  // QV_04_SQL_SQLUTIL_VALUE_H_
