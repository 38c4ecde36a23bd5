// What the tools and outcomes of a strategy see while the strategy is bound
// to one symbol, and the record of what that binding holds.
//
// Each subscribe operation takes a hold of the exchange event stream of its
// kind (for orders: of its status) from the shared stream holds, at most
// once per binding, and collects the release of that hold as a clean-up:
// the hold only keeps the connector's stream, and with it the exchange
// cache, live while the binding lasts. The holds are shared by every
// binding of the engine, so a stream is subscribed once however many
// bindings hold it, and stays subscribed until the last one releases it.
//
// DisposeWaste releases the binding: it runs every collected clean-up in
// collection order, each with the given context, and returns their errors
// combined. Clean-ups that succeeded are dropped and failed ones are kept,
// so a repeated disposal runs exactly the ones still owed: none runs twice
// after succeeding and none is lost. Disposing an empty binding succeeds.
//
// Thread safety: every operation may be called from several tasks. The
// subscription lock guards the subscription record and is held across the
// hold's call, so a kind is held once per binding however many tasks ask;
// it is taken before the waste lock, never after. The waste lock guards the
// clean-up list only: clean-ups run without it, so a clean-up may collect
// further waste.
#ifndef QV_07_STRATEGY_STRATEGY_BIND_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_BIND_INPUT_H_

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "06_records/asset/asset.h"
#include "06_records/chartutil/interval.h"
#include "06_records/exchutil/events.h"
#include "06_records/exchutil/holds.h"
#include "07_strategy/scout/hub.h"
#include "07_strategy/strategy/stratutil/bind_input.h"

namespace qv::strategy {

class BindInput final : public stratutil::BindInput {
 public:
  // ctx: the activation's context; the binding's context is a child of it
  // with a new context-data tree holding "symbol". scout may be null (no
  // Telegram); holds must not be null.
  BindInput(const qv::Context& ctx, asset::Symbol symbol, chartutil::Interval interval,
            std::shared_ptr<const scout::Accessor> scout,
            std::shared_ptr<exchutil::StreamHolds> holds);
  BindInput(const BindInput&) = delete;
  BindInput& operator=(const BindInput&) = delete;

  void CollectWaste(std::vector<stratutil::CleanUp> cleanups) override;
  qv::Context Context() const override { return ctx_; }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override;
  void SubscribeAccountInfo() override;
  // The symbol's candles at the strategy's candle interval.
  void SubscribeCandle() override;
  void SubscribeOrder(const exchutil::OrderStatus& status) override;
  void SubscribePositions() override;
  void SubscribeTicker() override;
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override;
  std::string UniqueID(std::string_view text) const override;

  // Releases the binding (see the file comment).
  qv::Error DisposeWaste(const qv::Context& ctx);

  // The number of clean-ups still held.
  std::size_t WasteSize() const;

 private:
  // Collects the release of a hold; called under sub_mu_.
  void Hold(exchutil::Unsubscribe release);

  const qv::Context ctx_;
  const asset::Symbol symbol_;
  const chartutil::Interval interval_;
  const std::shared_ptr<const scout::Accessor> scout_;
  const std::shared_ptr<exchutil::StreamHolds> holds_;

  // Guards the subscription record below; taken before waste_mu_.
  std::mutex sub_mu_;
  bool account_ = false;
  bool candle_ = false;
  bool positions_ = false;
  bool ticker_ = false;
  std::set<exchutil::OrderStatus> orders_;

  // Guards waste_.
  mutable std::mutex waste_mu_;
  std::vector<stratutil::CleanUp> waste_;
};

}  // namespace qv::strategy

#endif  // QV_07_STRATEGY_STRATEGY_BIND_INPUT_H_
