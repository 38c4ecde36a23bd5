// The exchange chain over a paper exchange, with order tracking on a real
// system database: a fill published from inside the placing call ends up
// in the stored record, and the typed scheme survives the database.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "04_sql/dbutil/test_util.h"
#include "06_records/exchange/config.h"
#include "06_records/exchutil/broker.h"
#include "06_records/order/tracking.h"
#include "07_strategy/exchproxy/initializer.h"
#include "07_strategy/exchproxy/validators.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/systemdb/systemdb.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchtest/fakes.h"
#include "10_exchange/paper/paper.h"

namespace qv {
namespace {

// MustParse gives a Decimal directly, with no Result to unwrap, which suits literals like "100" in
// the expectations below.
Decimal D(std::string_view text) { return Decimal::MustParse(text); }

TEST(ExchangeLayer, PaperFillsAreTrackedInTheSystemDatabase) {
  const asset::Symbol btc("BTC", "USDT");
  auto market = std::make_shared<exchtest::FakeAdapter>();
  market->symbols = {btc};
  auto kinds = exchange::ConnectorKinds();
  // The factory ignores its JSON argument and hands out the one shared adapter, so a scheme whose
  // source is "fake" sees exactly the BTC/USDT symbol set above.
  kinds->Add("fake",
             [market](const nlohmann::json&) -> Result<std::shared_ptr<exchutil::Producer>> {
               auto p = std::make_shared<exchtest::FakeProducer>();
               p->adapter = market;
               return p;
             });

  dbutil::testing::TempDir dir;
  systemdb::Options o;
  o.LocalFile = dir.File("quorvane-system.db");
  o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
  // The database gets the same kinds as the scheme built below. It needs them to turn a stored
  // configuration back into a typed scheme, which the dynamic_cast further down checks.
  o.exchange_scheme = exchange_scheme::SchemeMaker(kinds);
  auto opened = systemdb::New(o);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto db = std::make_shared<dbproxy::SystemDBProxy>(logutil::Logger(), std::move(*opened));

  auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
  // The call returns an error value, so ASSERT_FALSE means the JSON was accepted. The same
  // convention holds for the create and close calls below.
  ASSERT_FALSE(scheme->UnmarshalJSON(
      R"({"type":"paper","positions":{"USDT":{"quantity":"250"}},"source":{"type":"fake"}})"));
  auto config = exchange_scheme::New("paper", scheme, std::nullopt);
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_FALSE(db->CreateExchangeConfig(Context(), *config));
  auto stored = db->FetchExchangeConfigByID(Context(), config->ID);
  ASSERT_TRUE(stored) << stored.error().Text();
  ASSERT_NE(dynamic_cast<const exchange_scheme::ProducerScheme*>(stored->Scheme.get()), nullptr);
  EXPECT_EQ(*stored->Scheme->Value(), *scheme->Value());

  auto broker = std::make_shared<exchutil::EventBroker>();
  exchutil::ProduceDeps deps;
  deps.events = broker;
  auto produced = scheme->Produce(deps);
  ASSERT_TRUE(produced) << produced.error().Text();

  auto manager = std::make_shared<order::Manager>(logutil::Logger(), db);
  // The update callback captures these by reference. The mutex guards the vector on both sides: in
  // the callback that appends and in the wait that reads the size.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<order::Order> updates;
  manager->OnUpdate([&](const Context&, const order::Order& o) {
    std::lock_guard lock(mu);
    updates.push_back(o);
    cv.notify_all();
  });
  // Read the nesting from the inside out: output validator around the produced paper exchange,
  // then order tracking, then input validator, then initializer. Tracking therefore sits between
  // the two validators and is given the identity of the stored configuration.
  auto tracked = order::NewExchange(
      manager, std::make_shared<exchproxy::OutputValidator>(*produced), *broker, stored->Identity);
  auto chain = exchproxy::NewInitializer(std::make_shared<exchproxy::InputValidator>(tracked), {});

  auto placed = chain->PlaceOrder(
      Context(),
      {.Symbol = btc, .Side = exchutil::Side::kBuy, .Quantity = D("2"), .Price = D("100")});
  ASSERT_TRUE(placed) << placed.error().Text();
  {
    // Stored, then closed by the fill.
    std::unique_lock lock(mu);
    // The predicate is checked before blocking, so updates that were published while PlaceOrder
    // was still running are not missed.
    cv.wait(lock, [&] { return updates.size() == 2; });
  }
  auto filled = chain->Orders(Context(), {.Symbol = btc, .Status = exchutil::OrderStatus::kFilled});
  ASSERT_TRUE(filled) << filled.error().Text();
  ASSERT_EQ(filled->size(), 1u);
  EXPECT_EQ((*filled)[0].ID, placed->ID);
  EXPECT_EQ((*filled)[0].FilledQuantity, D("2"));
  auto open = chain->Orders(Context(), {.Symbol = btc, .Status = exchutil::OrderStatus::kOpen});
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  // The starting 250 USDT less 2 x 100 for the fill leaves 50 USDT, next to the 2 BTC bought.
  EXPECT_EQ(*chain->Positions(Context()),
            (exchutil::Positions{{"BTC", {D("2")}}, {"USDT", {D("50")}}}));

  // More than the balance: refused, nothing stored.
  auto refused = chain->PlaceOrder(
      Context(),
      {.Symbol = btc, .Side = exchutil::Side::kBuy, .Quantity = D("1"), .Price = D("51")});
  // The cost would be 1 x 51 = 51 USDT against the 50 left, so the order is just one unit too
  // large.
  ASSERT_FALSE(refused);
  EXPECT_EQ(*db->CountOrders(Context()), 1u);

  EXPECT_FALSE(chain->Close());
  // The chain closes first and the database last, because the manager was built on the database
  // and the chain on the manager and broker.
  manager->Close();
  broker->Close();
  EXPECT_FALSE(db->Close());
}

}  // namespace
}  // namespace qv
