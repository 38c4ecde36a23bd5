// Order tracking over the live connectors and their loopback stand-ins,
// with a real system database: records whose order events were missed and
// placements whose reply was lost end as the exchange itself has them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "01_vocab/base/ids.h"
#include "03_log/logutil/logger.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpserver/header.h"
#include "06_records/exchange/config.h"
#include "06_records/exchange/scheme.h"
#include "06_records/exchutil/broker.h"
#include "06_records/order/tracking.h"
#include "07_strategy/exchproxy/validators.h"
#include "08_storage/dbproxy/dbproxy.h"
#include "08_storage/systemdb/systemdb.h"
#include "10_exchange/live/binance/test_util.h"
#include "10_exchange/live/coinbase/test_server.h"
#include "10_exchange/live/custom/config.h"

namespace qv {
namespace {

using Json = nlohmann::json;

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// A system database in a folder of its own.
struct SystemDB {
  dbutil::testing::TempDir dir;
  std::shared_ptr<dbproxy::SystemDBProxy> db;

  SystemDB() {
    systemdb::Options o;
    o.LocalFile = dir.File("quorvane-system.db");
    o.hash_password = [](std::string_view) -> Result<std::string> { return std::string("h"); };
    auto opened = systemdb::New(o);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened)
      db = std::make_shared<dbproxy::SystemDBProxy>(logutil::Logger(), std::move(*opened));
  }

  // A stored exchange configuration of producer (intents and records
  // belong to one); gives its identity.
  exchutil::Identity AddExchange(std::shared_ptr<exchutil::Producer> producer) {
    const std::string type = producer->Type();
    auto kinds = std::make_shared<exchange_scheme::ProducerKinds>();
    kinds->Add(type, [producer](const Json&) -> Result<std::shared_ptr<exchutil::Producer>> {
      return producer;
    });
    auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds);
    Error err = scheme->UnmarshalJSON(Json{{"type", type}}.dump());
    EXPECT_FALSE(err) << err.Text();
    auto config = exchange_scheme::New(type, scheme, std::nullopt);
    EXPECT_TRUE(config) << config.error().Text();
    if (!config) return {};
    err = db->CreateExchangeConfig(Context(), *config);
    EXPECT_FALSE(err) << err.Text();
    return config->Identity;
  }

  order::Order ByExternalID(const exchutil::Identity& identity, std::string_view id) {
    auto o = db->FetchOrderByExternalID(Context(), identity.ID, id);
    EXPECT_TRUE(o) << id << ": " << o.error().Text();
    return o ? *o : order::Order();
  }
};

bool IsSet(const std::optional<Time>& t) { return t.has_value() && !t->IsZero(); }

