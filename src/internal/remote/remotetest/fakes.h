// Stand-ins for the services that are not part of this server: the engine
// configuration manager, the exchange manager and the strategy runner, each
// kept as small as the server's tests need.
//
// FakeEngineConfigs keeps its configurations in the real store and reads a
// scheme as JSON whose "lineup" lists the symbols (a Telegram token may sit
// under "scouts"."telegram"."token"). FakeExchanges builds the real exchange
// chain (paper exchange, validators, order tracking into the real system
// database) over one scripted market adapter that stands for the outside
// exchange. FakeStrategies decodes {"ok": bool, "frames"?} strategies that
// report what they were given.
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
#include "internal/exchange/order/tracking.h"
#include "internal/exchange/scheme.h"
#include "internal/remote/engine_config_manager.h"
#include "internal/remote/exchange_manager.h"
#include "internal/remote/strategy_runner.h"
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
// first two require both) producing the market adapter, and the built-in
// "paper" over any of them.
std::shared_ptr<const exchange::ProducerKinds> MarketKinds(
    std::shared_ptr<exchtest::FakeAdapter> market);

class FakeExchanges final : public ExchangeManager {
 public:
  FakeExchanges(std::shared_ptr<exchange::DB> exchange_db, std::shared_ptr<order::DB> order_db);
  ~FakeExchanges() override;

  std::shared_ptr<exchutil::Adapter> Active() override;
  std::optional<exchange::Config> ActiveConfig() override;
  Error ActivateByID(const Context& ctx, std::string_view id) override;
  Error ActivateByName(const Context& ctx, std::string_view name) override;
  std::shared_ptr<exchutil::EventSubscriber> Events() override { return broker_; }
  void OnActivation(ExchangeActivationFunc fn) override;
  std::shared_ptr<order::Analyst> OrderAnalyst() override { return orders_; }
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override;
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override;
  Error SafeUpdate(const Context& ctx, const exchange::Config& c) override;

  void Close();

  // The outside exchange the paper exchange takes its market data from.
  const std::shared_ptr<exchtest::FakeAdapter>& market() const { return market_; }
  const std::shared_ptr<const exchange::ProducerKinds>& kinds() const { return kinds_; }
  const std::shared_ptr<exchutil::EventBroker>& broker() const { return broker_; }
  // Runs once between Active and the second ActiveConfig of a caller (to
  // stage an activation racing an order).
  void AfterNextActive(std::function<void()> fn);
  // Makes the next placement's record unreadable.
  void DropNextRecord() { drop_next_record_ = true; }

 private:
  Error Activate(const Context& ctx, exchange::Config c);  // held

  std::shared_ptr<exchange::DB> exchange_db_;
  std::shared_ptr<exchtest::FakeAdapter> market_;
  std::shared_ptr<const exchange::ProducerKinds> kinds_;
  std::shared_ptr<exchutil::EventBroker> broker_;
  std::shared_ptr<order::Manager> orders_;
  std::shared_ptr<order::DB> order_db_;
  std::atomic<bool> drop_next_record_{false};

  std::mutex mu_;
  std::optional<exchange::Config> config_;
  std::shared_ptr<exchutil::Adapter> active_;
  std::function<void()> after_next_active_;
  std::mutex fns_mu_;
  std::vector<ExchangeActivationFunc> activation_fns_;
  supervisor::Supervisor tasks_;
};

// What the last back-test was given.
struct BacktestCall {
  asset::Symbol symbol;
  Time end;
  uint64_t frames = 0;
  bool has_exchange = false;
  Error webhook_error;  // the answer to one request through the run's client
  Error telegram_error;
};

class FakeStrategies final : public StrategyRunner {
 public:
  Result<std::shared_ptr<BacktestStrategy>> DecodeStrategy(const nlohmann::json& j) override;
  std::optional<BacktestCall> last() const;
  void Record(BacktestCall call);

 private:
  mutable std::mutex mu_;
  std::optional<BacktestCall> last_;
};

}  // namespace qv::remote::testing

#endif  // QV_INTERNAL_REMOTE_REMOTETEST_FAKES_H_
