/*
 * Keeps at most one Telegram client and shares it with those who ask. Replacing it is ordered so
 * that a failed step leaves the held client in place, and dropping it happens only after its close
 * has succeeded, so a failed close can be tried again.
 */
#include "07_strategy/scout/hub.h"

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"

namespace qv::scout {

const Error ErrTelegramNotConfigured = errutil::New(424, "telegram is not configured");

void to_json(nlohmann::json& j, const Config& c) { j = nlohmann::json{{"telegram", c.Telegram}}; }

void from_json(const nlohmann::json& j, Config& c) {
  // A missing or null key leaves c.Telegram as the caller passed it in.
  if (auto it = j.find("telegram"); it != j.end() && !it->is_null()) {
    it->get_to(c.Telegram);
  }
}

Hub::Hub(logutil::Logger log, std::shared_ptr<httpclient::Client> client, TelegramMaker maker)
    : log_(std::move(log)), client_(std::move(client)), maker_(std::move(maker)) {
  if (!maker_) {
    // Captures this to use the hub's own client and logger, which fits a hub that cannot be
    // copied.
    maker_ = [this](const Context& ctx,
                    const std::string& token) -> Result<std::shared_ptr<telegram::Telegram>> {
      auto c = telegram::NewClient(ctx, client_, token, {.logger = log_});
      if (!c) return Fail(c.error());
      return std::shared_ptr<telegram::Telegram>(std::move(*c));
    };
  }
}

Error Hub::Configure(const Context& ctx, const Config& cfg) {
  if (!cfg.IsEmpty()) {
    auto c = maker_(ctx, cfg.Telegram.Token);
    if (!c) return c.error();
    if (telegram_) {
      if (Error err = telegram_->Close()) {
        (void)(*c)->Close();
        return err;
      }
    }
    telegram_ = std::move(*c);
  }
  // Also logged when an empty token changed nothing.
  log_.Info("configured");
  return Error();
}

Error Hub::Reset() {
  if (!telegram_) return Error();
  if (Error err = telegram_->Close()) return err;
  telegram_.reset();
  return Error();
}

Result<std::shared_ptr<telegram::Telegram>> Hub::Telegram() const {
  if (!telegram_) return Fail(ErrTelegramNotConfigured);
  // The caller becomes a co-owner: the object outlives a later Reset, but is closed by then.
  return telegram_;
}

Error Hub::Close() {
  log_.Debug("closing");
  if (!telegram_) return Error();
  if (Error err = telegram_->Close()) return err;
  telegram_.reset();  // a client is closed at most once
  return Error();
}

}  // namespace qv::scout
