// The WebSocket topic table of the server, the version ping and the
// message counter.
#include <nlohmann/json.hpp>

#include "02_util/buildinfo/buildinfo.h"
#include "03_log/timeutil/cron.h"
#include "11_remote/remote/internal/engine/config/handler.h"
#include "11_remote/remote/internal/engine/control/handler.h"
#include "11_remote/remote/internal/engine/cycle/handler.h"
#include "11_remote/remote/internal/exchange/config/handler.h"
#include "11_remote/remote/internal/exchange/live/handler.h"
#include "11_remote/remote/internal/exchange/order/handler.h"
#include "11_remote/remote/internal/log/handler.h"
#include "11_remote/remote/server.h"

namespace qv::remote {

using P = user::Permissions;

struct Server::VersionPing {
  std::mutex mu;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<timeutil::Cron> cron;
};

std::shared_ptr<wsserver::Router> Server::WSRouter() {
  auto router = wsserver::NewRouter();
  auto messages = services_.Metrics.NewCounterVec(
      {.Name = "server_ws_messages_total", .Help = "Tracks the number of WebSocket messages."},
      {"topic_template", "published_topic"});

  // Every delivery needs the topic's bit, and so does a subscription, so a
  // client without it never makes the server follow a stream.
  auto bind = [&](std::string_view tmpl, wsserver::BinderFunc binder, int64_t bit) {
    std::vector<wsserver::Middleware> middlewares;
    std::vector<wsserver::Middleware> guards;
    if (bit != 0) {
      middlewares.push_back(user::IsContextAllowed(bit));
      guards.push_back(user::IsContextAllowed(bit));
    }
    if (messages.IsRegistered()) {
      middlewares.push_back(
          [messages, t = std::string(tmpl)](const Context&, std::string_view topic) {
            messages.With({{"topic_template", t}, {"published_topic", std::string(topic)}}).Inc();
            return true;
          });
    }
    router->BindFunc(tmpl, std::move(binder), std::move(middlewares), std::move(guards));
  };
  auto& h = handlers_;
  bind(
      "ping@version", [this](auto t) { BindVersionPing(std::move(t)); }, 0);
  bind(
      "activation@engine.configs.active",
      [c = h.engine_config](auto t) { c->BindActivation(std::move(t)); }, P::kEngineConfigsRead);
  bind(
      "update@engine.configs.active.session",
      [c = h.engine_config](auto t) { c->BindSessionUpdate(std::move(t)); }, P::kEngineConfigsRead);
  bind(
      "update@engine.state", [c = h.control](auto t) { c->BindUpdate(std::move(t)); },
      P::kEngineStateRead);
  bind(
      "start@engine.cycles.active", [c = h.cycle](auto t) { c->BindStart(std::move(t)); },
      P::kEngineCyclesRead);
  bind(
      "completion@engine.cycles.active", [c = h.cycle](auto t) { c->BindCompletion(std::move(t)); },
      P::kEngineCyclesRead);
  bind(
      "activation@exchange.configs.active",
      [c = h.exchange_config](auto t) { c->BindActivation(std::move(t)); },
      P::kExchangeConfigsRead);
  bind(
      "update@exchange.live.ticker.{symbol}",
      [c = h.live](auto t) { c->BindLiveTickerUpdate(std::move(t)); }, P::kExchangeLiveDataRead);
  bind(
      "update@exchange.live.candle.{symbol}.{interval}",
      [c = h.live](auto t) { c->BindLiveCandleUpdate(std::move(t)); }, P::kExchangeLiveDataRead);
  bind(
      "update@exchange.live.positions",
      [c = h.live](auto t) { c->BindLivePositionsUpdate(std::move(t)); }, P::kExchangeLiveDataRead);
  bind(
      "update@exchange.live.account",
      [c = h.live](auto t) { c->BindLiveAccountInfoUpdate(std::move(t)); },
      P::kExchangeLiveDataRead);
  bind(
      "update@exchange.orders", [c = h.order](auto t) { c->BindUpdate(std::move(t)); },
      P::kExchangeOrdersRead);
  bind(
      "write@logs", [c = h.log](auto t) { c->BindWrite(std::move(t)); }, P::kLogsRead);
  return router;
}

void Server::BindVersionPing(std::shared_ptr<wsserver::Topic> topic) {
  auto ping = std::make_shared<VersionPing>();
  ping->cron = timeutil::NewCron(log_);
  std::weak_ptr<wsserver::Topic> weak = topic;
  std::weak_ptr<VersionPing> weak_ping = ping;
  auto job = ping->cron->AddFunc("*/5 * * * * *", [weak, weak_ping](const Context&) {
    auto t = weak.lock();
    auto p = weak_ping.lock();
    if (!t || !p) return;
    Context ctx;
    {
      std::lock_guard lock(p->mu);
      ctx = p->ctx;
    }
    t->Publish(ctx, nlohmann::ordered_json{{"version", buildinfo::Info().Version.String()}});
  });
  if (!job) log_.Error(job.error(), "cannot schedule the version ping");
  topic->OnFirstSub([weak_ping](const Context&) {
    auto p = weak_ping.lock();
    if (!p) return;
    std::lock_guard lock(p->mu);
    // Descends from no request: the ping lives as long as its subscribers.
    std::tie(p->ctx, p->cancel) = WithCancel(Context()).Release();
    p->cron->Start();
  });
  topic->OnLastUnsub([weak_ping](const Context&) {
    auto p = weak_ping.lock();
    if (!p) return;
    std::lock_guard lock(p->mu);
    if (p->cancel) p->cancel();
    p->cron->Stop();
  });
  ping_ = std::move(ping);
}

void Server::StopVersionPing() {
  if (!ping_) return;
  Context stopped;
  {
    std::lock_guard lock(ping_->mu);
    if (ping_->cancel) ping_->cancel();
    stopped = ping_->cron->Stop();
  }
  stopped.WaitDone();
}

}  // namespace qv::remote
