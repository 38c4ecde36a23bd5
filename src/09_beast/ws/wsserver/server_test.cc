#include "09_beast/ws/wsserver/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "02_util/errutil/status_error.h"
#include "05_http/wsutil/close_error.h"
#include "09_beast/webserver/server.h"
#include "09_beast/ws/internal/wsconn/http_upgrade.h"
#include "09_beast/ws/wsserver/test_peer.h"

namespace qv::wsserver {
namespace {

using json = nlohmann::json;
using testing::Peer;
using testing::Served;
using namespace std::chrono_literals;

// What the hooks saw, in order.
class Events {
 public:
  Hook Record(std::string name) {
    return [this, name](const Context& ctx) {
      std::string e = name;
      if (const auto* p = TopicParamFromContext(ctx)) {
        for (const auto& [k, v] : *p) e += ":" + v;
      }
      std::lock_guard lock(mu_);
      list_.push_back(e);
      cv_.notify_all();
    };
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return list_.size() >= n; });
    return list_;
  }
  void Watch(const std::shared_ptr<Topic>& t) {
    t->OnFirstSub(Record("first"));
    t->OnSub(Record("sub"));
    t->OnUnsub(Record("unsub"));
    t->OnLastUnsub(Record("last"));
  }

 private:
  // Guards list_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

json Sub(uint64_t id, const std::string& topic) { return {{"id", id}, {"topic", topic}}; }

class ServerTest : public ::testing::Test {
 protected:
  void Start(Options opts = {}) {
    auto s = Served::Start(router_, std::move(opts));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    served_ = std::move(*s);
  }
  std::unique_ptr<Peer> Connect() {
    auto p = Peer::Dial(served_->URL());
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }
  json Request(Peer& p, const json& req) {
    EXPECT_FALSE(p.Send(req.dump()));
    return p.NextJSON();
  }
  // n peers, each subscribed to the live ticker of every symbol given;
  // fewer when one cannot connect or subscribe (a failure is recorded).
  std::vector<std::unique_ptr<Peer>> TickerPeers(int n, std::span<const std::string> symbols) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<Peer> p = Connect();
      if (!p) return peers;
      for (const std::string& sym : symbols) {
        if (Request(*p, Sub(1, "sub~update@exchange.live.ticker." + sym))["success"] != true) {
          ADD_FAILURE() << "cannot subscribe to " << sym;
          return peers;
        }
      }
      peers.push_back(std::move(p));
    }
    return peers;
  }

  // Declared first, so destroyed last: the hooks that record into it run as
  // tasks until the server is closed, after the test body has ended.
  Events ev_;
  std::shared_ptr<Router> router_ = NewRouter();
  std::unique_ptr<Served> served_;
};

TEST_F(ServerTest, SubscriptionRequestsAndPublishing) {
  std::shared_ptr<Topic> state;
  router_->BindFunc("update@engine.state", [&](std::shared_ptr<Topic> t) {
    ev_.Watch(t);
    state = t;
  });
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer);

  struct Case {
    json request;
    std::string ack;
  };
  const Case cases[] = {
      {Sub(7, "sub~update@engine.state"), R"({"id":7,"success":true})"},
      {Sub(8, "sub~update@engine.state"), R"({"id":8,"success":true})"},  // held already
      {Sub(9, "sub~update@engine.nothing"), R"({"id":9,"success":false})"},
      {Sub(10, "pub~update@engine.state"), R"({"id":10,"success":false})"},
      {Sub(11, "update@engine.state"), R"({"id":11,"success":false})"},
      {Sub(12, "sub~update@engine.state~"), R"({"id":12,"success":false})"},
      {Sub(13, "unsub~update@engine.cycles"), R"({"id":13,"success":true})"},
      {{{"topic", "sub~update@engine.state"}, {"extra", 1}}, R"({"id":0,"success":true})"},
      {{{"id", 14}}, R"({"id":14,"success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    ASSERT_FALSE(peer->Send(c.request.dump()));
    auto ack = peer->Next();
    ASSERT_TRUE(ack.has_value()) << ack.error().Text();
    EXPECT_EQ(*ack, c.ack);
  }

  state->Publish(Context(), nlohmann::ordered_json{{"action", "start"}, {"uptime", 1}});
  auto msg = peer->Next();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, R"({"payload":{"action":"start","uptime":1},"topic":"pub~update@engine.state"})");

  EXPECT_EQ(Request(*peer, Sub(15, "unsub~update@engine.state")).dump(),
            R"({"id":15,"success":true})");
  EXPECT_EQ(ev_.WaitFor(4), (std::vector<std::string>{"first", "sub", "unsub", "last"}));
}

