/*
 * Builds and compares bound values and converts times to and from their stored text. AppendTime
 * writes the one fixed form, and FormatTime and Value::Time go through it. ParseTime walks the
 * text with a Cursor, checks the fields together at the end and only then computes the instant.
 */
#include "04_sql/sqlutil/value.h"

#include "01_vocab/base/time_text.h"

namespace qv::sqlutil {

// The string constructor marks the value as text, so the kind is changed afterwards.
Value Value::Blob(std::string_view bytes) {
  Value v{std::string(bytes)};
  v.kind_ = Kind::kBlob;
  return v;
}

Value Value::Time(const qv::Time& t) { return Value(FormatTime(t)); }

Value Value::OptionalTime(const std::optional<qv::Time>& t) { return t ? Time(*t) : Value(); }

// Kinds must match first: Value(1) differs from Value(1.0), and text differs from a blob of the
// same bytes. Owned and borrowed values compare alike, since bytes() hides the difference.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kInt:
      return a.int_ == b.int_;
    case Value::Kind::kReal:
      return a.real_ == b.real_;
    default:
      return a.bytes() == b.bytes();
  }
}

namespace {

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool AtEnd() const { return pos == s.size(); }
  bool Eat(char c) {
    if (pos < s.size() && s[pos] == c) {
      pos++;
      return true;
    }
    return false;
  }
  // Moves pos only on success, as Eat does, so a failed attempt leaves the cursor where it was.
  bool Digits(size_t n, int* out) {
    if (!ReadFixedDigits(s, pos, n, out)) return false;
    pos += n;
    return true;
  }
};

Error BadTime(std::string_view text) { return Errorf("cannot read \"{}\" as a stored time", text); }

}  // namespace

void AppendTime(std::string* out, const Time& t) {
  CivilTime c = t.UTC().Civil();
  // A negative year is written as 0000, which keeps the four-digit width.
  AppendZeroPadded(out, c.year < 0 ? 0 : c.year, 4);
  out->push_back('-');
  AppendZeroPadded(out, c.month, 2);
  out->push_back('-');
  AppendZeroPadded(out, c.day, 2);
  out->push_back('T');
  AppendZeroPadded(out, c.hour, 2);
  out->push_back(':');
  AppendZeroPadded(out, c.minute, 2);
  out->push_back(':');
  AppendZeroPadded(out, c.second, 2);
  out->push_back('.');
  AppendZeroPadded(out, c.nanosecond, 9);
  out->push_back('Z');
}

std::string FormatTime(const Time& t) {
  std::string out;
  out.reserve(kStoredTimeSize);
  AppendTime(&out, t);
  return out;
}

Result<Time> ParseTime(std::string_view text) {
  std::string_view s = text;
  // The cut comes before the trimming, so that the space left in front of "m=" goes as well.
  // Errors still quote the whole text.
  if (size_t m = s.find("m="); m != std::string_view::npos) s = s.substr(0, m);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);

  Cursor c{s};
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!c.Digits(4, &year) || !c.Eat('-') || !c.Digits(2, &month) || !c.Eat('-') ||
      !c.Digits(2, &day)) {
    return Fail(BadTime(text));
  }
  int64_t nsec = 0;
  int offset = 0;
  if (!c.AtEnd()) {
    if (!c.Eat('T') && !c.Eat(' ')) return Fail(BadTime(text));
    if (!c.Digits(2, &hour) || !c.Eat(':') || !c.Digits(2, &minute)) return Fail(BadTime(text));
    // A fraction or numeric offset is looked for only after seconds; after "11:41" just "Z" or the
    // end is accepted.
    if (c.Eat(':')) {
      if (!c.Digits(2, &second)) return Fail(BadTime(text));
      if (c.Eat('.')) {
        size_t digits = ReadNanoFraction(s, &c.pos, &nsec);
        if (digits == 0 || digits > 9) return Fail(BadTime(text));
      }
      // Offsets: "+hh:mm" directly after the time, or " +hhmm ABBR".
      bool spaced = c.Eat(' ');
      if (!c.AtEnd() && (s[c.pos] == '+' || s[c.pos] == '-')) {
        int sign = s[c.pos] == '-' ? -1 : 1;
        c.pos++;
        int oh, om;
        if (!c.Digits(2, &oh) || (!spaced && !c.Eat(':')) || !c.Digits(2, &om) || oh > 23 ||
            om > 59) {
          return Fail(BadTime(text));
        }
        offset = sign * (oh * 3600 + om * 60);
        if (spaced && c.Eat(' ')) c.pos = s.size();  // the zone abbreviation is informational
      } else if (spaced) {
        return Fail(BadTime(text));
      }
    }
    c.Eat('Z');
    if (!c.AtEnd()) return Fail(BadTime(text));
  }
  if (!IsValidDateTime(year, month, day, hour, minute, second)) return Fail(BadTime(text));
  // The fields are first counted as if they were UTC, then the offset is taken off: 13:41 at
  // +02:00 less 7200 seconds is 11:41 UTC.
  int64_t wall =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return Time::FromUnix(wall - offset, nsec);
}

}  // namespace qv::sqlutil
