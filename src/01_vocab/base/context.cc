#include "01_vocab/base/context.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <thread>
#include <vector>

namespace qv {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace context_internal {

class State {
 public:
  // A value node: ends with its parent.
  State(std::shared_ptr<State> parent, const void* key, std::any value)
      : parent_(std::move(parent)), key_(key), value_(std::move(value)) {
    canceller_ = parent_ ? parent_->canceller_ : nullptr;
    set_deadline(parent_ ? parent_->deadline() : std::nullopt);
  }

  // A cancellable node.
  explicit State(std::shared_ptr<State> parent) : parent_(std::move(parent)) {
    canceller_ = this;
    set_deadline(parent_ ? parent_->deadline() : std::nullopt);
  }

  // A node that ends as soon as any of the sources ends; values come from
  // the first source that has one.
  explicit State(std::vector<std::shared_ptr<State>> sources) : sources_(std::move(sources)) {
    canceller_ = this;
    std::optional<SteadyTime> earliest;
    for (const auto& src : sources_) {
      std::optional<SteadyTime> d = src->deadline();
      if (d && (!earliest || *d < *earliest)) earliest = d;
    }
    set_deadline(earliest);
  }

  ~State();

  // Links a cancellable node to its parent; must run once the node is owned
  // by a shared_ptr and before it is handed out.
  void Link() {
    if (parent_ && parent_->canceller_) {
      State* up = parent_->canceller_;
      links_.emplace_back(up->source_.get_token(), [this, up] { Cancel(up->Reason()); });
    }
    for (const auto& src : sources_) {
      if (State* up = src->canceller_) {
        links_.emplace_back(up->source_.get_token(), [this, up] { Cancel(up->Reason()); });
      }
    }
  }

  void Cancel(const Error& reason);

  // Cancels the node and drops its links to its parents: a cancelled node
  // has nothing more to learn from them, and a parent that ends later then
  // runs no callback of ours (each callback run costs the parent a wake-up
  // call to the kernel, which a request that ends its own contexts first
  // would pay for every one of them).
  void CancelAndUnlink(const Error& reason) {
    Cancel(reason);
    std::list<std::stop_callback<std::function<void()>>> links;
    {
      std::lock_guard lock(mu_);
      links.swap(links_);
    }
    // Destroyed outside the lock: a link callback running on another thread
    // meanwhile takes mu_, and destroying its handle waits for it.
  }

  Error Reason() const {
    if (!canceller_) return Error();
    std::lock_guard lock(canceller_->mu_);
    return canceller_->reason_;
  }

  std::stop_token Token() const {
    return canceller_ ? canceller_->source_.get_token() : std::stop_token();
  }

  const std::any* Find(const void* key) const {
    for (const State* s = this; s; s = s->parent_.get()) {
      if (s->key_ == key && s->key_ != nullptr) return &s->value_;
      for (const auto& src : s->sources_) {
        if (const std::any* v = src->Find(key)) return v;
      }
    }
    return nullptr;
  }

  void SetTimer(std::pair<SteadyTime, uint64_t> key) {
    std::lock_guard lock(mu_);
    timer_key_ = key;
    has_timer_ = true;
  }

  std::optional<SteadyTime> deadline() const {
    if (deadline_state_.load(std::memory_order_acquire) != kDeadlineSet) return std::nullopt;
    return SteadyTime(SteadyTime::duration(deadline_at_.load(std::memory_order_relaxed)));
  }
  // Before the node is handed out.
  void set_deadline(std::optional<SteadyTime> d) {
    deadline_at_.store(d ? d->time_since_epoch().count() : 0, std::memory_order_relaxed);
    deadline_state_.store(d ? kDeadlineSet : kNoDeadline, std::memory_order_release);
  }
  // Gives a node without a deadline one (its owner's SetDeadline), while
  // other threads may read it; false when it has one already.
  bool AddDeadline(SteadyTime d) {
    uint8_t none = kNoDeadline;
    if (!deadline_state_.compare_exchange_strong(none, kDeadlineClaimed,
                                                 std::memory_order_acquire)) {
      return false;
    }
    deadline_at_.store(d.time_since_epoch().count(), std::memory_order_relaxed);
    deadline_state_.store(kDeadlineSet, std::memory_order_release);
    return true;
  }

 private:
  static constexpr uint8_t kNoDeadline = 0;
  static constexpr uint8_t kDeadlineClaimed = 1;  // being set; reads as none until then
  static constexpr uint8_t kDeadlineSet = 2;
  std::atomic<SteadyTime::rep> deadline_at_{0};
  std::atomic<uint8_t> deadline_state_{kNoDeadline};

  std::pair<SteadyTime, uint64_t> timer_key_{};
  bool has_timer_ = false;

  std::shared_ptr<State> parent_;
  std::vector<std::shared_ptr<State>> sources_;
  State* canceller_ = nullptr;  // nearest cancellable node (this one when cancellable)
  const void* key_ = nullptr;
  std::any value_;

  // Guards reason_ and links_.
  mutable std::mutex mu_;
  Error reason_;
  std::stop_source source_;
  // Destroyed first (declared last): a callback may be running on another
  // thread until its handle is gone.
  std::list<std::stop_callback<std::function<void()>>> links_;
};

namespace {

// One thread for every context deadline of the process.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService();  // lives for the whole process
    return *service;
  }