TEST_F(ServerTest, PlaceholdersHooksAndDisconnects) {
  std::shared_ptr<Topic> ticker;
  router_->BindFunc("update@exchange.live.ticker.{symbol}", [&](std::shared_ptr<Topic> t) {
    ev_.Watch(t);
    ticker = t;
  });
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  EXPECT_EQ(Request(*peer, Sub(1, "sub~update@exchange.live.ticker.BTC_USDT"))["success"], true);
  EXPECT_EQ(Request(*peer, Sub(2, "sub~update@exchange.live.ticker.ETH_USDT"))["success"], true);
  EXPECT_EQ(Request(*peer, Sub(3, "sub~update@exchange.live.ticker.ETH_USDT"))["success"], true);
  // Unsubscribing a symbol never subscribed removes nothing.
  EXPECT_EQ(Request(*peer, Sub(4, "unsub~update@exchange.live.ticker.XRP_USDT"))["success"], true);
  // Another number of segments matches no template.
  EXPECT_EQ(Request(*peer, Sub(5, "sub~update@exchange.live.ticker"))["success"], false);

  // One message per subscription, each with its own topic text; the
  // middleware-free filter keeps one symbol out.
  ticker->Publish(Context(), {{"p", 1}});
  std::set<std::string> topics;
  for (int i = 0; i < 2; ++i) topics.insert(peer->NextJSON()["topic"]);
  EXPECT_EQ(topics, (std::set<std::string>{"pub~update@exchange.live.ticker.BTC_USDT",
                                           "pub~update@exchange.live.ticker.ETH_USDT"}));
  ticker->Publish(Context(), {{"p", 2}}, [](const Context& ctx, std::string_view topic) {
    return TopicParamFromContext(ctx)->at("symbol") == "ETH_USDT" &&
           topic == "pub~update@exchange.live.ticker.ETH_USDT";
  });
  EXPECT_EQ(peer->NextJSON()["payload"]["p"], 2);

  peer->Close();
  auto got = ev_.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], "sub:BTC_USDT");
  EXPECT_EQ(got[2], "sub:ETH_USDT");
  // The closed connection's two subscriptions, then the last-unsubscription.
  EXPECT_EQ((std::set<std::string>{got[3], got[4]}),
            (std::set<std::string>{"unsub:BTC_USDT", "unsub:ETH_USDT"}));
  EXPECT_EQ(got[5], "last");
}

