/*
 * Checks the request option records against an exchange's own lists and limits, and converts them
 * to and from JSON. Writing fills an ordered object, so members appear in the order they are
 * assigned. Reading starts from a default record, lets each field reader overwrite its field and
 * returns the first error. Decoding does not check a record against an exchange: a missing symbol
 * leaves the default in place, and it is Validate that later rejects it.
 */
#include "06_records/exchutil/options.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "06_records/chartutil/json_fields.h"

namespace qv::exchutil {

namespace jf = chartutil::json_fields;

namespace {

// A malformed symbol and a well-formed but unlisted one give the same shared error, so a caller
// cannot tell them apart. The lookup is a linear scan for an exact match, so BTC_USDT does not
// stand for USDT_BTC.
Error CheckSymbol(const asset::Symbol& s, std::span<const asset::Symbol> symbols) {
  if (s.Validate()) return asset::ErrInvalidSymbol;
  if (std::find(symbols.begin(), symbols.end(), s) == symbols.end()) {
    return asset::ErrInvalidSymbol;
  }
  return Error();
}

// The trimmed text serves the test alone. An id such as " Ab1 " passes and keeps its spaces.
bool IsBlank(std::string_view s) { return stringutil::TrimASCIISpace(s).empty(); }

}  // namespace

Error CandleOptions::Validate(std::span<const chartutil::Interval> intervals,
                              std::span<const asset::Symbol> symbols, uint64_t max_candles) const {
  if (Error err = CheckSymbol(Symbol, symbols)) return err;
  if (std::find(intervals.begin(), intervals.end(), Interval) == intervals.end()) {
    return chartutil::ErrInvalidInterval;
  }
  // The sign test has to come before the cast: -5 as uint64_t is 18446744073709551611, which a
  // very large max_candles would let through. With max_candles 0, every limit fails.
  if (Limit <= 0 || static_cast<uint64_t>(Limit) > max_candles) {
    return errutil::NewStatus(400, "invalid limit");
  }
  return Error();
}

Error PlaceOrderOptions::Validate(std::span<const asset::Symbol> symbols) const {
  if (Error err = CheckSymbol(Symbol, symbols)) return err;
  // Names the two accepted values, so kNone and a number cast to Side that matches no enumerator
  // are both refused.
  if (Side != Side::kBuy && Side != Side::kSell) return ErrInvalidSide;
  if (!Quantity.IsPositive()) return errutil::NewStatus(400, "invalid quantity");
  if (!Price.IsPositive()) return errutil::NewStatus(400, "invalid price");
  return Error();
}

Error OrderOptions::Validate(std::span<const asset::Symbol> symbols) const {
  if (Error err = CheckSymbol(Symbol, symbols)) return err;
  // SideWord is empty both for kNone and for a value outside the enum. The second test lets kNone
  // through as "both sides", while static_cast<Side>(7) fails.
  if (SideWord(Side).empty() && Side != Side::kNone) return ErrInvalidSide;
  // The test for a missing status comes first, since dereferencing an empty optional is undefined.
  if (!Status || OrderStatusWord(*Status).empty()) return ErrInvalidOrderStatus;
  return Error();
}

Error CancelOptions::Validate(std::span<const asset::Symbol> symbols) const {
  if (Error err = CheckSymbol(Symbol, symbols)) return err;
  // Lower-casing cannot make a text blank, so trimming alone decides.
  if (IsBlank(ID)) return errutil::NewStatus(400, "invalid id");
  return Error();
}

void to_json(nlohmann::ordered_json& j, const CandleOptions& o) {
  j = nlohmann::ordered_json::object();
  j["symbol"] = o.Symbol.String();
  j["interval"] = o.Interval.String();
  j["end_time"] = o.EndTime.FormatRFC3339();
  j["limit"] = o.Limit;
}

void to_json(nlohmann::ordered_json& j, const PlaceOrderOptions& o) {
  j = nlohmann::ordered_json::object();
  j["symbol"] = o.Symbol.String();
  j["side"] = SideWord(o.Side);
  j["quantity"] = o.Quantity.String();
  j["price"] = o.Price.String();
}

void to_json(nlohmann::ordered_json& j, const OrderOptions& o) {
  j = nlohmann::ordered_json::object();
  j["symbol"] = o.Symbol.String();
  j["start_time"] = o.StartTime.FormatRFC3339();
  j["end_time"] = o.EndTime.FormatRFC3339();
  j["limit"] = o.Limit;
  // kNone is written as "", which ParseSide reads back as kNone, so the side survives a round
  // trip.
  j["side"] = SideWord(o.Side);
  // No status given goes out as the empty word.
  j["status"] = o.Status ? OrderStatusWord(*o.Status) : std::string_view();
}

void to_json(nlohmann::ordered_json& j, const CancelOptions& o) {
  j = nlohmann::ordered_json::object();
  j["symbol"] = o.Symbol.String();
  j["id"] = o.ID;
}

namespace {

// Leaves *out alone when the member is missing or does not parse, so the caller's default stands.
Error ReadSymbol(const nlohmann::json& j, asset::Symbol* out) {
  const nlohmann::json* m = jf::Member(j, "symbol");
  if (m == nullptr) return Error();
  Result<asset::Symbol> s = asset::SymbolFromJSON(*m);
  if (!s) return s.error();
  *out = *std::move(s);
  return Error();
}

Error ReadSide(const nlohmann::json& j, Side* out) {
  const nlohmann::json* m = jf::Member(j, "side");
  if (m == nullptr) return Error();
  // The type check must precede get_ref, which throws when the value is not a string.
  if (!m->is_string()) return ErrInvalidSide;
  Result<Side> s = ParseSide(m->get_ref<const std::string&>());
  if (!s) return s.error();
  *out = *std::move(s);
  return Error();
}

// The empty word is no status given, as to_json writes it.
Error ReadStatus(const nlohmann::json& j, std::optional<OrderStatus>* out) {
  std::string word;
  if (Error err = jf::ReadString(j, "status", &word)) return err;
  // Returns without touching *out, which stays nullopt in a fresh record. ParseOrderStatus would
  // reject the empty word, so it must not get that far.
  if (word.empty()) return Error();
  Result<OrderStatus> status = ParseOrderStatus(word);
  if (!status) return status.error();
  *out = *status;
  return Error();
}

// The braced list is evaluated left to right before this runs, so each reader has already been
// called, even after an earlier one failed. The order of the list decides which error is reported,
// and the half-filled record is dropped by the caller.
Error FirstFailure(std::initializer_list<Error> errs) {
  for (const Error& e : errs) {
    if (e) return e;
  }
  return Error();
}

}  // namespace

Result<CandleOptions> CandleOptionsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("candle options"));
  CandleOptions o;
  if (Error err = ReadSymbol(j, &o.Symbol)) return Fail(err);
  // Symbol and interval are read before the rest, so a bad interval is reported ahead of a bad
  // limit.
  if (const nlohmann::json* m = jf::Member(j, "interval")) {
    Result<chartutil::Interval> i = chartutil::IntervalFromJSON(*m);
    if (!i) return Fail(i.error());
    o.Interval = *std::move(i);
  }
  Error err =
      FirstFailure({jf::ReadTime(j, "end_time", &o.EndTime), jf::ReadInt(j, "limit", &o.Limit)});
  if (err) return Fail(err);
  return o;
}

