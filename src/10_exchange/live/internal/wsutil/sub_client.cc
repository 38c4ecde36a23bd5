#include "10_exchange/live/internal/wsutil/sub_client.h"

#include <algorithm>
#include <utility>

#include "02_util/ctxutil/ctxutil.h"
#include "03_log/logutil/logutil.h"

namespace qv::live::wsutil {

Context RetryingBaseContext() {
  return httpclient::WithRetryContext(Context::Background(), httpclient::DefaultRetry());
}

SubClient::SubClient(std::shared_ptr<SubKeeper> keeper, logutil::Logger log, SubClientOptions opts)
    : opts_(std::move(opts)),
      clock_(ClockOr(opts_.clock)),
      log_(std::move(log)),
      keeper_(std::move(keeper)) {
  if (!opts_.BaseContext) opts_.BaseContext = [] { return Context::Background(); };
  if (opts_.CheckAfter <= Duration::zero()) opts_.CheckAfter = kDefaultCheckAfter;
  if (opts_.reply_timeout <= Duration::zero()) opts_.reply_timeout = kDefaultReplyTimeout;
  ws_ = NewConn();
  proc_ = std::make_shared<timeutil::PeriodicExec>(
      opts_.CheckAfter, std::min(kTriggerCooldown, opts_.CheckAfter),
      [this](const Context& ctx) { Process(ctx); }, clock_);
}

SubClient::~SubClient() { Close(); }

std::shared_ptr<wsclient::Client> SubClient::Conn() const {
  MutexLock lock(ws_mu_);
  return ws_;
}

std::shared_ptr<wsclient::Client> SubClient::NewConn() {
  std::shared_ptr<wsclient::Client> ws = wsclient::New(log_, opts_);
  MutexLock lock(ws_mu_);
  for (const auto& fn : read_fns_) ws->OnRead(fn);
  for (const auto& fn : in_order_fns_) ws->OnReadInOrder(fn);
  return ws;
}

Result<std::unique_ptr<SubClient>> NewSubClient(const Context& ctx,
                                                std::shared_ptr<SubKeeper> keeper,
                                                logutil::Logger log, SubClientOptions opts) {
  auto client = std::make_unique<SubClient>(std::move(keeper), std::move(log), std::move(opts));
  {
    auto [merged, release] = ctxutil::MultiContext({ctx, client->opts_.BaseContext()});
    if (Error err = client->Conn()->Open(merged)) return Fail(err);
  }
  client->loop_.Go([proc = client->proc_](const Context&) { proc->Start(); });
  client->loop_.Go([c = client.get()](const Context& ctx) { c->WatchClose(ctx); });
  const WatchdogOptions& w = client->opts_.watchdog;
  if (w.silence > Duration::zero() || w.ping_every > Duration::zero()) {
    client->loop_.Go([c = client.get()](const Context& ctx) { c->Watch(ctx); });
  }
  // The keeper may outlive the client: its callback must not keep the
  // executor busy nor reach a destroyed one.
  client->keeper_->OnChange(
      [weak = std::weak_ptr<timeutil::PeriodicExec>(client->proc_)](const Context&) {
        if (auto proc = weak.lock()) proc->Trigger();
      });
  return client;
}

void SubClient::Watch(const Context& ctx) {
  const WatchdogOptions& w = opts_.watchdog;
  const bool pings = w.ping_every > Duration::zero();
  const Duration pong_within = w.pong_within > Duration::zero() ? w.pong_within : w.ping_every;
  // Without a connection, look again after the shortest period.
  Duration idle = pings ? std::min(w.ping_every, pong_within) : w.silence;
  if (w.silence > Duration::zero()) idle = std::min(idle, w.silence);
  const wsclient::Client* watched = nullptr;  // session counts per client
  uint64_t session = 0;
  SteadyTime pinged{};  // the last ping on session; the epoch before any
  while (true) {
    Duration wait = idle;
    std::shared_ptr<wsclient::Client> ws = Conn();
    if (std::optional<wsclient::Client::Health> h = ws->CurrentHealth()) {
      if (h->session != session || ws.get() != watched) {
        watched = ws.get();
        session = h->session;
        pinged = SteadyTime{};
      }
      const SteadyTime now = clock_->SteadyNow();
      const Duration silent = now - h->last_received;
      const bool unanswered = pings && pinged != SteadyTime{} && h->last_pong < pinged;
      if ((w.silence > Duration::zero() && silent >= w.silence) ||
          (unanswered && now - pinged >= pong_within)) {
        log_.Warn(
            "the connection went silent",
            {{"silent_for",
              FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(silent))}});
        ws->DisconnectIf(session);
        proc_->Trigger();
      } else {
        if (w.silence > Duration::zero()) wait = w.silence - silent;
        if (unanswered) {
          // No new ping before the pong: the deadline counts from the first.
          wait = std::min<Duration>(wait, pinged + pong_within - now);
        } else if (pings) {
          const SteadyTime next = (pinged == SteadyTime{} ? h->opened : pinged) + w.ping_every;
          if (now >= next) {
            ws->Ping();
            pinged = now;
            wait = std::min<Duration>(wait, pong_within);
          } else {
            wait = std::min<Duration>(wait, next - now);
          }
        }
      }
    }
    // Never spin: a stamp just short of its limit still waits a little.
    if (!SleepFor(ctx, clock_, std::max<Duration>(wait, 5 * kMillisecond))) return;
  }
}

