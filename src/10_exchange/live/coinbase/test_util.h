// Shared pieces of the Coinbase connector's tests: keys, symbols, what a
// connector is made with, and a recorder of what the broker hands out.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_TEST_UTIL_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/eventually.h"
#include "01_vocab/base/manual_clock.h"
#include "05_http/httpclient/client.h"
#include "06_records/asset/asset.h"
#include "06_records/exchutil/adapter.h"
#include "06_records/exchutil/broker.h"
#include "10_exchange/live/coinbase/test_server.h"
#include "10_exchange/live/internal/livetest/connector_deps.h"
#include "10_exchange/live/internal/livetest/event_log.h"

namespace qv::coinbase::testing {

using ::qv::Eventually;

// Keys and symbols the tests of this package share.
inline const asset::Symbol kBTC("BTC", "USDC");
inline const asset::Symbol kETH("ETH", "USDC");
inline const asset::Symbol kSOL("SOL", "USDC");
inline const asset::Symbol kTUSD("BTC", "TUSD");

using live::testing::Deps;
using live::testing::Recorder;

// Every event the broker hands out, as "<kind> <symbol> ..." texts in the
// order the relays saw them.
class Published {
 public:
  explicit Published(exchutil::EventBroker& b) {
    using asset::Symbol;
    log_.Keep(b.RelayTrade([log = log_.Sink()](const Context&, const Symbol& s,
                                               const exchutil::Trade& t) {
      log->Add("trade " + s.String() + " " + std::string(exchutil::SideWord(t.Side)) + " " +
               t.Price.String() + " " + t.Quantity.String() + " " + t.Timestamp.FormatRFC3339());
    }));
    log_.Keep(b.RelayTicker(
        [log = log_.Sink()](const Context&, const Symbol& s, const chartutil::Ticker& t) {
          log->Add("ticker " + s.String() + " last=" + t.Last.String() + " ask=" + t.Ask.String() +
                   " bid=" + t.Bid.String() + " change=" + t.Change.String() +
                   " pct=" + t.PercentChange.String() + " volume=" + t.Volume.String() +
                   " status=" + std::to_string(static_cast<int>(t.Status)));
        }));
    log_.Keep(b.RelayPositions([log = log_.Sink()](const Context&, exchutil::Positions p) {
      std::string text = "positions";
      for (const auto& [asset, pos] : p) text += " " + asset + "=" + pos.Quantity.String();
      log->Add(text);
    }));
    log_.Keep(b.RelayOrder([log = log_.Sink()](const Context&, const exchutil::OrderStatus& st,
                                               const Symbol& s, const exchutil::Order& o) {
      log->Add("order " + std::string(exchutil::OrderStatusWord(st)) + " " + s.String() + " " +
               o.ID + " " + std::string(exchutil::SideWord(o.Side)) +
               " filled=" + (o.FilledQuantity ? o.FilledQuantity->String() : "none") +
               " avg=" + o.AveragePrice.String() +
               " total=" + (o.TotalQuantity ? o.TotalQuantity->String() : "none") +
               " price=" + o.Price.String());
    }));
  }
  // Waits (10 s at most) until n events arrived; gives all so far.
  std::vector<std::string> WaitFor(std::size_t n) { return log_.WaitFor(n); }
  std::vector<std::string> All() { return log_.All(); }
  // Those starting with prefix.
  std::vector<std::string> Starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& s : All()) {
      if (s.rfind(prefix, 0) == 0) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  live::testing::EventLog log_;
};

// A stand-in, a broker and a connector made against them.
class Fixture : public ::testing::Test {
 protected:
  static constexpr char kKeyName[] = "organizations/org-7/apiKeys/key-42";

  void TearDown() override {
    if (ex_) {
      EXPECT_FALSE(ex_->Close());
    }
  }

  // A connector of the stand-in's key; adjust changes the configuration.
  std::shared_ptr<exchutil::Adapter> Make(std::function<void(Config&)> adjust = nullptr) {
    Config c = ConfigFor(server_);
    if (adjust) adjust(c);
    auto ex = c.Produce(deps_.For(broker_));
    EXPECT_TRUE(ex.has_value()) << ex.error().Text();
    return ex ? *ex : nullptr;
  }
  // Make and Init, kept for TearDown to close.
  void Start(std::function<void(Config&)> adjust = nullptr) {
    ex_ = Make(std::move(adjust));
    ASSERT_TRUE(ex_);
    Error err = ex_->Init(Context());
    ASSERT_FALSE(err) << err.Text();
  }

  // The one request of a route so far.
  Seen Only(const std::string& route) {
    std::vector<Seen> seen = server_.Requests(route);
    EXPECT_EQ(seen.size(), 1u) << route;
    return seen.empty() ? Seen{} : seen[0];
  }

  // Neither the key, nor the private key, nor any token the stand-in saw
  // is in a log record or in err.
  void ExpectNoSecretsLeaked(const Error& err = Error()) {
    std::vector<std::string> secrets = {kKeyName, key_.secret};
    // The PEM body without its armour lines.
    const std::size_t body = key_.pem.find('\n') + 1;
    secrets.push_back(key_.pem.substr(body, 40));
    for (const Seen& s : server_.Requests()) {
      std::string_view auth = s.header.Get("Authorization");
      if (auth.size() > 7) secrets.emplace_back(auth.substr(7));
    }
    for (Host host : {Host::kMarket, Host::kUser}) {
      for (const auto& [msg, why] : server_.SubscriptionMessages(host)) {
        if (msg.contains("jwt")) secrets.push_back(msg["jwt"].get<std::string>());
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(err.Text().find(secret), std::string::npos) << err.Text();
      EXPECT_FALSE(deps_.AnyRecordHolds(secret)) << secret;
    }
  }

  // A test that moves time by hand sets deps_.clock to it before Make.
  ManualClock clock_;
  KeyPair key_ = NewKeyPair();
  Server server_{kKeyName, key_};
  Deps deps_;
  std::shared_ptr<exchutil::EventBroker> broker_ = std::make_shared<exchutil::EventBroker>();
  std::shared_ptr<exchutil::Adapter> ex_;
};

}  // namespace qv::coinbase::testing

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_TEST_UTIL_H_
