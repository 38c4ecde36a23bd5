// The market data and order operations of the Binance connector.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "02_util/mathutil/mathutil.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/recover.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/binance/decode.h"
#include "10_exchange/live/binance/exchange.h"
#include "10_exchange/live/binance/interval_codes.h"
#include "10_exchange/live/binance/json_reply.h"

namespace qv::binance {

namespace {

namespace jf = chartutil::json_fields;
using Json = nlohmann::json;

// Above this many symbols one request for all of them is cheaper.
constexpr std::size_t kTickersOneByOne = 40;

// Binance's text of a symbol: base and quote joined, "BTCUSDT".
std::string RawSymbol(const asset::Symbol& s) { return s.Code(""); }

// A decimal as Binance takes it: plain digits, no trailing zeros.
std::string DecimalText(const Decimal& d) { return mathutil::RecreateDecimal(d).String(); }

// An entry of a kline row as decimal text: Binance sends strings; a number
// is read by its literal.
std::optional<std::string> EntryText(const Json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_number()) return e.dump();
  return std::nullopt;
}

}  // namespace

// Decodes one 24-hour ticker object, stopping at the first field that fails. The symbol goes out
// separately as Binance's raw text, because turning it into a Symbol needs the connector's
// FindSymbol, which the bulk path of Tickers calls.
Result<chartutil::Ticker> ReadTicker(const Json& j, std::string* symbol) {
  if (!j.is_object()) return Fail(jf::Invalid("ticker"));
  chartutil::Ticker t;
  if (Error err = jf::ReadString(j, "symbol", symbol)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "askPrice", &t.Ask)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "bidPrice", &t.Bid)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "lastPrice", &t.Last)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "priceChange", &t.Change)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "priceChangePercent", &t.PercentChange)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "volume", &t.Volume)) return Fail(err);
  t.Status = chartutil::TickerStatusFull;
  return t;
}

// Decodes one order object. A non-null side is taken as given and the reply's "side" is not read;
// PlaceOrder uses this because it knows the side it sent. With null, the reply must carry a side
// that parses.
Result<exchutil::Order> ReadOrder(const Json& j, const exchutil::Side* side) {
  if (!j.is_object()) return Fail(jf::Invalid("order"));
  exchutil::Order o;
  int64_t id = 0;
  if (Error err = jf::ReadInt(j, "orderId", &id)) return Fail(err);
  o.ID = std::to_string(id);
  if (side) {
    o.Side = *side;
  } else {
    std::string text;
    if (Error err = jf::ReadString(j, "side", &text)) return Fail(err);
    Result<exchutil::Side> parsed = exchutil::ParseSide(text);
    // A word that parses to kNone is refused too, so a decoded order has a definite side unless
    // the caller passed kNone.
    if (!parsed || *parsed == exchutil::Side::kNone) return Fail(exchutil::ErrInvalidSide);
    o.Side = *parsed;
  }
  Decimal total, filled;
  if (Error err = jf::ReadDecimal(j, "origQty", &total)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "executedQty", &filled)) return Fail(err);
  if (Error err = jf::ReadDecimal(j, "price", &o.Price)) return Fail(err);
  o.TotalQuantity = std::move(total);
  o.FilledQuantity = std::move(filled);
  return o;
}

// Fails without sending a request.
Result<exchutil::AccountInfo> Exchange::AccountInfo(const Context&) {
  return Fail(ErrNoCashAccount);
}

