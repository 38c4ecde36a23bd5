#include "07_strategy/config/manager.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "02_util/errutil/status_error.h"
#include "02_util/supervisor/supervisor.h"

namespace qv::config {

// The listener lists and the supervisor their tasks run on.
class Manager::Notifier {
 public:
  void AddActivation(ActivationListener fn) {
    WriterLock lock(activation_mu_);
    activation_.push_back(std::move(fn));
  }
  void AddSession(SessionListener fn) {
    WriterLock lock(session_mu_);
    session_.push_back(std::move(fn));
  }

  void Activated(const configutil::Core& core) {
    ReaderLock lock(activation_mu_);
    for (const ActivationListener& fn : activation_) {
      supv_.Go([fn, core](const Context& ctx) { fn(ctx, core); });
    }
  }
  // Each listener gets a copy of its own.
  void SessionUpdated(const configutil::Core& core, const Session& session) {
    ReaderLock lock(session_mu_);
    for (const SessionListener& fn : session_) {
      supv_.Go([fn, core, session](const Context& ctx) { fn(ctx, core, session); });
    }
  }

  void CloseAndWait() { supv_.CloseAndWait(); }

 private:
  SharedMutex activation_mu_;
  std::vector<ActivationListener> activation_ GUARDED_BY(activation_mu_);
  SharedMutex session_mu_;
  std::vector<SessionListener> session_ GUARDED_BY(session_mu_);
  supervisor::Supervisor supv_;
};

Manager::Manager(logutil::Logger log, std::shared_ptr<DB> db, std::shared_ptr<scout::Hub> hub,
                 std::shared_ptr<exchutil::EventSubscriber> events, ManagerOptions opts)
    : log_(std::move(log)),
      db_(std::move(db)),
      hub_(std::move(hub)),
      holds_(events ? std::make_shared<exchutil::StreamHolds>(std::move(events)) : nullptr),
      clock_(ClockOr(opts.clock)),
      notifier_(std::make_shared<Notifier>()) {}

Manager::~Manager() { (void)Close(); }

Error Manager::ActivateByID(const Context& ctx, std::string_view id) {
  return ActivateByKey(ctx, id, /*by_id=*/true);
}

Error Manager::ActivateByName(const Context& ctx, std::string_view name) {
  return ActivateByKey(ctx, name, /*by_id=*/false);
}

Error Manager::ActivateByKey(const Context& ctx, std::string_view key, bool by_id) {
  WriterLock lock(mu_);
  const bool last_used = by_id ? IsZeroID(key) : key.empty();
  if (HasActiveLocked()) {
    // The active key, also while frozen: nothing to do.
    std::shared_ptr<const Config> active = val_->config();
    if (last_used || key == (by_id ? active->ID : active->Name)) return Error();
  }
  const std::string k(key);
  return ActivateLocked(ctx, [&]() -> Result<Config> {
    if (last_used) return db_->FetchLastUsedEngineConfig(ctx);
    return by_id ? db_->FetchEngineConfigByID(ctx, k) : db_->FetchEngineConfigByName(ctx, k);
  });
}

Error Manager::ActivateLocked(const Context& ctx, const Fetch& fetch) {
  if (frozen_) return configutil::ErrFrozenConfig;
  Result<Config> fetched = fetch();
  if (!fetched) return fetched.error();
  // Read before anything is undone: a scheme this program cannot read
  // leaves the running configuration alone.
  Result<std::shared_ptr<config::Active>> made = NewActive(*std::move(fetched), log_, clock_);
  if (!made) return made.error();
  return ReplaceLocked(ctx, *std::move(made));
}

Error Manager::ReplaceLocked(const Context& ctx, std::shared_ptr<config::Active> made) {
  if (Error err = ClearLocked(ctx)) return err;
  made->SetSessionHook([weak = std::weak_ptr<Notifier>(notifier_)](const configutil::Core& core,
                                                                   const Session& session) {
    if (std::shared_ptr<Notifier> n = weak.lock()) n->SessionUpdated(core, session);
  });
  if (hub_) {
    if (Error err = hub_->Configure(ctx, made->scheme().Scouts)) return err;
  }
  scout_ready_ = true;
  Result<configutil::CleanUp> undo = made->Bind(ctx, hub_, holds_);
  if (!undo) {
    // No Telegram poll may run on for a configuration that is not active.
    if (hub_) {
      if (Error reset = hub_->Reset()) return errutil::Combine({undo.error(), reset});
    }
    scout_ready_ = false;
    return undo.error();
  }
  val_ = std::move(made);
  cleanup_ = *std::move(undo);
  const std::shared_ptr<const Config> activated = val_->config();
  // The core as activated, before the stamp changes its times.
  notifier_->Activated(static_cast<const configutil::Core&>(*activated));
  if (StampWrite write = StampLocked()) write(ctx);
  log_.Debug("activated", {{"id", activated->ID}, {"name", activated->Name}});
  return Error();
}

Error Manager::ClearLocked(const Context& ctx) {
  if (cleanup_) {
    if (Error err = (*cleanup_)(ctx)) return err;
    cleanup_.reset();
  }
  if (scout_ready_) {
    if (hub_) {
      if (Error err = hub_->Reset()) return err;
    }
    scout_ready_ = false;
  }
  val_.reset();
  return Error();
}

Manager::StampWrite Manager::StampLocked() {
  if (!HasActiveLocked()) return {};
  // A stamped copy replaces the record: snapshots keep the one they hold.
  auto stamped = std::make_shared<Config>(*val_->config());
  // The times alone are written: after a save whose reactivation failed the
  // held copy is older than the stored record, and its name and scheme must
  // never go back over the saved change.
  const Time now = clock_->Now();
  stamped->UsedAt = now;
  stamped->UpdatedAt = now;
  std::string id = stamped->ID;
  val_->SetConfig(std::move(stamped));
  return [db = db_, log = log_, id = std::move(id), now](const Context& ctx) {
    if (Error err = db->StampEngineConfigUse(ctx, id, now)) {
      log.Error(err, "cannot update the active config's last use timestamp");
    }
  };
}

std::shared_ptr<config::Active> Manager::Active() {
  WriterLock lock(mu_);
  if (!HasActiveLocked()) return nullptr;
  StampLocked()(Context());
  return val_;
}

std::pair<std::shared_ptr<config::Active>, Manager::StampWrite> Manager::ActiveStampLater() {
  WriterLock lock(mu_);
  if (!HasActiveLocked()) return {nullptr, StampWrite()};
  StampWrite write = StampLocked();
  return {val_, std::move(write)};
}

void Manager::FreezeActive() {
  WriterLock lock(mu_);
  if (HasActiveLocked()) frozen_ = true;
}

void Manager::UnfreezeActive() {
  WriterLock lock(mu_);
  frozen_ = false;
}

void Manager::OnActivation(ActivationListener fn) { notifier_->AddActivation(std::move(fn)); }

void Manager::OnSessionUpdate(SessionListener fn) { notifier_->AddSession(std::move(fn)); }

Error Manager::SafeUpdate(const Context& ctx, const Config& config) {
  WriterLock lock(mu_);
  std::shared_ptr<config::Active> made;
  if (HasActiveLocked() && val_->config()->ID == config.ID) {
    if (frozen_) return configutil::ErrFrozenConfig;
    // Read before the save: a scheme that cannot run is not saved over
    // the running one.
    Result<std::shared_ptr<config::Active>> next = NewActive(config, log_, clock_);
    if (!next) return next.error();
    made = *std::move(next);
  }
  // Saved first: a refused save (a taken name) leaves the active
  // configuration as it was.
  if (Error err = db_->UpdateEngineConfig(ctx, config)) return err;
  if (made) {
    if (Error err = ReplaceLocked(ctx, std::move(made))) return err;
  }
  log_.Debug("safely updated", {{"id", config.ID}});
  return Error();
}

Error Manager::SafeDeleteByID(const Context& ctx, std::string_view id) {
  // Held until the store has answered: an activation of this id cannot
  // come in between.
  ReaderLock lock(mu_);
  if (HasActiveLocked() && val_->config()->ID == id) return configutil::ErrActiveConfig;
  if (Error err = db_->DeleteEngineConfigByID(ctx, id)) return err;
  log_.Debug("safely deleted by id", {{"id", id}});
  return Error();
}

Error Manager::SafeDeleteByName(const Context& ctx, std::string_view name) {
  ReaderLock lock(mu_);
  if (HasActiveLocked()) {
    std::shared_ptr<const Config> active = val_->config();
    if (active->Name == name) return configutil::ErrActiveConfig;
    // After a save whose reactivation failed, the active record is stored
    // under a newer name than the held copy's.
    Result<Config> stored = db_->FetchEngineConfigByName(ctx, name);
    if (stored && stored->ID == active->ID) return configutil::ErrActiveConfig;
  }
  if (Error err = db_->DeleteEngineConfigByName(ctx, name)) return err;
  log_.Debug("safely deleted by name", {{"name", name}});
  return Error();
}

Error Manager::Import(std::istream& in, std::string_view name, std::string_view format) {
  Result<std::string> kind = configutil::NewFormatFromExt(format);
  if (!kind) return kind.error();
  std::shared_ptr<const Scheme> scheme;
  if (Error err = configutil::Decode(in, *kind, [&](std::string_view json) -> Error {
        Result<Scheme> read = Scheme::FromText(json);
        if (!read) return read.error();
        scheme = std::make_shared<const Scheme>(*std::move(read));
        return Error();
      })) {
    return err;
  }
  Result<Config> config = New(name, std::move(scheme));
  if (!config) return config.error();
  if (Error err = db_->CreateEngineConfig(Context(), *config)) return err;
  log_.Debug("imported", {{"name", name}, {"format", format}});
  return Error();
}

Error Manager::Export(std::ostream& out, std::string_view name, std::string_view format) {
  Result<std::string> kind = configutil::NewFormatFromExt(format);
  if (!kind) return kind.error();
  Result<Config> config = db_->FetchEngineConfigByName(Context(), name);
  if (!config) return config.error();
  // Written by the typed scheme: the file carries the running build.
  Result<std::shared_ptr<const Scheme>> scheme = config->TypedScheme();
  if (!scheme) return scheme.error();
  Result<nlohmann::ordered_json> value = (*scheme)->ToJSON();
  if (!value) return value.error();
  if (Error err = configutil::Encode(out, *kind, *value)) return err;
  log_.Debug("exported", {{"name", name}, {"format", format}});
  return Error();
}

Error Manager::Close() {
  {
    MutexLock lock(close_mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  // Without the lock: a listener blocked on the manager must be able to
  // end before its tasks are waited for.
  notifier_->CloseAndWait();
  WriterLock lock(mu_);
  if (!cleanup_) return Error();
  return (*cleanup_)(Context());
}

}  // namespace qv::config
