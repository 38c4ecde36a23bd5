// The scout hub: the Telegram client of the active engine configuration.
//
// The engine configuration manager configures the hub on every activation
// from the scheme's "scouts" settings and resets it when it clears the
// active configuration; strategy binding and runs reach the client through
// the Accessor view. Without a client, Telegram fails with 424 "telegram is
// not configured".
//
// Thread safety: the hub has no lock of its own. Configure and Reset are
// called only by the configuration manager under its active-configuration
// lock and Close at shut-down; Telegram may be called concurrently while
// the hub does not change (cycles run only on a frozen configuration).
#ifndef QV_07_STRATEGY_SCOUT_HUB_H_
#define QV_07_STRATEGY_SCOUT_HUB_H_

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"
#include "05_http/httpclient/client.h"
#include "05_http/telegram/client.h"
#include "05_http/telegram/match.h"

namespace qv::scout {

// 424 "telegram is not configured".
extern const Error ErrTelegramNotConfigured;

// The "scouts" settings of an engine configuration: {"telegram"}.
struct Config {
  telegram::Config Telegram;

  // No token.
  bool IsEmpty() const { return Telegram.Token.empty(); }
  friend bool operator==(const Config&, const Config&) = default;
};

void to_json(nlohmann::json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);

// The Telegram access handed to strategy binding and runs.
class Accessor {
 public:
  virtual ~Accessor() = default;
  virtual Result<std::shared_ptr<telegram::Telegram>> Telegram() const = 0;
};

// The configuration manager's view.
class Scout {
 public:
  virtual ~Scout() = default;
  virtual Error Configure(const Context& ctx, const Config& cfg) = 0;
  virtual Error Reset() = 0;
  virtual Result<std::shared_ptr<telegram::Telegram>> Telegram() const = 0;
};

// Makes a Telegram client for a token, checking it with the Bot API.
using TelegramMaker = std::function<Result<std::shared_ptr<telegram::Telegram>>(
    const Context& ctx, const std::string& token)>;

class Hub final : public Scout, public Accessor {
 public:
  // log: the hub's logger (component "scout hub"). An empty maker makes
  // real clients on the shared HTTP client.
  Hub(logutil::Logger log, std::shared_ptr<httpclient::Client> client, TelegramMaker maker = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // With a token: makes and holds a client; its error (rejected token,
  // unreachable API) is returned and leaves the hub as it was. A client
  // held before is closed once the new one is made, before it is replaced
  // (its poll must not run on unseen); when that close fails, the new client
  // is closed again, the old one stays held and the error is returned. An
  // empty token changes nothing.
  Error Configure(const Context& ctx, const Config& cfg) override;
  // Closes and drops the held client; a failed close keeps it held.
  Error Reset() override;
  Result<std::shared_ptr<telegram::Telegram>> Telegram() const override;
  // Closes the held client, if any.
  Error Close();

 private:
  logutil::Logger log_;
  std::shared_ptr<httpclient::Client> client_;
  TelegramMaker maker_;
  std::shared_ptr<telegram::Telegram> telegram_;
};

}  // namespace qv::scout

#endif  // QV_07_STRATEGY_SCOUT_HUB_H_
