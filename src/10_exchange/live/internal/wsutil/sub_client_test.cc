#include "10_exchange/live/internal/wsutil/sub_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "01_vocab/base/eventually.h"
#include "01_vocab/base/gate.h"
#include "01_vocab/base/manual_clock.h"
#include "03_log/logutil/sinks.h"
#include "09_beast/webserver/server.h"
#include "10_exchange/live/internal/wsutil/solo_keeper.h"
#include "10_exchange/live/internal/wsutil/test_stream_server.h"

namespace qv::live::wsutil {
namespace {

using nlohmann::ordered_json;
using testing::Received;
using testing::Replies;

// The stream protocol of the custom exchange, as a test formatter: topics
// listed in skip have no message.
class ClientFormatter final : public SoloSubFormatter {
 public:
  std::vector<std::string> skip;

  bool ConfirmSub(std::string_view, std::string_view reply) override { return Success(reply); }
  bool ConfirmUnsub(std::string_view, std::string_view reply) override { return Success(reply); }
  std::optional<ordered_json> SubMessage(std::string_view topic) override {
    if (std::find(skip.begin(), skip.end(), topic) != skip.end()) return std::nullopt;
    return ordered_json{{"topic", "sub~" + std::string(topic)}};
  }
  std::optional<ordered_json> UnsubMessage(std::string_view topic) override {
    return ordered_json{{"topic", "unsub~" + std::string(topic)}};
  }

 private:
  static bool Success(std::string_view reply) {
    auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() && j.value("success", false);
  }
};

class SubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webserver::ServerOptions opts;
    opts.host = "127.0.0.1";
    http_ = std::make_unique<webserver::Server>(opts, stream_.Handler());
    ASSERT_FALSE(http_->Listen());
    fmt_ = std::make_shared<ClientFormatter>();
    keeper_ = std::make_shared<SoloSubKeeper>(fmt_, kPayloadPause, false);
    log_ = logutil::Logger(sink_);
  }

  void TearDown() override {
    keeper_->Close();
    if (client_) client_->Close();
    stream_.Close();
    http_->Close();
  }

  SubClientOptions Options(Duration check_after = kHour) {
    SubClientOptions opts;
    opts.URL = "ws://127.0.0.1:" + std::to_string(http_->Port()) + "/stream";
    opts.dial.headers = {{"Custom-Key", "k"}};
    opts.CheckAfter = check_after;
    return opts;
  }

  void Start(SubClientOptions opts) {
    auto client = NewSubClient(Context(), keeper_, log_, std::move(opts));
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
  }

  // Waits until the keeper holds topic in state.
  bool WaitState(std::string_view topic, SubState state) {
    return Eventually([&] { return keeper_->State(topic) == state; });
  }

  bool Logged(std::string_view message) { return Count(message) > 0; }
  int Count(std::string_view message) {
    int n = 0;
    for (const std::string& r : sink_->Records()) {
      n += r.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos;
    }
    return n;
  }

  static std::vector<std::string> Topics(const std::vector<Received>& seen) {
    std::vector<std::string> out;
    for (const Received& r : seen) out.push_back(r.msg.value("topic", ""));
    return out;
  }

  testing::StreamEndpoint stream_;
  std::unique_ptr<webserver::Server> http_;
  std::shared_ptr<ClientFormatter> fmt_;
  std::shared_ptr<SoloSubKeeper> keeper_;
  std::shared_ptr<logutil::MemorySink> sink_ = std::make_shared<logutil::MemorySink>();
  logutil::Logger log_;
  ManualClock clock_;  // for the tests that pass it; outlives the client
  std::unique_ptr<SubClient> client_;
};