Result<std::vector<chartutil::Candle>> Exchange::Candles(const Context& ctx,
                                                         const exchutil::CandleOptions& opts) {
  // Translated before anything is sent, so an interval without a code costs no request.
  Result<std::string_view> code = FormatInterval(opts.Interval);
  if (!code) return Fail(code.error());
  httpserver::Values params{
      {"interval", {std::string(*code)}},
      {"limit", {std::to_string(opts.Limit)}},
      {"symbol", {RawSymbol(opts.Symbol)}},
  };
  // A zero end time is left out of the request instead of being sent as a number.
  if (!opts.EndTime.IsZero()) params["endTime"] = {std::to_string(opts.EndTime.UnixMilli())};
  Result<std::string> body = SendReq(ctx, "GET", "/klines", &params, false, false);
  if (!body) return Fail(body.error());

  // Payloads of the wrong shape end here: the detail goes to the log and the caller gets the fixed
  // ErrInvalidCandleData. A row of the right shape whose values ParseCandle refuses takes the
  // Undecodable path below instead.
  auto malformed = [&](const Error& why) {
    logutil::Critical(why, log_).Msg("invalid candle payload");
    return Fail(chartutil::ErrInvalidCandleData);
  };
  Result<Json> rows = ParseReply(*body);
  if (!rows) return malformed(rows.error());
  if (!rows->is_array()) return malformed(NewError("klines are not a list"));
  std::vector<chartutil::Candle> out;
  out.reserve(rows->size());
  for (const Json& row : *rows) {
    // Entry 0 is the open time and entries 1 to 5 are the decimals, so six are needed before
    // indexing. Further entries are ignored.
    if (!row.is_array() || row.size() < 6) return malformed(NewError("kline row is too short"));
    if (!row[0].is_number_integer()) return malformed(NewError("kline open time is not a number"));
    std::optional<std::string> texts[5];
    for (int i = 0; i < 5; ++i) {
      // With i from 0 to 4 this reads row[1] to row[5], keeping the order in which ParseCandle
      // takes them.
      texts[i] = EntryText(row[i + 1]);
      if (!texts[i]) return malformed(NewError("kline entry is not a decimal"));
    }
    const int64_t ms = row[0].get<int64_t>();
    // An open time of 0 becomes the zero Time, not the first instant of 1970.
    Time opened = ms == 0 ? Time() : Time::FromUnixMilli(ms);
    Result<chartutil::Candle> candle =
        chartutil::ParseCandle(opened, *texts[0], *texts[1], *texts[2], *texts[3], *texts[4]);
    // One bad row fails the whole call; no partial list of candles is returned.
    if (!candle) return Fail(Undecodable("invalid candles payload", candle.error()));
    out.push_back(std::move(*candle));
  }
  return out;
}

// Picks between one request per symbol and a single request for all. With 1 to 39 symbols each
// gets its own task; an empty span, or 40 and more, takes the bulk request. The bulk result is not
// narrowed to the symbols asked for, so the map can hold others the connector knows.
Result<exchutil::TickerMap> Exchange::Tickers(const Context& ctx,
                                              std::span<const asset::Symbol> symbols) {
  exchutil::TickerMap out;
  if (!symbols.empty() && symbols.size() < kTickersOneByOne) {
    auto fetch = [&](const asset::Symbol& symbol) -> Result<chartutil::Ticker> {
      httpserver::Values params{{"symbol", {RawSymbol(symbol)}}};
      Result<std::string> body = SendReq(ctx, "GET", "/ticker/24hr", &params, false, false);
      if (!body) return Fail(body.error());
      Result<Json> j = ParseReply(*body);
      std::string raw;
      // The raw symbol is needed only to satisfy ReadTicker; the result is stored under the symbol
      // that was requested.
      Result<chartutil::Ticker> ticker = j ? ReadTicker(*j, &raw) : Fail(j.error());
      if (ticker) return ticker;
      // The error is rebuilt from its text, and the same error is both logged and returned.
      Error plain = Errorf("invalid ticker payload: {}", ticker.error().Text());
      logutil::Critical(plain, log_).With("symbol", symbol.String()).Msg("invalid ticker payload");
      return Fail(plain);
    };
    std::mutex mu;  // guards out and errs
    std::vector<Error> errs;
    {
      supervisor::Supervisor tasks;
      for (const asset::Symbol& symbol : symbols) {
        // The task captures its own copy of the symbol; everything else is by reference, which
        // holds because Wait runs before those locals go out of scope.
        tasks.Go([&, symbol](const Context&) {
          Result<chartutil::Ticker> ticker = fetch(symbol);
          // Locked only after the fetch, so no task holds the mutex during its request.
          std::lock_guard lock(mu);
          if (ticker) {
            out.insert_or_assign(symbol, std::move(*ticker));
          } else {
            errs.push_back(ticker.error());
          }
        });
      }
      // After this no task touches out or errs, so both are read below without the lock.
      tasks.Wait();
    }
    // One failed symbol fails the call, with the errors of all failed symbols joined; tickers
    // already fetched are dropped.
    if (Error all = AppendErrors(Error(), errs)) return Fail(all);
    return out;
  }

  Result<std::string> body = SendReq(ctx, "GET", "/ticker/24hr", nullptr, false, false);
  if (!body) return Fail(body.error());
  Result<Json> rows = ParseReply(*body);
  // A reply that is valid JSON but not a list is turned into an error here, so it shares the parse
  // failure's exit on the next line.
  if (rows && !rows->is_array()) rows = Fail(jf::Invalid("tickers"));
  if (!rows) return Fail(Undecodable("invalid tickers payload", rows.error()));
  for (const Json& row : *rows) {
    std::string raw;
    // Decoded before the symbol is looked up, so a malformed row fails the call even when its
    // symbol is not traded here.
    Result<chartutil::Ticker> ticker = ReadTicker(row, &raw);
    if (!ticker) return Fail(Undecodable("invalid tickers payload", ticker.error()));
    Result<asset::Symbol> symbol = FindSymbol(raw);
    if (!symbol) continue;  // not traded here
    out.insert_or_assign(*symbol, std::move(*ticker));
  }
  return out;
}

