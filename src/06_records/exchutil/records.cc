/*
 * Holds the word tables for order sides and statuses, the shared errors, and the JSON forms of
 * orders, trades, positions, tickers and account info. Both directions of a word conversion scan
 * the same table, so a new enum value needs one new row. Each reader is a template behind two
 * public overloads, one for each JSON type, and builds a default record that its field readers
 * fill. The first error in field order is returned in place of the record.
 */
#include "06_records/exchutil/records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::exchutil {

namespace jf = chartutil::json_fields;

const Error ErrInvalidSide = errutil::NewStatus(400, "invalid side");
const Error ErrInvalidOrderStatus = errutil::NewStatus(400, "invalid order status");
const Error ErrCooldown = errutil::NewStatus(429, "exchange needs to cool down");

namespace {

struct SideWords {
  Side side;
  std::string_view word;
};

// The empty word is a real entry for kNone, so parsing "" succeeds. The status table has no such
// row, and an empty status is an error.
constexpr SideWords kSides[] = {
    {Side::kNone, ""},
    {Side::kBuy, "buy"},
    {Side::kSell, "sell"},
};

struct StatusWords {
  OrderStatus status;
  std::string_view word;
};

constexpr StatusWords kStatuses[] = {
    {OrderStatus::kOpen, "open"},
    {OrderStatus::kFilled, "filled"},
    {OrderStatus::kCancelled, "cancelled"},
    {OrderStatus::kPartiallyFilled, "partially_filled"},
};

}  // namespace

// Empty for kNone and also for a value not in the table, so a caller that must tell them apart has
// to test for kNone itself.
std::string_view SideWord(Side s) {
  for (const SideWords& w : kSides) {
    if (w.side == s) return w.word;
  }
  return {};
}

Result<Side> ParseSide(std::string_view text) {
  // Trimming comes before the length test, so " Sell ", six characters long, shrinks to four and
  // is accepted.
  text = stringutil::TrimASCIISpace(text);
  // No word is longer than "sell": a longer text need not be copied.
  if (text.size() > 4) return Fail(ErrInvalidSide);
  // The length test above is what keeps the loop inside these four bytes. For empty text nothing
  // is written, and the view below has length 0, so the uninitialised bytes are not read.
  char buf[4];
  for (std::size_t i = 0; i < text.size(); ++i) buf[i] = stringutil::ASCIILower(text[i]);
  const std::string_view lower(buf, text.size());
  for (const SideWords& w : kSides) {
    if (w.word == lower) return w.side;
  }
  return Fail(ErrInvalidSide);
}

std::string_view OrderStatusWord(OrderStatus s) {
  for (const StatusWords& w : kStatuses) {
    if (w.status == s) return w.word;
  }
  return {};
}

// Compares the word as given, with no trimming or change of case, unlike ParseSide: "Open" and "
// open" both fail.
Result<OrderStatus> ParseOrderStatus(std::string_view word) {
  for (const StatusWords& w : kStatuses) {
    if (w.word == word) return w.status;
  }
  return Fail(ErrInvalidOrderStatus);
}

Error ValidateOrderStatus(std::string_view status) {
  Result<OrderStatus> parsed = ParseOrderStatus(status);
  return parsed ? Error() : parsed.error();
}

// The quotes keep an empty word visible in printed output: kNone shows as a pair of quotes.
std::ostream& operator<<(std::ostream& os, Side s) { return os << '"' << SideWord(s) << '"'; }

std::ostream& operator<<(std::ostream& os, OrderStatus s) {
  return os << '"' << OrderStatusWord(s) << '"';
}

