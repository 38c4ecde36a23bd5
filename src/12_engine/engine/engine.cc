#include "12_engine/engine/engine.h"

#include <atomic>
#include <condition_variable>

#include "01_vocab/base/task.h"
#include "02_util/errutil/status_error.h"
#include "02_util/metricutil/registry.h"
#include "03_log/logutil/logutil.h"
#include "05_http/httpclient/client.h"
#include "06_records/order/tracking.h"
#include "11_remote/remote/server.h"
#include "12_engine/engine/kinds.h"

namespace qv::engine {

Error CheckStore(exchange::Manager& exch, const Context& ctx) {
  auto [probe_ctx, cancel_probe] = WithTimeout(ctx, kCycleSaveTimeout);
  Error err = exch.OrderTracking()->CheckStore(probe_ctx);
  if (err) return order::CannotRecordError(err);
  return Error();
}

const Error ErrInvalidConcurrentSymbols = NewError("invalid concurrent symbols count");
const Error ErrInvalidVerbosity = NewError("invalid verbosity level");

namespace {

std::shared_ptr<ioutil::Closer> CloserOf(std::function<Error()> fn) {
  return std::make_shared<ioutil::CloserFunc>(std::move(fn));
}

}  // namespace

void Engine::Latch::Open() {
  MutexLock lock(mu_);
  open_ = true;
  cv_.NotifyAll();
}

void Engine::Latch::Wait() {
  UniqueLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return open_; });
}

Engine::Engine(Options opts) : opts_(std::move(opts)) {}

// Closing is best effort here; Close reports failures to a caller that asks.
Engine::~Engine() { (void)Close(); }

