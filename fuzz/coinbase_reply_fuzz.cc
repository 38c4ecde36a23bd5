// Coinbase's replies and stream messages as the connector reads them: the
// products, candles, price books, paged accounts and open orders, the
// create-order reply, and the WebSocket messages of the channels
// subscriptions, market_trades, ticker, user and heartbeats. Whatever a
// reader accepts is sane: every decimal writes text that reads back to it,
// a candle's time is a record time, and what must be named (a tradable
// product, an order) has its id.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/decimal.h"
#include "02_util/jsonutil/parse.h"
#include "03_log/logutil/logger.h"
#include "06_records/chartutil/candle.h"
#include "10_exchange/live/coinbase/decode.h"
#include "fuzz/exchange_checks.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace coinbase = qv::coinbase;
namespace exchutil = qv::exchutil;
using Json = nlohmann::json;
using qv::Decimal;
using qv::fuzz::CheckDecimal;
using qv::fuzz::CheckOrder;

void Products(const Json& j) {
  for (bool tradable_only : {true, false}) {
    auto parsed = coinbase::ParseProducts(j, tradable_only);
    if (!parsed) continue;
    for (const coinbase::RawProduct& p : parsed->products) {
      if (tradable_only && !p.Tradable()) qv::fuzz::Fail("products", "an untradable product kept");
      if (p.Tradable() && p.id.empty()) qv::fuzz::Fail("products", "a product without an id");
      for (const Decimal* d : {&p.base_increment, &p.base_min, &p.base_max, &p.price_increment,
                               &p.price, &p.percent_change, &p.volume}) {
        CheckDecimal(*d, "products");
      }
    }
    for (const auto& [id, err] : parsed->bad) {
      if (id.size() > 64) qv::fuzz::Fail("products", "a skipped product's id is not cut");
      (void)err.Text();
    }
  }
}

void Market(const Json& j) {
  if (auto candles = coinbase::ParseCandles(j)) {
    for (const qv::chartutil::Candle& c : *candles) {
      if (!qv::chartutil::IsRecordTime(c.OpenedAt)) qv::fuzz::Fail("candles", "time out of range");
      (void)c.OpenedAt.FormatRFC3339();
      for (const Decimal* d : {&c.Open, &c.High, &c.Low, &c.Close, &c.Volume}) {
        CheckDecimal(*d, "candles");
      }
    }
  }
  if (auto books = coinbase::ParsePriceBooks(j)) {
    for (const coinbase::PriceBook& b : *books) {
      if (b.ask) CheckDecimal(*b.ask, "price books");
      if (b.bid) CheckDecimal(*b.bid, "price books");
    }
  }
}

void Orders(const Json& j) {
  for (std::string_view key : {"orders", "accounts"}) {
    auto page = coinbase::ReadPage(j, key);
    if (!page) continue;
    if (page->list == nullptr || !page->list->is_array()) qv::fuzz::Fail("page", "no list");
    if (key != "orders") continue;
    for (const Json& o : *page->list) {
      auto order = coinbase::ReadOpenOrder(o, "BTC-USD");
      if (!order) break;  // the connector stops at the first bad entry
      if (*order) CheckOrder(**order, "open orders");
    }
  }
  bool undecodable = false;
  const exchutil::Side sell = exchutil::Side::kSell;
  if (auto order = coinbase::ReadCreatedOrder(j, sell, &undecodable)) {
    if (undecodable) qv::fuzz::Fail("create order", "accepted as undecodable");
    CheckOrder(*order, "create order");
  }
}

void Stream(const Json& msg) {
  if (!coinbase::ReadStreamMessage(msg)) return;
  const qv::logutil::Logger log = qv::logutil::Logger::Nop();
  auto event = coinbase::OneEvent(msg, "fuzz", log);
  if (!event) return;
  const Json& e = **event;
  if (auto subs = coinbase::ReadSubscriptions(e)) {
    for (const auto& list : *subs) {
      for (const std::string& id : list) (void)id.size();
    }
  }
  if (auto trades = coinbase::ReadTradesEvent(e)) {
    if (!trades->update && !trades->trades.empty()) {
      qv::fuzz::Fail("market trades", "a snapshot's trades were read");
    }
    for (const coinbase::StreamTrade& t : trades->trades) {
      CheckDecimal(t.trade.Price, "market trades");
      CheckDecimal(t.trade.Quantity, "market trades");
    }
  }
  if (auto tickers = coinbase::ReadTickerEvent(e)) {
    for (const coinbase::StreamTicker& t : *tickers) {
      for (const Decimal* d : {&t.ticker.Last, &t.ticker.Volume, &t.ticker.PercentChange}) {
        CheckDecimal(*d, "ticker");
      }
    }
  }
  if (auto orders = coinbase::ReadOrderEvent(e)) {
    for (const coinbase::StreamOrder& o : *orders) {
      if (o.id.empty()) qv::fuzz::Fail("user", "an order without an id");
      CheckDecimal(o.filled, "user");
      CheckDecimal(o.average, "user");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Json j = qv::jsonutil::Parse<Json>(qv::fuzz::AsText(data, size));
  Orders(j);  // a reply that is no JSON is read too: the create-order reply
  if (j.is_discarded()) return 0;
  Products(j);
  Market(j);
  Stream(j);
  return 0;
}
