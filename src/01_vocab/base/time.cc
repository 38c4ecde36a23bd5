/*
 * Formats and parses durations, converts between day counts and calendar dates, resolves time
 * zones, and does the arithmetic, formatting and parsing of points in time. A time is a count of
 * Unix seconds plus nanoseconds in [0, 1e9) and a location pointer that is null for UTC; the
 * location affects how the instant is displayed, not the instant itself. Calendar fields go
 * through DaysFromCivil and a location's offset to become seconds, and Civil takes the reverse
 * path for the formatters. Locations come from a process-wide registry under a reader-writer lock
 * and are never freed, so their pointers can be kept.
 */
#include "01_vocab/base/time.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "01_vocab/base/time_text.h"

namespace qv {

// Every failure of ParseDuration returns this one error, so callers can tell that a duration was
// malformed or out of range but not which part of it.
const Error ErrInvalidDuration = NewError("invalid duration");

// ---- durations ----

namespace {

// Writes the fraction of v / 10^prec (".12345", trailing zeros and the point
// dropped when zero) before position w of buf; returns the new position and
// the integer part.
int FormatFraction(char* buf, int w, uint64_t* v, int prec) {
  // Once a nonzero digit is seen, every later one is written, since digits come from the right: v
  // = 1500 with prec 3 skips two zeros, writes "5" and then the point, and leaves v = 1 for the
  // integer part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes v in decimal so that it ends just before position w and returns the position of its first
// digit. Zero needs its own branch because the loop would write nothing for it.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Builds the text from its end towards its start, so the unit goes in before its number. Below one
// second a single unit is used (1500 ns gives "1.5µs"); from one second on, hours, minutes and
// seconds are combined, and smaller units stay even when zero: 3600 s gives "1h0m0s".
std::string FormatDuration(Duration d) {
  // The longest text, "-2562047h47m16.854775808s" for the smallest int64, takes 25 bytes.
  char buf[40];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned keeps the smallest int64 defined, whose magnitude of 2^63 does not fit in
  // int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, buf + sizeof(buf));
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer fills backwards.
      buf[--w] = '\xB5';  // micro sign, U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, &u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, &u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof(buf));
}

// Reads an optional sign and then a run of number and unit pairs, adding them up as an unsigned
// magnitude; the sign is applied at the end. In "1.5h" the integer part gives 3600e9 ns and the
// fraction, f = 5 with scale = 10, adds 1800e9. Empty input is a zero duration, not an error.
Result<Duration> ParseDuration(std::string_view s) {
  if (s.empty()) return Duration::zero();
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A zero may go without a unit, also after a sign. Any other number needs one, and a sign with
  // nothing after it fails on the next line.
  if (s == "0") return Duration::zero();
  if (s.empty()) return Fail(ErrInvalidDuration);
  // The magnitude may reach 2^63, one more than the largest int64, because the smallest negative
  // duration needs it. Positive results are held to one less at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return Fail(ErrInvalidDuration);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); i++) {
      // Testing before the multiplication keeps v * 10 + 9 within uint64_t; the test after it then
      // enforces the exact limit.
      if (v > (kLimit - 1) / 10) return Fail(ErrInvalidDuration);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(ErrInvalidDuration);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); j++) {
        // Fraction digits that no longer fit in f are consumed but ignored, so a very long
        // fraction loses precision rather than failing. The scale stops growing along with f,
        // which keeps their ratio right.
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone point, with digits on neither side, is refused; "1.s" and ".5s" both pass.
    if (!pre && !post) return Fail(ErrInvalidDuration);
    // Unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || is_digit(s[k]))) k++;
    if (k == 0) return Fail(ErrInvalidDuration);
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Fail(ErrInvalidDuration);
    }
    // Dividing the limit by the unit checks the product without computing it, so the
    // multiplication below cannot wrap.
    if (v > kLimit / unit) return Fail(ErrInvalidDuration);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(ErrInvalidDuration);
    }
    total += v;
    if (total > kLimit) return Fail(ErrInvalidDuration);
  }
  // Unsigned negation followed by the cast also handles a total of exactly 2^63, which becomes the
  // smallest int64.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return Fail(ErrInvalidDuration);
  return Duration(static_cast<int64_t>(total));
}

