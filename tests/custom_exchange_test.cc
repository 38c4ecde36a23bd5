// A custom exchange end to end: a stored "custom" configuration in a real
// system database is activated by the exchange manager and traded on over
// the loopback server of the custom protocol, REST and stream, through the
// whole chain of wrappers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "05_http/httpclient/client.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/marketdb/marketdb.h"
#include "08_storage/systemdb/systemdb.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchange/manager.h"
#include "10_exchange/live/custom/test_server.h"

namespace qv {
namespace {

const asset::Symbol kBTC("BTC", "USDT");

// Goes from the stored configuration to a live exchange, then checks a REST read, a signed order
// and a pushed ticker in turn. Later steps rely on the earlier ones, hence the many assertions
// that end the test.
TEST(CustomExchange, ConfiguredActivatedAndTradedOn) {
  // The key and secret must equal those in the configuration below, or the signature check on the
  // order fails.
  custom::testing::Server server("k3y", "s3cr3t");
  server.Answer("GET /tickers",
                {.body = R"({"BTC_USDT":{"last":"100","ask":"101","bid":"99","change":"1",)"
                         R"("percent_change":"1","volume":"5"}})"});
  server.Answer("POST /orders", {.body = R"({"id":"o-1","side":"buy","total_quantity":"0.5",)"
                                         R"("filled_quantity":"0","price":"100",)"
                                         R"("average_price":"0"})"});

  // Every reader of stored configurations knows the kind.
  auto kinds = std::shared_ptr<const exchange_scheme::ProducerKinds>(exchange::ConnectorKinds());
  // Declared before the databases, so it is destroyed after them.
  dbutil::testing::TempDir dir;
  systemdb::Options so;
  so.LocalFile = dir.File("quorvane-system.db");
  // No password matters in this test, so a constant serves as the hash.
  so.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
  // The store, the configuration and the manager all share this one set of kinds, so a type
  // accepted by one is known to the others.
  so.exchange_scheme = exchange_scheme::SchemeMaker(kinds);
  auto sys_db = systemdb::New(so);
  ASSERT_TRUE(sys_db) << sys_db.error().Text();
  auto sys = std::make_shared<dbproxy::SystemDBProxy>(logutil::Logger(), std::move(*sys_db));
  marketdb::Options mo;
  mo.LocalFile = dir.File("quorvane-market.db");
  mo.DisableCron = true;
  auto market_db = marketdb::New(mo);
  ASSERT_TRUE(market_db) << market_db.error().Text();
  auto market = std::make_shared<dbproxy::MarketDBProxy>(logutil::Logger(), std::move(*market_db));

  auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
  // UnmarshalJSON returns an error, so false means success. The URLs are spliced in from the
  // running server.
  ASSERT_FALSE(scheme->UnmarshalJSON(R"({"type":"custom","url":{"http":")" + server.HTTPURL() +
                                     R"(","ws":")" + server.WSURL() +
                                     R"("},"key":"k3y","secret":"s3cr3t"})"));
  auto config = exchange_scheme::New("loopback", scheme, std::nullopt);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->Identity.Type, "custom");
  ASSERT_FALSE(sys->CreateExchangeConfig(Context(), *config));

  auto sink = std::make_shared<logutil::MemorySink>();
  exchange::ManagerOptions opts;
  // Ignores the requested duration and sleeps 10 ms instead, which keeps the test short, while
  // still sleeping through the context.
  opts.init_sleep = [](const Context& ctx, Duration) { return ctx.SleepFor(10 * kMillisecond); };
  auto manager =
      exchange::NewManager(sys, market, metricutil::Factory(), httpclient::New(10 * kSecond),
                           logutil::Logger(sink), kinds, opts);
  ASSERT_FALSE(manager->ActivateByName(Context(), "loopback"));
  std::shared_ptr<exchange::Exchange> ex = manager->Active();
  ASSERT_TRUE(ex);

  // The first call initialises the connector.
  const asset::Symbol btc[] = {kBTC};
  auto tickers = ex->Tickers(Context(), btc);
  ASSERT_TRUE(tickers) << tickers.error().Text();
  EXPECT_EQ(tickers->at(kBTC).Bid, Decimal::MustParse("99"));
  // One request for the symbols shows that the connector was initialised once by now.
  EXPECT_EQ(server.Requests("GET /symbols").size(), 1u);

  auto placed = ex->PlaceOrder(Context(), {.Symbol = kBTC,
                                           .Side = exchutil::Side::kBuy,
                                           .Quantity = Decimal::MustParse("0.5"),
                                           .Price = Decimal::MustParse("100")});
  ASSERT_TRUE(placed) << placed.error().Text();
  EXPECT_EQ(placed->ID, "o-1");
  std::vector<custom::testing::Seen> posts = server.Requests("POST /orders");
  // Checked with an assertion because the next line indexes the list.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].signed_ok);

  // The stream: a subscriber's wish goes upstream, pushed tickers come back.
  std::mutex mu;
  // Signals the test when the callback has added a price; mu guards lasts between the two.
  std::condition_variable cv;
  std::vector<std::string> lasts;
  auto unsub =
      manager->Events()->SubscribeTicker(kBTC, [&](const Context&, const chartutil::Ticker& t) {
        std::lock_guard lock(mu);
        lasts.push_back(t.Last.String());
        cv.notify_all();
      });
  // Polls up to 1000 times with 10 ms pauses, about ten seconds, until the subscription has
  // reached the server. The push comes only after that, when the server has a subscriber for the
  // topic.
  bool asked = false;
  for (int i = 0; i < 1000 && !asked; ++i) {
    for (const auto& r : server.Stream().ReceivedAll()) {
      // A message without a topic reads as empty and is passed over.
      asked = asked || r.msg.value("topic", "") == "sub~update@tickers.BTC_USDT";
    }
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(asked);
  server.Stream().Push(
      R"({"topic":"pub~update@tickers.BTC_USDT","payload":{"last":"102","ask":"103",)"
      R"("bid":"101","change":"2","percent_change":"2","volume":"6"}})");
  {
    std::unique_lock lock(mu);
    // The predicate also covers a ticker that arrived before the wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !lasts.empty(); }));
    // The REST answer had 100 as its last price, so 102 can only have come from the stream.
    EXPECT_EQ(lasts[0], "102");
  }
  // The callback refers to mu, cv and lasts, which are destroyed before the manager, so it is
  // detached while they still exist.
  unsub();

  EXPECT_FALSE(manager->Close());
  // Read after the manager has closed, so records written during shutdown are searched for the
  // secret too.
  for (const std::string& r : sink->Records()) {
    EXPECT_EQ(r.find("s3cr3t"), std::string::npos) << r;
  }
  (void)market->Close();
  (void)sys->Close();
}

}  // namespace
}  // namespace qv
