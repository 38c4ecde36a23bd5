/*
 * Runs the real client against a fake Bot API over local HTTP and checks what it receives, sends
 * and logs. The helpers shorten the back-off and build a client whose poll task is already
 * running. Tests push updates, wait until the client's offset has passed the last one, and only
 * then extract, which replaces sleeping. The token holds the word SECRET so that a leak into an
 * error or a log record can be found by a plain search.
 */
#include "05_http/telegram/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "03_log/logutil/sinks.h"
#include "05_http/httpclient/client.h"
#include "05_http/telegram/telegramtest/fake_bot_api.h"

namespace qv::telegram {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

constexpr char kToken[] = "123456:SECRET-token_x";

// The Bot API of kToken, which knows the chats 100 and 200.
class FakeBotAPI : public telegramtest::FakeBotAPI {
 public:
  FakeBotAPI()
      : telegramtest::FakeBotAPI({.token = kToken, .has_chat = [](int64_t chat) {
                                    // Other chats, such as 300 in the SendMessage test, get the
                                    // "chat not found" refusal.
                                    return chat == 100 || chat == 200;
                                  }}) {}
};

// What the client logged: the "error" of each record, after checking that
// records are the client's and never quote the token.
std::vector<std::string> LoggedErrors(const logutil::MemorySink& sink) {
  std::vector<std::string> errors;
  for (const std::string& record : sink.Records()) {
    EXPECT_THAT(record, Not(HasSubstr("SECRET")));
    const json j = json::parse(record);
    EXPECT_EQ(j["component"], "telegram");
    EXPECT_EQ(j["message"], "cannot receive updates");
    // A record without "error" yields an empty string, which then shows up in the caller's
    // comparison instead of throwing here.
    errors.push_back(j.value("error", ""));
  }
  return errors;
}

// A port on 127.0.0.1 that refuses connections while the object lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back. The socket stays open so that the port remains taken, yet without listen a
    // connection to it is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);  // bound, never listening
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The request time-out must exceed the 5 s long poll, or idle polls would fail.
std::shared_ptr<httpclient::Client> Http() { return httpclient::New(30 * kSecond); }

ClientOptions Options(const FakeBotAPI& api, std::shared_ptr<logutil::Sink> log = nullptr) {
  ClientOptions o;
  o.api_base = api.Base();
  // Retries wait about 1, 2, 4 and then 4 ms instead of seconds. The poll time-out keeps its
  // default, which a test below checks.
  o.retry.initial_interval = kMillisecond;
  o.retry.max_interval = 4 * kMillisecond;
  if (log != nullptr) o.logger = logutil::Logger(std::move(log));
  return o;
}

// Gives null after recording a failure, so callers must assert on the pointer before using it. The
// error is streamed only when the check fails; on success there is none to read.
std::shared_ptr<Client> MustClient(const FakeBotAPI& api,
                                   std::shared_ptr<logutil::Sink> log = nullptr) {
  auto c = NewClient(Context(), Http(), kToken, Options(api, std::move(log)));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(TelegramClientTest, NewClientChecksTheToken) {
  FakeBotAPI api;
  auto transport = Http();

  // This token has only permitted characters, so it passes the local check and it is the fake API
  // that refuses it.
  auto wrong = NewClient(Context(), transport, "999:WRONG", Options(api));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "telegram: getMe: Unauthorized (401)");
  EXPECT_EQ(wrong.error().As<BotAPIError>()->code(), 401);
  EXPECT_THAT(api.Requests("getUpdates"), IsEmpty());  // nothing runs

  // An unreachable API fails with the HTTP client's error.
  ClosedPort closed;
  ClientOptions unreachable;
  unreachable.api_base = "http://127.0.0.1:" + std::to_string(closed.port());
  auto down = NewClient(Context(), transport, kToken, unreachable);
  ASSERT_FALSE(down.has_value());
  // The URL with the token is part of the transport's text, so this path depends on RedactToken.
  EXPECT_THAT(down.error().Text(), HasSubstr("telegram: getMe: POST http://127.0.0.1:"));
  EXPECT_THAT(down.error().Text(), Not(HasSubstr("SECRET")));

  // A token that could change the request path is refused before any call.
  for (const char* bad : {"", "123:abc/../x", "123:abc?x=1", "123 abc"}) {
    auto c = NewClient(Context(), transport, bad, Options(api));
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error(), ErrInvalidToken);
  }
  // The one request is that of "999:WRONG": the closed port is another address, and the malformed
  // tokens never left the client.
  EXPECT_EQ(api.Requests("getMe").size(), 1u);
}

