// The Telegram client: one bot, its incoming text messages offered to
// message matchers, and text messages sent to chats.
//
// NewClient checks the token with the Bot API and starts a long poll
// (getUpdates, "message" updates only) on a supervisor of the client's own.
// Every text message goes to the matchers: a matcher takes a message when
// its chat ids (if any) hold the message's chat and its user names (if any)
// hold the sender's user name exactly, and when one of its patterns matches
// the text; the first pattern in list order that matches is recorded.
// Extract takes a matcher's messages. A failed poll (network error, a
// competing poller's 409, a server error) is logged and retried with
// exponential back-off until Close.
//
// The bot token never appears in a log record or an error text.
//
// Thread safety: every operation may be called from any thread.
#ifndef QV_05_HTTP_TELEGRAM_CLIENT_H_
#define QV_05_HTTP_TELEGRAM_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/supervisor/supervisor.h"
#include "02_util/txtmatch/collector.h"
#include "03_log/logutil/logger.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/httpclient/client.h"
#include "05_http/telegram/bot_api.h"
#include "05_http/telegram/match.h"

namespace qv::telegram {

// The Telegram access that the rest of the system uses.
class Telegram {
 public:
  virtual ~Telegram() = default;
  // Stops receiving, waits for the poll to end and drops every matcher.
  virtual Error Close() = 0;
  // Registers (or replaces, dropping its matches) the matcher id. Empty
  // usernames or chatrooms accept any sender or chat. A pattern that does
  // not compile fails with the compile error and registers nothing.
  virtual Error CreateMatcher(const std::string& id, const std::vector<std::string>& usernames,
                              const std::vector<int64_t>& chatrooms,
                              const std::vector<std::string>& patterns) = 0;
  // The messages matched for id since the last Extract, oldest first.
  virtual std::vector<Match> Extract(const std::string& id) = 0;
  // Looks the chat up, then sends text to it as a plain message.
  virtual Error SendMessage(const Context& ctx, int64_t chat_id, std::string_view text) = 0;
  // Replaces the patterns of matcher id; an unknown id is no error.
  virtual Error UpdateMatcher(const std::string& id, const std::vector<std::string>& patterns) = 0;
  // Drops matcher id and its matches; an unknown id is no error.
  virtual void RemoveMatcher(const std::string& id) = 0;
};

struct ClientOptions {
  // The Bot API address (tests point it at a fake server).
  std::string api_base = "https://api.telegram.org";
  // How long one getUpdates waits for a message.
  Duration poll_timeout = 5 * kSecond;
  // Back-off between failed polls (longer when the API asks for it); it
  // never gives up: the client keeps polling until Close.
  httpclient::ExponentialBackOff::Options retry = {.initial_interval = kSecond,
                                                   .multiplier = 2,
                                                   .randomization_factor = 0.2,
                                                   .max_interval = kMinute,
                                                   .max_elapsed_time = Duration::zero()};
  // Failed polls are logged here, under "component" "telegram".
  logutil::Logger logger;
};

class Client final : public Telegram {
 public:
  ~Client() override;

  Error Close() override;
  Error CreateMatcher(const std::string& id, const std::vector<std::string>& usernames,
                      const std::vector<int64_t>& chatrooms,
                      const std::vector<std::string>& patterns) override;
  std::vector<Match> Extract(const std::string& id) override;
  Error SendMessage(const Context& ctx, int64_t chat_id, std::string_view text) override;
  Error UpdateMatcher(const std::string& id, const std::vector<std::string>& patterns) override;
  void RemoveMatcher(const std::string& id) override;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const Context&,
                                                   std::shared_ptr<httpclient::Client>, std::string,
                                                   ClientOptions);
  Client(BotAPI api, ClientOptions options);

  void Poll(const Context& ctx);
  // One long poll; how long to wait before the next (zero after success).
  Duration PollOnce(const Context& ctx, int64_t& offset, httpclient::BackOff& backoff);

  const BotAPI api_;
  const ClientOptions options_;
  const logutil::Logger log_;
  txtmatch::Collector<IncomingMessage, Match> collector_;
  supervisor::Supervisor supervisor_;
};

// Checks the token with the Bot API (getMe) through the shared HTTP client,
// failing with its error, and starts receiving. The client's request
// time-out must leave room for a long poll (poll_timeout).
Result<std::shared_ptr<Client>> NewClient(const Context& ctx,
                                          std::shared_ptr<httpclient::Client> http,
                                          std::string token, ClientOptions options = {});

}  // namespace qv::telegram

#endif  // QV_05_HTTP_TELEGRAM_CLIENT_H_