TEST_F(SubClientTest, AKeeperChangeIsSentAtOnceAndConfirmedByItsReply) {
  Start(Options());
  ASSERT_EQ(stream_.Handshakes().size(), 1u);
  EXPECT_EQ(stream_.Handshakes()[0].Get("Custom-Key"), "k");

  keeper_->Subscribe("update@tickers.BTC_USDT");
  std::vector<Received> seen = stream_.WaitReceived(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].msg,
            nlohmann::json::parse(R"({"topic":"sub~update@tickers.BTC_USDT","id":1})"));
  EXPECT_TRUE(WaitState("update@tickers.BTC_USDT", SubState::kSubscribed));

  keeper_->Unsubscribe("update@tickers.BTC_USDT");
  EXPECT_TRUE(WaitState("update@tickers.BTC_USDT", SubState::kAbsent));
  EXPECT_EQ(
      Topics(stream_.ReceivedAll()),
      (std::vector<std::string>{"sub~update@tickers.BTC_USDT", "unsub~update@tickers.BTC_USDT"}));
}

TEST_F(SubClientTest, FirstDialFailureIsTheResult) {
  stream_.SetCheck([](const httpserver::Request&) { return 503; });
  auto client = NewSubClient(Context(), keeper_, log_, Options());
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().Text().find("503"), std::string::npos) << client.error().Text();
}

TEST_F(SubClientTest, PayloadsGoOutOneAfterTheOtherAndBusyRunsLeaveNothingBehind) {
  auto gate = std::make_shared<Gate>();
  stream_.SetScript([gate](const Received& in) -> Replies {
    if (in.msg.value("topic", "") == "sub~a") gate->PassWithin(std::chrono::seconds(10));
    return {testing::Reply(in.msg["id"], true)};
  });
  keeper_->Subscribe("a");
  keeper_->Subscribe("b");
  Start(Options());
  keeper_->Subscribe("c");  // a run starts, takes a and b, and waits for a's reply
  ASSERT_EQ(stream_.WaitReceived(1).size(), 1u);
  keeper_->Subscribe("d");  // this run finds the other one busy
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(stream_.ReceivedAll().size(), 1u);  // b waits for a's reply
  gate->Open();
  // The busy run's cause is served right after the working run.
  for (const char* t : {"a", "b", "c", "d"}) EXPECT_TRUE(WaitState(t, SubState::kSubscribed)) << t;
  std::vector<std::string> topics = Topics(stream_.ReceivedAll());
  ASSERT_EQ(topics.size(), 4u);
  EXPECT_EQ(topics[0], "sub~a");
}

TEST_F(SubClientTest, AnUnansweredRequestGivesUpAtItsDeadline) {
  std::atomic<int> calls{0};
  stream_.SetScript([&calls](const Received& in) -> Replies {
    if (in.msg.value("topic", "") == "sub~a" && calls++ == 0) return {};  // never answers
    return {testing::Reply(in.msg["id"], true)};
  });
  SubClientOptions opts = Options(/*check_after=*/300 * kMillisecond);
  opts.reply_timeout = 200 * kMillisecond;
  Start(std::move(opts));
  keeper_->Subscribe("a");
  keeper_->Subscribe("b");
  EXPECT_TRUE(WaitState("b", SubState::kSubscribed));
  // A later run sends it again with a new id, on the same connection.
  EXPECT_TRUE(WaitState("a", SubState::kSubscribed));
  EXPECT_TRUE(Logged("cannot send a payload"));
  std::vector<Received> seen = stream_.ReceivedAll();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(stream_.Accepted(), 1);
}

