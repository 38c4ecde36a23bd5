/*
 * Turns each kind of topic the connector filled in into a pair of broker hooks, one that
 * subscribes and one that unsubscribes, both ending in Want. Candle, trade, ticker and order hooks
 * work out the topic text from the broker's arguments on each run, while the other kinds use a
 * text fixed at registration. A topic function must give the same text for the same arguments in
 * both hooks, because the keeper finds the entry to drop by that text alone.
 */
#include "10_exchange/live/internal/wsutil/solo_hooks.h"

#include <utility>

namespace qv::live::wsutil {

namespace {

// The keeper counts no wishes per text: one unsubscribe ends the topic, however many subscribes
// came before it.
void Want(SoloSubKeeper& keeper, bool unsub, const SoloTopics::Topic& topic) {
  if (!topic) return;
  if (unsub) {
    keeper.Unsubscribe(*topic);
  } else {
    keeper.Subscribe(*topic);
  }
}

}  // namespace

std::vector<exchutil::Unsubscribe> HookSoloTopics(exchutil::EventPublisher& ev,
                                                  const std::shared_ptr<SoloSubKeeper>& k,
                                                  SoloTopics topics) {
  std::vector<exchutil::Unsubscribe> hooks;
  // Both hooks of a kind share one copy of its topic function.
  if (auto f = topics.candle
                   ? std::make_shared<const decltype(topics.candle)>(std::move(topics.candle))
                   : nullptr) {
    hooks.push_back(
        ev.OnFirstCandleSub([k, f](const Context&, const asset::Symbol& s,
                                   const chartutil::Interval& i) { Want(*k, false, (*f)(s, i)); }));
    hooks.push_back(
        ev.OnLastCandleUnsub([k, f](const Context&, const asset::Symbol& s,
                                    const chartutil::Interval& i) { Want(*k, true, (*f)(s, i)); }));
  }
  using SymbolTopic = std::function<SoloTopics::Topic(const asset::Symbol&)>;
  // The hook pair comes in as member pointers, so trade and ticker share this code; candle and
  // order hooks take other arguments and are written out.
  auto symbol_hooks = [&](SymbolTopic topic, auto on_first, auto on_last) {
    if (!topic) return;
    auto f = std::make_shared<const SymbolTopic>(std::move(topic));
    hooks.push_back((ev.*on_first)(
        [k, f](const Context&, const asset::Symbol& s) { Want(*k, false, (*f)(s)); }));
    hooks.push_back(
        (ev.*on_last)([k, f](const Context&, const asset::Symbol& s) { Want(*k, true, (*f)(s)); }));
  };
  symbol_hooks(std::move(topics.trade), &exchutil::EventPublisher::OnFirstTradeSub,
               &exchutil::EventPublisher::OnLastTradeUnsub);
  symbol_hooks(std::move(topics.ticker), &exchutil::EventPublisher::OnFirstTickerSub,
               &exchutil::EventPublisher::OnLastTickerUnsub);
  // Only an absent topic skips the pair; a present but empty text would still be registered. Each
  // hook keeps its own copy of the text.
  auto plain_hooks = [&](SoloTopics::Topic topic, auto on_first, auto on_last) {
    if (!topic) return;
    hooks.push_back((ev.*on_first)([k, topic](const Context&) { Want(*k, false, topic); }));
    hooks.push_back((ev.*on_last)([k, topic](const Context&) { Want(*k, true, topic); }));
  };
  plain_hooks(std::move(topics.all_tickers), &exchutil::EventPublisher::OnFirstAllTickersSub,
              &exchutil::EventPublisher::OnLastAllTickersUnsub);
  plain_hooks(std::move(topics.account), &exchutil::EventPublisher::OnFirstAccountInfoSub,
              &exchutil::EventPublisher::OnLastAccountInfoUnsub);
  plain_hooks(std::move(topics.positions), &exchutil::EventPublisher::OnFirstPositionsSub,
              &exchutil::EventPublisher::OnLastPositionsUnsub);
  if (topics.order) {
    auto f = std::make_shared<const decltype(topics.order)>(std::move(topics.order));
    hooks.push_back(
        ev.OnFirstOrderSub([k, f](const Context&, const exchutil::OrderStatus& st,
                                  const asset::Symbol& s) { Want(*k, false, (*f)(st, s)); }));
    hooks.push_back(
        ev.OnLastOrderUnsub([k, f](const Context&, const exchutil::OrderStatus& st,
                                   const asset::Symbol& s) { Want(*k, true, (*f)(st, s)); }));
  }
  plain_hooks(std::move(topics.all_orders), &exchutil::EventPublisher::OnFirstAllOrdersSub,
              &exchutil::EventPublisher::OnLastAllOrdersUnsub);
  // With only ticker and all_tickers set, this holds four removers: ticker first and last, then
  // all-tickers first and last.
  return hooks;
}

}  // namespace qv::live::wsutil