TEST_F(ServerTest, DropsAndMiddlewares) {
  std::shared_ptr<Topic> candle;
  auto not_eth = [](const Context& ctx, std::string_view) {
    return TopicParamFromContext(ctx)->at("symbol") != "ETH_USDT";
  };
  router_->BindFunc("update@exchange.live.candle.{symbol}.{interval}",
                    [&](std::shared_ptr<Topic> t) {
                      ev_.Watch(t);
                      candle = t;
                    },
                    {not_eth});
  Start();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Request(*a, Sub(1, "sub~update@exchange.live.candle.BTC_USDT.1h"))["success"], true);
  EXPECT_EQ(Request(*a, Sub(2, "sub~update@exchange.live.candle.NOPE.1h"))["success"], true);
  EXPECT_EQ(Request(*b, Sub(1, "sub~update@exchange.live.candle.ETH_USDT.1h"))["success"], true);
  ev_.WaitFor(4);  // first, then three subscriptions

  // A drop by filter reaches only the dropped subscription, middlewares
  // notwithstanding; an empty reason leaves "reason" out.
  candle->Drop(Context(), "invalid symbol", [](const Context& ctx, std::string_view topic) {
    return topic == "update@exchange.live.candle.NOPE.1h" &&
           TopicParamFromContext(ctx)->at("interval") == "1h";
  });
  EXPECT_EQ(a->Next().value_or(""),
            R"({"reason":"invalid symbol","topic":"drop~update@exchange.live.candle.NOPE.1h"})");
  candle->Drop(Context(), "", [](const Context& ctx, std::string_view) {
    return TopicParamFromContext(ctx)->at("symbol") == "ETH_USDT";
  });
  EXPECT_EQ(b->Next().value_or(""), R"({"topic":"drop~update@exchange.live.candle.ETH_USDT.1h"})");

  // The middleware keeps ETH_USDT from publishes: b resubscribes, gets none.
  EXPECT_EQ(Request(*b, Sub(2, "sub~update@exchange.live.candle.ETH_USDT.1h"))["success"], true);
  candle->Publish(Context(), {{"c", 1}});
  EXPECT_EQ(a->NextJSON()["topic"], "pub~update@exchange.live.candle.BTC_USDT.1h");
  candle->Drop(Context(), "");
  EXPECT_EQ(a->NextJSON()["topic"], "drop~update@exchange.live.candle.BTC_USDT.1h");
  EXPECT_EQ(b->NextJSON()["topic"], "drop~update@exchange.live.candle.ETH_USDT.1h");
  auto got = ev_.WaitFor(10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[4], "unsub:1h:NOPE");
  EXPECT_EQ(got[5], "unsub:1h:ETH_USDT");
  EXPECT_EQ(got[6], "sub:1h:ETH_USDT");
  EXPECT_EQ(got.back(), "last");
}

