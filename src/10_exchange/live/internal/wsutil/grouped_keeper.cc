/*
 * Tracks which symbols users want per topic and turns the gap to what the server confirmed into
 * subscribe and unsubscribe messages. User calls edit Pair entries under one writer lock and raise
 * the change signal when a message becomes owed. Payloads then snapshots the owed symbols into
 * GroupedPayload objects, which check them again when the message is built. A reply handler or the
 * keeper's own Confirm calls settle the pairs, and ResetAll makes the wanted ones owed again.
 * Payloads and handlers share ownership of the state and the topic map, so they can outlive the
 * keeper and recognise a replaced map.
 */
#include "10_exchange/live/internal/wsutil/grouped_keeper.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "01_vocab/base/mutex.h"
#include "10_exchange/live/internal/wsutil/change_signal.h"

namespace qv::live::wsutil {

namespace {

// One topic and symbol. count 0 with confirmed false is a pending
// unsubscription; count 0 with confirmed true is never kept. held: the
// server may hold the subscription on the current connection.
struct Pair {
  bool confirmed = false;
  uint64_t count = 0;
  bool held = false;
};

using TopicMap = std::map<asset::Symbol, Pair>;

// The two pending states exclude each other because they differ on count. A pair with two users
// and no confirmation still owes one subscription, not two.
bool PendingSub(const Pair& p) { return p.count > 0 && !p.confirmed; }
bool PendingUnsub(const Pair& p) { return p.count == 0 && !p.confirmed; }

}  // namespace

// Owned jointly by the keeper, its payloads and their reply handlers, so a handler that runs after
// the keeper is gone still finds the lock and the maps.
struct GroupedSubKeeper::Shared {
  Shared(std::shared_ptr<GroupedSubFormatter> f, Duration p, bool manual)
      : fmt(std::move(f)), pause(p), manual_confirm(manual) {}

  const std::shared_ptr<GroupedSubFormatter> fmt;
  const Duration pause;
  const bool manual_confirm;
  // Raised with mu held. Callbacks run as tasks of their own, so one that calls back into the
  // keeper waits for mu instead of deadlocking.
  ChangeSignal signal;

  mutable SharedMutex mu;  // guards subs and every topic map
  // Each map sits behind a shared_ptr whose identity matters: a topic removed and subscribed again
  // gets a new map, which older payloads can tell from theirs.
  std::map<std::string, std::shared_ptr<TopicMap>, std::less<>> subs GUARDED_BY(mu);

  // Whether data is the keeper's map of topic.
  bool Holds(std::string_view topic, const std::shared_ptr<TopicMap>& data) const
      REQUIRES_SHARED(mu) {
    auto it = subs.find(topic);
    return it != subs.end() && it->second == data;
  }

  // Removes topic when data is its (now empty) map.
  void RemoveIfEmpty(std::string_view topic, const std::shared_ptr<TopicMap>& data) REQUIRES(mu) {
    if (data->empty() && Holds(topic, data)) subs.erase(subs.find(topic));
  }

  // Every user of a wanted pair leaves; true when an unsubscribe is owed now.
  static bool DropAll(TopicMap& m, TopicMap::iterator it) {
    Pair& p = it->second;
    // The unsubscription is already owed and was signalled when it became so; true here would
    // signal it twice.
    if (p.count == 0) return false;
    // Neither confirmed nor sent on this connection, so there is nothing to take back and the pair
    // just goes.
    if (!p.confirmed && !p.held) {
      m.erase(it);
      return false;
    }
    p = Pair{.confirmed = false, .count = 0, .held = true};
    return true;
  }
};

namespace {

// One message for one topic and direction. The symbols given are only candidates from the time
// Payloads ran; Payload narrows them to those still owed, and the reply settles just that narrower
// list.
class GroupedPayload final : public SubPayloader {
 public:
  GroupedPayload(std::shared_ptr<GroupedSubKeeper::Shared> s, std::string topic, bool subbed,
                 std::vector<asset::Symbol> symbols, std::shared_ptr<TopicMap> data)
      : s_(std::move(s)),
        topic_(std::move(topic)),
        subbed_(subbed),
        symbols_(std::move(symbols)),
        data_(std::move(data)) {}

