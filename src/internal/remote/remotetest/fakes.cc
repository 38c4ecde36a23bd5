/*
 * Keeps engine configurations in the store while holding one of them active in memory, and builds
 * exchange producers that all hand out one scripted market adapter. An activation or an update of
 * the active configuration writes the store first, then replaces the active object, then queues a
 * task for each listener. The manager's mutex covers the active object and is taken before the
 * listeners' mutex where both are held, an order that new code must keep. The exchange wrapper at
 * the end forwards to the real manager and can run one staged function between reading the active
 * exchange and returning it.
 */
#include "internal/remote/remotetest/fakes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/errutil/status_error.h"
#include "util/errutil/status_error_data.h"
#include "util/sqlutil/document.h"

namespace qv::remote::testing {

namespace {

// Gives null when there is no scheme or its value cannot be read. Malformed text yields a
// discarded value instead of an exception, so callers must test the type before they index.
nlohmann::json SchemeJSON(const config::Config& c) {
  if (!c.Scheme) return nullptr;
  auto text = c.Scheme->Value();
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

// Here at() throws on a missing key or a non-object and get() on a non-string, so every such shape
// ends as an empty token.
std::string Token(const nlohmann::json& scheme) {
  try {
    return scheme.at("scouts").at("telegram").at("token").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

// Entries that are not strings or do not parse as symbols are skipped without an error.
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
  // Every symbol starts enabled. The map is keyed by the symbol's text, so a symbol listed twice
  // has one entry.
  for (const auto& s : lineup_) enabled_[s.String()] = true;
}

// Copies everything under the shared lock, so the result stays as it was when symbols are switched
// later. The times and cycles are fixed values; a disabled symbol differs by its "disabled_at" and
// "last_cycle".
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

// Works through the list in order and stops at the first error. A symbol named twice fails on its
// second turn, because the first has already put it in the wanted state.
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
  // This test comes before the frozen one, so asking for the configuration that is already active
  // succeeds even while frozen, with no new stamp and no announcement. The zero ID accepts
  // whichever is active, and with none active it falls to the last used one.
  if (active_ && (id == kZeroID || id == active_->id())) return Error();
  if (frozen_) return configutil::ErrFrozenConfig;
  auto c =
      id == kZeroID ? db_->FetchLastUsedEngineConfig(ctx) : db_->FetchEngineConfigByID(ctx, id);
  if (!c) return c.error();
  return Activate(ctx, std::move(*c));
}

Error FakeEngineConfigs::ActivateByName(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  // Unlike activation by ID, a frozen manager refuses every name, and naming the active
  // configuration builds it anew.
  if (frozen_) return configutil::ErrFrozenConfig;
  auto c = db_->FetchEngineConfigByName(ctx, name);
  if (!c) return c.error();
  return Activate(ctx, std::move(*c));
}

Error FakeEngineConfigs::Activate(const Context& ctx, config::Config c) {
  // A read stamps the use, never the update.
  c.UsedAt = Now();
  // The store is written first, so a failed write leaves the former configuration active and no
  // listener is told.
  if (Error err = db_->UpdateEngineConfig(ctx, c)) return err;
  active_ = std::make_shared<FakeActiveConfig>(c, Lineup(c));
  Notify(c);
  return Error();
}

void FakeEngineConfigs::Notify(const configutil::Core& core) {
  std::lock_guard lock(fns_mu_);
  for (const auto& fn : activation_fns_) {
    // The task owns copies of the function and the core, since it may run after the lock and the
    // caller's configuration are gone. Copying as Core drops the rest of the configuration, scheme
    // included.
    tasks_.Go([fn, core](const Context& ctx) { fn(ctx, core); });
  }
}

std::shared_ptr<ActiveEngineConfig> FakeEngineConfigs::Active() {
  ++active_calls_;
  // The exchange clears the flag as it reads it, so one request throws once. The call has been
  // counted by then.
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
  // Only the pointer is taken under the manager's mutex, which is released before the snapshot and
  // the listeners' mutex. One snapshot serves all listeners, so they see the same state.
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
  // The mutex stays held through the delete, so no activation can come between this test and the
  // removal.
  if (active_ && active_->id() == id) return configutil::ErrActiveConfig;
  return db_->DeleteEngineConfigByID(ctx, id);
}

Error FakeEngineConfigs::SafeDeleteByName(const Context& ctx, std::string_view name) {
  std::lock_guard lock(mu_);
  auto c = db_->FetchEngineConfigByName(ctx, name);
  // The name is resolved to an ID for the comparison. A failed fetch goes on to the delete, whose
  // own result is returned.
  if (c && active_ && active_->id() == c->ID) return configutil::ErrActiveConfig;
  return db_->DeleteEngineConfigByName(ctx, name);
}

Error FakeEngineConfigs::SafeUpdate(const Context& ctx, const config::Config& c) {
  std::lock_guard lock(mu_);
  // Freezing protects just the active configuration; any other is stored even while frozen.
  if (!active_ || active_->id() != c.ID) return db_->UpdateEngineConfig(ctx, c);
  if (frozen_) return configutil::ErrFrozenConfig;
  if (Error err = db_->UpdateEngineConfig(ctx, c)) return err;
  // The new object comes from the new lineup, so symbols disabled before the update are enabled
  // again.
  active_ = std::make_shared<FakeActiveConfig>(c, Lineup(c));
  Notify(c);
  return Error();
}

// A missing or null field keeps its default, while one of the wrong type is an error.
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
  // A discarded parse result contains no keys, so malformed text is reported as a blank lineup
  // too. An empty array passes.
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
  // Moves just the Core part into the new configuration; the scheme is set separately.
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
    // ToJSON blanks the token, so a client that sends back what it read would otherwise erase it.
    // With "abc" stored, an incoming empty token becomes "abc"; a scheme without "scouts" is left
    // alone and so drops the token.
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
  // Indexing creates what is absent, so a "scouts" object without a token still shows an empty
  // one.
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
    // The custom kind writes its one address under both "http" and "ws" and omits empty
    // credentials; the other kinds write both credentials even when empty.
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

std::shared_ptr<exchange::Exchange> ExchangesUnderTest::Active() {
  // Read before the staged function runs, so the caller gets the earlier exchange even if that
  // function activates another.
  auto active = real_->Active();
  std::function<void()> after;
  {
    std::lock_guard lock(mu_);
    after = std::move(after_next_active_);
    // A moved-from std::function has an unspecified state, so it is reset to make sure the
    // function runs once.
    after_next_active_ = nullptr;
  }
  // Called with the mutex released, so the function may itself use Active or AfterNextActive.
  if (after) after();
  return active;
}

void ExchangesUnderTest::AfterNextActive(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  after_next_active_ = std::move(fn);
}

}  // namespace qv::remote::testing
