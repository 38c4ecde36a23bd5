// Binance's replies and stream messages as the connector reads them: the
// exchange information, tickers and order replies of the REST API, the
// market stream's events (one or a list of them), the account stream's
// wrapped events and the subscription replies of both streams. Whatever a
// reader accepts is sane: every decimal writes text that reads back to it,
// an order has an id and a side, a candle's time is a record time and a
// kept symbol names a market the system can name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "03_log/logutil/logger.h"
#include "06_records/chartutil/candle.h"
#include "10_exchange/live/binance/decode.h"
#include "10_exchange/live/binance/json_reply.h"
#include "10_exchange/live/binance/stream.h"
#include "10_exchange/live/binance/trading_rules.h"
#include "fuzz/exchange_checks.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace binance = qv::binance;
namespace exchutil = qv::exchutil;
using Json = nlohmann::json;
using qv::Decimal;
using qv::fuzz::CheckCandle;
using qv::fuzz::CheckDecimal;
using qv::fuzz::CheckOrder;
using qv::fuzz::CheckPositions;
using qv::fuzz::CheckTicker;

// One event of either stream, as the connector dispatches it.
void Event(const Json& event) {
  if (!event.is_object()) return;
  std::string type;
  if (binance::ReadEnvelope(event, &type)) return;
  if (type == "kline") {
    if (auto k = binance::ReadKline(event)) CheckCandle(k->candle, "kline event");
  } else if (type == "24hrTicker") {
    if (auto t = binance::ReadStreamTicker(event)) CheckTicker(t->ticker, "ticker event");
  } else if (type == "executionReport") {
    binance::Execution e;
    if (binance::ReadExecution(event, &e)) return;
    if (e.side != exchutil::Side::kBuy && e.side != exchutil::Side::kSell) {
      qv::fuzz::Fail("execution report", "an execution without a side");
    }
    for (const Decimal* d : {&e.q, &e.Q, &e.p, &e.P, &e.z, &e.Z}) {
      CheckDecimal(*d, "execution report");
    }
    (void)binance::ExecutionStatus(e.x, e.X, e.z, e.q);
  } else if (type == "outboundAccountPosition") {
    if (auto p = binance::ReadAccountPosition(event)) CheckPositions(*p, "account position");
  }
}

void ExchangeInfo(const Json& info) {
  const Json* entries = info.is_object() && info.contains("symbols") ? &info["symbols"] : nullptr;
  if (entries == nullptr || !entries->is_array()) return;
  for (const Json& entry : *entries) {
    auto listed = binance::ReadListedSymbol(entry);
    if (!listed) return;  // the connector stops at the first bad entry
    if (!*listed) continue;
    const binance::ListedSymbol& s = **listed;
    if (s.raw.empty()) qv::fuzz::Fail("exchange information", "a kept symbol without a name");
    auto named = qv::asset::ParseSymbol(s.symbol.String());
    if (!named || *named != s.symbol) {
      qv::fuzz::Fail("exchange information", "a kept symbol that does not read back");
    }
    const binance::TradingRules& r = s.rules;
    for (const Decimal* d : {&r.price.min, &r.price.max, &r.price.step, &r.quantity.min,
                             &r.quantity.max, &r.quantity.step, &r.min_notional}) {
      CheckDecimal(*d, "exchange information");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qv::fuzz::AsText(data, size);

  // The subscription replies, read from the text as the streams get it.
  const qv::logutil::Logger log = qv::logutil::Logger::Nop();
  binance::WsFormatter market(log);
  const std::string topics[] = {"btcusdt@kline_1m", "btcusdt@ticker"};
  (void)market.ConfirmSub(topics[0], text);
  (void)market.ConfirmSubs(topics, text);
  (void)market.ConfirmUnsubs(topics, text);
  int stale = 0;
  binance::AccountFormatter account(
      log, "key", "secret", [] { return int64_t{1700000000000}; }, [&stale] { ++stale; });
  (void)account.ConfirmSub(binance::kAccountTopic, text);

  auto reply = binance::ParseReply(text);
  if (!reply) {
    (void)reply.error().Text();
    return 0;
  }
  const Json& j = *reply;
  ExchangeInfo(j);
  std::string symbol;
  if (auto t = binance::ReadTicker(j, &symbol)) CheckTicker(*t, "ticker reply");
  if (auto o = binance::ReadOrder(j, nullptr)) CheckOrder(*o, "order reply");
  const exchutil::Side buy = exchutil::Side::kBuy;
  if (auto o = binance::ReadOrder(j, &buy)) CheckOrder(*o, "placement reply");
  if (j.is_array()) {
    for (const Json& row : j) {
      if (auto t = binance::ReadTicker(row, &symbol)) CheckTicker(*t, "tickers reply");
      if (auto o = binance::ReadOrder(row, nullptr)) CheckOrder(*o, "open orders reply");
      Event(row);  // a list of market stream events
    }
  }
  // The market stream: one event; the account stream: {"subscriptionId",
  // "event"}.
  Event(j);
  if (j.is_object() && j.contains("event")) Event(j["event"]);
  return 0;
}