TEST_F(ServerTest, GuardsRefuseSubscriptionsBeforeTheyCount) {
  Events ev;
  std::shared_ptr<Topic> ticker;
  std::vector<std::string> guarded;
  std::mutex mu;
  auto only_btc = [&](const Context& ctx, std::string_view topic) {
    std::lock_guard lock(mu);
    guarded.emplace_back(topic);
    return TopicParamFromContext(ctx)->at("symbol") == "BTC_USDT";
  };
  router_->BindFunc("update@exchange.live.ticker.{symbol}",
                    [&](std::shared_ptr<Topic> t) {
                      ev.Watch(t);
                      ticker = t;
                    },
                    {}, {only_btc});
  Start();
  auto a = Connect();
  ASSERT_TRUE(a);
  // Refused: answered false, no hook runs, nothing is delivered.
  EXPECT_EQ(Request(*a, Sub(1, "sub~update@exchange.live.ticker.ETH_USDT"))["success"], false);
  EXPECT_EQ(Request(*a, Sub(2, "sub~update@exchange.live.ticker.BTC_USDT"))["success"], true);
  EXPECT_EQ(ev.WaitFor(2), (std::vector<std::string>{"first", "sub:BTC_USDT"}));
  ticker->Publish(Context(), {{"t", 1}});
  EXPECT_EQ(a->NextJSON()["topic"], "pub~update@exchange.live.ticker.BTC_USDT");
  // Only the one subscription goes when the client does.
  a->Close();
  EXPECT_EQ(ev.WaitFor(4),
            (std::vector<std::string>{"first", "sub:BTC_USDT", "unsub:BTC_USDT", "last"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(guarded, (std::vector<std::string>{"update@exchange.live.ticker.ETH_USDT",
                                               "update@exchange.live.ticker.BTC_USDT"}));
}

TEST_F(ServerTest, BadFramesCloseTheConnection) {
  router_->BindFunc("update@engine.state", [](std::shared_ptr<Topic>) {});
  Options opts;
  opts.ReadLimit = 64;
  Start(opts);
  struct Case {
    std::string frame;
    int code;
  };
  const Case cases[] = {
      {"not json", wsutil::kStatusInvalidFramePayloadData},
      {R"({"id":-1,"topic":"sub~update@engine.state"})", wsutil::kStatusInvalidFramePayloadData},
      {R"({"id":1.5})", wsutil::kStatusInvalidFramePayloadData},
      {R"({"id":"1"})", wsutil::kStatusInvalidFramePayloadData},
      {R"({"topic":5})", wsutil::kStatusInvalidFramePayloadData},
      {R"([{"id":1}])", wsutil::kStatusInvalidFramePayloadData},
      {R"({"id":1,"topic":")" + std::string(64, 'x') + "\"}", wsutil::kStatusMessageTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto peer = Connect();
    ASSERT_TRUE(peer);
    ASSERT_FALSE(peer->Send(c.frame));
    Error end = peer->End();
    EXPECT_TRUE(wsutil::IsStatus(end, {c.code})) << end.Text();
    if (c.code == wsutil::kStatusInvalidFramePayloadData) {
      EXPECT_EQ(end.As<wsutil::CloseError>()->reason(), "failed to unmarshal JSON");
    }
  }
}

TEST_F(ServerTest, RefusedUpgrades) {
  Options opts;
  opts.BaseContext = [](const HandshakeRequest& req) -> Result<Context> {
    if (req.Header("Authorization") != "Basic good") return Fail(errutil::NewPlain(401));
    return Context();
  };
  Start(opts);
  auto refused = Peer::Dial(served_->URL());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("got 401"), std::string::npos) << refused.error().Text();

  auto other_origin =
      Peer::Dial(served_->URL(), {{"Authorization", "Basic good"}, {"Origin", "http://evil.test"}});
  ASSERT_FALSE(other_origin.has_value());
  EXPECT_NE(other_origin.error().Text().find("got 403"), std::string::npos);

  std::string host = served_->URL().substr(5, served_->URL().find('/', 5) - 5);
  auto same_origin =
      Peer::Dial(served_->URL(), {{"Authorization", "Basic good"}, {"Origin", "http://" + host}});
  EXPECT_TRUE(same_origin.has_value()) << same_origin.error().Text();
}

TEST_F(ServerTest, CloseConnByFilterAndClose) {
  static const ContextKey<std::string> kSession;
  Options opts;
  opts.BaseContext = [](const HandshakeRequest& req) -> Result<Context> {
    return WithValue(Context(), kSession, std::string(req.Header("X-Session")));
  };
  Start(opts);
  auto a = Peer::Dial(served_->URL(), {{"X-Session", "a"}});
  auto b = Peer::Dial(served_->URL(), {{"X-Session", "b"}});
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto is = [](std::string s) {
    return [s](const Context& ctx) { return *ctx.Value(kSession) == s; };
  };
  served_->server->CloseConn(is("nobody"));
  served_->server->CloseConn(is("a"));
  Error end = (*a)->End();
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
  // b is still served.
  EXPECT_EQ(Request(**b, Sub(1, "sub~ping@version"))["success"], false);
  // Close while b reads, as a live client does.
  std::thread reader([&] { end = (*b)->End(); });
  served_->server->Close();
  reader.join();
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
}

TEST_F(ServerTest, HooksRunInTheOrderOfTheirCauses) {
  router_->BindFunc("update@engine.state", [&](std::shared_ptr<Topic> t) { ev_.Watch(t); });
  Start();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_FALSE(peer->Send(Sub(1, "sub~update@engine.state").dump()));
    ASSERT_FALSE(peer->Send(Sub(2, "unsub~update@engine.state").dump()));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kRounds; ++i) want.insert(want.end(), {"first", "sub", "unsub", "last"});
  EXPECT_EQ(ev_.WaitFor(want.size()), want);
}

TEST_F(ServerTest, AClientThatStopsReadingCannotStallATopic) {
  std::shared_ptr<Topic> logs;
  router_->BindFunc("write@logs", [&](std::shared_ptr<Topic> t) {
    t->OnSub(ev_.Record("sub"));
    t->OnUnsub(ev_.Record("unsub"));
    logs = t;
  });
  Options opts;
  opts.write_timeout = 2s;
  opts.queue_limit = 4;
  Start(opts);

  auto stalled = testing::RawClient::Dial(served_->listener->Port(), "/api/ws");
  ASSERT_TRUE(stalled.has_value()) << stalled.error().Text();
  auto fast = Connect();
  ASSERT_TRUE(fast);
  EXPECT_EQ(Request(*fast, Sub(1, "sub~write@logs"))["success"], true);
  // The stalled client subscribes, then reads nothing (not even its ack).
  ASSERT_TRUE((*stalled)->SendText(Sub(1, "sub~write@logs").dump()));
  ASSERT_EQ(ev_.WaitFor(2).size(), 2u);

  // 10 MB: more than the kernel buffers of the stalled socket can take (at
  // most 4 MB sent, a 4 KB receive buffer), so its queue fills and it is cut.
  constexpr int kMessages = 160;
  std::string big(64 << 10, 'x');
  // The fast client takes each message before the next is published, so it
  // never falls behind however loaded the machine is; only the stalled one
  // fills its queue.
  for (int i = 0; i < kMessages; ++i) {
    logs->Publish(Context(), {{"n", i}, {"text", big}});
    json m = fast->NextJSON();
    ASSERT_EQ(m["payload"]["n"], i) << m.dump().substr(0, 200);
  }
  // The stalled connection was closed as too slow; the fast one is served.
  EXPECT_EQ(ev_.WaitFor(3), (std::vector<std::string>{"sub", "sub", "unsub"}));
  EXPECT_EQ(Request(*fast, Sub(2, "sub~write@logs"))["success"], true);
}

// Many messages in quick bursts from two publishers, through a small queue
// that keeps filling: each subscription sees its topic's messages in publish
// order, none lost, however the pump stops and restarts between batches.
TEST_F(ServerTest, EachTopicKeepsItsPublishOrderUnderLoad) {
  std::shared_ptr<Topic> ticker;
  router_->BindFunc("update@exchange.live.ticker.{symbol}",
                    [&](std::shared_ptr<Topic> t) { ticker = t; });
  Options opts;
  opts.queue_limit = 8;
  Start(opts);
  const std::string symbols[] = {"BTC_USDT", "ETH_USDT"};
  constexpr int kPeers = 3;
  constexpr int kMessages = 2000;
  std::vector<std::unique_ptr<Peer>> peers = TickerPeers(kPeers, symbols);
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kPeers));
  std::vector<std::map<std::string, std::vector<int>>> seen(kPeers);
  std::vector<std::thread> readers;
  for (int i = 0; i < kPeers; ++i) {
    readers.emplace_back([&, i] {
      for (int m = 0; m < 2 * kMessages; ++m) {
        json msg = peers[i]->NextJSON();
        if (!msg.contains("payload")) return;  // ended: the count below tells
        seen[i][msg["topic"]].push_back(msg["payload"]["n"]);
      }
    });
  }
  std::vector<std::thread> publishers;
  for (const auto& sym : symbols) {
    publishers.emplace_back([&, sym] {
      auto only = [sym](const Context& ctx, std::string_view) {
        return TopicParamFromContext(ctx)->at("symbol") == sym;
      };
      for (int n = 0; n < kMessages; ++n) ticker->Publish(Context(), {{"n", n}}, only);
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();
  std::vector<int> want(kMessages);
  for (int n = 0; n < kMessages; ++n) want[n] = n;
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(seen[i].size(), 2u);
    for (const auto& sym : symbols) {
      EXPECT_EQ(seen[i]["pub~update@exchange.live.ticker." + sym], want) << sym;
    }
  }
}

// A publish starts the pumps of the connections it queues for together,
// after its fan-out; a connection whose queue it fills before then (several
// subscriptions of one topic) has its pump started for room rather than
// waiting out the deadline and being closed as too slow.
TEST_F(ServerTest, OnePublishMayFillAQueueWithSeveralSubscriptions) {
  std::shared_ptr<Topic> ticker;
  router_->BindFunc("update@exchange.live.ticker.{symbol}",
                    [&](std::shared_ptr<Topic> t) { ticker = t; });
  Options opts;
  opts.queue_limit = 1;
  opts.write_timeout = 3s;
  Start(opts);
  const std::string symbols[] = {"BTC_USDT", "ETH_USDT", "XRP_USDT"};
  constexpr int kPeers = 2;
  std::vector<std::unique_ptr<Peer>> peers = TickerPeers(kPeers, symbols);
  ASSERT_EQ(peers.size(), static_cast<std::size_t>(kPeers));
  constexpr int kPublishes = 5;
  std::vector<std::thread> readers;
  std::vector<std::vector<int>> seen(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    readers.emplace_back([&, i] {
      for (int m = 0; m < kPublishes * 3; ++m) {
        json msg = peers[i]->NextJSON();
        if (!msg.contains("payload")) return;  // ended: the count below tells
        seen[i].push_back(msg["payload"]["n"]);
      }
    });
  }
  for (int n = 0; n < kPublishes; ++n) ticker->Publish(Context(), {{"n", n}});
  for (auto& t : readers) t.join();
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(seen[i].size(), std::size_t{kPublishes * 3});
    for (int m = 0; m < kPublishes * 3; ++m) EXPECT_EQ(seen[i][m], m / 3);
    // Still open: no subscription was removed with a closed connection.
    EXPECT_EQ(Request(*peers[i], Sub(2, "sub~update@exchange.live.ticker.BTC_USDT"))["success"],
              true);
  }
}