TEST_F(SubClientTest, ALostConnectionEndsTheWaitAndEverythingIsSentAgain) {
  std::atomic<bool> answer{false};
  stream_.SetScript([&answer](const Received& in) -> Replies {
    if (!answer) return {};
    return {testing::Reply(in.msg["id"], true)};
  });
  Start(Options(/*check_after=*/300 * kMillisecond));  // reply deadline: the default 10 s
  keeper_->Subscribe("a");
  keeper_->Subscribe("b");
  ASSERT_EQ(stream_.WaitReceived(1).size(), 1u);
  answer = true;
  stream_.DropAll();  // while the first request waits for its reply
  ASSERT_TRUE(stream_.WaitAccepted(2));
  EXPECT_TRUE(WaitState("a", SubState::kSubscribed));
  EXPECT_TRUE(WaitState("b", SubState::kSubscribed));
  std::vector<Received> again;
  for (const Received& r : stream_.ReceivedAll()) {
    if (r.conn == 2) again.push_back(r);
  }
  ASSERT_EQ(again.size(), 2u);
  // Ids start afresh on the new connection.
  EXPECT_EQ(again[0].msg["id"], 1);
  EXPECT_EQ(again[1].msg["id"], 2);
}

// The periodic check is far off (an hour): only the close itself can
// bring the new connection within the wait bound, each time the server
// closes (the second time after a short back-off).
TEST_F(SubClientTest, AConnectionTheServerClosesIsDialledAgainAtOnce) {
  Start(Options());
  keeper_->Subscribe("a");
  ASSERT_TRUE(WaitState("a", SubState::kSubscribed));
  for (int conn : {2, 3}) {
    stream_.DropAll(/*polite=*/conn == 2);  // a closing handshake, then a plain drop
    ASSERT_TRUE(stream_.WaitAccepted(conn)) << conn;
    ASSERT_TRUE(WaitState("a", SubState::kSubscribed));
    bool again = false;
    for (const Received& r : stream_.WaitReceived(static_cast<std::size_t>(conn))) {
      again |= r.conn == conn && r.msg.value("topic", "") == "sub~a";
    }
    EXPECT_TRUE(again) << conn;
  }
  EXPECT_EQ(stream_.Open(), 1);
}

// Handover: the new connection holds every subscription while the old one
// is still open, and only then is the old one closed.
TEST_F(SubClientTest, AHandoverSubscribesTheNewConnectionBeforeTheOldOneEnds) {
  std::atomic<int> open_at_resubscribe{0};
  stream_.SetScript([&](const Received& in) -> Replies {
    if (in.conn == 2) open_at_resubscribe = stream_.Open();
    return {testing::Reply(in.msg["id"], true)};
  });
  std::atomic<int> read{0};
  Start(Options());
  client_->OnRead([&](const Context&, std::string_view) { ++read; });
  keeper_->Subscribe("a");
  keeper_->Subscribe("b");
  ASSERT_TRUE(WaitState("a", SubState::kSubscribed));
  ASSERT_TRUE(WaitState("b", SubState::kSubscribed));

  client_->Handover();
  ASSERT_TRUE(stream_.WaitAccepted(2));
  std::vector<Received> seen = stream_.WaitReceived(4);
  ASSERT_EQ(seen.size(), 4u);
  std::set<std::string> moved;
  for (const Received& r : seen) {
    if (r.conn == 2) moved.insert(r.msg.value("topic", ""));
  }
  EXPECT_EQ(moved, (std::set<std::string>{"sub~a", "sub~b"}));
  EXPECT_EQ(open_at_resubscribe, 2);
  ASSERT_TRUE(Eventually([&] { return stream_.Open() == 1; }));
  EXPECT_TRUE(client_->IsOpen());
  EXPECT_TRUE(WaitState("a", SubState::kSubscribed));
  // The read handlers moved along.
  stream_.Push(R"({"event":"x"})");
  EXPECT_TRUE(Eventually([&] { return read == 1; }));
  EXPECT_TRUE(Eventually([&] { return Logged("moved the stream to a new connection"); }));
  // The old connection's end is no loss: nothing is dialled for it.
  EXPECT_EQ(stream_.Accepted(), 2);
}