// Waits (10 s at most) until done holds; gives whether it did.
template <class F>
bool WaitUntil(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Binance's orders as the stand-in keeps them, answered in today's shapes:
// POST /order adds a NEW order, GET /openOrders lists the NEW and
// PARTIALLY_FILLED ones, GET /order gives one by orderId, or -2013.
class BinanceBook {
 public:
  explicit BinanceBook(binance::testing::Server& server) {
    server.Handle("POST /order", [this](const binance::testing::Seen& s) {
      httpserver::Values p = s.Params();
      std::lock_guard lock(mu_);
      if (reply_ == Reply::kLostUnplaced) {
        return binance::testing::Answer{.status = 500, .body = R"({"code":-1000})"};
      }
      const int64_t id = next_++;
      Json o = {{"symbol", "BTCUSDT"},
                {"orderId", id},
                {"orderListId", -1},
                {"clientOrderId", p["newClientOrderId"].front()},
                {"transactTime", 1507725176595},
                {"price", p["price"].front()},
                {"origQty", p["quantity"].front()},
                {"executedQty", "0.00000000"},
                {"origQuoteOrderQty", "0.00000000"},
                {"cummulativeQuoteQty", "0.00000000"},
                {"status", "NEW"},
                {"timeInForce", "GTC"},
                {"type", "LIMIT"},
                {"side", p["side"].front()},
                {"workingTime", 1507725176595},
                {"selfTradePreventionMode", "NONE"}};
      orders_[id] = o;
      if (reply_ == Reply::kLostPlaced) {
        return binance::testing::Answer{.status = 500, .body = R"({"code":-1000})"};
      }
      return binance::testing::Answer{.body = o.dump()};
    });
    server.Handle("GET /openOrders", [this](const binance::testing::Seen&) {
      std::lock_guard lock(mu_);
      Json list = Json::array();
      for (const auto& [id, o] : orders_) {
        if (o["status"] == "NEW" || o["status"] == "PARTIALLY_FILLED") list.push_back(o);
      }
      return binance::testing::Answer{.body = list.dump()};
    });
    server.Handle("GET /order", [this](const binance::testing::Seen& s) {
      httpserver::Values p = s.Params();
      std::lock_guard lock(mu_);
      auto it = p.count("orderId") ? orders_.find(std::stoll(p["orderId"].front())) : orders_.end();
      if (p.count("origClientOrderId")) {
        it = std::find_if(orders_.begin(), orders_.end(), [&](const auto& e) {
          return e.second["clientOrderId"] == p["origClientOrderId"].front();
        });
      }
      if (it == orders_.end()) {
        return binance::testing::Answer{.status = 400,
                                        .body = R"({"code":-2013,"msg":"Order does not exist."})"};
      }
      return binance::testing::Answer{.body = it->second.dump()};
    });
  }

  // What happened to order id while nobody listened.
  void Set(const std::string& id, const char* status, const char* executed) {
    std::lock_guard lock(mu_);
    Json& o = orders_.at(std::stoll(id));
    o["status"] = status;
    o["executedQty"] = executed;
    o["cummulativeQuoteQty"] = (D(executed) * D("100")).String();
  }
  // How POST /order answers: as Binance does, or 500 after placing the
  // order, or 500 without placing it.
  enum class Reply { kPlaced, kLostPlaced, kLostUnplaced };
  void SetReply(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = r;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return orders_.size();
  }
  // Binance no longer knows order id.
  void Forget(const std::string& id) {
    std::lock_guard lock(mu_);
    orders_.erase(std::stoll(id));
  }

 private:
  std::mutex mu_;  // guards next_, orders_ and reply_
  int64_t next_ = 7;
  Reply reply_ = Reply::kPlaced;
  std::map<int64_t, Json> orders_;
};

bool Logged(const logutil::MemorySink& sink, std::string_view message, std::string_view level,
            std::string_view exchange_id) {
  for (const std::string& r : sink.Records()) {
    Json j = Json::parse(r, nullptr, false);
    if (j.is_object() && j.value("message", "") == message && j.value("level", "") == level &&
        j.value("exchange_id", "") == exchange_id) {
      return true;
    }
  }
  return false;
}

// Orders placed through order tracking on Binance, then filled, cancelled,
// expired or forgotten while the account stream was away: the stream's
// next subscription, and the next activation, bring each record to what
// Binance's own GET /order says.
TEST(OrderOutcome, BinanceRecordsEndAsBinanceHasTheirOrders) {
  binance::testing::Server server(binance::testing::kKey, binance::testing::kSecret);
  BinanceBook book(server);
  SystemDB store;
  ASSERT_TRUE(store.db);
  auto sink = std::make_shared<logutil::MemorySink>();
  auto manager = std::make_shared<order::Manager>(logutil::Logger(sink), store.db);
  live::testing::Deps deps;
  binance::Config config =
      binance::testing::ConfigFor(server, binance::testing::kKey, binance::testing::kSecret);
  config.Options.account_retry = 100 * kMillisecond;
  const exchutil::Identity identity = store.AddExchange(std::make_shared<binance::Config>(config));
  auto chain = [&](const std::shared_ptr<exchutil::EventBroker>& broker) {
    auto connector = config.Produce(deps.For(broker));
    EXPECT_TRUE(connector) << connector.error().Text();
    return order::NewExchange(manager, std::make_shared<exchproxy::OutputValidator>(*connector),
                              *broker, identity);
  };

  std::vector<std::string> ids;
  {
    auto broker = std::make_shared<exchutil::EventBroker>();
    auto tracked = chain(broker);
    ASSERT_FALSE(tracked->Init(Context()));
    ASSERT_TRUE(WaitUntil([&] { return server.Subscriptions() >= 1; }));
    for (int i = 0; i < 5; ++i) {
      auto placed = tracked->PlaceOrder(Context(), {.Symbol = binance::testing::kBTC,
                                                    .Side = exchutil::Side::kBuy,
                                                    .Quantity = D("1"),
                                                    .Price = D("100")});
      ASSERT_TRUE(placed) << placed.error().Text();
      ids.push_back(placed->ID);
    }

    // While the account stream is away: one cancelled after a part was
    // executed, one filled, one expired unfilled, one Binance no longer
    // knows, one still open with a part executed.
    server.APIStream().DropAll();
    book.Set(ids[0], "CANCELED", "0.25000000");
    book.Set(ids[1], "FILLED", "1.00000000");
    book.Set(ids[2], "EXPIRED", "0.00000000");
    book.Forget(ids[3]);
    book.Set(ids[4], "PARTIALLY_FILLED", "0.50000000");
    ASSERT_TRUE(WaitUntil([&] { return server.Subscriptions() >= 2; }));
    EXPECT_TRUE(WaitUntil([&] {
      return Logged(*sink, "order left the open list unknown to the exchange", "error", ids[3]);
    }));
    ASSERT_TRUE(WaitUntil([&] {
      return IsSet(store.ByExternalID(identity, ids[2]).ClosedAt) &&
             store.ByExternalID(identity, ids[4]).FilledQuantity == D("0.5");
    }));
    ASSERT_FALSE(tracked->Close());
    broker->Close();
  }
  struct Want {
    bool closed;
    std::optional<bool> cancelled;
    const char* filled;
  };
  auto expect = [&](const std::string& id, Want w) {
    SCOPED_TRACE(id);
    order::Order o = store.ByExternalID(identity, id);
    EXPECT_EQ(IsSet(o.ClosedAt), w.closed);
    EXPECT_EQ(o.Cancelled, w.cancelled);
    EXPECT_EQ(o.FilledQuantity, D(w.filled));
  };
  expect(ids[0], {true, true, "0.25"});
  expect(ids[1], {true, false, "1"});
  expect(ids[2], {true, true, "0"});
  // Not invented as a fill: open, with the error naming the cause.
  expect(ids[3], {false, std::nullopt, "0"});
  expect(ids[4], {false, std::nullopt, "0.5"});

  // The engine was away: at the next activation the last one was cancelled
  // with its part executed.
  book.Set(ids[4], "CANCELED", "0.50000000");
  {
    auto broker = std::make_shared<exchutil::EventBroker>();
    auto tracked = chain(broker);
    ASSERT_FALSE(tracked->Init(Context()));
    ASSERT_FALSE(tracked->Close());
    broker->Close();
  }
  expect(ids[4], {true, true, "0.5"});
  expect(ids[3], {false, std::nullopt, "0"});
  manager->Close();
}

bool LoggedWith(const logutil::MemorySink& sink, std::string_view message, std::string_view key,
                std::string_view value) {
  for (const std::string& r : sink.Records()) {
    Json j = Json::parse(r, nullptr, false);
    if (j.is_object() && j.value("message", "") == message && j.value(key, "") == value) {
      return true;
    }
  }
  return false;
}

// Placements on Coinbase whose replies were lost (their intents left open)
// are looked for at the next activation in the product's orders since the
// placement: found ones are recorded as Coinbase has them, absent ones are
// closed as never placed, and a listing that fails leaves its intent open
// with the cause logged. Nothing is sent again to find out. A record whose
// order left the open list ends as Get Order has it.
TEST(OrderOutcome, CoinbaseIntentsLeftOpenAreFoundInTheOrderListing) {
  coinbase::testing::KeyPair key = coinbase::testing::NewKeyPair();
  coinbase::testing::Server server("organizations/o/apiKeys/k", key);
  SystemDB store;
  ASSERT_TRUE(store.db);
  auto sink = std::make_shared<logutil::MemorySink>();
  auto manager = std::make_shared<order::Manager>(logutil::Logger(sink), store.db);
  live::testing::Deps deps;
  coinbase::Config config = coinbase::testing::ConfigFor(server);
  const exchutil::Identity identity = store.AddExchange(std::make_shared<coinbase::Config>(config));
  const asset::Symbol btc("BTC", "USDC");
  const asset::Symbol eth("ETH", "USDC");

  auto listed = [](const char* id, const char* client_id, const char* status, const char* filled) {
    return Json{{"order_id", id},
                {"product_id", "BTC-USDC"},
                {"order_configuration",
                 {{"limit_limit_gtc", {{"base_size", "1"}, {"limit_price", "100"}}}}},
                {"side", "BUY"},
                {"client_order_id", client_id},
                {"status", status},
                {"time_in_force", "GOOD_UNTIL_CANCELLED"},
                {"created_time", "2026-12-16T10:00:01.123456Z"},
                {"filled_size", filled},
                {"pending_cancel", false},
                {"order_type", "LIMIT"},
                {"product_type", "SPOT"}};
  };
  // Two pages of BTC-USDC orders; ETH-USDC's listing fails.
  server.Respond("GET /orders/historical/batch", [&](const coinbase::testing::Seen& s) {
    httpserver::Values q;
    (void)httpserver::ParseQueryString(s.query, q);
    if (q.count("order_status")) {
      // The open orders: none any more.
      return coinbase::testing::Answer{.body = R"({"orders":[],"has_next":false,"cursor":""})"};
    }
    if (q["product_ids"] != std::vector<std::string>{"BTC-USDC"}) {
      return coinbase::testing::Answer{.status = 503, .body = R"({"error":"UNAVAILABLE"})"};
    }
    Json page = {{"sequence", "0"}};
    if (q.count("cursor") == 0) {
      page["orders"] = {listed("o-filled", "c-filled", "FILLED", "1"),
                        listed("o-other", "c-someone", "OPEN", "0")};
      page["has_next"] = true;
      page["cursor"] = "p2";
    } else {
      // A list of one, spelt out: "{x}" of one JSON value is a copy to Clang.
      page["orders"] = Json::array({listed("o-cancelled", "c-cancelled", "CANCELLED", "0.4")});
      page["has_next"] = false;
      page["cursor"] = "";
    }
    return coinbase::testing::Answer{.body = page.dump()};
  });

  auto intent = [&](const char* client_id, const asset::Symbol& symbol) {
    order::Intent i{.ID = NewSortableID(),
                    .Identity = identity,
                    .client_order_id = client_id,
                    .Symbol = symbol,
                    .Side = exchutil::Side::kBuy,
                    .Quantity = D("1"),
                    .Price = D("100"),
                    .Manual = false,
                    .CreatedAt = Now(),
                    .ClosedAt = std::nullopt,
                    .Outcome = {},
                    .ExternalID = {}};
    Error err = store.db->CreateIntent(Context(), i);
    EXPECT_FALSE(err) << err.Text();
    return i.ID;
  };
  // A record whose order was cancelled, a part executed, while the engine
  // was away.
  server.Answer("GET /orders/historical/o-away",
                {.body = Json{{"order", listed("o-away", "c-away", "CANCELLED", "0.2")}}.dump()});
  {
    order::Order away{.ID = NewSortableID(),
                      .Identity = identity,
                      .ExternalID = "o-away",
                      .Symbol = btc,
                      .Side = exchutil::Side::kBuy,
                      .Price = D("100"),
                      .TotalQuantity = D("1"),
                      .FilledQuantity = D("0"),
                      .Cancelled = std::nullopt,
                      .Manual = false,
                      .PlacedAt = Now(),
                      .AcceptedAt = Now(),
                      .ClosedAt = std::nullopt,
                      .ArchivedAt = std::nullopt};
    Error err = store.db->CreateOrder(Context(), away);
    ASSERT_FALSE(err) << err.Text();
  }
  intent("c-filled", btc);
  intent("c-cancelled", btc);
  intent("c-absent", btc);
  const std::string unlisted = intent("c-unlisted", eth);

  auto broker = std::make_shared<exchutil::EventBroker>();
  auto connector = config.Produce(deps.For(broker));
  ASSERT_TRUE(connector) << connector.error().Text();
  auto tracked = order::NewExchange(
      manager, std::make_shared<exchproxy::OutputValidator>(*connector), *broker, identity);
  ASSERT_FALSE(tracked->Init(Context()));
  ASSERT_FALSE(tracked->Close());
  broker->Close();
  manager->Close();

  order::Order filled = store.ByExternalID(identity, "o-filled");
  EXPECT_TRUE(IsSet(filled.ClosedAt));
  EXPECT_EQ(filled.Cancelled, std::optional<bool>(false));
  EXPECT_EQ(filled.FilledQuantity, D("1"));
  EXPECT_EQ(filled.TotalQuantity, D("1"));
  order::Order cancelled = store.ByExternalID(identity, "o-cancelled");
  EXPECT_TRUE(IsSet(cancelled.ClosedAt));
  EXPECT_EQ(cancelled.Cancelled, std::optional<bool>(true));
  EXPECT_EQ(cancelled.FilledQuantity, D("0.4"));
  EXPECT_FALSE(store.db->FetchOrderByExternalID(Context(), identity.ID, "o-other"));
  order::Order away = store.ByExternalID(identity, "o-away");
  EXPECT_TRUE(IsSet(away.ClosedAt));
  EXPECT_EQ(away.Cancelled, std::optional<bool>(true));
  EXPECT_EQ(away.FilledQuantity, D("0.2"));
  EXPECT_TRUE(
      LoggedWith(*sink, "placement outcome resolved: never placed", "client_order_id", "c-absent"));
  // Only the intent whose listing failed is still open, its cause logged.
  auto open = store.db->FetchOpenIntents(Context(), identity.ID);
  ASSERT_TRUE(open) << open.error().Text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().ID, unlisted);
  EXPECT_TRUE(LoggedWith(*sink, "cannot look the placement up", "client_order_id", "c-unlisted"));
  // The lookups listed from before each placement, every status.
  for (const coinbase::testing::Seen& s : server.Requests("GET /orders/historical/batch")) {
    if (s.query.find("order_status=OPEN") != std::string::npos) continue;
    EXPECT_NE(s.query.find("start_date="), std::string::npos) << s.query;
    EXPECT_EQ(s.query.find("order_status"), std::string::npos) << s.query;
  }
  EXPECT_TRUE(server.Requests("POST /orders").empty());
}