// A write that cannot finish is given up at the write deadline even when the
// queue never fills (it holds far more than is published here).
TEST_F(ServerTest, AWriteStuckPastTheDeadlineClosesTheConnection) {
  std::shared_ptr<Topic> logs;
  router_->BindFunc("write@logs", [&](std::shared_ptr<Topic> t) {
    t->OnSub(ev_.Record("sub"));
    t->OnUnsub(ev_.Record("unsub"));
    logs = t;
  });
  Options opts;
  opts.write_timeout = 1s;
  opts.queue_limit = 1000;
  Start(opts);
  auto stalled = testing::RawClient::Dial(served_->listener->Port(), "/api/ws");
  ASSERT_TRUE(stalled.has_value()) << stalled.error().Text();
  ASSERT_TRUE((*stalled)->SendText(Sub(1, "sub~write@logs").dump()));
  ASSERT_EQ(ev_.WaitFor(1).size(), 1u);
  // 10 MB in 40 messages: more than the socket's buffers take.
  std::string big(256 << 10, 'x');
  for (int i = 0; i < 40; ++i) logs->Publish(Context(), {{"n", i}, {"text", big}});
  EXPECT_EQ(ev_.WaitFor(2), (std::vector<std::string>{"sub", "unsub"}));
}

// Closing the server with writes queued for a client that reads nothing
// still ends every connection (the stalled one after the close grace), and
// a reading client gets its closing handshake.
TEST_F(ServerTest, CloseEndsConnectionsWithWritesQueued) {
  std::shared_ptr<Topic> logs;
  router_->BindFunc("write@logs", [&](std::shared_ptr<Topic> t) {
    t->OnSub(ev_.Record("sub"));
    logs = t;
  });
  Start();
  auto stalled = testing::RawClient::Dial(served_->listener->Port(), "/api/ws");
  ASSERT_TRUE(stalled.has_value()) << stalled.error().Text();
  ASSERT_TRUE((*stalled)->SendText(Sub(1, "sub~write@logs").dump()));
  auto reading = Connect();
  ASSERT_TRUE(reading);
  ASSERT_EQ(ev_.WaitFor(1).size(), 1u);
  std::string big(256 << 10, 'x');
  for (int i = 0; i < 40; ++i) logs->Publish(Context(), {{"n", i}, {"text", big}});
  Error end;
  std::thread reader([&] { end = reading->End(); });
  served_->server->Close();
  reader.join();
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Open connections hold no threads: only a request being handled takes one
// for a while.
TEST_F(ServerTest, ThreadsDoNotGrowWithOpenConnections) {
  router_->BindFunc("update@engine.state",
                    [&](std::shared_ptr<Topic> t) { t->OnSub(ev_.Record("sub")); });
  Start();
  // Bare clients: they use no threads of this process.
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  auto open = [&] {
    auto c = testing::RawClient::Dial(served_->listener->Port(), "/api/ws");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_TRUE((*c)->SendText(Sub(1, "sub~update@engine.state").dump()));
    clients.push_back(std::move(*c));
    ASSERT_EQ(ev_.WaitFor(clients.size()).size(), clients.size());
  };
  open();
  const std::size_t before = ThreadCount();
  constexpr std::size_t kMore = 64;
  for (std::size_t i = 0; i < kMore && !HasFatalFailure(); ++i) open();
  // One thread per connection would add 64 or more.
  EXPECT_LT(ThreadCount(), before + kMore / 4);
}

}  // namespace
}  // namespace qv::wsserver