// ---- calendar arithmetic ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end. 1970-01-01 is then year 1969, day 306.
  y -= m <= 2;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for
  // negative years makes the division round down, so yoe stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4 gives 584388 days and doe is 135080; their sum, 719468, is the shift
  // that makes this date day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras. Day 0 gives
// era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the year goes up by one at
// the end because January belongs to the next civil year.
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days passed so far in the era, so that dividing by 365 gives
  // the right year also on the last day of a leap year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (m <= 2);
  *month = m;
  *day = d;
}

// The month must be at least 1, because a smaller one would index before the table.
// IsValidDateTime checks the month's range before it calls this.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[(month - 1) % 12];
}

namespace {

// Division rounding towards negative infinity, for b other than zero. One second before the epoch
// must fall on day -1: FloorDiv(-1, 86400) is -1, where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

// ---- locations ----

namespace {

struct LocationRegistry {
  // Guards named, fixed and local.
  std::shared_mutex mu;
  // The transparent comparison lets Load search with a string_view without building a string
  // first.
  std::map<std::string, const Location*, std::less<>> named;
  std::map<std::pair<int, std::string>, const Location*> fixed;
  // Null until the first call of Local or SetLocal decides it.
  const Location* local = nullptr;
};

LocationRegistry& Registry() {
  static auto* r = new LocationRegistry();  // lives for the whole process
  return *r;
}

// Only named locations carry a zone pointer; UTC and fixed ones store null, so callers must rule
// those kinds out first.
const date::time_zone* AsZone(const void* p) { return static_cast<const date::time_zone*>(p); }

}  // namespace

const Location* Location::UTC() {
  static const Location* utc = new Location(Kind::kUTC, "UTC", 0, nullptr);
  return utc;
}

// Works out the machine's zone on first use and keeps the answer: TZ if set and not empty,
// otherwise the system's current zone, and UTC when neither can be resolved. Changing TZ after
// that has no effect.
const Location* Location::Local() {
  auto& reg = Registry();
  {
    std::shared_lock lock(reg.mu);
    if (reg.local) return reg.local;
  }
  const Location* found = UTC();
  try {
    const date::time_zone* zone = nullptr;
    const char* tz = std::getenv("TZ");
    if (tz && *tz) {
      std::string_view name = tz;
      if (name.front() == ':') name.remove_prefix(1);
      zone = date::locate_zone(name);
    } else {
      zone = date::current_zone();
    }
    // A zone that is plain UTC maps to the UTC location itself, so later conversions take the
    // short path instead of querying the zone database.
    if (zone && zone->name() != "UTC" && zone->name() != "Etc/UTC") {
      found = new Location(Kind::kNamed, "Local", 0, zone);
    }
  } catch (...) {
    // No usable zone information: the machine runs on UTC.
  }
  std::unique_lock lock(reg.mu);
  // The lock was not held during the lookup, so another thread or SetLocal may have stored a
  // location meanwhile. The one already stored wins, and every caller gets the same pointer.
  if (!reg.local) reg.local = found;
  return reg.local;
}

void Location::SetLocal(const Location* loc) {
  auto& reg = Registry();
  std::unique_lock lock(reg.mu);
  // Null selects UTC rather than clearing the entry, which would make Local detect the machine's
  // zone again.
  reg.local = loc ? loc : UTC();
}

// Returns one shared Location per name, created on first use. The zone database is searched
// without the lock held, and an unknown name, which makes locate_zone throw, becomes an error and
// is not remembered.
Result<const Location*> Location::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  auto& reg = Registry();
  {
    std::shared_lock lock(reg.mu);
    if (auto it = reg.named.find(name); it != reg.named.end()) return it->second;
  }
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(name);
  } catch (...) {
    zone = nullptr;
  }
  if (!zone) return Fail(Errorf("unknown time zone {}", name));
  std::unique_lock lock(reg.mu);
  // The entry goes in as null and is filled before the exclusive lock is released, so readers
  // never see the null. If another thread added the name first, its location is returned.
  auto [it, inserted] = reg.named.try_emplace(std::string(name), nullptr);
  if (inserted) it->second = new Location(Kind::kNamed, std::string(name), 0, zone);
  return it->second;
}

