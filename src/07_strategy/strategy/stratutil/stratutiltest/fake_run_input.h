// The part of the strategy runner's inputs that tools and outcomes share,
// as a test double: the base of tooltest::FakeInput and
// outcometest::FakeInput.
//
// FakeRunInput answers from its public fields, counts the account,
// position and ticker requests, and keeps the context data in a
// context-data tree as the runner does ("symbol" is put in at
// construction; SetContextData publishes under the root the node kind
// names, "tools" or "outcomes"). Telegram answers the client it holds, or
// ErrTelegramNotConfigured.
//
// Thread safety: one test task at a time, like the real inputs.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_STRATUTILTEST_FAKE_RUN_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_STRATUTILTEST_FAKE_RUN_INPUT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "07_strategy/strategy/stratutil/context_data.h"
#include "07_strategy/strategy/stratutil/run_input.h"

namespace qv::stratutiltest {

// 424 "telegram is not configured", what the fakes answer without a
// Telegram client.
extern const qv::Error ErrTelegramNotConfigured;

// Input is tool::Input or outcome::Input.
template <class Input>
class FakeRunInput : public Input {
 public:
  // ---- what the fake answers ----
  asset::Symbol symbol;
  Result<chartutil::Ticker> ticker = chartutil::Ticker{};
  exchutil::Positions positions;
  qv::Error positions_error;
  Result<exchutil::AccountInfo> account = exchutil::AccountInfo{};
  std::shared_ptr<telegram::Telegram> telegram;
  std::shared_ptr<httpclient::Client> http_client;

  // ---- what the nodes did ----
  int ticker_calls = 0;
  int position_calls = 0;
  int account_calls = 0;
  // Every SetContextData call as (path, value), in order.
  std::vector<std::pair<std::string, stratutil::Value>> published;

  // The value at a path of the context-data tree, or nullopt.
  std::optional<stratutil::Value> Published(std::string_view path) const {
    return stratutil::FromContext(ctx_, path);
  }

  // ---- stratutil::RunInput ----
  Result<exchutil::AccountInfo> AccountInfo() override {
    ++account_calls;
    return account;
  }
  Result<exchutil::Position> BasePosition() override { return PositionOf(symbol.Base()); }
  Result<exchutil::Position> QuotePosition() override { return PositionOf(symbol.Quote()); }
  qv::Context Context() const override { return ctx_; }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override {
    return stratutil::FromContext(ctx_, path);
  }
  std::shared_ptr<httpclient::Client> HTTPClient() const override { return http_client; }
  void SetContextData(const stratutil::ContextID& id, std::string_view key,
                      stratutil::Value value) override {
    std::string path = root_ + "." + id.String() + "." + std::string(key);
    published.emplace_back(path, value);
    ctx_ = stratutil::AddToContext(ctx_, path, std::move(value));
  }
  asset::Symbol Symbol() const override { return symbol; }
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override {
    if (!telegram) return Fail(ErrTelegramNotConfigured);
    return telegram;
  }
  Result<chartutil::Ticker> Ticker() override {
    ++ticker_calls;
    return ticker;
  }

 protected:
  // root: "tools" or "outcomes".
  FakeRunInput(asset::Symbol s, qv::Context ctx, std::string root)
      : symbol(std::move(s)),
        ctx_(stratutil::AddToContext(ctx, "symbol", symbol.String())),
        root_(std::move(root)) {}

  qv::Context ctx_;

 private:
  Result<exchutil::Position> PositionOf(const asset::Asset& code) {
    ++position_calls;
    if (positions_error) return Fail(positions_error);
    auto it = positions.find(code);
    return it == positions.end() ? exchutil::Position{} : it->second;
  }

  std::string root_;
};

}  // namespace qv::stratutiltest

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_STRATUTILTEST_FAKE_RUN_INPUT_H_