namespace {

// A missing side leaves *out as it was, while a value of another type, such as the number 1, gives
// the same error as an unknown word.
template <class Json>
Error ReadSide(const Json& obj, std::string_view key, Side* out) {
  const Json* m = jf::Member(obj, key);
  if (m == nullptr) return Error();
  // get_ptr returns nullptr when the value is not a string, where get_ref would throw. The
  // template keyword is needed because the type of m depends on Json.
  const auto* text = m->template get_ptr<const typename Json::string_t*>();
  if (text == nullptr) return ErrInvalidSide;
  Result<Side> side = ParseSide(*text);
  if (!side) return side.error();
  *out = *std::move(side);
  return Error();
}

// Keeps "not known" apart from zero: an empty optional becomes JSON null, while a decimal zero is
// written as a string.
nlohmann::ordered_json OptionalDecimal(const std::optional<Decimal>& d) {
  if (!d) return nullptr;
  return d->String();
}

// All the readers in the braced list have run, left to right, by the time this looks at their
// results. List order therefore sets which failure is reported, not which fields are attempted.
Error FirstError(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return Error();
}

// The four quantities are optional and may stay empty, while price and average price are plain
// decimals that start from the record's default.
template <class Json>
Result<Order> OrderFrom(const Json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("order"));
  Order o;
  Error err = FirstError({jf::ReadString(j, "id", &o.ID), ReadSide(j, "side", &o.Side),
                          jf::ReadOptionalDecimal(j, "total_quantity", &o.TotalQuantity),
                          jf::ReadOptionalDecimal(j, "filled_quantity", &o.FilledQuantity),
                          jf::ReadOptionalDecimal(j, "unfilled_quantity", &o.UnfilledQuantity),
                          jf::ReadOptionalDecimal(j, "trade_quantity", &o.TradeQuantity),
                          jf::ReadDecimal(j, "price", &o.Price),
                          jf::ReadDecimal(j, "average_price", &o.AveragePrice)});
  if (err) return Fail(err);
  return o;
}

template <class Json>
Result<Trade> TradeFrom(const Json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("trade"));
  Trade t;
  Error err = FirstError({jf::ReadDecimal(j, "price", &t.Price),
                          jf::ReadDecimal(j, "quantity", &t.Quantity), ReadSide(j, "side", &t.Side),
                          jf::ReadTime(j, "timestamp", &t.Timestamp)});
  if (err) return Fail(err);
  return t;
}

// Maps asset names to positions. JSON null counts as no positions, but one entry that is not an
// object fails the whole read, so a caller never gets a partial map.
template <class Json>
Result<Positions> PositionsFrom(const Json& j) {
  Positions out;
  if (j.is_null()) return out;
  // Has to come before the loop, since it.key() throws on anything but an object.
  if (!j.is_object()) return Fail(jf::Invalid("positions"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_object()) return Fail(jf::Invalid("positions"));
    Position p;
    if (Error err = jf::ReadDecimal(*it, "quantity", &p.Quantity)) return Fail(err);
    out.emplace(it.key(), std::move(p));
  }
  return out;
}

template <class Json>
Result<TickerMap> TickerMapFrom(const Json& j) {
  TickerMap out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail(jf::Invalid("tickers"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    Result<asset::Symbol> symbol = asset::ParseSymbol(it.key());
    if (!symbol) return Fail(symbol.error());
    Result<chartutil::Ticker> ticker = chartutil::TickerFromJSON(*it);
    if (!ticker) return Fail(ticker.error());
    // Two keys that parse to the same symbol do not fail: the one met later in iteration replaces
    // the earlier. That order is sorted by key for json and insertion order for ordered_json.
    out.insert_or_assign(*std::move(symbol), *std::move(ticker));
  }
  return out;
}

template <class Json>
Result<AccountInfo> AccountInfoFrom(const Json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("account info"));
  AccountInfo a;
  const Json* cash = jf::Member(j, "cash");
  // Account info without cash is accepted and keeps the default asset and quantity. Cash that is
  // present must be an object.
  if (cash == nullptr) return a;
  if (!cash->is_object()) return Fail(jf::Invalid("cash"));
  Error err = FirstError({jf::ReadString(*cash, "asset", &a.Cash.Asset),
                          jf::ReadDecimal(*cash, "quantity", &a.Cash.Quantity)});
  if (err) return Fail(err);
  return a;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Order& o) {
  j = nlohmann::ordered_json::object();
  j["id"] = o.ID;
  j["side"] = SideWord(o.Side);
  j["total_quantity"] = OptionalDecimal(o.TotalQuantity);
  j["filled_quantity"] = OptionalDecimal(o.FilledQuantity);
  j["unfilled_quantity"] = OptionalDecimal(o.UnfilledQuantity);
  j["trade_quantity"] = OptionalDecimal(o.TradeQuantity);
  j["price"] = o.Price.String();
  j["average_price"] = o.AveragePrice.String();
}