// Offset and name together form the key: the same offset under two names gives two locations,
// while a repeated request returns the same pointer.
const Location* Location::Fixed(int offset_seconds, std::string_view name) {
  auto& reg = Registry();
  auto key = std::make_pair(offset_seconds, std::string(name));
  {
    std::shared_lock lock(reg.mu);
    if (auto it = reg.fixed.find(key); it != reg.fixed.end()) return it->second;
  }
  std::unique_lock lock(reg.mu);
  auto [it, inserted] = reg.fixed.try_emplace(key, nullptr);
  if (inserted) it->second = new Location(Kind::kFixed, std::string(name), offset_seconds, nullptr);
  return it->second;
}

Location::Info Location::Lookup(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUTC:
      return {0, "UTC"};
    case Kind::kFixed:
      return {offset_, name_};
    case Kind::kNamed:
      break;
  }
  try {
    auto info = AsZone(zone_)->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
    return {static_cast<int>(info.offset.count()), info.abbrev};
  } catch (...) {
    return {0, "UTC"};
  }
}

// Answers UTC and fixed locations directly, without building the abbreviation string that Lookup
// returns.
int Location::OffsetAt(int64_t unix_seconds) const {
  if (kind_ == Kind::kUTC) return 0;
  if (kind_ == Kind::kFixed) return offset_;
  return Lookup(unix_seconds).offset;
}

int64_t Location::FromWallClock(int64_t wall_seconds) const {
  if (kind_ == Kind::kUTC) return wall_seconds;
  if (kind_ == Kind::kFixed) return wall_seconds - offset_;
  try {
    auto info = AsZone(zone_)->get_info(date::local_seconds(std::chrono::seconds(wall_seconds)));
    // A wall time that occurs twice, or is skipped by a clock change, takes the offset in effect
    // before the change. In New York a skipped 02:30 in spring uses -5 h, giving 07:30 UTC, which
    // then displays as 03:30.
    return wall_seconds - info.first.offset.count();
  } catch (...) {
    return wall_seconds;
  }
}

// ---- time ----

namespace {

constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinSec = std::numeric_limits<int64_t>::min();

// a mod b in [0, b) for b > 0; unlike a - FloorDiv(a, b) * b it cannot
// overflow near the ends of int64.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

// Times saturate at the ends of the seconds' range: the latest time is
// its last nanosecond, the earliest its first.
Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1000000000) {
    // Moves whole seconds out of the nanoseconds, rounding down so that the rest is never
    // negative: -1 ns becomes a carry of -1 and 999999999 ns.
    int64_t carry = FloorDiv(nanoseconds, 1000000000);
    nanoseconds = FloorMod(nanoseconds, 1000000000);
    if (__builtin_add_overflow(seconds, carry, &seconds)) {
      return carry > 0 ? Time(kMaxSec, 999999999, nullptr) : Time(kMinSec, 0, nullptr);
    }
  }
  return Time(seconds, static_cast<int32_t>(nanoseconds), nullptr);
}

Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000);
}

Time Time::FromUnixNano(int64_t ns) {
  return FromUnix(FloorDiv(ns, 1000000000), FloorMod(ns, 1000000000));
}

// Accepts fields outside their usual ranges and carries them over: month 14 of 2023 becomes
// February 2024, and day 0 is the last day of the month before. The fields are read as wall clock
// time in loc, or in UTC when loc is null.
Time Time::FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                     int64_t nanosecond, const Location* loc) {
  __extension__ typedef __int128 i128;
  // Far beyond the range of the seconds either way, and small enough for
  // the day count below.
  constexpr int64_t kYearLimit = int64_t{1} << 40;
  int64_t m0 = static_cast<int64_t>(month) - 1;
  year = std::clamp<int64_t>(year, -kYearLimit, kYearLimit) + FloorDiv(m0, 12);
  m0 = FloorMod(m0, 12);
  int64_t sec = static_cast<int64_t>(second) + FloorDiv(nanosecond, 1000000000);
  nanosecond = FloorMod(nanosecond, 1000000000);
  // At the year limit the total exceeds what int64 seconds can hold, so the sum is made in 128
  // bits and only narrowed after the range checks.
  i128 days = static_cast<i128>(DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1)) +
              (static_cast<int64_t>(day) - 1);
  i128 wall = days * 86400 + static_cast<i128>(hour) * 3600 + static_cast<i128>(minute) * 60 + sec;
  const Location* l = loc ? loc : Location::UTC();
  // Near the ends of the range the wall clock may lie beyond the seconds'
  // range: take the offset in effect there, and saturate what still lies
  // beyond.
  constexpr int64_t kMargin = 2 * 86400;
  if (wall > kMaxSec - kMargin || wall < kMinSec + kMargin) {
    i128 unix = wall - l->OffsetAt(wall > 0 ? kMaxSec : kMinSec);
    if (unix > kMaxSec) return Time(kMaxSec, 999999999, l->IsUTC() ? nullptr : l);
    if (unix < kMinSec) return Time(kMinSec, 0, l->IsUTC() ? nullptr : l);
    return Time(static_cast<int64_t>(unix), static_cast<int32_t>(nanosecond),
                l->IsUTC() ? nullptr : l);
  }
  int64_t unix = l->FromWallClock(static_cast<int64_t>(wall));
  return Time(unix, static_cast<int32_t>(nanosecond), l->IsUTC() ? nullptr : l);
}