// Maps each asset name to its "free" amount; no other amount in the balance is read. Assets with a
// zero amount stay in the map, and if an asset is listed twice the later entry wins.
Result<exchutil::Positions> Exchange::Positions(const Context& ctx) {
  Result<std::string> body = SendReq(ctx, "GET", "/account", nullptr, true, false);
  if (!body) return Fail(body.error());
  // Decoding sits in a lambda so that each of its failures leaves through the single Undecodable
  // call below.
  auto read = [&]() -> Result<exchutil::Positions> {
    Result<Json> j = ParseReply(*body);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(jf::Invalid("account"));
    exchutil::Positions out;
    const Json* balances = jf::Member(*j, "balances");
    // An account without "balances" counts as holding nothing, whereas a "balances" that is not a
    // list is an error.
    if (balances == nullptr) return out;
    if (!balances->is_array()) return Fail(jf::Invalid("balances"));
    for (const Json& b : *balances) {
      if (!b.is_object()) return Fail(jf::Invalid("balances"));
      std::string asset;
      exchutil::Position p;
      if (Error err = jf::ReadString(b, "asset", &asset)) return Fail(err);
      if (Error err = jf::ReadDecimal(b, "free", &p.Quantity)) return Fail(err);
      out.insert_or_assign(std::move(asset), std::move(p));
    }
    return out;
  };
  Result<exchutil::Positions> positions = read();
  if (!positions) return Fail(Undecodable("invalid positions payload", positions.error()));
  return positions;
}

Result<std::vector<exchutil::Order>> Exchange::Orders(const Context& ctx,
                                                      const exchutil::OrderOptions& opts) {
  // Only open orders can be listed; another status is refused before any request.
  if (opts.Status != exchutil::OrderStatus::kOpen) return Fail(exchutil::ErrInvalidOrderStatus);
  httpserver::Values params{{"symbol", {RawSymbol(opts.Symbol)}}};
  Result<std::string> body = SendReq(ctx, "GET", "/openOrders", &params, true, false);
  if (!body) return Fail(body.error());
  auto read = [&]() -> Result<std::vector<exchutil::Order>> {
    Result<Json> rows = ParseReply(*body);
    if (!rows) return Fail(rows.error());
    if (!rows->is_array()) return Fail(jf::Invalid("open orders"));
    std::vector<exchutil::Order> out;
    for (const Json& row : *rows) {
      Result<exchutil::Order> order = ReadOrder(row, nullptr);
      if (!order) return Fail(order.error());
      // The side is not part of the request, so it is filtered here. kNone keeps both sides. The
      // filter runs after decoding, so a malformed order on the unwanted side still fails the
      // call.
      if (opts.Side != exchutil::Side::kNone && order->Side != opts.Side) continue;
      out.push_back(std::move(*order));
    }
    return out;
  };
  Result<std::vector<exchutil::Order>> orders = read();
  if (!orders) return Fail(Undecodable("invalid open orders payload", orders.error()));
  return orders;
}

// Sends a limit order in three steps: fetch the symbol's trading rules, let PrepareOrder apply
// them to the options, then post the result. Price, quantity, side and symbol must come from the
// prepared options, not the caller's, or the rules would be bypassed. A failure in the first two
// steps means nothing was sent.
Result<exchutil::Order> Exchange::PlaceOrder(const Context& ctx,
                                             const exchutil::PlaceOrderOptions& opts) {
  Result<TradingRules> rules = RulesOf(opts.Symbol);
  if (!rules) return Fail(rules.error());
  Result<exchutil::PlaceOrderOptions> prepared = PrepareOrder(*rules, opts);
  if (!prepared) return Fail(prepared.error());
  std::string side(exchutil::SideWord(prepared->Side));
  // Binance spells sides in capitals, "BUY" and "SELL".
  for (char& c : side) c = stringutil::ASCIIUpper(c);
  // GTC, good till cancelled, leaves the order on the book until it is filled or cancelled.
  httpserver::Values params{
      {"price", {DecimalText(prepared->Price)}},
      {"quantity", {DecimalText(prepared->Quantity)}},
      {"side", {side}},
      {"symbol", {RawSymbol(prepared->Symbol)}},
      {"timeInForce", {"GTC"}},
      {"type", {"LIMIT"}},
  };
  // Ours, so an order whose reply was lost can be found again.
  if (!opts.client_order_id.empty()) params["newClientOrderId"] = {opts.client_order_id};
  Result<std::string> body = SendReq(ctx, "POST", "/order", &params, true, false);
  if (!body) return Fail(body.error());
  Result<Json> j = ParseReply(*body);
  Result<exchutil::Order> order = j ? ReadOrder(*j, &prepared->Side) : Fail(j.error());
  // This failure comes after Binance has answered, so it does not show that no order was placed.
  if (!order) return Fail(Undecodable("invalid order execution report payload", order.error()));
  return order;
}