Result<PlaceOrderOptions> PlaceOrderOptionsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("order options"));
  PlaceOrderOptions o;
  // Manual and client_order_id are not read, so a decoded order has Manual false and an empty
  // client id whatever the JSON holds.
  Error err = FirstFailure({ReadSymbol(j, &o.Symbol), ReadSide(j, &o.Side),
                            jf::ReadDecimal(j, "quantity", &o.Quantity),
                            jf::ReadDecimal(j, "price", &o.Price)});
  if (err) return Fail(err);
  return o;
}

Result<OrderOptions> OrderOptionsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("order options"));
  OrderOptions o;
  Error err =
      FirstFailure({ReadSymbol(j, &o.Symbol), jf::ReadTime(j, "start_time", &o.StartTime),
                    jf::ReadTime(j, "end_time", &o.EndTime), jf::ReadInt(j, "limit", &o.Limit),
                    ReadSide(j, &o.Side), ReadStatus(j, &o.Status)});
  if (err) return Fail(err);
  return o;
}

Result<CancelOptions> CancelOptionsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("cancel options"));
  CancelOptions o;
  Error err = FirstFailure({ReadSymbol(j, &o.Symbol), jf::ReadString(j, "id", &o.ID)});
  if (err) return Fail(err);
  return o;
}

}  // namespace qv::exchutil
