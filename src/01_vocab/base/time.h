// Points in time, durations and time zones.
//
// Duration is a signed count of nanoseconds (std::chrono::nanoseconds), with
// the system's duration text ("1h0m0s", "250ms", "1.5µs", "0s").
//
// Time is an instant with nanosecond precision and a zone, covering the zero
// time 0001-01-01T00:00:00Z (which int64 nanoseconds since 1970 cannot). The
// zone only affects how the instant is displayed and broken into calendar
// fields; comparison is by instant. Everything the system stamps is UTC and
// comes from Now(); local time is for display (log records) only.
//
// Thread safety: Time and Location values are immutable; Location objects
// live for the whole process and may be shared freely.
#ifndef QV_01_VOCAB_BASE_TIME_H_
#define QV_01_VOCAB_BASE_TIME_H_

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv {

using Duration = std::chrono::nanoseconds;
// A point of the steady clock: what timers and deadlines run on.
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * kSecond.count()};
inline constexpr Duration kHour{60 * kMinute.count()};

// The canonical duration text: "0s", "1.5µs", "250ms", "1h0m0s", "-1m30s".
std::string FormatDuration(Duration d);
// Reads duration text: "" and "0" are zero, otherwise an optional sign and
// groups of a decimal number with a unit (ns, us, µs, μs, ms, s, m, h).
// Fails with ErrInvalidDuration.
Result<Duration> ParseDuration(std::string_view text);
// The plain error "invalid duration" (compared by identity).
extern const Error ErrInvalidDuration;

// A time zone: UTC, a fixed offset, or a named zone of the tz database.
class Location {
 public:
  struct Info {
    int offset;  // seconds east of UTC
    std::string abbrev;
  };

  static const Location* UTC();
  // The machine's zone (TZ, then /etc/localtime); UTC when unknown.
  static const Location* Local();
  // Replaces the zone that Local() returns (process start-up and tests).
  static void SetLocal(const Location* loc);
  // A zone by name: "UTC", "Local", or a tz database name such as
  // "Europe/Berlin". Fails with "unknown time zone <name>".
  static Result<const Location*> Load(std::string_view name);
  // A zone with a fixed offset (seconds east of UTC). Interned.
  static const Location* Fixed(int offset_seconds, std::string_view name = {});

  const std::string& Name() const { return name_; }
  bool IsUTC() const { return kind_ == Kind::kUTC; }
  // Offset and abbreviation in effect at the instant unix_seconds.
  Info Lookup(int64_t unix_seconds) const;
  int OffsetAt(int64_t unix_seconds) const;
  // The instant of a wall-clock time given as seconds since 1970-01-01 of
  // the wall clock. In a gap (clocks moved forward) the offset before the
  // change is used; when a wall time repeats, the earlier instant is taken.
  int64_t FromWallClock(int64_t wall_seconds) const;

 private:
  enum class Kind { kUTC, kFixed, kNamed };
  Location(Kind kind, std::string name, int offset, const void* zone)
      : kind_(kind), name_(std::move(name)), offset_(offset), zone_(zone) {}

  Kind kind_;
  std::string name_;
  int offset_;        // kFixed
  const void* zone_;  // kNamed: the tz database zone
};

// Calendar fields of a Time in its zone.
struct CivilTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int nanosecond;
  int weekday;  // 0 = Sunday
  int yearday;  // 1..366
  int offset;   // seconds east of UTC
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromUnixMilli(int64_t milliseconds);
  static Time FromUnixNano(int64_t nanoseconds);
  // The instant of a calendar time in loc (UTC when null). Out-of-range
  // fields are normalised (month 13 is January of the next year, and so on).
  static Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                        int64_t nanosecond, const Location* loc = nullptr);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  // Saturates outside the range of int64 nanoseconds (years 1678 to 2262).
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }

  const Location* Loc() const { return loc_ ? loc_ : Location::UTC(); }
  Time In(const Location* loc) const;
  Time UTC() const { return In(nullptr); }
  Time Local() const { return In(Location::Local()); }
  bool IsUTCZone() const { return loc_ == nullptr || loc_->IsUTC(); }

  Time Add(Duration d) const;
  // The duration t - u, saturated to the range of Duration.
  Duration Sub(const Time& u) const;
  Time AddDate(int years, int months, int days) const;
  // Rounds down to a multiple of d since the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const;

  CivilTime Civil() const;
  int OffsetSeconds() const;
  std::string ZoneAbbrev() const;

  // RFC 3339 with as many fractional digits as needed (none for whole
  // seconds) and "Z" for a zero offset.
  std::string FormatRFC3339() const;
  // Appends FormatRFC3339's text to out (lists of candles write thousands).
  void AppendRFC3339(std::string& out) const;
  // RFC 3339 with whole seconds (fractions cut off).
  std::string FormatRFC3339Seconds() const;
  // The default text form: "2024-02-19 11:41:00.5 +0000 UTC" (the fraction
  // only when not zero, trailing zeros dropped; the zone's abbreviation, or
  // the offset again for a zone without one).
  std::string String() const;
  // Reads RFC 3339 text ("2024-02-19T11:41:00Z", "...+02:00", fractions
  // allowed). A "Z" gives a UTC time; other offsets a fixed zone.
  static Result<Time> ParseRFC3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  bool Before(const Time& u) const { return *this < u; }
  bool After(const Time& u) const { return *this > u; }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  constexpr Time(int64_t sec, int32_t nsec, const Location* loc)
      : sec_(sec), nsec_(nsec), loc_(loc) {}

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  const Location* loc_ = nullptr;  // null means UTC
};

// The current wall-clock time in UTC: the one source of every stamp.
Time Now();

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day);
// Days in a month of a year.
int DaysIn(int64_t year, int month);

}  // namespace qv

template <>
struct fmt::formatter<qv::Time> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const qv::Time& t, FormatContext& ctx) const {
    return fmt::formatter<std::string>::format(t.FormatRFC3339(), ctx);
  }
};

#endif  // QV_01_VOCAB_BASE_TIME_H_