  std::pair<SteadyTime, uint64_t> Add(SteadyTime when, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(when, next_id_++);
    if (spare_.empty()) {
      timers_.emplace(key, std::move(state));
    } else {
      Timers::node_type node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = key;
      node.mapped() = std::move(state);
      timers_.insert(std::move(node));
    }
    // Only a timer due before the thread wakes anyway needs to wake it: a
    // run of requests, each with a deadline of its own that it removes
    // again, then costs no wake-up each.
    if (when < wakes_at_) {
      wakes_at_ = when;
      cv_.notify_one();
    }
    return key;
  }

  // The thread is not woken: when it wakes for a timer removed meanwhile,
  // it just sleeps on until the next one.
  void Remove(const std::pair<SteadyTime, uint64_t>& key) {
    std::lock_guard lock(mu_);
    Timers::node_type node = timers_.extract(key);
    if (node.empty()) return;
    node.mapped().reset();
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  }

 private:
  TimerService() {
    spare_.reserve(kSpareNodes);
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wakes_at_ = SteadyTime::max();
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      SteadyTime when = it->first.first;
      if (std::chrono::steady_clock::now() < when) {
        wakes_at_ = when;
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<State> weak = std::move(it->second);
      timers_.erase(it);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  using Timers = std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<State>>;
  // Nodes of removed timers, for the next ones: a request that adds its
  // deadline and removes it again then allocates nothing under the lock.
  static constexpr std::size_t kSpareNodes = 256;

  // Guards timers_, spare_, next_id_ and wakes_at_; cv_ wakes the timer
  // thread.
  std::mutex mu_;
  std::condition_variable cv_;
  Timers timers_;
  std::vector<Timers::node_type> spare_;
  uint64_t next_id_ = 0;
  // When the waiting thread wakes at the latest (the earliest timer it knew
  // of); an Add due before then wakes it sooner. Until the thread first
  // waits it looks at the timers anyway, hence no wake-up is needed.
  SteadyTime wakes_at_ = SteadyTime::min();
};

}  // namespace

State::~State() {
  if (has_timer_) TimerService::Get().Remove(timer_key_);
}

void State::Cancel(const Error& reason) {
  bool had_timer = false;
  std::pair<SteadyTime, uint64_t> key;
  {
    std::lock_guard lock(mu_);
    if (reason_) return;
    reason_ = reason ? reason : ErrCanceled;
    had_timer = has_timer_;
    key = timer_key_;
    has_timer_ = false;
  }
  if (had_timer) TimerService::Get().Remove(key);
  // Outside the lock: this runs the children's callbacks synchronously.
  source_.request_stop();
}

}  // namespace context_internal

using context_internal::State;

bool Context::Done() const { return state_ && state_->Token().stop_requested(); }

Error Context::Err() const { return state_ ? state_->Reason() : Error(); }

bool Context::CanEnd() const { return state_ && state_->Token().stop_possible(); }

std::optional<SteadyTime> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

std::stop_token Context::Token() const { return state_ ? state_->Token() : std::stop_token(); }

const std::any* Context::FindValue(const void* key) const {
  return state_ ? state_->Find(key) : nullptr;
}

void Context::WaitDone() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, Token(), [] { return false; });
}

bool Context::SleepFor(Duration d) const {
  if (d.count() <= 0) return !Done();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = std::chrono::steady_clock::now() + d;
  cv.wait_until(lock, Token(), until, [] { return false; });
  return !Done();
}

ScopedContext WithCancel(const Context& parent) {
  auto state = std::make_shared<State>(parent.state_);
  state->Link();
  return ScopedContext(Context(state), [state] { state->CancelAndUnlink(ErrCanceled); });
}

namespace {
// Ends state at its deadline: at once when it has passed, else by the timer
// service.
void ArmDeadline(const std::shared_ptr<State>& state, SteadyTime deadline) {
  if (state->Token().stop_requested()) return;
  if (std::chrono::steady_clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded);
  } else {
    state->SetTimer(context_internal::TimerService::Get().Add(deadline, state));
  }
}
}  // namespace

ScopedContext WithDeadline(const Context& parent, SteadyTime deadline) {
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto state = std::make_shared<State>(parent.state_);
  state->set_deadline(deadline);
  state->Link();
  ArmDeadline(state, deadline);
  return ScopedContext(Context(state), [state] { state->CancelAndUnlink(ErrCanceled); });
}

ScopedContext WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

ScopedContext WithAnyOf(std::span<const Context> contexts) {
  std::vector<std::shared_ptr<State>> sources;
  for (const Context& c : contexts) {
    if (c.state_) sources.push_back(c.state_);
  }
  auto state = std::make_shared<State>(std::move(sources));
  state->Link();
  return ScopedContext(Context(state), [state] { state->CancelAndUnlink(ErrCanceled); });
}

Context WithValueAny(const Context& parent, const void* key, std::any value) {
  return Context(std::make_shared<State>(parent.state_, key, std::move(value)));
}

ContextOwner::ContextOwner(const Context& parent) {
  auto state = std::make_shared<State>(parent.state_);
  state->Link();
  ctx_ = Context(std::move(state));
}

void ContextOwner::Cancel() const {
  if (ctx_.state_) ctx_.state_->CancelAndUnlink(ErrCanceled);
}

bool ContextOwner::SetDeadline(SteadyTime deadline) const {
  const std::shared_ptr<State>& state = ctx_.state_;
  if (!state || !state->AddDeadline(deadline)) return false;
  ArmDeadline(state, deadline);
  return true;
}

DoneCallback::DoneCallback(const Context& ctx, std::function<void()> fn) {
  std::stop_token token = ctx.Token();
  if (token.stop_possible()) cb_.emplace(std::move(token), std::move(fn));
}

DoneCallback::~DoneCallback() = default;

}  // namespace qv
