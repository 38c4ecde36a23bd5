/*
 * Turns one entry of the exchange information into a symbol with its rules, and fits limit orders
 * to such rules. Reading has three outcomes: an error for a malformed entry, an empty optional for
 * a well-formed one that is not traded, or the symbol with its rules. Limits that no filter gives
 * stay zero, and the order check takes a zero step or maximum as no limit. The two halves share no
 * state: the rules are passed as a value.
 */
#include "10_exchange/live/binance/trading_rules.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "02_util/mathutil/mathutil.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::binance {

// The tests compare Text() with these words exactly, so a new wording has to change there too.
const Error ErrPriceTooLow = errutil::NewStatus(400, "price is too low");
const Error ErrPriceTooHigh = errutil::NewStatus(400, "price is too high");
const Error ErrQuantityTooLow = errutil::NewStatus(400, "quantity is too low");
const Error ErrQuantityTooHigh = errutil::NewStatus(400, "quantity is too high");
const Error ErrNotionalTooLow = errutil::NewStatus(400, "notional value is too low");
const Error ErrNotionalTooHigh = errutil::NewStatus(400, "notional value is too high");

namespace {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;

// Appends to the list and treats a missing key as no texts. After an error the list may hold the
// texts before the bad one, so the caller has to drop it.
Error ReadTexts(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  const Json* m = jf::Member(obj, key);
  if (m == nullptr) return Error();
  if (!m->is_array()) return jf::Invalid(key);
  for (const Json& e : *m) {
    if (!e.is_string()) return jf::Invalid(key);
    out->push_back(e.get<std::string>());
  }
  return Error();
}

// The match is exact and case-sensitive: "limit" does not count as "LIMIT".
bool Holds(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Binance lists permissions in "permissionSets" today and leaves
// "permissions" empty: an account may trade the symbol when it holds at
// least one permission of every set. A spot account holds "SPOT", so
// "SPOT" must be in each set; an empty list of sets grants nothing.
Error ReadPermissionSets(const Json& obj, bool* spot) {
  // A missing key leaves *spot as it was, so the caller sets it to false first.
  const Json* m = jf::Member(obj, "permissionSets");
  if (m == nullptr) return Error();
  if (!m->is_array()) return jf::Invalid("permissionSets");
  // Without this start value the loop over an empty list would end with true. For
  // [["MARGIN"],["TRD_GRP_002","SPOT"]] it goes from true to false at the first set and stays
  // false.
  bool every = !m->empty();
  for (const Json& set : *m) {
    if (!set.is_array()) return jf::Invalid("permissionSets");
    bool has = false;
    // The loop goes on after "SPOT" is found, so that a later element that is not a string is
    // still an error.
    for (const Json& e : set) {
      if (!e.is_string()) return jf::Invalid("permissionSets");
      if (e.get_ref<const std::string&>() == "SPOT") has = true;
    }
    every = every && has;
  }
  *spot = every;
  return Error();
}

// The keys are parameters because the price and quantity filters name the same three values
// differently. An error may leave the bounds half filled; the caller then gives up the whole
// entry.
Error ReadBounds(const Json& filter, const char* min, const char* max, const char* step,
                 Bounds* out) {
  if (Error err = jf::ReadDecimal(filter, min, &out->min)) return err;
  if (Error err = jf::ReadDecimal(filter, max, &out->max)) return err;
  return jf::ReadDecimal(filter, step, &out->step);
}

}  // namespace

// The members above the filters are read before the entry is judged, so a malformed one is an
// error even in an entry that would be skipped. What the filters contain is read only for entries
// that are kept.
Result<std::optional<ListedSymbol>> ReadListedSymbol(const Json& entry) {
  if (!entry.is_object()) return Fail(jf::Invalid("symbol entry"));
  ListedSymbol out;
  std::string base, quote;
  bool spot = false;
  std::vector<std::string> order_types, permissions;
  if (Error err = jf::ReadString(entry, "symbol", &out.raw)) return Fail(err);
  if (Error err = jf::ReadString(entry, "baseAsset", &base)) return Fail(err);
  if (Error err = jf::ReadString(entry, "quoteAsset", &quote)) return Fail(err);
  if (Error err = jf::ReadInt(entry, "baseAssetPrecision", &out.rules.base_precision)) {
    return Fail(err);
  }
  if (Error err = jf::ReadInt(entry, "quoteAssetPrecision", &out.rules.quote_precision)) {
    return Fail(err);
  }
  if (Error err = jf::ReadBool(entry, "isSpotTradingAllowed", &spot)) return Fail(err);
  if (Error err = ReadTexts(entry, "orderTypes", &order_types)) return Fail(err);
  if (Error err = ReadTexts(entry, "permissions", &permissions)) return Fail(err);
  bool spot_set = false;
  if (Error err = ReadPermissionSets(entry, &spot_set)) return Fail(err);
  const Json* filters = jf::Member(entry, "filters");
  if (filters != nullptr && !filters->is_array()) return Fail(jf::Invalid("filters"));

  // Either shape of the permissions is enough: "SPOT" in "permissions" keeps the entry even when
  // "permissionSets" is [["MARGIN"]].
  if (!spot || !Holds(order_types, "LIMIT") || !Holds(order_types, "LIMIT_MAKER") ||
      !(Holds(permissions, "SPOT") || spot_set)) {
    return std::optional<ListedSymbol>();
  }
  out.symbol = asset::NewSymbol(base, quote);
  // A symbol the rest of the system cannot name (nor parse back from its
  // text) cannot be traded through it either.
  Result<asset::Symbol> named = asset::ParseSymbol(out.symbol.String());
  // Comparing the parsed symbol with the first one also catches a text that parses, but to another
  // pair.
  if (out.raw.empty() || !named || *named != out.symbol) return std::optional<ListedSymbol>();

  if (filters == nullptr) return std::optional<ListedSymbol>(std::move(out));
  // Filters of other types, such as "MAX_NUM_ORDERS", are passed over, though each must still be
  // an object.
  for (const Json& f : *filters) {
    if (!f.is_object()) return Fail(jf::Invalid("filters"));
    std::string type;
    if (Error err = jf::ReadString(f, "filterType", &type)) return Fail(err);
    if (type == "LOT_SIZE") {
      if (Error err = ReadBounds(f, "minQty", "maxQty", "stepSize", &out.rules.quantity)) {
        return Fail(err);
      }
    } else if (type == "PRICE_FILTER") {
      if (Error err = ReadBounds(f, "minPrice", "maxPrice", "tickSize", &out.rules.price)) {
        return Fail(err);
      }
    } else if (type == "MIN_NOTIONAL" || type == "NOTIONAL") {
      // "NOTIONAL" is today's name, with a maximum too. Its
      // "applyMinToMarket" and "applyMaxToMarket" concern market orders
      // only; the limit orders placed here are always held to both.
      bool to_market = false;
      if (Error err = jf::ReadDecimal(f, "minNotional", &out.rules.min_notional)) return Fail(err);
      // The flag's value is not used; reading it only makes a member of the wrong kind an error.
      if (Error err = jf::ReadBool(f, "applyMinToMarket", &to_market)) return Fail(err);
      // "MIN_NOTIONAL" leaves the maximum at zero, which PrepareOrder takes as no cap.
      if (type == "NOTIONAL") {
        if (Error err = jf::ReadDecimal(f, "maxNotional", &out.rules.max_notional)) {
          return Fail(err);
        }
        if (Error err = jf::ReadBool(f, "applyMaxToMarket", &to_market)) return Fail(err);
      }
    }
  }
  return std::optional<ListedSymbol>(std::move(out));
}

// Rounds first, then checks, so the bounds apply to the values that are returned: with a step of
// 0.001 and a minimum of 0.01, a quantity of 0.0099 becomes 0.009 and is refused. The first
// failing check decides the error.
Result<exchutil::PlaceOrderOptions> PrepareOrder(const TradingRules& rules,
                                                 exchutil::PlaceOrderOptions opts) {
  if (!rules.quantity.step.IsZero()) {
    opts.Quantity = mathutil::RoundStep(opts.Quantity, rules.quantity.step, true);
  }
  if (!rules.price.step.IsZero()) {
    // To the nearest tick for a buy, down for any other side.
    const bool floor = opts.Side != exchutil::Side::kBuy;
    // With a tick of 0.05, 100.08 becomes 100.1 for a buy and 100.05 for a sell.
    opts.Price = mathutil::RoundStep(opts.Price, rules.price.step, floor);
  }
  // This changes a value only where the precision is coarser than the step: 0.123 from a step of
  // 0.001 becomes 0.12 at two places.
  opts.Price = opts.Price.Round(rules.quote_precision);
  opts.Quantity = opts.Quantity.Round(rules.base_precision);

  // A price or quantity equal to its bound passes.
  if (!rules.price.min.IsZero() && opts.Price < rules.price.min) return Fail(ErrPriceTooLow);
  if (!rules.price.max.IsZero() && opts.Price > rules.price.max) return Fail(ErrPriceTooHigh);
  if (!rules.quantity.min.IsZero() && opts.Quantity < rules.quantity.min) {
    return Fail(ErrQuantityTooLow);
  }
  if (!rules.quantity.max.IsZero() && opts.Quantity > rules.quantity.max) {
    return Fail(ErrQuantityTooHigh);
  }
  const Decimal notional = opts.Price * opts.Quantity;
  // No test for zero is needed here: a zero minimum refuses only a negative value.
  if (notional < rules.min_notional) return Fail(ErrNotionalTooLow);
  if (!rules.max_notional.IsZero() && notional > rules.max_notional) {
    return Fail(ErrNotionalTooHigh);
  }
  return opts;
}

}  // namespace qv::binance
