#include "05_http/telegram/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "03_log/logutil/sinks.h"
#include "05_http/httpclient/client.h"
#include "09_beast/webserver/server.h"

namespace qv::telegram {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

constexpr char kToken[] = "123456:SECRET-token_x";

struct Reply {
  int status;
  std::string body;
};

// A fake Bot API on the system's HTTP server: serves getMe for kToken, long
// polls over a list of updates, knows the chats 100 and 200, and records
// every request.
class FakeBotAPI {
 public:
  FakeBotAPI() {
    webserver::ServerOptions opts;
    opts.host = "127.0.0.1";
    server_ = std::make_unique<webserver::Server>(
        opts, [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); });
    EXPECT_FALSE(server_->Listen());
    serving_ = std::thread([this] { EXPECT_EQ(server_->Serve(), webserver::ErrServerClosed); });
  }
  ~FakeBotAPI() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_->Close();
    serving_.join();
    // Handlers run on the worker pool: wait until none uses this object.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return handlers_ == 0; });
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  // Replies given to the next getUpdates calls before any update is served.
  void ScriptPoll(int status, std::string body) {
    std::lock_guard lock(mu_);
    poll_script_.push_back({status, std::move(body)});
  }

  // Queues a message update; returns its update id.
  int64_t PushMessage(json message) {
    std::lock_guard lock(mu_);
    const int64_t id = next_update_id_++;
    updates_.push_back({{"update_id", id}, {"message", std::move(message)}});
    cv_.notify_all();
    return id;
  }
  int64_t PushText(const std::string& username, int64_t chat, const std::string& text) {
    return PushMessage({{"message_id", 1},
                        {"from", {{"id", 7}, {"is_bot", false}, {"username", username}}},
                        {"chat", {{"id", chat}, {"type", "group"}}},
                        {"text", text}});
  }

  // Blocks until the client asks for updates after id, which it does only
  // once it has handled every update up to id.
  void WaitForOffsetPast(int64_t id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return max_offset_ > id; });
  }

  struct Seen {
    std::string content_type;
    json body;
  };
  // The requests for method, in arrival order.
  std::vector<Seen> Requests(const std::string& method) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& [m, seen] : requests_) {
      if (m == method) out.push_back(seen);
    }
    return out;
  }

 private:
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
    {
      std::lock_guard lock(mu_);
      ++handlers_;
    }
    Reply reply = Handle(r);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    w.Write(reply.body);
    std::lock_guard lock(mu_);
    if (--handlers_ == 0) cv_.notify_all();
  }

  Reply Handle(const httpserver::Request& r) {
    std::unique_lock lock(mu_);
    const std::string method = r.path.substr(r.path.rfind('/') + 1);
    const json body = json::parse(r.body, nullptr, false);
    requests_.push_back({method, {std::string(r.header.Get("Content-Type")), body}});
    if (r.method != "POST" || r.path != std::string("/bot") + kToken + "/" + method) {
      return {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"};
    }
    if (method == "getMe") {
      return {200, R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"qv_bot"}})"};
    }
    if (method == "getChat" || method == "sendMessage") {
      const int64_t chat = body.value("chat_id", int64_t{0});
      if (chat != 100 && chat != 200) {
        return {400,
                R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"};
      }
      return {200, json{{"ok", true}, {"result", {{"id", chat}}}}.dump()};
    }
    if (method == "getUpdates") {
      const int64_t offset = body.value("offset", int64_t{0});
      max_offset_ = std::max(max_offset_, offset);
      cv_.notify_all();
      if (!poll_script_.empty()) {
        Reply scripted = poll_script_.front();
        poll_script_.pop_front();
        return scripted;
      }
      auto pending = [&] {
        json result = json::array();
        for (const auto& u : updates_) {
          if (u["update_id"].get<int64_t>() >= offset) result.push_back(u);
        }
        return result;
      };
      // A long poll: until an update comes, the client goes or the time is up.
      r.ctx.WaitUntil(
          lock, cv_,
          std::chrono::steady_clock::now() + std::chrono::seconds(body.value("timeout", 0)),
          [&] { return closing_ || !pending().empty(); });
      return {200, json{{"ok", true}, {"result", pending()}}.dump()};
    }
    return {404, R"({"ok":false,"error_code":404,"description":"Not Found"})"};
  }

  // Guards the scripted server state below: requests_, poll_script_, updates_, the ids, handlers_
  // and closing_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<std::string, Seen>> requests_;
  std::deque<Reply> poll_script_;
  std::vector<json> updates_;
  int64_t next_update_id_ = 500;
  int64_t max_offset_ = -1;
  int handlers_ = 0;
  bool closing_ = false;
  std::unique_ptr<webserver::Server> server_;
  std::thread serving_;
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
    errors.push_back(j.value("error", ""));
  }
  return errors;
}

// A port on 127.0.0.1 that refuses connections while the object lives.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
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

std::shared_ptr<httpclient::Client> Http() { return httpclient::New(30 * kSecond); }

