// Positions and account data: the read paths and the events that refresh
// them.
#include "10_exchange/cache/state.h"

namespace qv::cache {

namespace {

// Each cache is used for a single value covering the whole account, so one fixed key is enough.
constexpr uint64_t kPositionsKey = 1;
constexpr uint64_t kAccountInfoKey = 2;

}  // namespace

// A failed fetch is returned without being stored. With no position lifetime the fetched positions
// are not stored either, so the next miss asks the exchange again.
Result<exchutil::Positions> Exchange::Positions(const Context& ctx) {
  State& s = *state_;
  s.log.Debug("fetching cached positions");
  if (auto item = s.positions.Get(kPositionsKey)) {
    s.Count(s.metrics.position_memory_cache_uses, 1, {});
    return item->Value();
  }
  s.log.Debug("fetching positions from the live exchange");
  Result<exchutil::Positions> live = s.inner->Positions(ctx);
  if (!live) return live;
  s.Count(s.metrics.position_exchange_uses, 1, {});
  if (std::optional<Duration> ttl = s.TTL(&State::Lifetimes::position)) {
    // HandlePositions holds the same lock across its read, merge and write. Without it this Set
    // could fall between those steps and be overwritten by a merge of the older positions.
    std::lock_guard lock(s.positions_mu);
    s.positions.Set(kPositionsKey, *live, *ttl);
    s.Count(s.metrics.position_memory_cache_insertions, 1, {{"event", "false"}});
  }
  return live;
}

// Folds an event into the held positions: with A at 1 and B at 2, a change of B to 3 leaves A at 1
// and B at 3, stored with a full lifetime.
void Exchange::State::HandlePositions(const exchutil::Positions& changes) {
  const std::optional<Duration> ttl = TTL(&Lifetimes::position);
  if (!ttl) return;
  {
    std::lock_guard lock(positions_mu);
    // Events only update positions a request has fetched: they name the
    // changed assets alone.
    auto item = positions.Get(kPositionsKey);
    if (!item) return;
    exchutil::Positions merged = item->Value();
    for (const auto& [asset, position] : changes) merged.insert_or_assign(asset, position);
    positions.Set(kPositionsKey, std::move(merged), *ttl);
  }
  Count(metrics.position_memory_cache_insertions, 1, {{"event", "true"}});
}

Result<exchutil::AccountInfo> Exchange::AccountInfo(const Context& ctx) {
  State& s = *state_;
  if (auto item = s.account_info.Get(kAccountInfoKey)) {
    s.Count(s.metrics.account_info_memory_cache_uses, 1, {});
    return item->Value();
  }
  Result<exchutil::AccountInfo> live = s.inner->AccountInfo(ctx);
  if (!live) return live;
  s.Count(s.metrics.account_info_exchange_uses, 1, {});
  if (std::optional<Duration> ttl = s.TTL(&State::Lifetimes::account_info)) {
    s.account_info.Set(kAccountInfoKey, *live, *ttl);
    s.Count(s.metrics.account_info_memory_cache_insertions, 1, {{"event", "false"}});
  }
  return live;
}

// The event's info replaces the held value whole, so unlike positions it needs no earlier fetch
// and no lock around a read and a write.
void Exchange::State::HandleAccountInfo(const exchutil::AccountInfo& info) {
  const std::optional<Duration> ttl = TTL(&Lifetimes::account_info);
  if (!ttl) return;
  account_info.Set(kAccountInfoKey, info, *ttl);
  Count(metrics.account_info_memory_cache_insertions, 1, {{"event", "true"}});
}

}  // namespace qv::cache