TEST(TelegramClientTest, ReceivesTextMessagesForMatchers) {
  FakeBotAPI api;
  auto c = MustClient(api);
  ASSERT_NE(c, nullptr);
  // An Error is true when it holds a failure. "(" does not compile, and the valid "ok" beside it
  // must not be registered either, as the empty Extract("bad") below confirms.
  EXPECT_TRUE(c->CreateMatcher("bad", {}, {}, {"ok", "("}));
  ASSERT_FALSE(c->CreateMatcher("m", {"alice"}, {100}, {"buy", "long"}));
  ASSERT_FALSE(c->CreateMatcher("none", {}, {}, {}));  // no pattern, so nothing matches
  ASSERT_FALSE(c->CreateMatcher("any", {}, {}, {""}));
  // An empty name names nobody, not every sender without a user name.
  ASSERT_FALSE(c->CreateMatcher("blank", {""}, {}, {""}));

  api.PushText("alice", 100, "buy BTC now or long");  // collected, pattern "buy"
  api.PushText("bob", 100, "buy");                    // other sender
  api.PushText("alice", 200, "buy");                  // other chat
  api.PushText("Alice", 100, "buy");                  // user names are case-sensitive
  api.PushText("alice", 100, "hold");                 // no pattern matches
  api.PushMessage({{"message_id", 1},
                   {"from", {{"id", 7}, {"username", "alice"}}},
                   {"chat", {{"id", 100}}},
                   {"photo", json::array({{{"file_id", "x"}}})},
                   {"caption", "buy"}});  // not a text message
  api.PushMessage({{"message_id", 2},
                   {"from", {{"id", 8}, {"is_bot", false}}},
                   {"chat", {{"id", 100}}},
                   {"text", "buy"}});  // a sender without a user name
  // Pushed last, so that waiting for its id covers all the updates above.
  const int64_t last = api.PushText("alice", 100, "go long");
  // The client hands a whole batch to the matchers before it polls with the new offset, so once
  // that offset is seen the matches are complete.
  api.WaitForOffsetPast(last);

  // The first text contains both "buy" and "long"; "buy" is recorded because it comes first in the
  // pattern list.
  EXPECT_THAT(c->Extract("m"), ElementsAre(Match{"buy", "buy BTC now or long", "alice", 100},
                                           Match{"long", "go long", "alice", 100}));
  EXPECT_THAT(c->Extract("m"), IsEmpty());
  // Eight updates were pushed, and the photo has a caption but no text.
  EXPECT_EQ(c->Extract("any").size(), 7u);  // every text message, the photo left out
  EXPECT_THAT(c->Extract("blank"), IsEmpty());
  EXPECT_THAT(c->Extract("bad"), IsEmpty());
  EXPECT_THAT(c->Extract("none"), IsEmpty());

  // Long polls of 5 s for messages, each acknowledging what came before.
  auto polls = api.Requests("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  // Starts below the first offset, 0, so the first comparison holds.
  int64_t prev = -1;
  for (const auto& p : polls) {
    const json& body = p.body;
    EXPECT_EQ(body["timeout"], 5);
    EXPECT_EQ(body["allowed_updates"], json::array({"message"}));
    // Equal offsets are allowed, since a poll that brings nothing repeats its offset.
    EXPECT_GE(body["offset"].get<int64_t>(), prev);
    prev = body["offset"].get<int64_t>();
  }
  // The newest poll acknowledges the last update by asking for the id after it.
  EXPECT_EQ(prev, last + 1);

  // Updated patterns apply to messages that arrive afterwards.
  ASSERT_FALSE(c->UpdateMatcher("m", {"hold"}));
  EXPECT_FALSE(c->UpdateMatcher("unknown", {"x"}));
  // The old patterns would have taken this text, so its absence below shows that they were
  // replaced.
  api.PushText("alice", 100, "buy");
  const int64_t held = api.PushText("alice", 100, "hold on");
  api.WaitForOffsetPast(held);
  EXPECT_THAT(c->Extract("m"), ElementsAre(Match{"hold", "hold on", "alice", 100}));

  EXPECT_FALSE(c->Close());
  EXPECT_THAT(c->Extract("any"), IsEmpty());
  EXPECT_FALSE(c->Close());  // twice is harmless
}

TEST(TelegramClientTest, FailedPollsAreLoggedAndRetried) {
  FakeBotAPI api;
  // The three scripted polls fail in three different places: as a refusal by the API, in the HTTP
  // layer, and in the check of the result's type.
  api.ScriptPoll(409, R"({"ok":false,"error_code":409,)"
                      R"("description":"Conflict: terminated by other getUpdates request"})");
  api.ScriptPoll(502, "<html>Bad Gateway</html>");
  api.ScriptPoll(200, R"({"ok":true,"result":"not a list"})");
  auto log = std::make_shared<logutil::MemorySink>();
  auto c = MustClient(api, log);
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->CreateMatcher("m", {}, {}, {"."}));
  // The message is pushed once the matcher exists, so an early recovery of the poll cannot lose
  // it.
  const int64_t id = api.PushText("alice", 100, "after the outage");
  api.WaitForOffsetPast(id);

  EXPECT_THAT(c->Extract("m"), ElementsAre(Match{".", "after the outage", "alice", 100}));
  // The 502 page appears as the HTTP client's error. Had Call parsed it as a reply, the text would
  // read "unexpected reply (HTTP status 502)".
  EXPECT_THAT(LoggedErrors(*log),
              ElementsAre("telegram: getUpdates: Conflict: terminated by other getUpdates "
                          "request (409)",
                          "telegram: getUpdates: bad gateway",
                          "telegram: getUpdates: unexpected reply (result is not a list)"));
  EXPECT_FALSE(c->Close());
  // Close interrupts a poll in flight, and PollOnce returns before logging when its own context
  // has ended.
  EXPECT_EQ(log->Records().size(), 3u);  // closing is not a failure
}

