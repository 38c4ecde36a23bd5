#include "internal/remote/remotetest/fakes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal/exchange/exchproxy/validators.h"
#include "internal/scout/hub.h"
#include "util/errutil/status_error.h"
#include "util/errutil/status_error_data.h"
#include "util/sqlutil/document.h"
#include "validation/errors.h"

namespace qv::remote::testing {

namespace {

nlohmann::json SchemeJSON(const config::Config& c) {
  if (!c.Scheme) return nullptr;
  auto text = c.Scheme->Value();
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

std::string Token(const nlohmann::json& scheme) {
  try {
    return scheme.at("scouts").at("telegram").at("token").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<asset::Symbol> Lineup(const config::Config& c) {
  std::vector<asset::Symbol> out;
  nlohmann::json scheme = SchemeJSON(c);
  if (!scheme.is_object() || !scheme.contains("lineup")) return out;
  for (const auto& s : scheme["lineup"]) {
    if (!s.is_string()) continue;
    if (auto sym = asset::ParseSymbol(s.get<std::string>())) out.push_back(*sym);
  }
  return out;
}

std::shared_ptr<const config::Scheme> Raw(const nlohmann::json& j) {
  return std::make_shared<sqlutil::RawDocument>(config::ErrInvalidSchemeDataType, j.dump());
}

}  // namespace

// ---- Engine configurations ----

FakeActiveConfig::FakeActiveConfig(config::Config c, std::vector<asset::Symbol> lineup)
    : config_(std::move(c)), lineup_(std::move(lineup)) {
  for (const auto& s : lineup_) enabled_[s.String()] = true;
}

EngineConfigSnapshot FakeActiveConfig::Snapshot() const {
  std::shared_lock lock(mu_);
  EngineConfigSnapshot snap;
  snap.Config = config_;
  snap.Enabled = enabled_;
  nlohmann::ordered_json symbols = nlohmann::ordered_json::object();
  for (const auto& [code, on] : enabled_) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["enabled_at"] = "2024-06-01T12:00:00Z";
    if (!on) s["disabled_at"] = "2024-06-01T13:00:00Z";
    s["first_cycle"] = 1;
    if (!on) s["last_cycle"] = 3;
    symbols[code] = std::move(s);
  }
  snap.Session = {{"symbols", std::move(symbols)}};
  return snap;
}

Error FakeActiveConfig::Switch(std::span<const asset::Symbol> symbols, bool on) {
  std::unique_lock lock(mu_);
  for (const auto& s : symbols) {
    auto it = enabled_.find(s.String());
    if (it == enabled_.end()) return errutil::New(400, "{} symbol is not in lineup", s.String());
    if (it->second == on) {
      return errutil::New(400, "{} symbol is already {}", s.String(), on ? "enabled" : "disabled");
    }
    it->second = on;
  }
  return Error();
}

Error FakeActiveConfig::EnableSymbols(std::span<const asset::Symbol> symbols) {
  return Switch(symbols, true);
}

Error FakeActiveConfig::DisableSymbols(std::span<const asset::Symbol> symbols) {
  return Switch(symbols, false);
}

Error FakeEngineConfigs::ActivateByID(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  if (active_ && (id == kZeroID || id == active_->id())) return Error();
  if (frozen_) return configutil::ErrFrozenConfig;
  auto c =
      id == kZeroID ? db_->FetchLastUsedEngineConfig(ctx) : db_->FetchEngineConfigByID(ctx, id);
  if (!c) return c.error();
  return Activate(ctx, std::move(*c));
}

Error FakeEngineConfigs::ActivateByName(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  if (frozen_) return configutil::ErrFrozenConfig;
  auto c = db_->FetchEngineConfigByName(ctx, name);
  if (!c) return c.error();
  return Activate(ctx, std::move(*c));
}

Error FakeEngineConfigs::Activate(const Context& ctx, config::Config c) {
  // A read stamps the use, never the update.
  c.UsedAt = Now();
  if (Error err = db_->UpdateEngineConfig(ctx, c)) return err;
  active_ = std::make_shared<FakeActiveConfig>(c, Lineup(c));
  Notify(c);
  return Error();
}

void FakeEngineConfigs::Notify(const configutil::Core& core) {
  std::lock_guard lock(fns_mu_);
  for (const auto& fn : activation_fns_) {
    tasks_.Go([fn, core](const Context& ctx) { fn(ctx, core); });
  }
}

std::shared_ptr<ActiveEngineConfig> FakeEngineConfigs::Active() {
  ++active_calls_;
  if (fault_.exchange(false)) throw std::runtime_error("index out of range");
  std::lock_guard lock(mu_);
  return active_;
}

void FakeEngineConfigs::OnActivation(EngineActivationFunc fn) {
  std::lock_guard lock(fns_mu_);
  activation_fns_.push_back(std::move(fn));
}

void FakeEngineConfigs::OnSessionUpdate(EngineSessionUpdateFunc fn) {
  std::lock_guard lock(fns_mu_);
  session_fns_.push_back(std::move(fn));
}

void FakeEngineConfigs::AnnounceSessionUpdate() {
  std::shared_ptr<FakeActiveConfig> active;
  {
    std::lock_guard lock(mu_);
    active = active_;
  }
  if (!active) return;
  EngineConfigSnapshot snap = active->Snapshot();
  std::lock_guard lock(fns_mu_);
  for (const auto& fn : session_fns_) {
    tasks_.Go([fn, snap](const Context& ctx) { fn(ctx, snap.Config, snap.Session); });
  }
}

Error FakeEngineConfigs::SafeDeleteByID(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  if (active_ && active_->id() == id) return configutil::ErrActiveConfig;
  return db_->DeleteEngineConfigByID(ctx, id);
}

Error FakeEngineConfigs::SafeDeleteByName(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  auto c = db_->FetchEngineConfigByName(ctx, name);
  if (c && active_ && active_->id() == c->ID) return configutil::ErrActiveConfig;
  return db_->DeleteEngineConfigByName(ctx, name);
}

Error FakeEngineConfigs::SafeUpdate(const Context& ctx, const config::Config& c) {
  std::lock_guard lock(mu_);
  if (!active_ || active_->id() != c.ID) return db_->UpdateEngineConfig(ctx, c);
  if (frozen_) return configutil::ErrFrozenConfig;
  if (Error err = db_->UpdateEngineConfig(ctx, c)) return err;
  active_ = std::make_shared<FakeActiveConfig>(c, Lineup(c));
  Notify(c);
  return Error();
}

Result<EngineConfigInput> FakeEngineConfigs::InputFromJSON(const nlohmann::json& body) {
  if (!body.is_object()) return Fail(NewError("not an object"));
  EngineConfigInput in;
  if (auto it = body.find("name"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(NewError("name is no text"));
    in.Name = it->get<std::string>();
  }
  if (auto it = body.find("scheme"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(NewError("scheme is no object"));
    in.Scheme = Raw(*it);
  }
  return in;
}

namespace {

Error CheckScheme(const config::Scheme& s) {
  auto j = nlohmann::json::parse(*s.Value(), nullptr, false);
  if (!j.contains("lineup") || !j["lineup"].is_array()) {
    return errutil::NewWithData(400, {{"scheme_errors", {{"lineup", "cannot be blank"}}}},
                                "invalid scheme");
  }
  return Error();
}

}  // namespace

Result<config::Config> FakeEngineConfigs::New(const EngineConfigInput& in) {
  auto core = configutil::NewCore(in.Name);
  if (!core) return Fail(core.error());
  if (!in.Scheme) return Fail(configutil::ErrInvalidScheme);
  if (Error err = CheckScheme(*in.Scheme)) return Fail(err);
  config::Config c;
  static_cast<configutil::Core&>(c) = std::move(*core);
  c.Scheme = in.Scheme;
  return c;
}

Error FakeEngineConfigs::ApplyInput(config::Config& c, const EngineConfigInput& in) {
  if (auto r = c.SetName(in.Name); !r) return r.error();
  if (in.Scheme) {
    if (Error err = CheckScheme(*in.Scheme)) return err;
    nlohmann::json next = nlohmann::json::parse(*in.Scheme->Value());
    std::string stored = Token(SchemeJSON(c));
    if (next.contains("scouts") && Token(next).empty() && !stored.empty()) {
      next["scouts"]["telegram"]["token"] = stored;
    }
    c.Scheme = Raw(next);
  }
  c.UpdatedAt = Now();
  return Error();
}

Result<nlohmann::ordered_json> FakeEngineConfigs::ToJSON(const config::Config& c) {
  nlohmann::ordered_json j;
  configutil::to_json(j, c);
  if (!c.Scheme) return j;
  auto text = c.Scheme->Value();
  if (!text) return Fail(text.error());
  auto scheme = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (scheme.contains("scouts")) scheme["scouts"]["telegram"]["token"] = "";
  j["scheme"] = std::move(scheme);
  return j;
}

// ---- Exchanges ----

namespace {

class KeyedProducer final : public exchutil::Producer {
 public:
  std::string type, key, secret, url;
  std::shared_ptr<exchtest::FakeAdapter> market;

  Result<std::string> MarshalJSON() const override {
    nlohmann::ordered_json j;
    if (type == "custom") {
      j["url"] = {{"http", url}, {"ws", url}};
      if (!key.empty()) j["key"] = key;
      if (!secret.empty()) j["secret"] = secret;
    } else {
      j["key"] = key;
      j["secret"] = secret;
    }
    j["type"] = type;
    return j.dump();
  }
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps&) override {
    return std::static_pointer_cast<exchutil::Adapter>(market);
  }
  std::string Type() const override { return type; }
  Error Validate() const override {
    if (type != "custom" && (key.empty() || secret.empty())) {
      return NewError("key and secret are required");
    }
    return Error();
  }
};

// Order tracking's store, failing the next create when asked.
class DroppingOrderDB final : public order::DB {
 public:
  DroppingOrderDB(std::shared_ptr<order::DB> inner, std::atomic<bool>* drop)
      : inner_(std::move(inner)), drop_(drop) {}
  Result<std::unique_ptr<order::DBTx>> BeginTx(const Context& ctx) override {
    return inner_->BeginTx(ctx);
  }
  Result<uint64_t> CountOrders(const Context& ctx) override { return inner_->CountOrders(ctx); }
  Error CreateOrder(const Context& ctx, const order::Order& o) override {
    if (drop_->exchange(false)) return NewError("disk is full");
    return inner_->CreateOrder(ctx, o);
  }
  Result<order::OrderPage> FetchManyOrders(const Context& ctx,
                                           const httpserver::Query& q) override {
    return inner_->FetchManyOrders(ctx, q);
  }
  Result<order::Order> FetchOrderByExternalID(const Context& ctx, std::string_view identity_id,
                                              std::string_view external_id) override {
    return inner_->FetchOrderByExternalID(ctx, identity_id, external_id);
  }
  Result<order::Order> FetchOrderByID(const Context& ctx, std::string_view id) override {
    return inner_->FetchOrderByID(ctx, id);
  }
  Error UpdateOrder(const Context& ctx, const order::Order& o) override {
    return inner_->UpdateOrder(ctx, o);
  }

 private:
  std::shared_ptr<order::DB> inner_;
  std::atomic<bool>* drop_;
};

}  // namespace

std::shared_ptr<const exchange::ProducerKinds> MarketKinds(
    std::shared_ptr<exchtest::FakeAdapter> market) {
  auto kinds = std::make_shared<exchange::ProducerKinds>();
  for (const char* type : {"binance", "coinbase", "custom"}) {
    kinds->Add(
        type,
        [type, market](const nlohmann::json& j) -> Result<std::shared_ptr<exchutil::Producer>> {
          auto c = std::make_shared<KeyedProducer>();
          c->type = type;
          c->key = j.value("key", "");
          c->secret = j.value("secret", "");
          if (auto u = j.find("url"); u != j.end() && u->is_object()) c->url = u->value("http", "");
          c->market = market;
          return std::static_pointer_cast<exchutil::Producer>(c);
        });
  }
  return kinds;
}

FakeExchanges::FakeExchanges(std::shared_ptr<exchange::DB> exchange_db,
                             std::shared_ptr<order::DB> order_db)
    : exchange_db_(std::move(exchange_db)),
      market_(std::make_shared<exchtest::FakeAdapter>()),
      kinds_(MarketKinds(market_)),
      broker_(std::make_shared<exchutil::EventBroker>()),
      order_db_(std::make_shared<DroppingOrderDB>(std::move(order_db), &drop_next_record_)) {
  orders_ = std::make_shared<order::Manager>(logutil::Logger(), order_db_);
}

FakeExchanges::~FakeExchanges() { Close(); }

void FakeExchanges::Close() {
  std::shared_ptr<exchutil::Adapter> active;
  {
    std::lock_guard lock(mu_);
    active = std::move(active_);
    active_.reset();
    config_.reset();
  }
  if (active) active->Close();
  tasks_.CloseAndWait();
  orders_->Close();
  broker_->Close();
}

std::shared_ptr<exchutil::Adapter> FakeExchanges::Active() {
  std::function<void()> after;
  std::shared_ptr<exchutil::Adapter> active;
  {
    std::lock_guard lock(mu_);
    active = active_;
    after = std::move(after_next_active_);
    after_next_active_ = nullptr;
  }
  if (after) after();
  return active;
}

std::optional<exchange::Config> FakeExchanges::ActiveConfig() {
  std::lock_guard lock(mu_);
  return config_;
}

void FakeExchanges::AfterNextActive(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  after_next_active_ = std::move(fn);
}

Error FakeExchanges::ActivateByID(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  if (config_ && (id == kZeroID || id == config_->ID)) return Error();
  auto c = id == kZeroID ? exchange_db_->FetchLastUsedExchangeConfig(ctx)
                         : exchange_db_->FetchExchangeConfigByID(ctx, id);
  if (!c) return c.error();
  return Activate(ctx, std::move(*c));
}

Error FakeExchanges::ActivateByName(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  auto c = exchange_db_->FetchExchangeConfigByName(ctx, name);
  if (!c) return c.error();
  return Activate(ctx, std::move(*c));
}

Error FakeExchanges::Activate(const Context& ctx, exchange::Config c) {
  const auto* scheme = dynamic_cast<const exchange::ProducerScheme*>(c.Scheme.get());
  if (!scheme) return NewError("untyped scheme");
  exchutil::ProduceDeps deps;
  deps.events = broker_;
  auto produced = scheme->Produce(deps);
  if (!produced) return produced.error();
  auto tracked = order::NewExchange(
      orders_, std::make_shared<exchproxy::OutputValidator>(*produced), *broker_, c.Identity);
  std::shared_ptr<exchutil::Adapter> chain = std::make_shared<exchproxy::InputValidator>(tracked);
  if (Error err = chain->Init(ctx)) return err;
  if (active_) active_->Close();
  active_ = chain;
  config_ = c;
  std::lock_guard fns(fns_mu_);
  for (const auto& fn : activation_fns_) {
    tasks_.Go([fn, core = static_cast<configutil::Core>(c)](const Context& t) { fn(t, core); });
  }
  return Error();
}

void FakeExchanges::OnActivation(ExchangeActivationFunc fn) {
  std::lock_guard lock(fns_mu_);
  activation_fns_.push_back(std::move(fn));
}

Error FakeExchanges::SafeDeleteByID(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  if (config_ && config_->ID == id) return configutil::ErrActiveConfig;
  return exchange_db_->DeleteExchangeConfigByID(ctx, id);
}

Error FakeExchanges::SafeDeleteByName(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  if (config_ && config_->Name == name) return configutil::ErrActiveConfig;
  return exchange_db_->DeleteExchangeConfigByName(ctx, name);
}

Error FakeExchanges::SafeUpdate(const Context& ctx, const exchange::Config& c) {
  std::lock_guard lock(mu_);
  if (Error err = exchange_db_->UpdateExchangeConfig(ctx, c)) return err;
  if (config_ && config_->ID == c.ID) {
    auto fresh = exchange_db_->FetchExchangeConfigByID(ctx, c.ID);
    if (!fresh) return fresh.error();
    return Activate(ctx, std::move(*fresh));
  }
  return Error();
}

// ---- Strategies ----

namespace {

class FakeStrategy final : public BacktestStrategy {
 public:
  FakeStrategy(FakeStrategies* owner, bool ok) : owner_(owner), ok_(ok) {}
  Error Validate() const override {
    if (ok_) return Error();
    return validation::Errors::ToError({{"tools", NewError("cannot be blank")}});
  }
  Result<nlohmann::ordered_json> ExecHistorical(const Context& ctx, const BacktestInput& in,
                                                const Time& end, uint64_t frames) override {
    BacktestCall call;
    call.symbol = in.Symbol;
    call.end = end;
    call.frames = frames;
    call.has_exchange = in.Exchange != nullptr;
    // What a web-hook tool would meet.
    if (in.Client) {
      auto r = in.Client->Get(ctx, "http://127.0.0.1:9/hook");
      call.webhook_error = r ? Error() : r.error();
    }
    if (in.Scout) {
      auto t = in.Scout->Telegram();
      call.telegram_error = t ? Error() : t.error();
    }
    owner_->Record(call);
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["started_at"] = end.FormatRFC3339();
    report["completed_at"] = end.FormatRFC3339();
    report["exchange"] = {{"candles", nlohmann::ordered_json::array()}};
    report["frames"] = nlohmann::ordered_json::array();
    for (uint64_t i = 0; i < frames; ++i)
      report["frames"].push_back(nlohmann::ordered_json::array());
    return report;
  }

 private:
  FakeStrategies* owner_;
  bool ok_;
};

}  // namespace

Result<std::shared_ptr<BacktestStrategy>> FakeStrategies::DecodeStrategy(const nlohmann::json& j) {
  if (j.is_null())
    return std::shared_ptr<BacktestStrategy>(std::make_shared<FakeStrategy>(this, false));
  if (!j.is_object() || (j.contains("ok") && !j["ok"].is_boolean())) {
    return Fail(NewError("cannot decode strategy"));
  }
  return std::shared_ptr<BacktestStrategy>(
      std::make_shared<FakeStrategy>(this, j.value("ok", false)));
}

std::optional<BacktestCall> FakeStrategies::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void FakeStrategies::Record(BacktestCall call) {
  std::lock_guard lock(mu_);
  last_ = std::move(call);
}

}  // namespace qv::remote::testing