// A path gone quiet gives no FIN and no RST: only the watchdog notices,
// ends the connection and has it reopened the usual way. Anything the peer
// sends puts the deadline off.
TEST_F(SubClientTest, WatchdogReopensASilentConnection) {
  ManualClock& clock = clock_;
  // Shared: a handler may still run after the test body, until TearDown.
  auto read = std::make_shared<std::atomic<int>>(0);
  SubClientOptions opts = Options();
  opts.clock = &clock;
  opts.watchdog.silence = 30 * kSecond;  // the stand-in pushes only when told
  Start(std::move(opts));
  client_->OnRead([read](const Context&, std::string_view) { ++*read; });
  keeper_->Subscribe("a");
  ASSERT_TRUE(WaitState("a", SubState::kSubscribed));
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 30 * kSecond));

  clock.Advance(20 * kSecond);
  stream_.Push(R"({"event":"x"})");
  ASSERT_TRUE(Eventually([&] { return *read == 1; }));
  clock.Advance(10 * kSecond);
  // 30 s after the opening but 10 s after the message: 20 s to go.
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 50 * kSecond));
  EXPECT_EQ(Count("the connection went silent"), 0);
  EXPECT_EQ(stream_.Accepted(), 1);

  clock.Advance(20 * kSecond);
  ASSERT_TRUE(stream_.WaitAccepted(2));
  int warnings = 0;
  for (const std::string& r : sink_->Records()) {
    warnings += r.find(R"("message":"the connection went silent")") != std::string::npos &&
                r.find(R"("level":"warn")") != std::string::npos &&
                r.find(R"("silent_for":"30s")") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
  // Everything wanted was asked again on the new connection.
  bool again = false;
  for (const Received& r : stream_.WaitReceived(2)) again |= r.conn == 2;
  EXPECT_TRUE(again);
}

// A ping without a pong within its bound ends the connection; the new one
// is pinged on its own schedule, and a pong keeps it.
TEST_F(SubClientTest, WatchdogPingsAndReopensAConnectionWithoutPong) {
  ManualClock& clock = clock_;
  stream_.SetDeaf(true);  // the first connection never answers, pings included
  SubClientOptions opts = Options();
  opts.clock = &clock;
  opts.watchdog.ping_every = 30 * kSecond;
  opts.watchdog.pong_within = 10 * kSecond;
  Start(std::move(opts));
  ASSERT_TRUE(stream_.WaitAccepted(1));  // taken as deaf
  stream_.SetDeaf(false);
  // The watchdog looks every pong_within; the ping is due 30 s after the
  // opening, its pong 10 s after that.
  for (Duration at : {10 * kSecond, 20 * kSecond, 30 * kSecond, 40 * kSecond}) {
    ASSERT_TRUE(clock.AwaitSleeper(clock.start + at)) << FormatDuration(at);
    EXPECT_EQ(stream_.Accepted(), 1) << FormatDuration(at);
    clock.Advance(10 * kSecond);
  }
  ASSERT_TRUE(stream_.WaitAccepted(2));
  EXPECT_EQ(Count("the connection went silent"), 1);

  // The second connection, opened at 40 s, gets its ping at 70 s.
  for (Duration at : {50 * kSecond, 60 * kSecond, 70 * kSecond}) {
    ASSERT_TRUE(clock.AwaitSleeper(clock.start + at)) << FormatDuration(at);
    clock.Advance(10 * kSecond);
  }
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 80 * kSecond));  // pinged: the pong's deadline
  // The peer answers the ping before it reads the request written after
  // it, so the pong is in once the reply is.
  keeper_->Subscribe("a");
  // A run's cool-down may have begun as late as 70 s: one second ends it,
  // short of the pong's deadline.
  clock.Advance(kTriggerCooldown);
  ASSERT_TRUE(WaitState("a", SubState::kSubscribed));
  clock.Advance(10 * kSecond - kTriggerCooldown);
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 90 * kSecond));
  EXPECT_EQ(Count("the connection went silent"), 1);
  EXPECT_EQ(stream_.Accepted(), 2);
  for (const Received& r : stream_.ReceivedAll()) EXPECT_EQ(r.conn, 2);
}

