// A Telegram Bot API on 127.0.0.1 for the tests of its clients.
//
//   telegramtest::FakeBotAPI api({.token = "123:x"});
//   opts.api_base = api.Base();
//   api.Deliver("alice", 100, "buy");   // returns once the client has it
//   EXPECT_EQ(api.Sent(), ...);
//
// It answers getMe, getChat, sendMessage and getUpdates, and records every
// request. With a token set, a request that is not a POST to
// /bot<token>/<method> is refused with 401 ("Unauthorized", or a text that
// quotes the whole request path, token included, as a careless server's
// might). getChat and sendMessage know the chats has_chat accepts and
// answer the others "chat not found". getUpdates answers the scripted
// replies first, then long-polls over the updates pushed in: it waits for
// one at or after the asked offset until the asked timeout, or at most
// max_poll_wait when that is set, or until the client goes or the fake
// closes.
//
// Thread safety: every method may be called from any thread.
#ifndef QV_05_HTTP_TELEGRAM_TELEGRAMTEST_FAKE_BOT_API_H_
#define QV_05_HTTP_TELEGRAM_TELEGRAMTEST_FAKE_BOT_API_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "01_vocab/base/time.h"
#include "05_http/httpserver/request.h"

namespace qv::webserver {
class Server;
}

namespace qv::telegramtest {

struct FakeBotAPIOptions {
  // The bot's token; empty accepts any request path.
  std::string token;
  // Refusals quote the request path instead of saying "Unauthorized".
  bool refusal_quotes_path = false;
  // The chats that exist; every one when unset.
  std::function<bool(int64_t chat)> has_chat;
  // Caps how long a poll waits for updates; unset, the asked timeout.
  std::optional<Duration> max_poll_wait;
};

class FakeBotAPI {
 public:
  explicit FakeBotAPI(FakeBotAPIOptions opts = {});
  ~FakeBotAPI();
  FakeBotAPI(const FakeBotAPI&) = delete;
  FakeBotAPI& operator=(const FakeBotAPI&) = delete;

  // "http://127.0.0.1:<port>", the client's API base.
  std::string Base() const;

  // A reply given to the next getUpdates call before any update is served.
  void ScriptPoll(int status, std::string body);

  // Queues a message update; returns its update id.
  int64_t PushMessage(nlohmann::json message);
  // Queues a text message from username in chat; returns its update id.
  int64_t PushText(const std::string& username, int64_t chat, const std::string& text);
  // Blocks until the client asks for updates after id, which it does only
  // once it has handled every update up to id.
  void WaitForOffsetPast(int64_t id);
  // PushText, then WaitForOffsetPast for it.
  void Deliver(const std::string& username, int64_t chat, const std::string& text);

  struct Seen {
    std::string content_type;
    nlohmann::json body;  // discarded when the body is no JSON
  };
  // The requests for method, in arrival order, refused ones included.
  std::vector<Seen> Requests(const std::string& method);
  // The chat and text of every message sent, in order.
  std::vector<std::pair<int64_t, std::string>> Sent();

 private:
  struct Reply {
    int status;
    std::string body;
  };
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);
  Reply Handle(const httpserver::Request& r);
  Reply Poll(const httpserver::Request& r, const nlohmann::json& body,
             std::unique_lock<std::mutex>& lock);

  const FakeBotAPIOptions opts_;
  // Guards every field below but server_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::pair<std::string, Seen>> requests_;
  std::vector<std::pair<int64_t, std::string>> sent_;
  std::deque<Reply> poll_script_;
  std::vector<nlohmann::json> updates_;
  int64_t next_update_id_ = 500;
  int64_t max_offset_ = -1;
  int handlers_ = 0;
  bool closing_ = false;
  std::unique_ptr<webserver::Server> server_;
};

}  // namespace qv::telegramtest

#endif  // QV_05_HTTP_TELEGRAM_TELEGRAMTEST_FAKE_BOT_API_H_