Result<std::unique_ptr<Engine>> New(Options opts) {
  // 1. The options; nothing exists yet.
  if (opts.ConcurrentSymbols == 0) return Fail(ErrInvalidConcurrentSymbols);
  if (static_cast<uint64_t>(opts.Verbosity) > 3) return Fail(ErrInvalidVerbosity);
  if (!opts.kinds) opts.kinds = ExchangeKinds();

  std::unique_ptr<Engine> e(new Engine(opts));
  // 2. Metrics reach the registry that /metrics exposes only when asked for.
  e->factory_ = metricutil::Factory(opts.Metrics ? &metricutil::DefaultRegistry() : nullptr);

  // 3. The databases, quiet while they open and migrate.
  db::Options db_opts = opts.DB;
  db_opts.System.engine_scheme = config::NewSchemeDocument;
  db_opts.System.exchange_scheme = exchange_scheme::SchemeMaker(opts.kinds);
  auto db = db::New(e->factory_, logutil::Logger::Nop(), std::move(db_opts));
  if (!db) return Fail(db.error());
  e->db_ = std::move(*db);
  const auto& sys = e->db_->System();

  // 4. One HTTP client for the whole process.
  e->client_ = httpclient::New(opts.RequestTimeout);

  // 5. The log pipeline; the databases log through it from now on.
  auto [logs, root] = log::New(sys, opts.LogFile, static_cast<int>(opts.Verbosity), opts.Pretty);
  e->logs_ = std::move(logs);
  e->plain_ = root;
  e->db_->SetLogger(root);

  // 6 to 10.
  e->state_ = std::make_shared<control::State>(logutil::Component("state controller", root));
  e->cycle_ =
      std::make_shared<cycle::Manager>(e->factory_, sys, logutil::Component("cycle manager", root));
  e->scout_ = std::make_shared<scout::Hub>(logutil::Component("scout hub", root), e->client_);
  e->exch_ = exchange::NewManager(sys, e->db_->Market(), e->factory_, e->client_,
                                  logutil::Component("exchange manager", root), opts.kinds);
  e->config_ = std::make_shared<config::Manager>(logutil::Component("config manager", root), sys,
                                                 e->scout_, e->exch_->Events());
  // An order that cannot be recorded stops the trading: a hard stop of the
  // engine's own, taken on a task of its own (a stop waits for the loop),
  // whose reason the engine state shows.
  e->exch_->OrderTracking()->OnStoreFailure(
      [state = e->state_, log = logutil::Component("engine", root),
       stopping = std::make_shared<std::atomic<bool>>(false)](const Error& cause) {
        log.Error(cause, "orders cannot be recorded: hard stop");
        if (stopping->exchange(true)) return;
        Spawn([state, stopping, reason = "orders cannot be recorded: " + cause.Text()] {
          state->Halt(reason);
          stopping->store(false);
        });
      });
  // A start asked for while the store refuses writes is answered with why.
  // Weak: the exchange manager's order tracking holds the state already.
  e->state_->SetStartCheck(
      [weak = std::weak_ptr<exchange::Manager>(e->exch_)](const Context& ctx) -> Error {
        auto exch = weak.lock();
        return exch ? CheckStore(*exch, ctx) : Error();
      });

  // The close order: newest first.
  Engine* raw = e.get();
  e->closer_ =
      ioutil::MultiCloser(true, {CloserOf([raw] { return raw->config_->Close(); }),
                                 CloserOf([raw] { return raw->exch_->Close(); }),
                                 CloserOf([raw] { return raw->scout_->Close(); }), CloserOf([raw] {
                                   raw->cycle_->Close();
                                   return Error();
                                 }),
                                 CloserOf([raw] {
                                   raw->state_->Close();
                                   return Error();
                                 }),
                                 CloserOf([raw] { return raw->logs_->Close(); }),
                                 CloserOf([raw] { return raw->db_->Close(); })});

  // 11. The remote access server, on every component above.
  remote::Services services;
  services.client = e->client_;
  services.stores = remote::DB::Of(sys);
  services.engine_configs = e->config_;
  services.exchanges = e->exch_;
  services.exchange_kinds = opts.kinds;
  services.logs = e->logs_;
  services.state = e->state_;
  services.cycles = e->cycle_;
  services.metrics = e->factory_;
  remote::Options remote_opts;
  remote_opts.Port = opts.Remote.Port;
  remote_opts.Secure = opts.Remote.Secure;
  remote_opts.host = opts.Remote.host;
  remote_opts.allowed_hosts = opts.Remote.allowed_hosts;
  auto server = remote::NewServer(std::move(remote_opts), std::move(services),
                                  logutil::Component("remote access server", root));
  if (!server) {
    // Nothing is left open: what exists closes again, newest first.
    {
      MutexLock lock(e->close_mu_);  // nothing else sees e yet
      e->closed_ = true;
    }
    Error closed = e->closer_->Close();
    e->db_->SetLogger(logutil::Logger());
    if (!closed) return Fail(server.error());
    return Fail(AppendErrors(Error(), {server.error(), closed}));
  }
  e->server_ = std::move(*server);

  // 13 and 14.
  e->cache_ = std::make_shared<strategy::ToolDataCache>(
      strategy::ToolDataCache::Opts{expirycache::WithTTL(kToolDataLifetime)});
  e->strategies_counter_ = e->factory_.NewCounterVec(
      {.name = "strategy_executions_total", .help = "Tracks the number of strategy executions."},
      {"symbol", "strategy", "strategy_status"});

  // 15.
  e->log_ = logutil::Component("engine", root);
  return e;
}

Error Engine::Bind() {
  Error err = server_->Bind();
  if (err) {
    MutexLock lock(listen_mu_);
    bind_failed_ = true;
  }
  return err;
}

std::string Engine::Address() const { return server_->Address(); }

Error Engine::Close() {
  {
    MutexLock lock(close_mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  // The server goes first: it is the newest component, and a request must
  // never reach a component that is closed already. Its Listen task ends
  // with it.
  Error err;
  if (server_) err = server_->Close();
  std::shared_ptr<Latch> listen, auto_start;
  {
    MutexLock lock(listen_mu_);
    listen = listen_;
    auto_start = auto_start_;
  }
  if (listen) listen->Wait();
  if (auto_start) auto_start->Wait();
  if (closer_) {
    if (Error rest = closer_->Close()) err = AppendErrors(err, {rest});
  }
  // The databases log through the pipeline, which stores into them: that
  // circle of references is let go once both are closed.
  if (db_) db_->SetLogger(logutil::Logger());
  if (err && !err.As<AggregateError>()) err = AppendErrors(Error(), {err});
  return err;
}

}  // namespace qv::engine
