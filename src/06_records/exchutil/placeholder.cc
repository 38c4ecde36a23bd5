/*
 * Implements an exchange whose operations fail with one shared error, and the configuration that
 * produces it. The configuration is read from JSON, and its Success flag decides whether Produce
 * hands out an adapter or the error. An adapter obtained that way still fails at Init.
 */
#include "06_records/exchutil/placeholder.h"

#include <nlohmann/json.hpp>

#include "06_records/chartutil/json_fields.h"

namespace qv::exchutil {

// A single value returned from all the failing paths here, so a caller can compare against it.
const Error ErrPlaceholderNotUsable = NewError("placeholder is not usable");

Result<exchutil::AccountInfo> Placeholder::AccountInfo(const Context&) {
  return Fail(ErrPlaceholderNotUsable);
}
Error Placeholder::CancelOrder(const Context&, const CancelOptions&) {
  return ErrPlaceholderNotUsable;
}
Result<std::vector<chartutil::Candle>> Placeholder::Candles(const Context&, const CandleOptions&) {
  return Fail(ErrPlaceholderNotUsable);
}
Error Placeholder::Close() { return ErrPlaceholderNotUsable; }
Error Placeholder::Init(const Context&) { return ErrPlaceholderNotUsable; }
// The return type has no room for an error, so the answer is an empty list; Symbols does the same.
IntervalList Placeholder::Intervals() { return EmptyIntervalList(); }
Result<std::vector<Order>> Placeholder::Orders(const Context&, const OrderOptions&) {
  return Fail(ErrPlaceholderNotUsable);
}
Result<Order> Placeholder::PlaceOrder(const Context&, const PlaceOrderOptions&) {
  return Fail(ErrPlaceholderNotUsable);
}
Result<exchutil::Positions> Placeholder::Positions(const Context&) {
  return Fail(ErrPlaceholderNotUsable);
}
SymbolList Placeholder::Symbols() { return EmptySymbolList(); }
Result<TickerMap> Placeholder::Tickers(const Context&, std::span<const asset::Symbol>) {
  return Fail(ErrPlaceholderNotUsable);
}
exchutil::Traits Placeholder::Traits() { return exchutil::Traits(); }

Result<std::string> PlaceholderConfig::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["success"] = Success;
  j["type"] = kPlaceholderType;
  return j.dump();
}

Result<std::shared_ptr<Adapter>> PlaceholderConfig::Produce(const ProduceDeps&) {
  // Success starts false, so a default configuration produces nothing.
  if (!Success) return Fail(ErrPlaceholderNotUsable);
  return std::make_shared<Placeholder>();
}

Result<PlaceholderConfig> PlaceholderConfigFromJSON(const nlohmann::json& j) {
  // The "type" member is not looked at here: a caller must have chosen this reader already.
  if (!j.is_object()) return Fail(chartutil::json_fields::Invalid("placeholder config"));
  PlaceholderConfig c;
  if (Error err = chartutil::json_fields::ReadBool(j, "success", &c.Success)) return Fail(err);
  return c;
}

}  // namespace qv::exchutil
