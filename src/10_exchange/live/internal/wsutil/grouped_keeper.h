// GroupedSubKeeper: the subscription keeper of streams that subscribe a
// channel for many symbols in one message (Coinbase).
//
// Entries are kept per topic (a channel name) and per symbol, each with the
// number of users that want it; a channel without symbols uses the empty
// Symbol as its only key. One payload per topic names every symbol owed in
// one direction: first the symbols whose subscription is owed, then those
// whose unsubscription is owed.
//
//   pair                      Subscribe            Unsubscribe
//   absent                    pending sub, n = 1,  nothing
//                             signal
//   pending sub / subscribed  n + 1                n > 1: n - 1; n = 1:
//                                                  removed, or pending unsub
//                                                  with a signal when the
//                                                  server may hold it
//   pending unsubscription    pending sub, n = 1,  nothing
//                             signal
//
// A pair the server may hold is one whose subscribe went out on the current
// connection (or was confirmed); UnsubscribeAll treats every pair by the
// same rule, whatever its count. ConfirmUnsub with the all flag applies to
// every symbol of the topic except the listed ones, for servers that answer
// with the full list of what stays subscribed. A confirmation only touches
// the pairs of the topic map its message was made for.
//
//   auto keeper = std::make_shared<GroupedSubKeeper>(formatter, kPayloadPause, true);
//   keeper->Subscribe("ticker", {btc_usdc, eth_usdc});
//   keeper->ConfirmSub("ticker", {btc_usdc});          // from the server's list
//   keeper->ConfirmUnsub("ticker", true, {btc_usdc});  // all but the listed
//
// Thread safety: every operation may be called from any task; one
// reader/writer lock guards all pairs. The formatter is called without that
// lock held and must be callable from many tasks at once.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_GROUPED_KEEPER_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_GROUPED_KEEPER_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "06_records/asset/asset.h"
#include "10_exchange/live/internal/wsutil/keeper.h"

namespace qv::live::wsutil {

class GroupedSubFormatter {
 public:
  virtual ~GroupedSubFormatter() = default;
  virtual bool ConfirmSub(std::string_view topic, std::span<const asset::Symbol> symbols,
                          std::string_view reply) = 0;
  virtual bool ConfirmUnsub(std::string_view topic, std::span<const asset::Symbol> symbols,
                            std::string_view reply) = 0;
  // The message asking for the symbols; absent sends nothing (it stays owed).
  virtual std::optional<nlohmann::ordered_json> SubMessage(
      std::string_view topic, std::span<const asset::Symbol> symbols) = 0;
  virtual std::optional<nlohmann::ordered_json> UnsubMessage(
      std::string_view topic, std::span<const asset::Symbol> symbols) = 0;
};

class GroupedSubKeeper final : public SubKeeper {
 public:
  GroupedSubKeeper(std::shared_ptr<GroupedSubFormatter> fmt, Duration pause, bool manual_confirm);
  ~GroupedSubKeeper() override;  // Close()
  GroupedSubKeeper(const GroupedSubKeeper&) = delete;
  GroupedSubKeeper& operator=(const GroupedSubKeeper&) = delete;

  // One change signal at most per call.
  void Subscribe(std::string_view topic, std::span<const asset::Symbol> symbols);
  void Unsubscribe(std::string_view topic, std::span<const asset::Symbol> symbols);
  void UnsubscribeAll();
  void ConfirmSub(std::string_view topic, std::span<const asset::Symbol> symbols);
  // all: applies to every symbol of the topic except the listed ones.
  void ConfirmUnsub(std::string_view topic, bool all, std::span<const asset::Symbol> symbols);

  // The confirmed symbols of a topic that are still wanted, in symbol order.
  std::vector<asset::Symbol> TopicSymbols(std::string_view topic) const;
  SubState State(std::string_view topic, const asset::Symbol& symbol) const;

  void OnChange(ChangeFunc fn) override;
  wsutil::Payloads Payloads() override;
  void ResetAll() override;

  // As SoloSubKeeper::Close.
  void Close();

  // Brace-list forms: keeper.Subscribe("ticker", {a, b}).
  void Subscribe(std::string_view topic, std::initializer_list<asset::Symbol> symbols) {
    Subscribe(topic, std::span<const asset::Symbol>(symbols.begin(), symbols.size()));
  }
  void Unsubscribe(std::string_view topic, std::initializer_list<asset::Symbol> symbols) {
    Unsubscribe(topic, std::span<const asset::Symbol>(symbols.begin(), symbols.size()));
  }
  void ConfirmSub(std::string_view topic, std::initializer_list<asset::Symbol> symbols) {
    ConfirmSub(topic, std::span<const asset::Symbol>(symbols.begin(), symbols.size()));
  }
  void ConfirmUnsub(std::string_view topic, bool all,
                    std::initializer_list<asset::Symbol> symbols) {
    ConfirmUnsub(topic, all, std::span<const asset::Symbol>(symbols.begin(), symbols.size()));
  }

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_GROUPED_KEEPER_H_
