// What a node may use while it is bound to one symbol. The strategy runner
// implements it; tests use tool/tooltest's fake.
//
// The subscribe operations keep an exchange stream (and with it the
// exchange cache) live while the binding lasts; each stream is subscribed
// once per binding however often a node asks. Clean-ups collected through
// CollectWaste run, in collection order, when the binding is released.
//
// Thread safety: implementations guard the clean-up list and the
// subscription record, so nodes may bind from several tasks.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_BIND_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_BIND_INPUT_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "06_records/exchutil/records.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::telegram {
class Telegram;
}

namespace qv::stratutil {

// Undoes what a binding set up; takes a context, returns an error.
using CleanUp = std::function<qv::Error(const qv::Context& ctx)>;

class BindInput {
 public:
  virtual ~BindInput() = default;

  // Registers clean-ups to run when the binding is released.
  virtual void CollectWaste(std::vector<CleanUp> cleanups) = 0;
  // The binding context; its context-data tree holds "symbol".
  virtual qv::Context Context() const = 0;
  // FromContext of the binding context.
  virtual std::optional<Value> ContextData(std::string_view path) const = 0;
  virtual void SubscribeAccountInfo() = 0;
  // The bound symbol's candles of the strategy's candle interval.
  virtual void SubscribeCandle() = 0;
  // The bound symbol's orders of one status.
  virtual void SubscribeOrder(const exchutil::OrderStatus& status) = 0;
  virtual void SubscribePositions() = 0;
  virtual void SubscribeTicker() = 0;
  // The active configuration's Telegram client, or 424 "telegram is not
  // configured".
  virtual qv::Result<std::shared_ptr<telegram::Telegram>> Telegram() = 0;
  // text followed by the bound symbol's code ("m1" on BTC/USDT: "m1BTC_USDT").
  virtual std::string UniqueID(std::string_view text) const = 0;
};

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_BIND_INPUT_H_
