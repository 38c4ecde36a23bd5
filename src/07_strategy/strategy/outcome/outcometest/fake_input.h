// A test double of the strategy runner's outcome input, with an exchange
// double that records what the outcomes placed and cancelled.
//
//   outcometest::FakeInput in;                 // symbol BTC_USDT
//   in.ticker = chartutil::Ticker{.Last = ...};
//   in.positions["USDT"].Quantity = ...;
//   ReportPtr r = outcome.Exec(in);
//   EXPECT_EQ(in.placed.size(), 1u);
//   EXPECT_EQ(in.Published("outcomes.buy.id"), stratutil::Value("o1"));
//
// FakeInput answers from its public fields, keeps the context data in a
// context-data tree as the runner does (with "symbol" put in at
// construction; see stratutiltest::FakeRunInput for what it shares with
// the tools' fake) and puts the run's symbol into every order request, as
// the runner does. Orders lists the entries of `orders` that match the
// request's side (empty: both) and status; CancelOrder fails for the ids
// in `cancel_errors` and otherwise marks the order cancelled.
//
// Thread safety: one test task at a time, like the real input.
#ifndef QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOMETEST_FAKE_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOMETEST_FAKE_INPUT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "07_strategy/strategy/outcome/input.h"
#include "07_strategy/strategy/outcome/outcome.h"
#include "07_strategy/strategy/stratutil/stratutiltest/fake_run_input.h"

namespace qv::outcometest {

using stratutiltest::ErrTelegramNotConfigured;

class FakeInput : public stratutiltest::FakeRunInput<outcome::Input> {
 public:
  explicit FakeInput(asset::Symbol symbol = asset::Symbol("BTC", "USDT"),
                     qv::Context ctx = qv::Context::Background());

  struct ListedOrder {
    exchutil::Order order;
    exchutil::OrderStatus status;
  };

  // ---- what the fake answers, besides the shared part ----
  std::vector<ListedOrder> orders;
  qv::Error orders_error;
  qv::Error place_error;
  std::map<std::string, qv::Error> cancel_errors;  // by order id

  // ---- what the outcomes did ----
  std::vector<exchutil::OrderOptions> listed;       // every Orders request
  std::vector<exchutil::PlaceOrderOptions> placed;  // every PlaceOrder request
  std::vector<exchutil::CancelOptions> cancelled;   // every successful cancel

  // ---- outcome::Input ----
  qv::Error CancelOrder(const exchutil::CancelOptions& options) override;
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) override;
  Result<exchutil::Order> PlaceOrder(const exchutil::PlaceOrderOptions& options) override;

  // Publishes as a tool would, at "tools", the context id and the key.
  void SetToolData(std::string_view context_id, std::string_view key, stratutil::Value value);
};

// The outcome of a JSON text through the registry (400 "invalid JSON" for
// text that does not parse).
Result<outcome::OutcomePtr> Decode(std::string_view doc);
// The compact JSON of a report, or of an outcome ("" when it cannot be
// written).
std::string Dump(const outcome::Report& report);
std::string Dump(const outcome::Outcome& outcome);

}  // namespace qv::outcometest

#endif  // QV_07_STRATEGY_STRATEGY_OUTCOME_OUTCOMETEST_FAKE_INPUT_H_
