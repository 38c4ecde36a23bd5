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
// construction) and puts the run's symbol into every order request, as
// the runner does. Orders lists the entries of `orders` that match the
// request's side (empty: both) and status; CancelOrder fails for the ids
// in `cancel_errors` and otherwise marks the order cancelled.
//
// Thread safety: one test task at a time, like the real input.
#ifndef QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_OUTCOMETEST_FAKE_INPUT_H_
#define QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_OUTCOMETEST_FAKE_INPUT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "internal/engine/strategy/outcome/input.h"
#include "internal/engine/strategy/outcome/outcome.h"

namespace qv::outcometest {

// 424 "telegram is not configured", what the fake answers without a
// Telegram client.
extern const qv::Error ErrTelegramNotConfigured;

class FakeInput : public outcome::Input {
 public:
  explicit FakeInput(asset::Symbol symbol = asset::Symbol("BTC", "USDT"),
                     qv::Context ctx = qv::Context::Background());

  struct ListedOrder {
    exchutil::Order order;
    exchutil::OrderStatus status;
  };

  // ---- what the fake answers ----
  asset::Symbol symbol;
  Result<chartutil::Ticker> ticker = chartutil::Ticker{};
  exchutil::Positions positions;
  qv::Error positions_error;
  Result<exchutil::AccountInfo> account = exchutil::AccountInfo{};
  std::vector<ListedOrder> orders;
  qv::Error orders_error;
  qv::Error place_error;
  std::map<std::string, qv::Error> cancel_errors;  // by order id
  std::shared_ptr<telegram::Telegram> telegram;
  std::shared_ptr<httpclient::Client> http_client;

  // ---- what the outcomes did ----
  int ticker_calls = 0;
  int position_calls = 0;
  int account_calls = 0;
  std::vector<exchutil::OrderOptions> listed;       // every Orders request
  std::vector<exchutil::PlaceOrderOptions> placed;  // every PlaceOrder request
  std::vector<exchutil::CancelOptions> cancelled;   // every successful cancel
  // Every SetContextData call as (path, value), in order.
  std::vector<std::pair<std::string, stratutil::Value>> published;

  // The value at a path of the context-data tree, or nullopt.
  std::optional<stratutil::Value> Published(std::string_view path) const;

  // ---- outcome::Input ----
  Result<exchutil::AccountInfo> AccountInfo() override;
  Result<exchutil::Position> BasePosition() override;
  qv::Error CancelOrder(const exchutil::CancelOptions& options) override;
  qv::Context Context() const override { return ctx_; }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override;
  std::shared_ptr<httpclient::Client> HTTPClient() const override { return http_client; }
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) override;
  Result<exchutil::Order> PlaceOrder(const exchutil::PlaceOrderOptions& options) override;
  Result<exchutil::Position> QuotePosition() override;
  void SetContextData(const stratutil::ContextID& id, std::string_view key,
                      stratutil::Value value) override;
  asset::Symbol Symbol() const override { return symbol; }
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override;
  Result<chartutil::Ticker> Ticker() override;

  // Publishes as a tool would, at "tools", the context id and the key.
  void SetToolData(std::string_view context_id, std::string_view key, stratutil::Value value);

 private:
  qv::Context ctx_;
};

// The outcome of a JSON text through the registry (400 "invalid JSON" for
// text that does not parse).
Result<outcome::OutcomePtr> Decode(std::string_view doc);
// The compact JSON of a report, or of an outcome ("" when it cannot be
// written).
std::string Dump(const outcome::Report& report);
std::string Dump(const outcome::Outcome& outcome);

}  // namespace qv::outcometest

#endif  // QV_INTERNAL_ENGINE_STRATEGY_OUTCOME_OUTCOMETEST_FAKE_INPUT_H_
