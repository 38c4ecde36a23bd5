// The WebSocket topic table of the server, the version ping and the
// message counter.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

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

namespace {

// The message counters of one template by published topic: a fan-out
// counts every delivery, which should not build the label strings and look
// the series up each time.
class TopicCounters {
 public:
  TopicCounters(metricutil::CounterVec vec, std::string tmpl)
      : vec_(std::move(vec)), tmpl_(std::move(tmpl)) {}

  // Looks up or makes the topic's counter under mu_, then raises a copy after the lock is
  // released, so parallel deliveries wait for the lookup and not for the count.
  void Inc(std::string_view topic) {
    metricutil::Counter counter;
    {
      std::lock_guard lock(mu_);
      auto it = counters_.find(topic);
      if (it == counters_.end()) {
        // One entry per series, which the registry keeps as long.
        it = counters_
                 .emplace(std::string(topic), vec_.With({{"topic_template", tmpl_},
                                                         {"published_topic", std::string(topic)}}))
                 .first;
      }
      counter = it->second;
    }
    counter.Inc();
  }

 private:
  // is_transparent, together with equal_to<>, lets find take the string_view itself, so looking up
  // a known topic builds no string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const metricutil::CounterVec vec_;
  const std::string tmpl_;
  std::mutex mu_;
  std::unordered_map<std::string, metricutil::Counter, Hash, std::equal_to<>> counters_;
};

}  // namespace

// State shared by the cron job and the topic's two callbacks. mu guards ctx and cancel, and keeps
// Start and Stop in step with them; cron is set once, before the callbacks exist.
struct Server::VersionPing {
  std::mutex mu;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<timeutil::Cron> cron;
};

// Builds a new router with its topic table. handlers_ must be filled in before, because the
// binders copy the handler pointers at this point; the ping binder captures the server itself,
// which must outlive its use.
std::shared_ptr<wsserver::Router> Server::WSRouter() {
  auto router = wsserver::NewRouter();
  auto messages = services_.metrics.NewCounterVec(
      {.name = "server_ws_messages_total", .help = "Tracks the number of WebSocket messages."},
      {"topic_template", "published_topic"});

  // A subscription needs the topic's bit, so a client without it never
  // makes the server follow a stream. The guard's verdict holds for every
  // delivery of the subscription: it reads the subscription's context,
  // whose values never change, so it is not asked again per delivery.
  auto bind = [&](std::string_view tmpl, wsserver::BinderFunc binder, int64_t bit) {
    std::vector<wsserver::Middleware> middlewares;
    std::vector<wsserver::Middleware> guards;
    // Bit 0 adds no guard, so the version ping is open to clients without permission bits.
    if (bit != 0) guards.push_back(user::IsContextAllowed(bit));
    if (messages.IsRegistered()) {
      middlewares.push_back(
          [counters = std::make_shared<TopicCounters>(messages, std::string(tmpl))](
              const Context&, std::string_view topic) {
            counters->Inc(topic);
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

// Sets up the ping without starting it: the cron runs from the first subscription until the last
// one ends. ping_ owns the state, and the callbacks hold weak pointers, so neither the topic nor
// the cron job keeps its owner alive in a cycle.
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
      // Copied out so that mu is free while publishing, and a subscribe or unsubscribe callback
      // need not wait for it.
      std::lock_guard lock(p->mu);
      ctx = p->ctx;
    }
    t->Publish(ctx, nlohmann::ordered_json{{"version", buildinfo::Info().Version.String()}});
  });
  // A failed schedule is logged; the topic still takes subscribers but sends them no pings.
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
    // Ends the context a running job may be publishing with, before further ticks are stopped. The
    // job is not waited for here: it may need mu, which is held.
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
    // cancel is empty when nobody has subscribed yet.
    if (ping_->cancel) ping_->cancel();
    stopped = ping_->cron->Stop();
  }
  // Waits after the lock is released, as a running job takes mu to copy the context and could
  // otherwise never finish.
  stopped.WaitDone();
}

}  // namespace qv::remote