// Keeper changes within the cool-down after a run wait for the clock to
// pass it.
TEST_F(SubClientTest, ChangesWithinTheCooldownWaitForTheClock) {
  ManualClock& clock = clock_;
  SubClientOptions opts = Options();
  opts.clock = &clock;
  Start(std::move(opts));
  keeper_->Subscribe("a");
  ASSERT_TRUE(WaitState("a", SubState::kSubscribed));
  keeper_->Subscribe("b");
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + kTriggerCooldown));
  EXPECT_EQ(keeper_->State("b"), SubState::kPendingSub);
  clock.Advance(kTriggerCooldown);
  // A run turned away by the first one, still ending, leaves b to a run
  // after one more cool-down: the clock moves on while b is owed.
  EXPECT_TRUE(Eventually([&] {
    if (keeper_->State("b") == SubState::kSubscribed) return true;
    clock.Advance(100 * kMillisecond);
    return false;
  }));
}

// The keeper's pause and min_send_gap both count on the clock; the first
// payload waits for neither.
TEST_F(SubClientTest, PausesAndTheSendGapCountOnTheClock) {
  ManualClock& clock = clock_;
  SubClientOptions opts = Options();
  opts.clock = &clock;
  opts.min_send_gap = 2 * kSecond;  // not the cool-down's 1 s: each wait is told apart
  keeper_->Subscribe("a");
  Start(std::move(opts));
  keeper_->Subscribe("b");  // one run sends both
  ASSERT_EQ(stream_.WaitReceived(1).size(), 1u);
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + kPayloadPause));
  clock.Advance(kPayloadPause);
  ASSERT_TRUE(clock.AwaitSleeper(clock.start + 2 * kSecond));
  EXPECT_EQ(stream_.ReceivedAll().size(), 1u);
  clock.Advance(2 * kSecond - kPayloadPause);
  EXPECT_EQ(Topics(stream_.WaitReceived(2)), (std::vector<std::string>{"sub~a", "sub~b"}));
  EXPECT_TRUE(WaitState("b", SubState::kSubscribed));
}

TEST_F(SubClientTest, AbsentMessagesAreSkipped) {
  fmt_->skip = {"a"};
  Start(Options());
  keeper_->Subscribe("a");
  keeper_->Subscribe("b");
  EXPECT_TRUE(WaitState("b", SubState::kSubscribed));
  EXPECT_EQ(Topics(stream_.ReceivedAll()), std::vector<std::string>{"sub~b"});
  EXPECT_EQ(keeper_->State("a"), SubState::kPendingSub);  // still owed
}

TEST_F(SubClientTest, CloseEndsAWaitingRun) {
  stream_.SetScript([](const Received&) -> Replies { return {}; });
  Start(Options());
  keeper_->Subscribe("a");
  ASSERT_EQ(stream_.WaitReceived(1).size(), 1u);
  client_->Close();  // returns although the request has no reply
  EXPECT_FALSE(client_->IsOpen());
  EXPECT_FALSE(Logged("cannot send a payload"));  // the run was cancelled, not failed
}

