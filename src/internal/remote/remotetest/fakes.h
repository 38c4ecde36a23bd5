// What the server's tests put in place of the outside world and of the
// one service not built yet.
//
// FakeEngineConfigs stands for the engine configuration manager: it keeps
// its configurations in the real store and reads a scheme as JSON whose
// "lineup" lists the symbols (a Telegram token may sit under
// "scouts"."telegram"."token"). MarketKinds lets the real exchange manager
// build paper exchanges (and "binance", "coinbase", "custom" stand-ins)
// over one scripted market adapter that stands for the outside exchange.
//
// Thread safety: every operation may be called from any thread.
#ifndef QV_INTERNAL_REMOTE_REMOTETEST_FAKES_H_
#define QV_INTERNAL_REMOTE_REMOTETEST_FAKES_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/engine/config/config.h"
#include "internal/exchange/config.h"
#include "internal/exchange/exchtest/fakes.h"
#include "internal/exchange/exchutil/broker.h"
#include "internal/exchange/interfaces.h"
#include "internal/exchange/manager.h"
#include "internal/exchange/order/tracking.h"
#include "internal/exchange/scheme.h"
#include "internal/remote/engine_config_manager.h"
#include "supervisor/supervisor.h"

namespace qv::remote::testing {

class FakeActiveConfig final : public ActiveEngineConfig {
 public:
  FakeActiveConfig(config::Config c, std::vector<asset::Symbol> lineup);
  EngineConfigSnapshot Snapshot() const override;
  Error EnableSymbols(std::span<const asset::Symbol> symbols) override;
  Error DisableSymbols(std::span<const asset::Symbol> symbols) override;
  const std::string& id() const { return config_.ID; }

 private:
  Error Switch(std::span<const asset::Symbol> symbols, bool on);

  mutable std::shared_mutex mu_;
  config::Config config_;
  std::vector<asset::Symbol> lineup_;
  std::map<std::string, bool> enabled_;
};

class FakeEngineConfigs final : public EngineConfigManager, public EngineConfigRecords {
 public:
  explicit FakeEngineConfigs(std::shared_ptr<config::DB> db) : db_(std::move(db)) {}
  ~FakeEngineConfigs() override { tasks_.CloseAndWait(); }

  Error ActivateByID(const Context& ctx, std::string_view id) override;
  Error ActivateByName(const Context& ctx, std::string_view name) override;
  std::shared_ptr<ActiveEngineConfig> Active() override;
  void OnActivation(EngineActivationFunc fn) override;
  void OnSessionUpdate(EngineSessionUpdateFunc fn) override;
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override;
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override;
  Error SafeUpdate(const Context& ctx, const config::Config& c) override;

  Result<EngineConfigInput> InputFromJSON(const nlohmann::json& body) override;
  Result<config::Config> New(const EngineConfigInput& in) override;
  Error ApplyInput(config::Config& c, const EngineConfigInput& in) override;
  Result<nlohmann::ordered_json> ToJSON(const config::Config& c) override;

  // What the main loop's bookkeeping would announce.
  void AnnounceSessionUpdate();
  void SetFrozen(bool frozen) { frozen_ = frozen; }
  // How many times Active was asked.
  int active_calls() const { return active_calls_; }
  // The next Active throws, as a programming fault would.
  void FaultNextActive() { fault_ = true; }

 private:
  Error Activate(const Context& ctx, config::Config c);  // held
  void Notify(const configutil::Core& core);

  std::shared_ptr<config::DB> db_;
  std::mutex mu_;
  std::shared_ptr<FakeActiveConfig> active_;
  std::atomic<bool> frozen_{false};
  std::atomic<int> active_calls_{0};
  std::atomic<bool> fault_{false};
  std::mutex fns_mu_;
  std::vector<EngineActivationFunc> activation_fns_;
  std::vector<EngineSessionUpdateFunc> session_fns_;
  supervisor::Supervisor tasks_;
};

// Scheme readers: "binance", "coinbase" and "custom" (key and secret; the
// first two require both) producing the market adapter, the stand-in of the
// outside exchange; the built-in "paper" runs over any of them.
std::shared_ptr<const exchange::ProducerKinds> MarketKinds(
    std::shared_ptr<exchtest::FakeAdapter> market);

// The real exchange manager as the server sees it, with one seam for the
// tests: a function run once right after the next Active (to stage an
// activation racing an order).
class ExchangesUnderTest final : public exchange::SafeExecutor {
 public:
  explicit ExchangesUnderTest(std::shared_ptr<exchange::Manager> real) : real_(std::move(real)) {}

  std::shared_ptr<exchange::Exchange> Active() override;
  std::optional<exchange::Config> ActiveConfig() override { return real_->ActiveConfig(); }
  Error ActivateByID(const Context& ctx, std::string_view id) override {
    return real_->ActivateByID(ctx, id);
  }
  Error ActivateByName(const Context& ctx, std::string_view name) override {
    return real_->ActivateByName(ctx, name);
  }
  std::shared_ptr<exchutil::EventSubscriber> Events() override { return real_->Events(); }
  void OnActivation(exchange::ActivationListener fn) override {
    real_->OnActivation(std::move(fn));
  }
  std::shared_ptr<order::Analyst> OrderAnalyst() override { return real_->OrderAnalyst(); }
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override {
    return real_->SafeDeleteByID(ctx, id);
  }
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override {
    return real_->SafeDeleteByName(ctx, name);
  }
  Error SafeUpdate(const Context& ctx, const exchange::Config& c) override {
    return real_->SafeUpdate(ctx, c);
  }

  void AfterNextActive(std::function<void()> fn);
  const std::shared_ptr<exchange::Manager>& real() const { return real_; }

 private:
  std::shared_ptr<exchange::Manager> real_;
  std::mutex mu_;
  std::function<void()> after_next_active_;
};

}  // namespace qv::remote::testing

#endif  // QV_INTERNAL_REMOTE_REMOTETEST_FAKES_H_