  PayloadMessage Payload() override {
    std::vector<asset::Symbol> owed;
    {
      WriterLock lock(s_->mu);
      if (!s_->Holds(topic_, data_)) return {};
      // Only what is still owed in this direction goes out.
      for (const asset::Symbol& symbol : symbols_) {
        auto it = data_->find(symbol);
        if (it == data_->end()) continue;
        Pair& p = it->second;
        if (subbed_ ? !PendingSub(p) : !PendingUnsub(p)) continue;
        // Marked before the message is built, so a user who leaves before the confirmation owes an
        // unsubscribe instead of making the pair vanish. This write is why a reader lock would not
        // do.
        if (subbed_) p.held = true;
        owed.push_back(symbol);
      }
    }
    if (owed.empty()) return {};
    PayloadMessage out;
    out.message = subbed_ ? s_->fmt->SubMessage(topic_, owed) : s_->fmt->UnsubMessage(topic_, owed);
    // With manual confirmation no handler is attached, and the pairs stay owed until ConfirmSub or
    // ConfirmUnsub is called.
    if (!out.message || s_->manual_confirm) return out;
    // Captures copies and no this, so the handler does not depend on the payload object staying
    // alive.
    out.confirm = [s = s_, topic = topic_, subbed = subbed_, owed = std::move(owed),
                   data = data_](std::string_view reply) {
      const bool ok = subbed ? s->fmt->ConfirmSub(topic, owed, reply)
                             : s->fmt->ConfirmUnsub(topic, owed, reply);
      if (!ok) return;
      WriterLock lock(s->mu);
      for (const asset::Symbol& symbol : owed) {
        auto it = data->find(symbol);
        if (it == data->end()) continue;
        // Wishes may have changed since the message was made. If the last user left meanwhile, the
        // pair has count 0, a late subscribe reply passes it by, and the unsubscribe remains owed.
        if (subbed && PendingSub(it->second)) {
          it->second.confirmed = true;
        } else if (!subbed && PendingUnsub(it->second)) {
          data->erase(it);
        }
      }
      s->RemoveIfEmpty(topic, data);
    };
    return out;
  }

 private:
  std::shared_ptr<GroupedSubKeeper::Shared> s_;
  std::string topic_;
  bool subbed_;
  std::vector<asset::Symbol> symbols_;
  std::shared_ptr<TopicMap> data_;  // the topic's map as Payloads found it
};

}  // namespace

GroupedSubKeeper::GroupedSubKeeper(std::shared_ptr<GroupedSubFormatter> fmt, Duration pause,
                                   bool manual_confirm)
    : s_(std::make_shared<Shared>(std::move(fmt), pause, manual_confirm)) {}

GroupedSubKeeper::~GroupedSubKeeper() { Close(); }

void GroupedSubKeeper::Subscribe(std::string_view topic, std::span<const asset::Symbol> symbols) {
  // Leaving early avoids creating a topic with an empty map, which nothing here would signal or
  // fill.
  if (symbols.empty()) return;
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) {
    it = s_->subs.emplace(std::string(topic), std::make_shared<TopicMap>()).first;
  }
  TopicMap& m = *it->second;
  bool owed = false;
  for (const asset::Symbol& symbol : symbols) {
    // A symbol listed twice in one call counts as two users: the first pass inserts it with count
    // 1, the second raises it to 2.
    auto [pit, fresh] = m.try_emplace(symbol);
    Pair& p = pit->second;
    if (fresh || p.count == 0) {
      // New, or wanted again while its unsubscription is owed: the
      // subscription is owed (again).
      p.count = 1;
      // held keeps its value: if the server may still have the pair from before, dropping this new
      // wish owes an unsubscribe again.
      p.confirmed = false;
      owed = true;
    } else {
      ++p.count;
    }
  }
  if (owed) s_->signal.Raise();
}

void GroupedSubKeeper::Unsubscribe(std::string_view topic, std::span<const asset::Symbol> symbols) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return;
  // Holds its own reference, since RemoveIfEmpty may erase the entry in subs that it points to.
  std::shared_ptr<TopicMap> data = it->second;
  bool owed = false;
  for (const asset::Symbol& symbol : symbols) {
    auto pit = data->find(symbol);
    if (pit == data->end()) continue;
    if (pit->second.count > 1) {
      --pit->second.count;
    } else {
      // DropAll must stand left of ||; on the right it would be skipped once owed is true, leaving
      // later symbols subscribed.
      owed = Shared::DropAll(*data, pit) || owed;
    }
  }
  s_->RemoveIfEmpty(topic, data);
  if (owed) s_->signal.Raise();
}