RedialPacer::RedialPacer(Clock* clock)
    : clock_(ClockOr(clock)),
      backoff_({.initial_interval = 1 * kSecond,
                .multiplier = 2,
                .randomization_factor = 0.5,
                .max_interval = kRedialBackOffMax,
                .max_elapsed_time = Duration::zero(),
                .clock = clock_}) {}

void RedialPacer::Ended(SteadyTime opened) {
  if (clock_->SteadyNow() - opened >= kStableConnection) {
    backoff_.Reset();
    at_once_ = true;
  }
}

Duration RedialPacer::Next() {
  if (std::exchange(at_once_, false)) return Duration::zero();
  return backoff_.Next().value_or(kRedialBackOffMax);
}

void SubClient::WatchClose(const Context& ctx) {
  RedialPacer pacer(clock_);
  while (true) {
    std::shared_ptr<wsclient::Client> ws = Conn();
    if (std::optional<wsclient::Client::Health> h = ws->CurrentHealth()) {
      const Context both[] = {ctx, h->ctx};
      auto [either, release] = WithAnyOf(both);
      either.WaitDone();
      if (ctx.Done()) return;
      if (Conn() != ws) continue;  // handed over: the new one is watched
      pacer.Ended(h->opened);
      if (ws->IsOpen()) continue;  // already reopened by a run
    }
    const Duration delay = pacer.Next();
    if (delay > Duration::zero() && !SleepFor(ctx, clock_, delay)) return;
    if (Conn()->IsOpen()) continue;  // a run reopened it meanwhile
    proc_->Trigger();
    // Look again once the run had its chance: a failed dial leaves no
    // connection, and the next try then waits the grown back-off.
    if (!SleepFor(ctx, clock_, kTriggerCooldown)) return;
  }
}

void SubClient::OnRead(wsclient::Client::ReadFunc fn) {
  MutexLock lock(ws_mu_);
  read_fns_.push_back(fn);
  ws_->OnRead(std::move(fn));
}

void SubClient::OnReadInOrder(wsclient::Client::ReadFunc fn) {
  MutexLock lock(ws_mu_);
  in_order_fns_.push_back(fn);
  ws_->OnReadInOrder(std::move(fn));
}

bool SubClient::IsOpen() const { return Conn()->IsOpen(); }

