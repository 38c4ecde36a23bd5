/*
 * Presents the engine's managers to the remote access server and gathers them, with the parts
 * passed through as they are, into one remote::Services. The manager adapters hold a shared
 * pointer and forward calls, so the state stays in the manager and several adapters over one
 * manager agree. Where the two sides differ in type, the adapter converts: a session becomes JSON
 * and inputs are rebuilt field by field. Back-tests take another path: StrategyAdapter decodes
 * JSON into a strategy that a BacktestAdapter owns, and the server validates and runs it through
 * that object.
 */
#include "internal/engine/services.h"

#include <nlohmann/json.hpp>

#include "expirycache/cache.h"
#include "internal/engine/config/config.h"
#include "internal/engine/config/scheme.h"
#include "internal/engine/config/session.h"
#include "internal/engine/strategy/input.h"
#include "internal/engine/strategy/strategy.h"

namespace qv::engine {
namespace {

// A live view of one active configuration, not a copy: two Snapshot calls may differ if symbols
// were enabled or disabled in between. The shared pointer keeps that configuration alive for as
// long as the server holds the view.
class ActiveConfigAdapter final : public remote::ActiveEngineConfig {
 public:
  explicit ActiveConfigAdapter(std::shared_ptr<config::Active> active)
      : active_(std::move(active)) {}

  remote::EngineConfigSnapshot Snapshot() const override {
    // Everything below is read from this one snapshot, so the configuration, the session and the
    // enabled flags belong to the same moment. Asking active_ again for each part could mix two
    // states.
    const config::Snapshot snap = active_->Snapshot();
    remote::EngineConfigSnapshot out;
    out.Config = *snap.config();
    out.Session = config::SessionToJSON(snap.session());
    const auto& sessions = snap.session().Symbols;
    for (const asset::Symbol& s : snap.SymbolLineup()) {
      auto it = sessions.find(s);
      // A symbol without a session entry counts as enabled; only an entry that says disabled turns
      // it off. With a lineup of A and B and a single entry that disables B, the result is A true
      // and B false. Session entries for symbols outside the lineup are left out.
      out.Enabled[s.String()] = it == sessions.end() || !it->second.IsDisabled();
    }
    return out;
  }
  Error EnableSymbols(std::span<const asset::Symbol> symbols) override {
    return active_->EnableSymbols(symbols);
  }
  Error DisableSymbols(std::span<const asset::Symbol> symbols) override {
    return active_->DisableSymbols(symbols);
  }

 private:
  std::shared_ptr<config::Active> active_;
};

// One class serves two interfaces. The methods from InputFromJSON to ToJSON work on their
// arguments alone and never touch m_; the others go to the manager.
class EngineConfigAdapter final : public remote::EngineConfigManager,
                                  public remote::EngineConfigRecords {
 public:
  explicit EngineConfigAdapter(std::shared_ptr<config::Manager> m) : m_(std::move(m)) {}

  Error ActivateByID(const Context& ctx, std::string_view id) override {
    return m_->ActivateByID(ctx, id);
  }
  Error ActivateByName(const Context& ctx, std::string_view name) override {
    return m_->ActivateByName(ctx, name);
  }
  std::shared_ptr<remote::ActiveEngineConfig> Active() override {
    auto active = m_->Active();
    // No active configuration is a normal state that callers must check for. Wrapping the null
    // pointer instead would give an adapter that looks valid and fails on its first use.
    if (!active) return nullptr;
    // Each call makes a new adapter, so comparing the returned pointers does not tell whether the
    // active configuration has changed.
    return std::make_shared<ActiveConfigAdapter>(std::move(active));
  }
  void OnActivation(remote::EngineActivationFunc fn) override { m_->OnActivation(std::move(fn)); }
  void OnSessionUpdate(remote::EngineSessionUpdateFunc fn) override {
    // The server's callback takes the session as JSON, so it is wrapped rather than passed on. The
    // wrapper owns fn and converts the session again at each update, before fn runs.
    m_->OnSessionUpdate([fn = std::move(fn)](const Context& ctx, const configutil::Core& core,
                                             const config::Session& s) {
      fn(ctx, core, config::SessionToJSON(s));
    });
  }
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override {
    return m_->SafeDeleteByID(ctx, id);
  }
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override {
    return m_->SafeDeleteByName(ctx, name);
  }
  Error SafeUpdate(const Context& ctx, const config::Config& c) override {
    return m_->SafeUpdate(ctx, c);
  }

  Result<remote::EngineConfigInput> InputFromJSON(const nlohmann::json& body) override {
    auto in = config::InputFromJSON(body);
    if (!in) return Fail(in.error());
    // The decoded input is a local, so its parts can be moved out without copying.
    return remote::EngineConfigInput{.Name = std::move(in->Name), .Scheme = std::move(in->Scheme)};
  }
  Result<config::Config> New(const remote::EngineConfigInput& in) override {
    return config::New(in.Name, in.Scheme);
  }
  Error ApplyInput(config::Config& c, const remote::EngineConfigInput& in) override {
    auto s = c.ApplyInput({.Name = in.Name, .Scheme = in.Scheme});
    // Only the outcome of the call matters here: the success value is dropped, and an empty Error
    // means success.
    return s ? Error() : s.error();
  }
  Result<nlohmann::ordered_json> ToJSON(const config::Config& c) override {
    return config::PublicConfigJSON(c);
  }

 private:
  std::shared_ptr<config::Manager> m_;
};

// Forwards each call without checks or conversions, so an empty result from Active or ActiveConfig
// reaches the server as it is.
class ExchangeAdapter final : public remote::ExchangeManager {
 public:
  explicit ExchangeAdapter(std::shared_ptr<exchange::Manager> m) : m_(std::move(m)) {}