// Looks up one order for both OrderByID and OrderByClientID. The key is the name of the request
// parameter and also decides which reply field must equal the value; not_found is what the caller
// gets when Binance does not know the order.
Result<exchutil::OrderLookup> Exchange::QueryOrder(const Context& ctx, const asset::Symbol& symbol,
                                                   std::string_view key, std::string_view value,
                                                   const Error& not_found) {
  httpserver::Values params{
      {std::string(key), {std::string(value)}},
      {"symbol", {RawSymbol(symbol)}},
  };
  Result<std::string> body = SendReq(ctx, "GET", "/order", &params, true, false);
  if (!body) {
    // Binance's -2013; its message is all the error keeps of the code.
    if (errutil::Code(body.error()) == 400 &&
        body.error().Text().find("Order does not exist") != std::string::npos) {
      return Fail(not_found);
    }
    return Fail(body.error());
  }
  Result<Json> j = ParseReply(*body);
  Result<exchutil::Order> order = j ? ReadOrder(*j, nullptr) : Fail(j.error());
  std::string status;
  if (order) {
    // A missing or bad status replaces the decoded order with an error, so the checks that follow
    // are skipped and one exit reports it.
    if (Error err = jf::ReadString(*j, "status", &status)) order = Fail(err);
  }
  // The reply must be about the order asked for, or its state would be
  // taken for another order's.
  if (order) {
    // ReadOrder has turned the numeric id into text, so the comparison is textual: 42 in the reply
    // matches "42" but not "042".
    std::string answered = order->ID;
    if (key == "origClientOrderId") {
      answered.clear();
      if (Error err = jf::ReadString(*j, "clientOrderId", &answered)) order = Fail(err);
    }
    if (order && answered != value) {
      // Both texts are cut to 64 characters to bound the length of the message.
      order = Fail(Errorf("the reply is about order {:?}, not {:?}", answered.substr(0, 64),
                          value.substr(0, 64)));
    }
  }
  if (!order) return Fail(Undecodable("invalid order payload", order.error()));
  exchutil::OrderLookup out{.order = std::move(*order), .status = {}};
  if (status == "FILLED") {
    out.status = exchutil::OrderStatus::kFilled;
  } else if (status == "PARTIALLY_FILLED") {
    out.status = exchutil::OrderStatus::kPartiallyFilled;
  } else if (status == "NEW" || status == "PENDING_CANCEL" || status == "PENDING_NEW") {
    out.status = exchutil::OrderStatus::kOpen;
  } else if (status == "CANCELED" || status == "REJECTED" || status == "EXPIRED" ||
             status == "EXPIRED_IN_MATCH") {
    // Closed; whatever was executed stays in the order's filled quantity.
    out.status = exchutil::OrderStatus::kCancelled;
  } else {
    // A status Binance may add later: nothing is concluded from it.
    return Fail(Undecodable("invalid order payload",
                            Errorf("unknown order status {}", status.substr(0, 32))));
  }
  return out;
}

Result<exchutil::OrderLookup> Exchange::OrderByClientID(const Context& ctx,
                                                        const asset::Symbol& symbol,
                                                        std::string_view client_order_id, Time) {
  // The time argument is unnamed and plays no part in the lookup.
  return QueryOrder(ctx, symbol, "origClientOrderId", client_order_id, exchutil::ErrNoSuchOrder);
}

Result<exchutil::OrderLookup> Exchange::OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                                  std::string_view id) {
  return QueryOrder(ctx, symbol, "orderId", id, exchutil::ErrNoSuchOrderID);
}

// Success means that the request succeeded. The reply's body is not decoded, so nothing about the
// cancelled order, such as a partial fill, is reported.
Error Exchange::CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) {
  httpserver::Values params{
      {"orderId", {opts.ID}},
      {"symbol", {RawSymbol(opts.Symbol)}},
  };
  Result<std::string> body = SendReq(ctx, "DELETE", "/order", &params, true, false);
  return body ? Error() : body.error();
}

}  // namespace qv::binance