void SubClient::Process(const Context& ctx) {
  {
    MutexLock lock(run_mu_);
    if (running_) {
      // Another run works from an older list: this one's cause is served by
      // a run right after it rather than by the next period.
      missed_ = true;
      return;
    }
    running_ = true;
  }
  {
    auto [merged, release] = ctxutil::MultiContext({ctx, opts_.BaseContext()});
    if (handover_.exchange(false) && Conn()->IsOpen()) {
      MoveToNewConnection(merged);
    } else if (Conn()->IsOpen()) {
      // A connection that ended before this run noticed is reopened once at
      // once, rather than a period later.
      if (!SendAll(merged) && !merged.Done() && Reopen(merged)) SendAll(merged);
    } else if (Reopen(merged)) {
      SendAll(merged);
    }
  }
  bool again = false;
  {
    MutexLock lock(run_mu_);
    running_ = false;
    again = std::exchange(missed_, false);
  }
  // Also after a failed reopening: a change that came meanwhile still gets
  // its run (and with it another dial) rather than waiting for the period.
  // Triggered only once this run no longer counts as working, so that the
  // run it starts is not turned away by it.
  if (again && !ctx.Done()) proc_->Trigger();
}

bool SubClient::Reopen(const Context& ctx) {
  keeper_->ResetAll();
  if (Error err = Conn()->Open(ctx)) {
    logutil::NoContextLogger(err, log_).Warn(err, "cannot reopen the connection");
    if (opts_.on_reopen_failed && !ctx.Done()) opts_.on_reopen_failed(ctx, err);
    return false;
  }
  return true;
}

void SubClient::Reconnect() {
  {
    MutexLock lock(close_mu_);
    if (closed_) return;
  }
  Conn()->Disconnect();
  proc_->Trigger();
}

void SubClient::Handover() {
  {
    MutexLock lock(close_mu_);
    if (closed_) return;
  }
  handover_ = true;
  proc_->Trigger();
}

void SubClient::MoveToNewConnection(const Context& ctx) {
  std::shared_ptr<wsclient::Client> next = NewConn();
  if (Error err = next->Open(ctx)) {
    logutil::NoContextLogger(err, log_).Warn(err, "cannot open the next connection");
    next->Close();
    return;
  }
  // Owed again, to the new connection; the old one still delivers until
  // the new one holds everything.
  keeper_->ResetAll();
  std::shared_ptr<wsclient::Client> old;
  {
    MutexLock lock(ws_mu_);
    old = std::exchange(ws_, next);
  }
  SendAll(ctx);
  log_.Info("moved the stream to a new connection");
  old->Close();
}

bool SubClient::SendAll(const Context& ctx) {
  wsutil::Payloads owed = keeper_->Payloads();
  std::shared_ptr<wsclient::Client> ws = Conn();
  bool first = true;
  for (const auto& payloader : owed.list) {
    PayloadMessage p = payloader->Payload();
    if (!p.message) continue;
    if (!first && owed.pause > Duration::zero() && !SleepFor(ctx, clock_, owed.pause)) return true;
    first = false;
    if (opts_.min_send_gap > Duration::zero()) {
      const auto wait = last_send_ ? *last_send_ + opts_.min_send_gap - clock_->SteadyNow()
                                   : SteadyTime::duration::zero();
      if (wait > Duration::zero() &&
          !SleepFor(ctx, clock_, std::chrono::duration_cast<Duration>(wait))) {
        return true;
      }
      last_send_ = clock_->SteadyNow();
    }

    Error err;
    if (p.confirm) {
      auto [req_ctx, cancel] = WithTimeout(ctx, opts_.reply_timeout);
      Result<std::string> reply = ws->Send(req_ctx, *p.message);
      cancel();
      if (reply) {
        p.confirm(*reply);
        continue;
      }
      err = reply.error();
      // Our own reply deadline is a failure to report, not an interruption.
      if (err.Is(ErrDeadlineExceeded) && !ctx.Done()) {
        err = Errorf("no reply within {}", FormatDuration(opts_.reply_timeout));
      }
      logutil::NoContextLogger(err, log_).Warn(err, "cannot send a payload");
    } else {
      err = ws->Write(ctx, *p.message);
      if (!err) continue;
      logutil::NoContextLogger(err, log_).Warn(err, "cannot write a payload");
    }
    if (ctx.Done()) return true;
    // Without a connection the rest can only fail.
    if (!ws->IsOpen()) return false;
  }
  return true;
}

void SubClient::Close() {
  {
    MutexLock lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  proc_->Stop();
  loop_.CloseAndWait();
  Conn()->Close();
}

}  // namespace qv::live::wsutil
