/*
 * Builds, updates, completes and converts candles. Exchange replies enter through ParseCandle,
 * which checks the time before it parses the texts, and FillCandleGaps then turns a list of such
 * candles into an unbroken run, with Interval supplying the period starts. Trades enter through
 * Update, which changes one candle in place. The column functions share one rule, that field
 * values 1 to 6 map to keyword positions 0 to 5, and Extract gives the number behind a column. The
 * JSON pair writes decimals as text and reads both nlohmann object types through one template.
 */
#include "06_records/chartutil/candle.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::chartutil {

const Error ErrInvalidCandleField = errutil::NewStatus(400, "invalid candle field");
const Error ErrInvalidCandleData = errutil::NewStatus(500, "invalid candle data");
const Error ErrInvalidOpenTime = NewError("invalid open time");

namespace {

// The order must follow the CandleField values, because both conversions compute one from the
// other: kHigh is 2 and its keyword sits at index 1.
constexpr std::array<std::string_view, 6> kCandleKeywords = {"open",  "high",   "low",
                                                             "close", "volume", "typical-price"};

// CandleField has int as its underlying type, so a cast can put any int in it. MarshalText relies
// on this check before it indexes the keyword array.
bool InRange(CandleField f) {
  int v = static_cast<int>(f);
  return v >= 1 && v <= 6;
}

}  // namespace

void Candle::Update(const Decimal& price, const Decimal& quantity) {
  if (Open.IsZero()) Open = price;
  if (price > High || High.IsZero()) High = price;
  // Without the zero test a new candle's low would stay at zero, since no positive price is below
  // it. A first trade at 10 sets all four prices to 10.
  if (price < Low || Low.IsZero()) Low = price;
  Close = price;
  Volume = Volume + quantity;
}

bool IsRecordTime(const Time& t) {
  constexpr int64_t kEndOf9999 = 253402300799;  // 9999-12-31T23:59:59Z
  // Both ends are included.
  return t.Unix() >= 0 && t.Unix() <= kEndOf9999;
}

Result<Candle> ParseCandle(const Time& opened_at, std::string_view open, std::string_view high,
                           std::string_view low, std::string_view close, std::string_view volume) {
  if (!IsRecordTime(opened_at)) return Fail(ErrInvalidOpenTime);
  Candle c;
  c.OpenedAt = opened_at;
  // The array order decides which bad text is reported. The pointers lead into the local c, so
  // each parsed value lands directly in its field.
  const std::pair<std::string_view, Decimal*> parts[] = {
      {open, &c.Open}, {high, &c.High}, {low, &c.Low}, {close, &c.Close}, {volume, &c.Volume}};
  for (const auto& [text, field] : parts) {
    Result<Decimal> d = Decimal::Parse(text);
    if (!d) return Fail(d.error());
    *field = *std::move(d);
  }
  return c;
}

Result<std::vector<Candle>> FillCandleGaps(std::vector<Candle> candles, const Interval& interval,
                                           int64_t count, const Time& end) {
  // A count of zero or less also ends here, as any non-empty list is longer than that. Below this
  // line count is at least 1 and front() exists.
  if (candles.empty() || static_cast<int64_t>(candles.size()) > count) {
    return Fail(errutil::NewStatus(400, "exchange returned invalid number of candles"));
  }
  if (static_cast<int64_t>(candles.size()) == count) return candles;
  // Five 1min candles ending at 10:04 must start at 10:00, four steps back. Only the first side of
  // the range is used, so the extra duration is zero.
  if (candles.front().OpenedAt != interval.RangeSides(count, end, Duration(0)).first) {
    return Fail(errutil::NewStatus(
        400, "exchange returned invalid candle data (invalid start candle time)"));
  }

  // One pass that gives what inserting fillers into the list while walking
  // it would: position k (1 <= k < count) is the next input candle when it
  // opens where the period after position k-1 starts, else a flat filler at
  // the close of position k-1. Input candles left over follow unchanged (and
  // fail the check below, as they lie beyond the requested range).
  std::vector<Candle> out;
  // The cap of 65536 keeps a huge count from reserving memory up front; the vector still grows
  // past it when needed.
  out.reserve(static_cast<std::size_t>(std::min<int64_t>(count, 1 << 16)));
  std::size_t next = 1;
  out.push_back(std::move(candles.front()));
  while (static_cast<int64_t>(out.size()) < count) {
    const Candle& prev = out.back();
    Time start = interval.NextStart(prev.OpenedAt);
    if (next < candles.size() && candles[next].OpenedAt == start) {
      out.push_back(std::move(candles[next++]));
      continue;
    }
    // Start and filler are complete before the push, which may reallocate out and leave prev
    // dangling.
    Candle filler{start, prev.Close, prev.Close, prev.Close, prev.Close, Decimal()};
    out.push_back(std::move(filler));
  }
  for (; next < candles.size(); ++next) out.push_back(std::move(candles[next]));

  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // Compares neighbours by a plain step from the earlier opening time, without rounding to a
    // period start first.
    if (out[i + 1].OpenedAt != interval.NextTime(out[i].OpenedAt, 1)) {
      return Fail(errutil::NewStatus(
          400, "exchange returned invalid candle data (invalid middle candle time)"));
    }
  }
  return out;
}

