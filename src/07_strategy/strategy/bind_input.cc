/*
 * Takes each stream hold at most once and turns its release into a queued clean-up. A Subscribe
 * operation checks its record under sub_mu_, takes the hold and passes the release through Hold to
 * CollectWaste, which queues it under waste_mu_. DisposeWaste later empties that queue and runs it
 * with no lock held. The context and symbol never change after construction, so reading them needs
 * no lock.
 */
#include "07_strategy/strategy/bind_input.h"

#include <utility>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/run_inputs.h"
#include "07_strategy/strategy/stratutil/context_data.h"

namespace qv::strategy {

// RunContext reads symbol before symbol_ moves from it. This relies on ctx_ being declared before
// symbol_ in the class, since members are initialized in declaration order.
BindInput::BindInput(const qv::Context& ctx, asset::Symbol symbol, chartutil::Interval interval,
                     std::shared_ptr<const scout::Accessor> scout,
                     std::shared_ptr<exchutil::StreamHolds> holds)
    : ctx_(RunContext(ctx, symbol)),
      symbol_(std::move(symbol)),
      interval_(std::move(interval)),
      scout_(std::move(scout)),
      holds_(std::move(holds)) {}

void BindInput::CollectWaste(std::vector<stratutil::CleanUp> cleanups) {
  std::lock_guard lock(waste_mu_);
  for (stratutil::CleanUp& c : cleanups) {
    // Empty functions are dropped here, so DisposeWaste can call each entry without checking it.
    if (c) waste_.push_back(std::move(c));
  }
}

std::optional<stratutil::Value> BindInput::ContextData(std::string_view path) const {
  return stratutil::FromContext(ctx_, path);
}

// The subscribe operations hold the subscription lock across the hold's
// call: a second task asking for the same kind must find it held, not take
// a second hold. The holds subscribe handlers that do nothing: the stream's
// data reaches the exchange cache through its relays.

void BindInput::Hold(exchutil::Unsubscribe release) {
  std::vector<stratutil::CleanUp> cleanup;
  cleanup.emplace_back([release = std::move(release)](const qv::Context&) -> qv::Error {
    if (release) release();
    return {};
  });
  CollectWaste(std::move(cleanup));
}

void BindInput::SubscribeAccountInfo() {
  std::lock_guard lock(sub_mu_);
  if (account_) return;
  Hold(holds_->HoldAccountInfo());
  // Set last: if taking the hold throws, the kind stays unmarked and a later call tries again.
  account_ = true;
}

void BindInput::SubscribeCandle() {
  std::lock_guard lock(sub_mu_);
  if (candle_) return;
  Hold(holds_->HoldCandle(symbol_, interval_));
  candle_ = true;
}

void BindInput::SubscribeOrder(const exchutil::OrderStatus& status) {
  std::lock_guard lock(sub_mu_);
  if (orders_.contains(status)) return;
  Hold(holds_->HoldOrder(status, symbol_));
  orders_.insert(status);
}

void BindInput::SubscribePositions() {
  std::lock_guard lock(sub_mu_);
  if (positions_) return;
  Hold(holds_->HoldPositions());
  positions_ = true;
}

void BindInput::SubscribeTicker() {
  std::lock_guard lock(sub_mu_);
  if (ticker_) return;
  Hold(holds_->HoldTicker(symbol_));
  ticker_ = true;
}

Result<std::shared_ptr<telegram::Telegram>> BindInput::Telegram() {
  if (scout_ == nullptr) return Fail(scout::ErrTelegramNotConfigured);
  return scout_->Telegram();
}

std::string BindInput::UniqueID(std::string_view text) const {
  return std::string(text) + symbol_.String();
}

qv::Error BindInput::DisposeWaste(const qv::Context& ctx) {
  std::vector<stratutil::CleanUp> owed;
  {
    std::lock_guard lock(waste_mu_);
    // Swapping gives this call sole ownership of the entries, so a disposal running at the same
    // time cannot run them too.
    owed.swap(waste_);
  }
  std::vector<stratutil::CleanUp> failed;
  std::vector<qv::Error> errs;
  for (stratutil::CleanUp& c : owed) {
    qv::Error err = c(ctx);
    if (!err) continue;
    errs.push_back(std::move(err));
    failed.push_back(std::move(c));
  }
  if (errs.empty()) return {};
  {
    // The failed ones stay owed, ahead of anything collected meanwhile.
    std::lock_guard lock(waste_mu_);
    // With b and d failed and e collected meanwhile, the queue becomes b, d, e.
    for (stratutil::CleanUp& c : waste_) failed.push_back(std::move(c));
    waste_.swap(failed);
  }
  // A lone error is returned unwrapped, so it still compares equal to the one the clean-up gave.
  if (errs.size() == 1) return errs.front();
  return errutil::Combine(errs);
}

std::size_t BindInput::WasteSize() const {
  std::lock_guard lock(waste_mu_);
  return waste_.size();
}

}  // namespace qv::strategy