namespace qv::wsserver {
namespace {

TEST(ServerOverHTTPTest, UpgradesRequestsOfTheHTTPServer) {
  auto router = NewRouter();
  std::shared_ptr<Topic> state;
  router->BindFunc("update@engine.state", [&](std::shared_ptr<Topic> t) { state = t; });
  Options opts;
  opts.BaseContext = [](const HandshakeRequest& req) -> Result<Context> {
    if (req.Header("Authorization").empty()) return Fail(errutil::NewPlain(401));
    return Context();
  };
  Server ws({}, router, opts);
  webserver::ServerOptions hopts;
  hopts.host = "127.0.0.1";
  webserver::Server http(
      hopts, [&](httpserver::ResponseWriter& w, httpserver::Request& r) { ws.ServeHTTP(w, r); });
  ASSERT_FALSE(http.Listen());
  std::thread serve([&] { EXPECT_EQ(http.Serve(), webserver::ErrServerClosed); });
  std::string url = "ws://127.0.0.1:" + std::to_string(http.Port()) + "/api/ws";

  auto refused = Peer::Dial(url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("got 401"), std::string::npos) << refused.error().Text();

  auto peer = Peer::Dial(url, {{"Authorization", "Basic x"}});
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  ASSERT_FALSE((*peer)->Send(Sub(3, "sub~update@engine.state").dump()));
  EXPECT_EQ((*peer)->Next().value_or(""), R"({"id":3,"success":true})");
  state->Publish(Context(), {{"action", "stop"}});
  EXPECT_EQ((*peer)->NextJSON()["payload"]["action"], "stop");

  Error end;
  std::thread reader([&] { end = (*peer)->End(); });
  ws.Close();  // before the HTTP server, whose I/O threads the connections use
  reader.join();
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
  http.Close();
  serve.join();
}

// The real upgrader of an HTTP request, holding the accepted connection back
// until released: the client sees it open while the server has not yet
// registered it.
class HeldUpgrader final : public Upgrader {
 public:
  HeldUpgrader(std::unique_ptr<Upgrader> inner, std::latch* accepted, std::latch* release)
      : inner_(std::move(inner)), accepted_(accepted), release_(release) {}
  const HandshakeRequest& Request() const override { return inner_->Request(); }
  void Refuse(int status, std::string content_type, std::string body) override {
    inner_->Refuse(status, std::move(content_type), std::move(body));
  }
  Result<std::shared_ptr<wsconn::Conn>> Accept(const Context& ctx) override {
    auto conn = inner_->Accept(ctx);
    accepted_->count_down();
    release_->wait();
    return conn;
  }