void to_json(nlohmann::ordered_json& j, const Trade& t) {
  j = nlohmann::ordered_json::object();
  j["price"] = t.Price.String();
  j["quantity"] = t.Quantity.String();
  j["side"] = SideWord(t.Side);
  j["timestamp"] = t.Timestamp.FormatRFC3339();
}

void to_json(nlohmann::ordered_json& j, const Position& p) {
  j = nlohmann::ordered_json::object();
  j["quantity"] = p.Quantity.String();
}

void to_json(nlohmann::ordered_json& j, const Positions& positions) {
  // Set before the loop so that an empty map is written as {} and not left as null.
  j = nlohmann::ordered_json::object();
  for (const auto& [asset, p] : positions) to_json(j[asset], p);
}

// Sorts by the symbol's text, so the output does not depend on the iteration order of the map:
// BTC_USDT comes before ETH_BTC however they were inserted.
void TickerMapToJSON(nlohmann::ordered_json& j, const TickerMap& tickers) {
  std::vector<std::pair<std::string, const chartutil::Ticker*>> sorted;
  sorted.reserve(tickers.size());
  // Stores pointers to avoid copying the tickers. They point into the caller's map, which is not
  // changed while they are in use.
  for (const auto& [symbol, t] : tickers) sorted.emplace_back(symbol.String(), &t);
  std::sort(sorted.begin(), sorted.end());
  j = nlohmann::ordered_json::object();
  for (const auto& [key, t] : sorted) chartutil::to_json(j[key], *t);
}

void to_json(nlohmann::ordered_json& j, const AccountInfo& a) {
  j = nlohmann::ordered_json::object();
  // The reference is to the member just stored in j. An ordered_json object keeps its members in a
  // vector, so adding another member to j before the last use of cash could leave it dangling.
  auto& cash = j["cash"] = nlohmann::ordered_json::object();
  cash["asset"] = a.Cash.Asset;
  cash["quantity"] = a.Cash.Quantity.String();
}

// json and ordered_json are separate types, so each reader has an overload for both. A direct
// overload spares the caller a conversion, which would copy the whole document.
Result<Order> OrderFromJSON(const nlohmann::ordered_json& j) { return OrderFrom(j); }
Result<Order> OrderFromJSON(const nlohmann::json& j) { return OrderFrom(j); }
Result<Trade> TradeFromJSON(const nlohmann::ordered_json& j) { return TradeFrom(j); }
Result<Trade> TradeFromJSON(const nlohmann::json& j) { return TradeFrom(j); }
Result<Positions> PositionsFromJSON(const nlohmann::ordered_json& j) { return PositionsFrom(j); }
Result<Positions> PositionsFromJSON(const nlohmann::json& j) { return PositionsFrom(j); }
Result<TickerMap> TickerMapFromJSON(const nlohmann::ordered_json& j) { return TickerMapFrom(j); }
Result<TickerMap> TickerMapFromJSON(const nlohmann::json& j) { return TickerMapFrom(j); }
Result<AccountInfo> AccountInfoFromJSON(const nlohmann::ordered_json& j) {
  return AccountInfoFrom(j);
}
Result<AccountInfo> AccountInfoFromJSON(const nlohmann::json& j) { return AccountInfoFrom(j); }

}  // namespace qv::exchutil
