/*
 * Checks the crash client against a fake transport that records bodies and can hold or fail sends,
 * and checks the frame order of CaptureStack. The tests avoid sleeping: AwaitSends tells when the
 * draining task has entered the transport, and Flush tells when it has finished. Between the two,
 * a held send keeps the queue in a known state, so drops can be counted exactly.
 */
#include "03_log/crash/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

namespace qv::crash {
namespace {

using namespace std::chrono_literals;

// Keeps the bodies it is given; can hold sends back until released.
class FakeTransport final : public CrashTransport {
 public:
  // Counts the send before waiting, so AwaitSends can see one that is still held. The wait ends
  // when the hold is lifted or ctx ends; the body is recorded in both cases.
  Error Send(const Context& ctx, std::string body) override {
    std::unique_lock lock(mu_);
    in_send_++;
    cv_.notify_all();
    ctx.Wait(lock, cv_, [this] { return !hold_; });
    bodies_.push_back(std::move(body));
    return fail_ ? NewError("service unavailable") : Error();
  }

  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // in_send_ is never lowered, so n is the total of sends begun since construction, not the number
  // now in progress.
  bool AwaitSends(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return in_send_ >= n; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  // Guards hold_, fail_, in_send_ and bodies_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool hold_ = false;
  bool fail_ = false;
  int in_send_ = 0;
  std::vector<std::string> bodies_;
};

ClientOptions Options(std::shared_ptr<CrashTransport> transport) {
  ClientOptions o;
  o.address = "https://errors.example.com/api/1/store/";
  o.release = "1.0.4";
  o.environment = "prod";
  o.tags = {{"release.name", "aurora"}, {"release.commit", "0123abcd"}};
  o.transport = std::move(transport);
  return o;
}

TEST(CrashClientTest, AddressesAreChecked) {
  auto transport = std::make_shared<FakeTransport>();
  // The cases fail for different reasons: no scheme, a scheme other than http or https, an empty
  // host (twice), a space, user information before the host, and again a foreign scheme.
  for (const char* bad :
       {"errors.example.com", "ftp://errors.example.com/", "http://", "https:///store",
        "http://host name/", "http://user@host/", "javascript:alert(1)"}) {
    ClientOptions o = Options(transport);
    o.address = bad;
    auto c = Client::New(o);
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error().Text(), "invalid crash report address");
  }
  ClientOptions no_transport = Options(nullptr);
  EXPECT_EQ(Client::New(no_transport).error().Text(), "no crash report transport");
  for (const char* good : {"http://127.0.0.1:9000/store", "https://errors.example.com"}) {
    ClientOptions o = Options(transport);
    o.address = good;
    EXPECT_TRUE(Client::New(o).has_value()) << good;
  }
}

TEST(CrashClientTest, EmptyAddressSendsNothing) {
  auto transport = std::make_shared<FakeTransport>();
  ClientOptions o = Options(transport);
  o.address.clear();
  auto client = Client::New(o);
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE((*client)->Enabled());
  EXPECT_EQ((*client)->Capture(Event{}), "");
  // A zero timeout is enough, because wait_for tests its condition first and nothing was ever
  // queued.
  EXPECT_TRUE((*client)->Flush(0s));
  EXPECT_TRUE(transport->Bodies().empty());
  // The process-wide client starts disabled too.
  EXPECT_FALSE(Current()->Enabled());
}

TEST(CrashClientTest, EventShape) {
  auto transport = std::make_shared<FakeTransport>();
  auto client = *Client::New(Options(transport));
  Event event;
  event.message = "cannot continue core execution";
  event.exceptions.push_back({"boom", CaptureStack(0)});
  Time before = Now();
  std::string id = client->Capture(std::move(event));
  ASSERT_TRUE(client->Flush(30s));
  auto bodies = transport->Bodies();
  ASSERT_EQ(bodies.size(), 1u);

  auto j = nlohmann::ordered_json::parse(bodies[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Parsing into ordered_json keeps the keys as they stand in the body, so this checks their order
  // as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"event_id", "timestamp", "level", "release",
                                            "environment", "tags", "message", "exception"}));
  EXPECT_EQ(j["event_id"], id);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto at = Time::ParseRFC3339(j["timestamp"].get<std::string>());
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->IsUTCZone());
  // The start time is cut to the second so that the check does not depend on the fraction kept in
  // the text: a start at 05.7 s is compared as 05.
  EXPECT_FALSE(at->Before(before.Truncate(kSecond)));
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["release"], "1.0.4");
  EXPECT_EQ(j["environment"], "prod");
  // Comparing ordered objects takes order into account. "release.commit" comes first because the
  // options hold tags in a std::map, which sorts by key, whatever order Options lists them in.
  EXPECT_EQ(j["tags"],
            (nlohmann::ordered_json{{"release.commit", "0123abcd"}, {"release.name", "aurora"}}));
  EXPECT_EQ(j["message"], "cannot continue core execution");
  auto& ex = j["exception"]["values"];
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["type"], "boom");
  auto& frames = ex[0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_TRUE(f["instruction_addr"].get<std::string>().starts_with("0x")) << f.dump();
  }
  EXPECT_FALSE(j.contains("server_name"));
  EXPECT_FALSE(j.contains("modules"));
}