 private:
  std::unique_ptr<Upgrader> inner_;
  std::latch* accepted_;
  std::latch* release_;
};

TEST(ServerOverHTTPTest, CloseConnReachesAConnectionStillBeingAccepted) {
  Server ws({}, NewRouter(), {});
  std::latch accepted(1), release(1);
  webserver::ServerOptions hopts;
  hopts.host = "127.0.0.1";
  webserver::Server http(hopts, [&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    ws.ServeUpgrade(
        std::make_unique<HeldUpgrader>(wsconn::NewHTTPUpgrader(w, r), &accepted, &release));
  });
  ASSERT_FALSE(http.Listen());
  std::thread serve([&] { EXPECT_EQ(http.Serve(), webserver::ErrServerClosed); });
  auto peer = Peer::Dial("ws://127.0.0.1:" + std::to_string(http.Port()) + "/api/ws");
  ASSERT_TRUE(peer.has_value()) << peer.error().Text();
  accepted.wait();
  // Open for the client, not yet registered by the server: closed all the
  // same once it is.
  ws.CloseConn([](const Context&) { return true; });
  release.count_down();
  Error end = (*peer)->End();
  EXPECT_TRUE(wsutil::IsStatus(end, {wsutil::kStatusNormalClosure})) << end.Text();
  ws.Close();
  http.Close();
  serve.join();
}

}  // namespace
}  // namespace qv::wsserver