  std::shared_ptr<exchutil::Adapter> Active() override { return m_->Active(); }
  std::optional<exchange::Config> ActiveConfig() override { return m_->ActiveConfig(); }
  Error ActivateByID(const Context& ctx, std::string_view id) override {
    return m_->ActivateByID(ctx, id);
  }
  Error ActivateByName(const Context& ctx, std::string_view name) override {
    return m_->ActivateByName(ctx, name);
  }
  std::shared_ptr<exchutil::EventSubscriber> Events() override { return m_->Events(); }
  void OnActivation(remote::ExchangeActivationFunc fn) override { m_->OnActivation(std::move(fn)); }
  std::shared_ptr<order::Analyst> OrderAnalyst() override { return m_->OrderAnalyst(); }
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override {
    return m_->SafeDeleteByID(ctx, id);
  }
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override {
    return m_->SafeDeleteByName(ctx, name);
  }
  Error SafeUpdate(const Context& ctx, const exchange::Config& c) override {
    return m_->SafeUpdate(ctx, c);
  }

 private:
  std::shared_ptr<exchange::Manager> m_;
};

// Owns its strategy by value, so a back-test does not depend on the active configuration or on the
// JSON it was decoded from.
class BacktestAdapter final : public remote::BacktestStrategy {
 public:
  explicit BacktestAdapter(strategy::Strategy s) : s_(std::move(s)) {}

  Error Validate() const override { return s_.Validate(); }
  Result<nlohmann::ordered_json> ExecHistorical(const Context& ctx, const remote::BacktestInput& in,
                                                const Time& end, uint64_t frames) override {
    // A back-test keeps its tool data to itself.
    strategy::Input input = strategy::NewInput(in.Symbol, in.Exchange, in.Scout, in.Client,
                                               std::make_shared<strategy::ToolDataCache>());
    // The run gives a report, not a Result, so this method has no error return of its own. A
    // caller has to look inside the JSON to learn how the frames went.
    strategy::BackReport report = s_.ExecHistorical(ctx, input, end, frames);
    nlohmann::ordered_json out;
    report.MarshalJSON(out);
    return out;
  }

 private:
  strategy::Strategy s_;
};

class StrategyAdapter final : public remote::StrategyRunner {
 public:
  Result<std::shared_ptr<remote::BacktestStrategy>> DecodeStrategy(
      const nlohmann::json& j) override {
    // Validate is not called here. The caller does that through the returned object, before
    // running it.
    auto s = strategy::Strategy::FromJSON(j);
    if (!s) return Fail(s.error());
    return std::shared_ptr<remote::BacktestStrategy>(
        std::make_shared<BacktestAdapter>(std::move(*s)));
  }
};

}  // namespace

// Copies the shared pointers out of the parts, so the services keep the components alive after p
// itself is gone.
remote::Services NewServerServices(const ServerParts& p) {
  // The same adapter fills both configuration slots below, once for each interface it implements.
  auto configs = std::make_shared<EngineConfigAdapter>(p.configs);
  remote::Services s;
  s.Client = p.client;
  s.Stores = remote::DB::Of(p.system);
  s.EngineConfigs = configs;
  s.EngineConfigRecords = configs;
  s.Exchanges = std::make_shared<ExchangeAdapter>(p.exchanges);
  s.ExchangeKinds = p.kinds;
  s.Strategies = std::make_shared<StrategyAdapter>();
  s.Logs = p.logs;
  s.State = p.state;
  s.Cycles = p.cycles;
  s.Metrics = p.metrics;
  return s;
}

}  // namespace qv::engine
