// What the server's tests put around the real services: MarketKinds lets
// the real exchange manager build paper exchanges (and "binance",
// "coinbase", "custom" stand-ins) over one scripted market adapter that
// stands for the outside exchange; the two decorators give the tests a seam
// each into the real managers.
//
// Thread safety: every operation may be called from any thread.
#ifndef QV_11_REMOTE_REMOTE_REMOTETEST_FAKES_H_
#define QV_11_REMOTE_REMOTE_REMOTETEST_FAKES_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "06_records/exchange/config.h"
#include "06_records/exchange/scheme.h"
#include "06_records/exchutil/broker.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/interfaces.h"
#include "07_strategy/config/manager.h"
#include "10_exchange/exchange/interfaces.h"
#include "10_exchange/exchange/manager.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::remote::testing {

// The real engine configuration manager as the server sees it, with one
// seam for the tests: the next Active throws, as a programming fault would.
class EngineConfigsUnderTest final : public config::SafeExecutor {
 public:
  explicit EngineConfigsUnderTest(std::shared_ptr<config::Manager> real) : real_(std::move(real)) {}

  Error ActivateByID(const Context& ctx, std::string_view id) override {
    return real_->ActivateByID(ctx, id);
  }
  Error ActivateByName(const Context& ctx, std::string_view name) override {
    return real_->ActivateByName(ctx, name);
  }
  std::shared_ptr<config::Active> Active() override;
  void OnActivation(config::ActivationListener fn) override { real_->OnActivation(std::move(fn)); }
  void OnSessionUpdate(config::SessionListener fn) override {
    real_->OnSessionUpdate(std::move(fn));
  }
  Error SafeDeleteByID(const Context& ctx, std::string_view id) override {
    return real_->SafeDeleteByID(ctx, id);
  }
  Error SafeDeleteByName(const Context& ctx, std::string_view name) override {
    return real_->SafeDeleteByName(ctx, name);
  }
  Error SafeUpdate(const Context& ctx, const config::Config& c) override {
    return real_->SafeUpdate(ctx, c);
  }

  void FaultNextActive() { fault_ = true; }

 private:
  std::shared_ptr<config::Manager> real_;
  std::atomic<bool> fault_{false};
};

// Scheme readers: "binance", "coinbase" and "custom" (key and secret; the
// first two require both) producing the market adapter, the stand-in of the
// outside exchange; the built-in "paper" runs over any of them.
std::shared_ptr<const exchange_scheme::ProducerKinds> MarketKinds(
    std::shared_ptr<exchtest::FakeAdapter> market);

// The real exchange manager as the server sees it, with one seam for the
// tests: a function run once right after the next Active (to stage an
// activation racing an order).
class ExchangesUnderTest final : public exchange::SafeExecutor {
 public:
  explicit ExchangesUnderTest(std::shared_ptr<exchange::Manager> real) : real_(std::move(real)) {}

  std::shared_ptr<exchange::Exchange> Active() override;
  std::optional<exchange_scheme::Config> ActiveConfig() override { return real_->ActiveConfig(); }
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
  Error SafeUpdate(const Context& ctx, const exchange_scheme::Config& c) override {
    return real_->SafeUpdate(ctx, c);
  }

  void AfterNextActive(std::function<void()> fn);

 private:
  std::shared_ptr<exchange::Manager> real_;
  std::mutex mu_;
  std::function<void()> after_next_active_;
};

}  // namespace qv::remote::testing

#endif  // QV_11_REMOTE_REMOTE_REMOTETEST_FAKES_H_