// An address that carries a credential: a failed reopening lets its owner
// replace it, and Reconnect moves a live connection to a new one.
TEST_F(SubClientTest, AnOwnerReplacesTheAddressAfterAFailedReopenAndOnReconnect) {
  std::mutex mu;
  std::string path = "/stream/a";     // what the owner dials now
  std::set<std::string> refused;      // paths the server turns away
  std::vector<std::string> dialled;   // paths as they arrived
  std::vector<std::string> failures;  // what the hook was told
  stream_.SetCheck([&](const httpserver::Request& r) {
    std::lock_guard lock(mu);
    dialled.push_back(r.path);
    return refused.count(r.path) ? 400 : 0;
  });
  // Runs only on changes; a failed dial is tried twice more, for a while.
  SubClientOptions opts = Options();
  opts.BaseContext = RetryingBaseContext;
  const std::string base = opts.URL;
  opts.url_func = [&] {
    std::lock_guard lock(mu);
    return base + path.substr(std::string("/stream").size());
  };
  opts.on_reopen_failed = [&](const Context&, const Error& err) {
    std::lock_guard lock(mu);
    failures.push_back(err.Text());
    path = "/stream/b";
  };
  Start(std::move(opts));
  keeper_->Subscribe("t");
  ASSERT_TRUE(WaitState("t", SubState::kSubscribed));

  // The old address no longer works: one failed reopening, then the new
  // one, dialled at once for a change that came while the first one failed.
  {
    std::lock_guard lock(mu);
    refused.insert("/stream/a");
  }
  stream_.DropAll();
  keeper_->Subscribe("u");
  Eventually([&] {
    std::lock_guard lock(mu);
    return dialled.size() >= 2;  // the first try of the reopening
  });
  keeper_->Subscribe("v");
  ASSERT_TRUE(stream_.WaitAccepted(2));
  EXPECT_TRUE(WaitState("t", SubState::kSubscribed));
  EXPECT_TRUE(WaitState("v", SubState::kSubscribed));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("400"), std::string::npos) << failures[0];
    EXPECT_EQ(dialled.back(), "/stream/b");
  }
  EXPECT_TRUE(Logged("cannot reopen the connection"));

  // Reconnect: the owner's next address at once, subscriptions sent again.
  {
    std::lock_guard lock(mu);
    path = "/stream/c";
  }
  client_->Reconnect();
  ASSERT_TRUE(stream_.WaitAccepted(3));
  std::vector<Received> seen = stream_.WaitReceived(7);
  ASSERT_EQ(seen.size(), 7u);
  std::set<std::string> again;
  for (const Received& r : seen) {
    if (r.conn == 3) again.insert(r.msg.value("topic", ""));
  }
  EXPECT_EQ(again, (std::set<std::string>{"sub~t", "sub~u", "sub~v"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(dialled.back(), "/stream/c");
    EXPECT_EQ(failures.size(), 1u);
  }
  client_->Close();
  client_->Reconnect();  // after Close: nothing
  EXPECT_FALSE(client_->IsOpen());
}

// The redial waits: none for the first loss nor after a connection that
// lasted kStableConnection, else a back-off doubling from about a second.
TEST(RedialPacerTest, BacksOffUntilAConnectionLastsLongEnough) {
  struct Step {
    Duration lasted;
    Duration min, max;  // of the wait, the back-off being randomised by half
  };
  const Step steps[] = {
      {0 * kSecond, Duration::zero(), Duration::zero()},  // the first loss
      {1 * kSecond, 500 * kMillisecond, 1500 * kMillisecond},
      {kStableConnection - kMillisecond, 1 * kSecond, 3 * kSecond},
      {5 * kSecond, 2 * kSecond, 6 * kSecond},
      {kStableConnection, Duration::zero(), Duration::zero()},  // starts afresh
      {1 * kSecond, 500 * kMillisecond, 1500 * kMillisecond},
      {1 * kSecond, 1 * kSecond, 3 * kSecond},
      {1 * kSecond, 2 * kSecond, 6 * kSecond},
      {1 * kSecond, 4 * kSecond, 12 * kSecond},
      {1 * kSecond, 8 * kSecond, 24 * kSecond},
      {1 * kSecond, kRedialBackOffMax / 2, kRedialBackOffMax * 3 / 2},  // capped
      {1 * kSecond, kRedialBackOffMax / 2, kRedialBackOffMax * 3 / 2},
  };
  ManualClock clock;
  RedialPacer pacer(&clock);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const SteadyTime opened = clock.SteadyNow();
    clock.Advance(steps[i].lasted);
    pacer.Ended(opened);
    const Duration wait = pacer.Next();
    EXPECT_GE(wait, steps[i].min) << i;
    EXPECT_LE(wait, steps[i].max) << i;
  }
}

}  // namespace
}  // namespace qv::live::wsutil