void GroupedSubKeeper::UnsubscribeAll() {
  WriterLock lock(s_->mu);
  bool owed = false;
  for (auto it = s_->subs.begin(); it != s_->subs.end();) {
    TopicMap& m = *it->second;
    for (auto pit = m.begin(); pit != m.end();) {
      // Taken first because DropAll may erase pit, which would invalidate it.
      auto next = std::next(pit);
      owed = Shared::DropAll(m, pit) || owed;
      pit = next;
    }
    it = m.empty() ? s_->subs.erase(it) : std::next(it);
  }
  if (owed) s_->signal.Raise();
}

void GroupedSubKeeper::ConfirmSub(std::string_view topic, std::span<const asset::Symbol> symbols) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return;
  for (const asset::Symbol& symbol : symbols) {
    auto pit = it->second->find(symbol);
    // A pair waiting for its unsubscription is left alone, even when the server's list still names
    // it.
    if (pit != it->second->end() && PendingSub(pit->second)) {
      pit->second.confirmed = true;
      pit->second.held = true;
    }
  }
}

void GroupedSubKeeper::ConfirmUnsub(std::string_view topic, bool all,
                                    std::span<const asset::Symbol> symbols) {
  WriterLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return;
  std::shared_ptr<TopicMap> data = it->second;
  const std::set<asset::Symbol> listed(symbols.begin(), symbols.end());
  for (auto pit = data->begin(); pit != data->end();) {
    // The comparison flips what the list means. With {A} listed, all false picks A and all true
    // picks everything but A; an empty list with all true picks the whole topic.
    const bool applies = listed.contains(pit->first) != all;
    // Wanted pairs survive even when picked; only an owed unsubscription is settled here.
    pit = applies && PendingUnsub(pit->second) ? data->erase(pit) : std::next(pit);
  }
  s_->RemoveIfEmpty(topic, data);
}

std::vector<asset::Symbol> GroupedSubKeeper::TopicSymbols(std::string_view topic) const {
  std::vector<asset::Symbol> out;
  ReaderLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return out;
  for (const auto& [symbol, p] : *it->second) {
    if (p.count > 0 && p.confirmed) out.push_back(symbol);
  }
  return out;
}

SubState GroupedSubKeeper::State(std::string_view topic, const asset::Symbol& symbol) const {
  ReaderLock lock(s_->mu);
  auto it = s_->subs.find(topic);
  if (it == s_->subs.end()) return SubState::kAbsent;
  auto pit = it->second->find(symbol);
  if (pit == it->second->end()) return SubState::kAbsent;
  if (pit->second.count == 0) return SubState::kPendingUnsub;
  return pit->second.confirmed ? SubState::kSubscribed : SubState::kPendingSub;
}

void GroupedSubKeeper::OnChange(ChangeFunc fn) { s_->signal.Add(std::move(fn)); }

Payloads GroupedSubKeeper::Payloads() {
  // Qualified because inside the class the plain name means this method.
  wsutil::Payloads out;
  out.pause = s_->pause;
  // Reading is enough, as nothing is marked sent here: until a pair is settled, another call lists
  // it again.
  ReaderLock lock(s_->mu);
  for (const auto& [topic, data] : s_->subs) {
    std::vector<asset::Symbol> subs;
    std::vector<asset::Symbol> unsubs;
    for (const auto& [symbol, p] : *data) {
      if (PendingSub(p)) subs.push_back(symbol);
      if (PendingUnsub(p)) unsubs.push_back(symbol);
    }
    if (!subs.empty()) {
      out.list.push_back(std::make_shared<GroupedPayload>(s_, topic, true, std::move(subs), data));
    }
    if (!unsubs.empty()) {
      out.list.push_back(
          std::make_shared<GroupedPayload>(s_, topic, false, std::move(unsubs), data));
    }
  }
  return out;
}

// Raises no signal, so whoever resets has to fetch Payloads itself to send what is owed again.
void GroupedSubKeeper::ResetAll() {
  WriterLock lock(s_->mu);
  for (auto it = s_->subs.begin(); it != s_->subs.end();) {
    TopicMap& m = *it->second;
    for (auto pit = m.begin(); pit != m.end();) {
      Pair& p = pit->second;
      if (p.count == 0) {
        pit = m.erase(pit);
        continue;
      }
      // count is kept: a pair with two users owes one subscription and still takes two Unsubscribe
      // calls to drop.
      p.confirmed = false;
      p.held = false;
      ++pit;
    }
    it = m.empty() ? s_->subs.erase(it) : std::next(it);
  }
}

// Waits for callbacks, so it must run without mu held: one that is calling into the keeper needs
// mu to finish.
void GroupedSubKeeper::Close() { s_->signal.Close(); }

}  // namespace qv::live::wsutil
