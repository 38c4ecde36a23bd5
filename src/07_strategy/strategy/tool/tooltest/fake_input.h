// Test doubles of the strategy runner's inputs, for the tests of the tool
// kinds.
//
//   tooltest::FakeInput in;                 // symbol BTC_USDT
//   in.candles = tooltest::Closes({1, 2, 3});
//   tool.PrepareExec(in);                   // declares the candle need
//   ReportPtr r = tool.Exec(in);
//   EXPECT_EQ(in.Published("tools.rsi1.permit"), stratutil::Value(true));
//
// FakeInput answers from its public fields, counts the exchange requests,
// keeps the context data in a context-data tree as the runner does (with
// "symbol" put in at construction; see stratutiltest::FakeRunInput for what
// it shares with the outcomes' fake) and keeps the tool-data cache in a map.
// Candles(n) follows the runner: the newest n of `candles`, or
// `candles_error`; asking more than the tools declared (or than it holds)
// fails with tool::ErrNotEnoughCandles, as an unsatisfied fetch does.
//
// FakeBindInput records subscriptions (once per kind, as a binding does)
// and collected clean-ups.
//
// Thread safety: one test task at a time, like the real inputs.
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_FAKE_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_FAKE_INPUT_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/time.h"
#include "07_strategy/strategy/stratutil/bind_input.h"
#include "07_strategy/strategy/stratutil/stratutiltest/fake_run_input.h"
#include "07_strategy/strategy/tool/input.h"

namespace qv::tooltest {

using stratutiltest::ErrTelegramNotConfigured;

class FakeInput final : public stratutiltest::FakeRunInput<tool::Input>, public tool::InputState {
 public:
  explicit FakeInput(asset::Symbol symbol = asset::Symbol("BTC", "USDT"),
                     qv::Context ctx = qv::Context::Background());

  // ---- what the fake answers, besides the shared part ----
  std::vector<chartutil::Candle> candles;
  qv::Error candles_error;
  std::vector<exchutil::Order> orders;
  qv::Error orders_error;
  Time exec_time = Time::FromUnix(1700000000);
  // The strategy id that prefixes cache keys.
  std::string strategy_id = "strategy";

  // ---- what the tools did ----
  int64_t candle_count = 0;  // the largest SetCandleCount
  int candle_calls = 0;
  int order_calls = 0;
  std::optional<exchutil::OrderOptions> last_order_options;
  std::map<std::string, stratutil::Value> cache;  // key: strategy id + ns + key

  // The paths published under "tools.<id>.", in order, with that prefix
  // removed ("permit", "condition.result", ...).
  std::vector<std::string> PublishedKeys(std::string_view context_id) const;

  // ---- tool::Input ----
  std::optional<stratutil::Value> CacheData(std::string_view ns, std::string_view key) override;
  Result<std::span<const chartutil::Candle>> Candles(int64_t n) override;
  Time ExecTime() const override { return exec_time; }
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) override;
  void SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) override;
  std::string UniqueID(std::string_view text) const override;

  // ---- tool::InputState ----
  void SetCandleCount(int64_t n) override;
};

class FakeBindInput final : public stratutil::BindInput {
 public:
  explicit FakeBindInput(asset::Symbol symbol = asset::Symbol("BTC", "USDT"),
                         qv::Context ctx = qv::Context::Background());

  asset::Symbol symbol;
  std::shared_ptr<telegram::Telegram> telegram;

  // Subscriptions made, each kind once: "account", "candle", "positions",
  // "ticker", "order:<status>".
  std::set<std::string> subscriptions;
  // How often each subscribe operation was called.
  int subscribe_calls = 0;
  std::vector<stratutil::CleanUp> waste;

  void CollectWaste(std::vector<stratutil::CleanUp> cleanups) override;
  qv::Context Context() const override { return ctx_; }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override;
  void SubscribeAccountInfo() override { Subscribe("account"); }
  void SubscribeCandle() override { Subscribe("candle"); }
  void SubscribeOrder(const exchutil::OrderStatus& status) override {
    Subscribe("order:" + std::string(exchutil::OrderStatusWord(status)));
  }
  void SubscribePositions() override { Subscribe("positions"); }
  void SubscribeTicker() override { Subscribe("ticker"); }
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override;
  std::string UniqueID(std::string_view text) const override;

 private:
  void Subscribe(std::string kind);
  qv::Context ctx_;
};

// Candles one minute apart ending at end, with the given closes (open,
// high and low equal to the close, volume 1), oldest first.
std::vector<chartutil::Candle> Closes(std::initializer_list<int64_t> closes,
                                      Time end = Time::FromUnix(1700000000));
std::vector<chartutil::Candle> Closes(const std::vector<Decimal>& closes,
                                      Time end = Time::FromUnix(1700000000));

}  // namespace qv::tooltest

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_TOOLTEST_FAKE_INPUT_H_