ClientOptions Options(const FakeBotAPI& api, std::shared_ptr<logutil::Sink> log = nullptr) {
  ClientOptions o;
  o.api_base = api.Base();
  o.retry.initial_interval = kMillisecond;
  o.retry.max_interval = 4 * kMillisecond;
  if (log != nullptr) o.logger = logutil::Logger(std::move(log));
  return o;
}

std::shared_ptr<Client> MustClient(const FakeBotAPI& api,
                                   std::shared_ptr<logutil::Sink> log = nullptr) {
  auto c = NewClient(Context(), Http(), kToken, Options(api, std::move(log)));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

TEST(TelegramClientTest, NewClientChecksTheToken) {
  FakeBotAPI api;
  auto transport = Http();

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
  EXPECT_THAT(down.error().Text(), HasSubstr("telegram: getMe: POST http://127.0.0.1:"));
  EXPECT_THAT(down.error().Text(), Not(HasSubstr("SECRET")));

  // A token that could change the request path is refused before any call.
  for (const char* bad : {"", "123:abc/../x", "123:abc?x=1", "123 abc"}) {
    auto c = NewClient(Context(), transport, bad, Options(api));
    ASSERT_FALSE(c.has_value()) << bad;
    EXPECT_EQ(c.error(), ErrInvalidToken);
  }
  EXPECT_EQ(api.Requests("getMe").size(), 1u);
}

TEST(TelegramClientTest, ReceivesTextMessagesForMatchers) {
  FakeBotAPI api;
  auto c = MustClient(api);
  ASSERT_NE(c, nullptr);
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
  const int64_t last = api.PushText("alice", 100, "go long");
  api.WaitForOffsetPast(last);

  EXPECT_THAT(c->Extract("m"), ElementsAre(Match{"buy", "buy BTC now or long", "alice", 100},
                                           Match{"long", "go long", "alice", 100}));
  EXPECT_THAT(c->Extract("m"), IsEmpty());
  EXPECT_EQ(c->Extract("any").size(), 7u);  // every text message, the photo left out
  EXPECT_THAT(c->Extract("blank"), IsEmpty());
  EXPECT_THAT(c->Extract("bad"), IsEmpty());
  EXPECT_THAT(c->Extract("none"), IsEmpty());

  // Long polls of 5 s for messages, each acknowledging what came before.
  auto polls = api.Requests("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  int64_t prev = -1;
  for (const auto& p : polls) {
    const json& body = p.body;
    EXPECT_EQ(body["timeout"], 5);
    EXPECT_EQ(body["allowed_updates"], json::array({"message"}));
    EXPECT_GE(body["offset"].get<int64_t>(), prev);
    prev = body["offset"].get<int64_t>();
  }
  EXPECT_EQ(prev, last + 1);

  // Updated patterns apply to messages that arrive afterwards.
  ASSERT_FALSE(c->UpdateMatcher("m", {"hold"}));
  EXPECT_FALSE(c->UpdateMatcher("unknown", {"x"}));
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
  api.ScriptPoll(409, R"({"ok":false,"error_code":409,)"
                      R"("description":"Conflict: terminated by other getUpdates request"})");
  api.ScriptPoll(502, "<html>Bad Gateway</html>");
  api.ScriptPoll(200, R"({"ok":true,"result":"not a list"})");
  auto log = std::make_shared<logutil::MemorySink>();
  auto c = MustClient(api, log);
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->CreateMatcher("m", {}, {}, {"."}));
  const int64_t id = api.PushText("alice", 100, "after the outage");
  api.WaitForOffsetPast(id);

  EXPECT_THAT(c->Extract("m"), ElementsAre(Match{".", "after the outage", "alice", 100}));
  EXPECT_THAT(LoggedErrors(*log),
              ElementsAre("telegram: getUpdates: Conflict: terminated by other getUpdates "
                          "request (409)",
                          "telegram: getUpdates: bad gateway",
                          "telegram: getUpdates: unexpected reply (result is not a list)"));
  EXPECT_FALSE(c->Close());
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
  EXPECT_EQ(sent[0].body,
            (json{{"chat_id", 100}, {"text", "BTC crossed 50,000 <b>now</b>"}}));  // plain text
  EXPECT_EQ(api.Requests("getChat").size(), 1u);

  Error err = c->SendMessage(Context(), 300, "hello");
  EXPECT_EQ(err.Text(), "telegram: getChat: Bad Request: chat not found (400)");
  EXPECT_EQ(api.Requests("sendMessage").size(), 1u);  // not sent

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  err = c->SendMessage(ended, 100, "late");
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_THAT(err.Text(), Not(HasSubstr("SECRET")));
  EXPECT_FALSE(c->Close());
}

TEST(TelegramClientTest, MatchJSON) {
  const Match m{"buy", "buy now", "alice", -1001234567890};
  nlohmann::ordered_json j = m;
  EXPECT_EQ(
      j.dump(),
      R"({"pattern":"buy","message":"buy now","username":"alice","chatroom":-1001234567890})");
  EXPECT_EQ(json::parse(j.dump()).get<Match>(), m);
  EXPECT_EQ(json(Config{"t"}).dump(), R"({"token":"t"})");
}

}  // namespace
}  // namespace qv::telegram
