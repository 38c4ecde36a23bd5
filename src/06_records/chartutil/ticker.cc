/*
 * Merges ticker updates, maps field numbers to keywords and values, and converts tickers to and
 * from JSON. The field functions share one numbering, 1 to 6, which also indexes the keyword
 * table. Both JSON readers go through one template, which builds a fresh ticker and hands it out
 * only when every member was read without error.
 */
#include "06_records/chartutil/ticker.h"

#include <array>
#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::chartutil {

const Error ErrInvalidTickerField = errutil::NewStatus(400, "invalid ticker field");

namespace {

// The order must follow the values of TickerField: entry i belongs to value i + 1, and both
// MarshalText and ParseTickerField rely on it.
constexpr std::array<std::string_view, 6> kTickerKeywords = {
    "last", "ask", "bid", "change", "percent_change", "volume"};

bool InRange(TickerField f) {
  int v = static_cast<int>(f);
  return v >= 1 && v <= 6;
}

}  // namespace

// A full update passes both tests and an unknown status neither, so the latter changes nothing.
// Carried fields are copied even when they are zero.
void Ticker::ApplyChange(const Ticker& change) {
  if (change.Status == TickerStatusFull || change.Status == TickerStatusBook) {
    Ask = change.Ask;
    Bid = change.Bid;
  }
  if (change.Status == TickerStatusFull || change.Status == TickerStatusStats) {
    Last = change.Last;
    Change = change.Change;
    PercentChange = change.PercentChange;
    Volume = change.Volume;
  }
}

Error Validate(TickerField f) { return InRange(f) ? Error() : ErrInvalidTickerField; }

Result<std::string_view> MarshalText(TickerField f) {
  // This test must come first: for value 0 the index below would wrap to a huge number.
  if (!InRange(f)) return Fail(ErrInvalidTickerField);
  return kTickerKeywords[static_cast<std::size_t>(f) - 1];
}

Result<TickerField> ParseTickerField(std::string_view text) {
  for (std::size_t i = 0; i < kTickerKeywords.size(); ++i) {
    if (kTickerKeywords[i] == text) return static_cast<TickerField>(i + 1);
  }
  return Fail(ErrInvalidTickerField);
}

Decimal Extract(TickerField f, const Ticker& t) {
  switch (f) {
    case TickerField::kLast:
      return t.Last;
    case TickerField::kAsk:
      return t.Ask;
    case TickerField::kBid:
      return t.Bid;
    case TickerField::kChange:
      return t.Change;
    case TickerField::kPercentChange:
      return t.PercentChange;
    case TickerField::kVolume:
      return t.Volume;
  }
  // Reached by values cast from outside the enum, as no case matches them.
  return Decimal();
}

void to_json(nlohmann::ordered_json& j, const Ticker& t) {
  j = nlohmann::ordered_json::object();
  j["last"] = t.Last.String();
  j["ask"] = t.Ask.String();
  j["bid"] = t.Bid.String();
  j["change"] = t.Change.String();
  j["percent_change"] = t.PercentChange.String();
  j["volume"] = t.Volume.String();
}

namespace {
template <class Json>
Result<Ticker> ReadTicker(const Json& j) {
  namespace jf = json_fields;
  if (!j.is_object()) return Fail(jf::Invalid("ticker"));
  Ticker t;
  // The list is built before the loop starts, so all six members are read, in the order written.
  // The first error in that order is returned: with both ask and volume malformed, the caller sees
  // "invalid ask".
  for (Error err : {jf::ReadDecimal(j, "last", &t.Last), jf::ReadDecimal(j, "ask", &t.Ask),
                    jf::ReadDecimal(j, "bid", &t.Bid), jf::ReadDecimal(j, "change", &t.Change),
                    jf::ReadDecimal(j, "percent_change", &t.PercentChange),
                    jf::ReadDecimal(j, "volume", &t.Volume)}) {
    if (err) return Fail(err);
  }
  return t;
}
}  // namespace

Result<Ticker> TickerFromJSON(const nlohmann::ordered_json& j) { return ReadTicker(j); }
Result<Ticker> TickerFromJSON(const nlohmann::json& j) { return ReadTicker(j); }

}  // namespace qv::chartutil