int64_t Time::UnixMilli() const {
  int64_t ms;
  // The nanoseconds always count forward, also before the epoch: one millisecond before it is
  // stored as -1 s and 999000000 ns, giving -1000 + 999 = -1.
  if (__builtin_mul_overflow(sec_, 1000, &ms) || __builtin_add_overflow(ms, nsec_ / 1000000, &ms)) {
    return sec_ < 0 ? kMinSec : kMaxSec;
  }
  return ms;
}

int64_t Time::UnixNano() const {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000;
  if (sec_ > kLimit) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kLimit) return std::numeric_limits<int64_t>::min();
  return sec_ * 1000000000 + nsec_;
}

// Changes only the location, not the instant. UTC is stored as null, whichever way the caller
// passed it.
Time Time::In(const Location* loc) const {
  return Time(sec_, nsec_, (loc == nullptr || loc->IsUTC()) ? nullptr : loc);
}

Time Time::Add(Duration d) const {
  __extension__ typedef __int128 i128;
  int64_t ns = d.count();
  i128 sec = static_cast<i128>(sec_) + ns / 1000000000;
  // The remainder has the sign of ns, so the sum lies strictly between -1e9 and 2e9 and one carry
  // or borrow is enough. Adding -500 ms to 200 ms gives -300 ms, which becomes 700 ms of the
  // second before.
  int64_t nsec = nsec_ + ns % 1000000000;
  if (nsec >= 1000000000) {
    sec++;
    nsec -= 1000000000;
  } else if (nsec < 0) {
    sec--;
    nsec += 1000000000;
  }
  if (sec > kMaxSec) return Time(kMaxSec, 999999999, loc_);
  if (sec < kMinSec) return Time(kMinSec, 0, loc_);
  return Time(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), loc_);
}

// The difference is taken in 128 bits, since two distant times are further apart than int64
// nanoseconds can count; the result is then clamped to the range of Duration.
Duration Time::Sub(const Time& u) const {
  __extension__ typedef __int128 i128;
  i128 diff = (static_cast<i128>(sec_) - u.sec_) * 1000000000 + (nsec_ - u.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

// Moves the calendar date and keeps the wall clock time in the same location, so a day across a
// clock change need not last 24 hours. Days past the month's end carry over: 2023-01-31 plus one
// month is February 31, which becomes March 3.
Time Time::AddDate(int years, int months, int days) const {
  CivilTime c = Civil();
  return FromCivil(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
                   c.nanosecond, Loc());
}

// Rounds down to a multiple of d counted from the zero time in absolute time, so the location's
// offset plays no part. A zero or negative d leaves the time as it is.
Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  __extension__ typedef __int128 i128;
  i128 since_zero = (static_cast<i128>(sec_) - kZeroUnix) * 1000000000 + nsec_;
  i128 rem = since_zero % d.count();
  // Makes the remainder non-negative, so that subtracting it rounds down: 1 ns before the zero
  // time with d = 1000 has remainder 999 and goes to -1000.
  if (rem < 0) rem += d.count();
  since_zero -= rem;
  // Floor division, so that times before the zero time keep a nanosecond
  // in [0, 1e9) and never move forward.
  i128 sec = since_zero / 1000000000;
  i128 nsec = since_zero % 1000000000;
  if (nsec < 0) {
    sec--;
    nsec += 1000000000;
  }
  sec += kZeroUnix;
  // Only the earliest times can round down past the range.
  if (sec < kMinSec) return Time(kMinSec, 0, loc_);
  return Time(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), loc_);
}

