#include "10_exchange/exchange/manager.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "02_util/jsonutil/parse.h"
#include "06_records/exchutil/metrics.h"
#include "07_strategy/exchproxy/validators.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/paper/paper.h"

namespace qv::exchange {

Manager::Manager(std::shared_ptr<exchange_scheme::SystemDB> sys_db,
                 std::shared_ptr<cache::DB> market_db, metricutil::Factory factory,
                 std::shared_ptr<const httpclient::Client> client, logutil::Logger log,
                 std::shared_ptr<const exchange_scheme::ProducerKinds> kinds, ManagerOptions opts)
    : log_(std::move(log)),
      sys_db_(std::move(sys_db)),
      market_db_(std::move(market_db)),
      client_(std::move(client)),
      event_(std::make_shared<exchutil::EventBroker>([this] {
        exchutil::EventBrokerOptions broker_opts;
        broker_opts.log = log_;  // reports dropped market events
        return broker_opts;
      }())),
      order_(std::make_shared<order::Manager>(log_, sys_db_)),
      fc_(factory),
      kinds_(kinds ? std::move(kinds) : ConnectorKinds()),
      opts_(std::move(opts)) {}

Manager::~Manager() { (void)Close(); }

std::shared_ptr<Manager> NewManager(std::shared_ptr<exchange_scheme::SystemDB> sys_db,
                                    std::shared_ptr<cache::DB> market_db,
                                    metricutil::Factory factory,
                                    std::shared_ptr<const httpclient::Client> client,
                                    logutil::Logger log,
                                    std::shared_ptr<const exchange_scheme::ProducerKinds> kinds,
                                    ManagerOptions opts) {
  return std::make_shared<Manager>(std::move(sys_db), std::move(market_db), factory,
                                   std::move(client), std::move(log), std::move(kinds),
                                   std::move(opts));
}

Error Manager::ActivateByID(const Context& ctx, std::string_view id) {
  return ActivateByKey(ctx, id, /*by_id=*/true);
}

Error Manager::ActivateByName(const Context& ctx, std::string_view name) {
  return ActivateByKey(ctx, name, /*by_id=*/false);
}

Error Manager::ActivateByKey(const Context& ctx, std::string_view key, bool by_id) {
  std::unique_lock lock(mu_);
  if (exch_ && config_) {
    // The active key, also while frozen: nothing to do.
    if (key.empty() || key == (by_id ? config_->ID : config_->Name)) return Error();
  }
  const std::string k(key);
  return ActivateLocked(ctx, [&]() -> Result<exchange_scheme::Config> {
    if (k.empty()) return sys_db_->FetchLastUsedExchangeConfig(ctx);
    return by_id ? sys_db_->FetchExchangeConfigByID(ctx, k)
                 : sys_db_->FetchExchangeConfigByName(ctx, k);
  });
}

Error Manager::ActivateLocked(const Context& ctx, const Fetch& fetch) {
  if (frozen_) return configutil::ErrFrozenConfig;
  Result<exchange_scheme::Config> fetched = fetch();
  if (!fetched) return fetched.error();
  // Read before anything is closed: a scheme this program cannot read
  // leaves the running exchange alone.
  Result<std::shared_ptr<const exchange_scheme::ProducerScheme>> typed = TypedScheme(*fetched);
  if (!typed) return typed.error();
  fetched->Scheme = *typed;

  if (Error err = ClearActiveLocked()) return err;
  Result<std::shared_ptr<Exchange>> produced = Produce(*fetched, **typed);
  if (!produced) return produced.error();
  config_ = std::move(*fetched);
  exch_ = std::move(*produced);

  // The core as activated, before the stamp changes its times.
  ExecFns(static_cast<const configutil::Core&>(*config_));
  if (StampWrite write = StampLocked()) write(ctx);
  log_.Debug("activated", {{"id", config_->ID}, {"name", config_->Name}});
  return Error();
}

Error Manager::ClearActiveLocked() {
  if (exch_) {
    if (Error err = exch_->Close()) return err;
  }
  exch_.reset();
  config_.reset();
  frozen_ = false;
  return Error();
}

Manager::StampWrite Manager::StampLocked() {
  if (!exch_ || !config_) return {};
  // The times alone are written: after a save whose reactivation failed the
  // held copy is older than the stored record, and its name and scheme must
  // never go back over the saved change.
  const Time now = Now();
  config_->UsedAt = now;
  config_->UpdatedAt = now;
  return [db = sys_db_, log = log_, id = config_->ID, now](const Context& ctx) {
    if (Error err = db->StampExchangeConfigUse(ctx, id, now)) {
      log.Error(err, "cannot update the active exchange config's last use timestamp");
    }
  };
}

Result<std::shared_ptr<const exchange_scheme::ProducerScheme>> Manager::TypedScheme(
    const exchange_scheme::Config& config) const {
  if (!config.Scheme) return Fail(configutil::ErrInvalidScheme);
  if (auto typed = std::dynamic_pointer_cast<const exchange_scheme::ProducerScheme>(config.Scheme))
    return typed;
  // Stored schemes may come back as their JSON text alone.
  Result<std::string> text = config.Scheme->Value();
  if (!text) return Fail(text.error());
  auto typed = std::make_shared<exchange_scheme::ProducerScheme>(kinds_);
  if (Error err = typed->UnmarshalJSON(*text)) return Fail(err);
  return std::shared_ptr<const exchange_scheme::ProducerScheme>(std::move(typed));
}

Result<std::shared_ptr<Exchange>> Manager::Produce(const exchange_scheme::Config& config,
                                                   const exchange_scheme::ProducerScheme& scheme) {
  const std::string type = scheme.Type();
  exchutil::ProduceDeps deps{
      .log = log_.With({{"exchange", type}}),
      .events = event_,
      .metrics = exchutil::NewMetrics(fc_, config.Identity),
      .http = client_,
  };
  Result<std::shared_ptr<exchutil::Adapter>> connector = scheme.Produce(deps);
  if (!connector) return Fail(connector.error());
  if (!*connector) return Fail(NewError("exchange produced nothing"));
  return Wrap(std::move(*connector), config);
}

std::shared_ptr<Exchange> Manager::Wrap(std::shared_ptr<exchutil::Adapter> connector,
                                        const exchange_scheme::Config& config) {
  // The cache keys market data by the market it comes from: a paper
  // exchange shares the cached candles of its source.
  exchutil::Identity cache_identity = config.Identity;
  if (const auto* paper = dynamic_cast<const paper::Exchange*>(connector.get())) {
    cache_identity = config.Identity.Clone(paper->UnderlyingType());
  }
  auto validated = std::make_shared<exchproxy::OutputValidator>(std::move(connector));
  auto tracked = order::NewExchange(order_, std::move(validated), *event_, config.Identity);
  auto cached = cache::NewExchange(market_db_, std::move(tracked), event_, fc_,
                                   std::move(cache_identity), log_, opts_.cache);
  auto checked = std::make_shared<exchproxy::InputValidator>(std::move(cached));
  auto lazy = exchproxy::NewInitializer(std::move(checked), log_, opts_.init_sleep);
  return std::make_shared<CloseGuard>(std::move(lazy));
}

void Manager::ExecFns(const configutil::Core& core) {
  std::shared_lock lock(fns_mu_);
  for (const ActivationListener& fn : fns_) {
    supv_.Go([fn, core](const Context& ctx) { fn(ctx, core); });
  }
}

std::shared_ptr<Exchange> Manager::Active() {
  std::unique_lock lock(mu_);
  if (!exch_) return nullptr;
  if (StampWrite write = StampLocked()) write(Context());
  return exch_;
}

std::pair<std::shared_ptr<Exchange>, Manager::StampWrite> Manager::ActiveStampLater() {
  std::unique_lock lock(mu_);
  if (!exch_) return {nullptr, StampWrite()};
  StampWrite write = StampLocked();
  return {exch_, std::move(write)};
}

std::optional<exchange_scheme::Config> Manager::ActiveConfig() {
  std::unique_lock lock(mu_);
  if (!exch_ || !config_) return std::nullopt;
  StampLocked()(Context());
  return config_;
}

void Manager::FreezeActive() {
  std::unique_lock lock(mu_);
  if (exch_ && config_) frozen_ = true;
}

void Manager::UnfreezeActive() {
  std::unique_lock lock(mu_);
  frozen_ = false;
}

void Manager::OnActivation(ActivationListener fn) {
  std::unique_lock lock(fns_mu_);
  fns_.push_back(std::move(fn));
}

std::shared_ptr<exchutil::EventSubscriber> Manager::Events() { return event_; }

std::shared_ptr<order::Analyst> Manager::OrderAnalyst() { return order_; }

Error Manager::SafeUpdate(const Context& ctx, const exchange_scheme::Config& config) {
  std::unique_lock lock(mu_);
  const bool reactivate = exch_ && config_ && config_->ID == config.ID;
  if (reactivate && frozen_) return configutil::ErrFrozenConfig;
  // Saved before the running exchange is touched: a refused save (a name
  // already taken) leaves it running. A fresh identity is inserted with
  // this save and counts as stored from then on, in every copy: the later
  // stamps update the record alone.
  // The saved copy carries the code name a fresh identity was stored under.
  exchange_scheme::Config saved = config;
  if (Error err = sys_db_->UpdateExchangeConfig(ctx, saved)) return err;
  if (reactivate) {
    // Closes the running exchange once the new one's scheme is read.
    if (Error err = ActivateLocked(ctx, [&]() -> Result<exchange_scheme::Config> { return saved; }))
      return err;
  }
  log_.Debug("safely updated", {{"id", config.ID}});
  return Error();
}

Error Manager::SafeDeleteByID(const Context& ctx, std::string_view id) {
  std::shared_lock lock(mu_);
  if (config_ && config_->ID == id) return configutil::ErrActiveConfig;
  if (Error err = sys_db_->DeleteExchangeConfigByID(ctx, id)) return err;
  log_.Debug("safely deleted by id", {{"id", id}});
  return Error();
}

Error Manager::SafeDeleteByName(const Context& ctx, std::string_view name) {
  std::shared_lock lock(mu_);
  if (config_) {
    if (config_->Name == name) return configutil::ErrActiveConfig;
    // After a save whose reactivation failed, the active record is stored
    // under a newer name than the held copy's.
    Result<exchange_scheme::Config> stored = sys_db_->FetchExchangeConfigByName(ctx, name);
    if (stored && stored->ID == config_->ID) return configutil::ErrActiveConfig;
  }
  if (Error err = sys_db_->DeleteExchangeConfigByName(ctx, name)) return err;
  log_.Debug("safely deleted by name", {{"name", name}});
  return Error();
}

void Manager::SetImportIdentity(std::string id) {
  std::lock_guard lock(import_mu_);
  import_identity_id_ = std::move(id);
}

Error Manager::Import(std::istream& in, std::string_view name, std::string_view format) {
  Result<std::string> kind = configutil::NewFormatFromExt(format);
  if (!kind) return kind.error();
  // A file holds a scheme alone: the connector settings with their "type".
  auto scheme = std::make_shared<exchange_scheme::ProducerScheme>(kinds_);
  if (Error err = configutil::Decode(
          in, *kind, [&](std::string_view json) { return scheme->UnmarshalJSON(json); })) {
    return err;
  }
  std::string identity_id;
  {
    std::lock_guard lock(import_mu_);
    identity_id = import_identity_id_;
  }
  const Context ctx;
  std::optional<exchutil::Identity> identity;
  if (!identity_id.empty()) {
    Result<exchutil::Identity> fetched = sys_db_->FetchExchangeIdentityByID(ctx, identity_id);
    if (!fetched) return fetched.error();
    identity = std::move(*fetched);
  }
  Result<exchange_scheme::Config> config =
      exchange_scheme::New(name, std::move(scheme), std::move(identity));
  if (!config) return config.error();
  if (Error err = sys_db_->CreateExchangeConfig(ctx, *config)) return err;
  log_.Debug("imported", {{"name", name}, {"format", format}});
  return Error();
}

Error Manager::Export(std::ostream& out, std::string_view name, std::string_view format) {
  Result<std::string> kind = configutil::NewFormatFromExt(format);
  if (!kind) return kind.error();
  const Context ctx;
  Result<exchange_scheme::Config> config = sys_db_->FetchExchangeConfigByName(ctx, name);
  if (!config) return config.error();
  // Written by the typed scheme: the file carries the running build.
  Result<std::shared_ptr<const exchange_scheme::ProducerScheme>> scheme = TypedScheme(*config);
  if (!scheme) return scheme.error();
  Result<std::string> text = (*scheme)->MarshalJSON();
  if (!text) return text.error();
  auto value = jsonutil::Parse<nlohmann::ordered_json>(*text);
  if (value.is_discarded()) return NewError("invalid scheme json");
  if (Error err = configutil::Encode(out, *kind, value)) return err;
  log_.Debug("exported", {{"name", name}, {"format", format}});
  return Error();
}

Error Manager::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return Error();
    closed_ = true;
  }
  Error err;
  {
    // Only while the exchange closes: a listener waiting for the lock must
    // be able to end before its supervisor is waited for.
    std::shared_lock lock(mu_);
    if (exch_) err = exch_->Close();
  }
  // Past a failure too: the tasks must end whatever the connector did.
  event_->Close();
  order_->Close();
  supv_.CloseAndWait();
  return err;
}

}  // namespace qv::exchange