TEST(TelegramClientTest, SendMessage) {
  FakeBotAPI api;
  auto c = MustClient(api);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->SendMessage(Context(), 100, "BTC crossed 50,000 <b>now</b>"));
  auto sent = api.Requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].content_type, "application/json");
  // Comparing the whole body also proves that no markup mode is sent, so the tags reach the chat
  // as text.
  EXPECT_EQ(sent[0].body,
            (json{{"chat_id", 100}, {"text", "BTC crossed 50,000 <b>now</b>"}}));  // plain text
  EXPECT_EQ(api.Requests("getChat").size(), 1u);

  Error err = c->SendMessage(Context(), 300, "hello");
  EXPECT_EQ(err.Text(), "telegram: getChat: Bad Request: chat not found (400)");
  // Still the one from before: the failed lookup stopped the second message.
  EXPECT_EQ(api.Requests("sendMessage").size(), 1u);  // not sent

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  err = c->SendMessage(ended, 100, "late");
  // The cancellation must stay recognisable even when the error had to be rebuilt to cut the
  // token.
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_THAT(err.Text(), Not(HasSubstr("SECRET")));
  EXPECT_FALSE(c->Close());
}

TEST(TelegramClientTest, MatchJSON) {
  // The chat id is negative and too large for 32 bits, which checks that the full int64_t
  // survives.
  const Match m{"buy", "buy now", "alice", -1001234567890};
  // The ordered type keeps insertion order, so the exact string can be compared; reading back goes
  // through the plain json type.
  nlohmann::ordered_json j = m;
  EXPECT_EQ(
      j.dump(),
      R"({"pattern":"buy","message":"buy now","username":"alice","chatroom":-1001234567890})");
  EXPECT_EQ(json::parse(j.dump()).get<Match>(), m);
  EXPECT_EQ(json(Config{"t"}).dump(), R"({"token":"t"})");
}

}  // namespace
}  // namespace qv::telegram