int Time::OffsetSeconds() const { return loc_ ? loc_->OffsetAt(sec_) : 0; }

std::string Time::ZoneAbbrev() const { return Loc()->Lookup(sec_).abbrev; }

CivilTime Time::Civil() const {
  CivilTime c{};
  c.offset = OffsetSeconds();
  // Day and second of day apart, so that the offset cannot overflow the
  // seconds at the ends of their range.
  int64_t days = FloorDiv(sec_, 86400);
  // Adding the offset can push the second of day out of its range, so the day is carried again
  // below. At second -1 with an offset of 3600, the sum is 89999, which is day 0 and 00:59:59.
  int64_t secs = FloorMod(sec_, 86400) + c.offset;
  days += FloorDiv(secs, 86400);
  secs = FloorMod(secs, 86400);
  unsigned m = 0, d = 0;
  CivilFromDays(days, &c.year, &m, &d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // Sunday is 0. The remainder is negative for days before -4: day -5 gives -1, which becomes 6, a
  // Saturday.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yearday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

namespace {

// v (below 10^width) as exactly width digits at p; the end.
char* PutDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Every report stamps its runs and candles with these texts: the years of
// four digits and offsets of two-digit hours are written into buf (40
// bytes); null for the others, written digit by digit by FormatRFC3339Impl.
char* PutRFC3339(char* buf, const CivilTime& c, bool fraction) {
  const int abs_offset = c.offset < 0 ? -c.offset : c.offset;
  // The year must be tested before it is narrowed to int for PutDigits, which also cannot write a
  // sign or more digits than its width.
  if (c.year >= 0 && c.year <= 9999 && abs_offset < 100 * 3600) {
    char* p = PutDigits(buf, c.year, 4);
    *p++ = '-';
    p = PutDigits(p, c.month, 2);
    *p++ = '-';
    p = PutDigits(p, c.day, 2);
    *p++ = 'T';
    p = PutDigits(p, c.hour, 2);
    *p++ = ':';
    p = PutDigits(p, c.minute, 2);
    *p++ = ':';
    p = PutDigits(p, c.second, 2);
    if (fraction && c.nanosecond != 0) {
      int ns = c.nanosecond;
      int len = 9;
      // Ends because the nanoseconds are not zero here. The length shrinks with each zero dropped,
      // which keeps the leading zeros: 5000000 ends as 5 with length 3, written "005".
      while (ns % 10 == 0) {
        ns /= 10;
        --len;
      }
      *p++ = '.';
      p = PutDigits(p, ns, len);
    }
    if (c.offset == 0) {
      *p++ = 'Z';
    } else {
      *p++ = c.offset < 0 ? '-' : '+';
      p = PutDigits(p, abs_offset / 3600, 2);
      *p++ = ':';
      p = PutDigits(p, abs_offset / 60 % 60, 2);
    }
    return p;
  }
  return nullptr;
}

// Tries the fixed-width writer first and builds the text piece by piece only for years or offsets
// that it declines; there AppendZeroPadded handles signs and years of more than four digits.
std::string FormatRFC3339Impl(const Time& t, bool fraction) {
  CivilTime c = t.Civil();
  char buf[40];
  if (char* p = PutRFC3339(buf, c, fraction)) return std::string(buf, p);
  std::string out;
  out.reserve(36);
  AppendZeroPadded(&out, c.year, 4);
  out.push_back('-');
  AppendZeroPadded(&out, c.month, 2);
  out.push_back('-');
  AppendZeroPadded(&out, c.day, 2);
  out.push_back('T');
  AppendZeroPadded(&out, c.hour, 2);
  out.push_back(':');
  AppendZeroPadded(&out, c.minute, 2);
  out.push_back(':');
  AppendZeroPadded(&out, c.second, 2);
  if (fraction && c.nanosecond != 0) {
    char digits[9];
    int ns = c.nanosecond;
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') len--;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(len));
  }
  if (c.offset == 0) {
    out.push_back('Z');
  } else {
    int off = c.offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    AppendZeroPadded(&out, off / 3600, 2);
    out.push_back(':');
    AppendZeroPadded(&out, off / 60 % 60, 2);
  }
  return out;
}

}  // namespace

std::string Time::FormatRFC3339() const { return FormatRFC3339Impl(*this, true); }
void Time::AppendRFC3339(std::string& out) const {
  char buf[40];
  if (char* p = PutRFC3339(buf, Civil(), true)) {
    out.append(buf, p);
  } else {
    out += FormatRFC3339Impl(*this, true);
  }
}
std::string Time::FormatRFC3339Seconds() const { return FormatRFC3339Impl(*this, false); }

std::string Time::String() const {
  const CivilTime c = Civil();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int off = c.offset;
  const int abs = off < 0 ? -off : off;
  const std::string offset =
      fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  std::string zone = ZoneAbbrev();
  out += ' ';
  out += offset;
  out += ' ';
  // A location without an abbreviation shows its numeric offset a second time, as in "+0100
  // +0100", so the text always has the same number of fields.
  out += zone.empty() ? offset : zone;
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&s]() { return Fail(Errorf("cannot parse \"{}\" as RFC 3339 time", s)); };
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index into s. Twenty bytes are the 19 of date
  // and time plus at least one for the zone, which is mandatory.
  if (!ReadFixedDigits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' ||
      !ReadFixedDigits(s, 5, 2, &month) || s[7] != '-' || !ReadFixedDigits(s, 8, 2, &day) ||
      s[10] != 'T' || !ReadFixedDigits(s, 11, 2, &hour) || s[13] != ':' ||
      !ReadFixedDigits(s, 14, 2, &minute) || s[16] != ':' || !ReadFixedDigits(s, 17, 2, &second)) {
    return fail();
  }
  if (!IsValidDateTime(year, month, day, hour, minute, second)) return fail();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    if (ReadNanoFraction(s, &pos, &nsec) == 0) return fail();
  }
  if (pos >= s.size()) return fail();
  int offset = 0;
  if (s[pos] == 'Z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The minutes must be separated by a colon, and the bound on pos + 3 is tested before that
    // byte is read.
    if (!ReadFixedDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadFixedDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != s.size()) return fail();
  int64_t wall =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // A zero offset, written "Z" or "+00:00", is stored as plain UTC; any other gets the shared
  // fixed location. The offset is subtracted to reach UTC: 01:00:00+01:00 on 1970-01-01 is second
  // 0.
  const Location* loc = offset == 0 ? nullptr : Location::Fixed(offset);
  return Time(wall - offset, static_cast<int32_t>(nsec), loc);
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time::FromUnixNano(ns);
}

// The width counts digits only and the sign comes on top: -5 with width 4 gives "-0005". Longer
// numbers are written in full.
void AppendZeroPadded(std::string* out, int64_t v, int width) {
  // Through uint64_t, so that the smallest int64_t has a magnitude too.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out->push_back('-');
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; i++) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

bool ReadFixedDigits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  // Checking pos first keeps the subtraction from wrapping below zero. On failure the output is
  // left untouched.
  if (pos > s.size() || n > s.size() - pos) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Reads digits from *pos on and leaves *pos after the last one; the result is how many there were,
// so 0 tells the caller that the fraction was empty. "25" gives 200000000 + 50000000 ns.
std::size_t ReadNanoFraction(std::string_view s, std::size_t* pos, int64_t* nanoseconds) {
  std::size_t start = *pos;
  int64_t scale = 100000000;
  int64_t ns = 0;
  for (; *pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9'; ++*pos) {
    ns += (s[*pos] - '0') * scale;
    // After the ninth digit the scale is 0, so further digits are accepted and counted but add
    // nothing: the value is cut off, not rounded.
    scale /= 10;
  }
  *nanoseconds = ns;
  return *pos - start;
}

bool IsValidDateTime(int64_t year, int month, int day, int hour, int minute, int second) {
  // The month's range is tested before DaysIn is called, which relies on it. Second 60 is refused,
  // so leap seconds do not parse.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month) && hour >= 0 &&
         hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

}  // namespace qv