Error Validate(CandleField f) { return InRange(f) ? Error() : ErrInvalidCandleField; }

Result<std::string_view> MarshalText(CandleField f) {
  if (!InRange(f)) return Fail(ErrInvalidCandleField);
  return kCandleKeywords[static_cast<std::size_t>(f) - 1];
}

Result<CandleField> ParseCandleField(std::string_view text) {
  for (std::size_t i = 0; i < kCandleKeywords.size(); ++i) {
    if (kCandleKeywords[i] == text) return static_cast<CandleField>(i + 1);
  }
  return Fail(ErrInvalidCandleField);
}

Decimal Extract(CandleField f, const Candle& c) {
  switch (f) {
    case CandleField::kOpen:
      return c.Open;
    case CandleField::kHigh:
      return c.High;
    case CandleField::kLow:
      return c.Low;
    case CandleField::kClose:
      return c.Close;
    case CandleField::kVolume:
      return c.Volume;
    case CandleField::kTypicalPrice: {
      static const Decimal three = Decimal::FromInt(3);
      // A failed division gives zero. High 3, low 1 and close 1 add up to 5 and give
      // 1.6666666666666667.
      return (c.High + c.Low + c.Close).Div(three).value_or(Decimal());
    }
  }
  // Reached only by values outside the enumerators.
  return Decimal();
}

std::vector<Decimal> FromCandles(std::span<const Candle> candles, CandleField f) {
  std::vector<Decimal> out;
  out.reserve(candles.size());
  // The result has one entry per candle even for an invalid field, which yields zeros.
  for (const Candle& c : candles) out.push_back(Extract(f, c));
  return out;
}

void to_json(nlohmann::ordered_json& j, const Candle& c) {
  // Replaces whatever j held. An ordered_json keeps insertion order, so the assignments below fix
  // the order of the keys in the output.
  j = nlohmann::ordered_json::object();
  j["opened_at"] = c.OpenedAt.FormatRFC3339();
  j["open"] = c.Open.String();
  j["high"] = c.High.String();
  j["low"] = c.Low.String();
  j["close"] = c.Close.String();
  j["volume"] = c.Volume.String();
}

namespace {
template <class Json>
Result<Candle> ReadCandle(const Json& j) {
  namespace jf = json_fields;
  if (!j.is_object()) return Fail(jf::Invalid("candle"));
  Candle c;
  // The braced list is evaluated in full, left to right, before the loop starts. All six reads
  // therefore run even after a failure, and the loop returns the first error in this order.
  for (Error err :
       {jf::ReadTime(j, "opened_at", &c.OpenedAt), jf::ReadDecimal(j, "open", &c.Open),
        jf::ReadDecimal(j, "high", &c.High), jf::ReadDecimal(j, "low", &c.Low),
        jf::ReadDecimal(j, "close", &c.Close), jf::ReadDecimal(j, "volume", &c.Volume)}) {
    if (err) return Fail(err);
  }
  return c;
}
}  // namespace

Result<Candle> CandleFromJSON(const nlohmann::ordered_json& j) { return ReadCandle(j); }
Result<Candle> CandleFromJSON(const nlohmann::json& j) { return ReadCandle(j); }

}  // namespace qv::chartutil