TEST(CrashClientTest, CaptureNeverBlocksAndTheQueueIsBounded) {
  auto transport = std::make_shared<FakeTransport>();
  ClientOptions o = Options(transport);
  o.queue_capacity = 2;
  auto client = *Client::New(o);
  transport->Hold(true);
  EXPECT_NE(client->Capture(Event{}), "");
  // Without this wait the first event might still be in the queue and take one of its two places,
  // and the third capture would be dropped instead of the fourth.
  ASSERT_TRUE(transport->AwaitSends(1));  // the first is in the transport, held
  EXPECT_NE(client->Capture(Event{}), "");
  EXPECT_NE(client->Capture(Event{}), "");
  EXPECT_EQ(client->Capture(Event{}), "");  // queue full: dropped
  EXPECT_EQ(client->Dropped(), 1u);
  EXPECT_FALSE(client->Flush(0s));  // a send is held

  // Failure is switched on before the hold is lifted, so the held send and the two queued ones all
  // read it, giving three failures. Their bodies are recorded all the same.
  transport->Fail(true);
  transport->Hold(false);
  EXPECT_TRUE(client->Flush(30s));
  EXPECT_EQ(transport->Bodies().size(), 3u);
  EXPECT_EQ(client->Failed(), 3u);
}

TEST(CrashClientTest, CloseEndsAHeldSend) {
  auto transport = std::make_shared<FakeTransport>();
  auto client = *Client::New(Options(transport));
  transport->Hold(true);
  client->Capture(Event{});
  client->Capture(Event{});
  ASSERT_TRUE(transport->AwaitSends(1));
  client->Close();  // returns once the held send has seen its context end
  // The first event was already in the transport when Close ran, so only the second, still queued,
  // counts as dropped.
  EXPECT_EQ(client->Dropped(), 1u);
  EXPECT_EQ(client->Capture(Event{}), "");
}

TEST(CrashStackTest, SkipsInnermostFrames) {
  Stacktrace all = CaptureStack(0);
  // Frames run from outermost to innermost, so skipping one removes the last element and leaves
  // indexes aligned. The removed frame is this test's own, the one whose address differs between
  // the two calls.
  Stacktrace outer = CaptureStack(1);
  ASSERT_GE(all.size(), 2u);
  ASSERT_EQ(outer.size(), all.size() - 1);
  // The frames above this function are the same in both.
  for (size_t i = 0; i < outer.size(); i++) EXPECT_EQ(outer[i].address, all[i].address);
  EXPECT_FALSE(all.back().module.empty());
  EXPECT_TRUE(CaptureStack(100000).empty());
}

}  // namespace
}  // namespace qv::crash