// Placements on Binance whose reply is lost are looked up by client order
// id soon after their deadline, without waiting for an activation: the
// one Binance took is recorded, the one it did not is closed as never
// placed. A placement whose connection is refused never left, and is
// closed so at once.
TEST(OrderOutcome, LostRepliesAreSettledSoonAndRefusedPlacementsAtOnce) {
  binance::testing::Server server(binance::testing::kKey, binance::testing::kSecret);
  BinanceBook book(server);
  SystemDB store;
  ASSERT_TRUE(store.db);
  auto sink = std::make_shared<logutil::MemorySink>();
  auto manager = std::make_shared<order::Manager>(logutil::Logger(sink), store.db);
  manager->SetRetries({.lookup_after = 100 * kMillisecond,
                       .lookup_max = 100 * kMillisecond,
                       .lookup_tries = 50,
                       .refresh_first = kSecond,
                       .refresh_max = kSecond});
  live::testing::Deps deps;
  binance::Config config =
      binance::testing::ConfigFor(server, binance::testing::kKey, binance::testing::kSecret);
  const exchutil::Identity identity = store.AddExchange(std::make_shared<binance::Config>(config));
  auto broker = std::make_shared<exchutil::EventBroker>();
  auto connector = config.Produce(deps.For(broker));
  ASSERT_TRUE(connector) << connector.error().Text();
  auto tracked = order::NewExchange(
      manager, std::make_shared<exchproxy::OutputValidator>(*connector), *broker, identity);
  ASSERT_FALSE(tracked->Init(Context()));
  auto open_intents = [&] {
    auto open = store.db->FetchOpenIntents(Context(), identity.ID);
    EXPECT_TRUE(open) << open.error().Text();
    return open ? open->size() : 0;
  };
  const exchutil::PlaceOrderOptions buy{.Symbol = binance::testing::kBTC,
                                        .Side = exchutil::Side::kBuy,
                                        .Quantity = D("1"),
                                        .Price = D("100")};

  book.SetReply(BinanceBook::Reply::kLostPlaced);
  EXPECT_FALSE(tracked->PlaceOrder(Context(), buy));
  book.SetReply(BinanceBook::Reply::kLostUnplaced);
  EXPECT_FALSE(tracked->PlaceOrder(Context(), buy));
  ASSERT_TRUE(WaitUntil([&] { return open_intents() == 0; }));
  EXPECT_EQ(book.Count(), 1u);
  EXPECT_TRUE(store.ByExternalID(identity, "7").AcceptedAt.has_value());
  EXPECT_EQ(*store.db->CountOrders(Context()), 1u);
  // Each outcome is logged once it is stored, so maybe after the intent closed.
  EXPECT_TRUE(WaitUntil(
      [&] { return LoggedWith(*sink, "placement outcome resolved: placed", "exchange_id", "7"); }));
  EXPECT_TRUE(WaitUntil([&] {
    return LoggedWith(*sink, "placement outcome resolved: never placed", "by", "client order id");
  }));
  ASSERT_FALSE(tracked->Close());
  broker->Close();

  // The custom protocol at a port bound but not listening: refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const int refused_port = ntohs(a.sin_port);
  auto custom_config = std::make_shared<custom::Config>();
  custom_config->URL.http = "http://127.0.0.1:" + std::to_string(refused_port) + "/api/v1";
  const exchutil::Identity custom_identity = store.AddExchange(custom_config);
  auto custom_broker = std::make_shared<exchutil::EventBroker>();
  auto custom_connector = custom_config->Produce(deps.For(custom_broker));
  ASSERT_TRUE(custom_connector) << custom_connector.error().Text();
  auto refused = order::NewExchange(manager, *custom_connector, *custom_broker, custom_identity);
  auto placed = refused->PlaceOrder(Context(), buy);
  ASSERT_FALSE(placed);
  EXPECT_TRUE(placed.error().Is(httpclient::ErrNotSent)) << placed.error().Text();
  auto open = store.db->FetchOpenIntents(Context(), custom_identity.ID);
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
  ASSERT_FALSE(refused->Close());
  custom_broker->Close();
  ::close(fd);
  manager->Close();
}

}  // namespace
}  // namespace qv
