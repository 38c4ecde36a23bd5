// The Telegram Bot API requests the client makes: getMe, getUpdates (long
// poll), getChat and sendMessage, as JSON POSTs to
// <base>/bot<token>/<method> through the shared HTTP client.
//
// No error of this file carries the token: the URL holds it, so errors of
// the HTTP layer are stripped of it before they are returned.
//
// Thread safety: a BotAPI is immutable; calls may run concurrently.
#ifndef QV_05_HTTP_TELEGRAM_BOT_API_H_
#define QV_05_HTTP_TELEGRAM_BOT_API_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "05_http/httpclient/client.h"

namespace qv::telegram {

// "telegram: invalid bot token": empty, or with characters that have no
// place in a token (and could change the request path).
extern const Error ErrInvalidToken;

// A refusal by the Bot API ("ok": false, or a reply other than 200).
class BotAPIError final : public ErrorRecord {
 public:
  BotAPIError(std::string method, int code, std::string description, Duration retry_after)
      : method_(std::move(method)),
        code_(code),
        description_(std::move(description)),
        retry_after_(retry_after) {}
  // "telegram: <method>: <description> (<code>)".
  std::string Text() const override;
  int code() const { return code_; }
  // How long the API asked us to wait (429); zero when it did not say.
  Duration retry_after() const { return retry_after_; }

 private:
  std::string method_;
  int code_;
  std::string description_;
  Duration retry_after_;
};

// A text message taken from an update.
struct IncomingMessage {
  std::string username;  // empty when the sender has none
  int64_t chat_id = 0;
  std::string text;
};

struct Update {
  int64_t id = 0;
  std::optional<IncomingMessage> message;  // only text messages
};

// Returns err unchanged when no record along its chain quotes token; else a
// plain error with the token cut out of the text that keeps only the
// interruption (cancellation or deadline) of the chain as its cause.
Error RedactToken(const Error& err, std::string_view token);

class BotAPI {
 public:
  // base is the API address without trailing slash, such as
  // "https://api.telegram.org". Fails with ErrInvalidToken.
  static Result<BotAPI> New(std::shared_ptr<httpclient::Client> http, std::string base,
                            std::string token);

  // Checks the token (the bot's own user).
  Error GetMe(const Context& ctx) const;
  // The updates after offset of the kind "message", waiting up to timeout
  // for one to arrive.
  Result<std::vector<Update>> GetUpdates(const Context& ctx, int64_t offset,
                                         Duration timeout) const;
  Error GetChat(const Context& ctx, int64_t chat_id) const;
  // Sends text as a plain message (no markup).
  Error SendMessage(const Context& ctx, int64_t chat_id, std::string_view text) const;

 private:
  BotAPI(std::shared_ptr<httpclient::Client> http, std::string base, std::string token)
      : http_(std::move(http)), base_(std::move(base)), token_(std::move(token)) {}

  struct Reply;
  Result<Reply> Call(const Context& ctx, std::string_view method, const std::string& body) const;

  std::shared_ptr<httpclient::Client> http_;
  std::string base_;
  std::string token_;
};

}  // namespace qv::telegram

#endif  // QV_05_HTTP_TELEGRAM_BOT_API_H_
