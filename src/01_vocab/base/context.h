// Cancellation scopes.
//
// A Context is a handle to the cancellation scope of a call or a task. It
// ends when it is cancelled, when its deadline passes, or when its parent
// ends, and it tells why (ErrCanceled or ErrDeadlineExceeded, both compared by
// identity). It may carry a deadline and values by key. A default Context is
// the never-ending root.
//
// Every blocking wait in the system takes a Context and returns when it ends:
// use Wait/WaitUntil with a condition variable, SleepFor, or OnDone for a
// callback. Deadlines are fired by one process-wide timer service on the
// steady clock.
//
// Thread safety: a Context may be shared and used from any number of threads;
// cancel functions may be called any number of times from any thread.
#ifndef QV_01_VOCAB_BASE_CONTEXT_H_
#define QV_01_VOCAB_BASE_CONTEXT_H_

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <tuple>
#include <utility>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv {

// "context canceled" and "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

using CancelFunc = std::function<void()>;

// A typed key for context values; compare by address, so declare keys as
// static objects.
template <class T>
struct ContextKey {};

namespace context_internal {
class State;
}
class ScopedContext;

class Context {
 public:
  // The root context: never ends, has no deadline and no values.
  Context() = default;
  static Context Background() { return Context(); }

  // Whether the context has ended.
  bool Done() const;
  // Why it ended: empty while running, else ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Whether the context can end at all (the root and its value children cannot).
  bool CanEnd() const;
  std::optional<SteadyTime> Deadline() const;
  // A stop token that is requested when the context ends.
  std::stop_token Token() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Waits on cv (lock held) until pred() holds or the context ends. Returns
  // pred()'s final value. lock: a std::unique_lock<std::mutex>, or a
  // UniqueLock (base/mutex.h) of an annotated Mutex.
  template <class Lock, class Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }
  // As Wait, also giving up at the steady-clock time until.
  template <class Lock, class Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, SteadyTime until, Pred pred) const {
    return cv.wait_until(lock, Token(), until, std::move(pred));
  }

  // Blocks until the context ends.
  void WaitDone() const;
  // Blocks until the context ends or d has passed; true when d passed first.
  bool SleepFor(Duration d) const;

  const std::shared_ptr<context_internal::State>& state() const { return state_; }

 private:
  friend class context_internal::State;
  explicit Context(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}
  const std::any* FindValue(const void* key) const;

  friend ScopedContext WithCancel(const Context& parent);
  friend ScopedContext WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithValueAny(const Context& parent, const void* key, std::any value);
  friend ScopedContext WithAnyOf(std::span<const Context> contexts);
  friend class ContextOwner;

  std::shared_ptr<context_internal::State> state_;
};

// The owner's side of a cancellable child context, for one that learns its
// deadline only after it was handed out: the HTTP server makes each
// request's context this way and the deadline middleware sets the deadline
// on it, so that a request needs no second context for it. An empty owner
// holds the root context.
class ContextOwner {
 public:
  ContextOwner() = default;
  // A child that ends when Cancel is called or the parent ends.
  explicit ContextOwner(const Context& parent);

  const Context& ctx() const { return ctx_; }
  // Ends the context with ErrCanceled; any number of times, from any thread.
  void Cancel() const;
  // Makes the context end at deadline with ErrDeadlineExceeded and report it
  // as its Deadline, as WithDeadline's child would. Only for a context that
  // has no deadline (none of its own, none from its parent): otherwise
  // false, and nothing changes. Children made before keep their own
  // Deadline (none) but end with it.
  bool SetDeadline(SteadyTime deadline) const;

 private:
  Context ctx_;
};

// A cancellable child context with its cancel function, owned by a scope:
// the context is cancelled when its owner is destroyed, however the scope
// is left, so no way out forgets to release it (and its timer). It unpacks
// as before:
//
//   auto [ctx, cancel] = WithTimeout(parent, 5 * kSecond);
//   ... cancel() where it should end earlier; it ends at the scope's end
//   anyway.
//
// A context that must outlive the scope (a connection's, a cancel kept by
// a registry) is handed out with Release. Moving transfers the ownership;
// a moved-from or default owner holds the root context and cancels nothing.
class [[nodiscard]] ScopedContext {
 public:
  ScopedContext() = default;
  ScopedContext(Context ctx, CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~ScopedContext() { Cancel(); }
  ScopedContext(ScopedContext&& o) noexcept
      : ctx_(std::exchange(o.ctx_, Context())), cancel_(std::exchange(o.cancel_, nullptr)) {}
  // Cancels the context held before.
  ScopedContext& operator=(ScopedContext&& o) noexcept {
    if (this != &o) {
      Cancel();
      ctx_ = std::exchange(o.ctx_, Context());
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // Ends the context with ErrCanceled; any number of times, from any thread.
  void Cancel() const {
    if (cancel_) cancel_();
  }
  // The context and its cancel function, no longer cancelled here: the
  // caller calls cancel when done with it.
  std::pair<Context, CancelFunc> Release() && {
    return {std::exchange(ctx_, Context()), std::exchange(cancel_, nullptr)};
  }

  // For the structured binding [ctx, cancel]: the context and a cancel
  // function that stays owned here.
  template <std::size_t I>
  const auto& get() const {
    static_assert(I < 2);
    if constexpr (I == 0) {
      return ctx_;
    } else {
      return cancel_;
    }
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// A child that ends when cancel is called, the owner goes or the parent
// ends.
ScopedContext WithCancel(const Context& parent);
// A child that also ends at the deadline (the parent's earlier deadline wins).
ScopedContext WithDeadline(const Context& parent, SteadyTime deadline);
ScopedContext WithTimeout(const Context& parent, Duration timeout);

// A context that ends as soon as any of contexts ends (with that one's
// reason), when cancel is called or the owner goes. Its deadline is the
// earliest of theirs; a value comes from the first of them that has one.
ScopedContext WithAnyOf(std::span<const Context> contexts);

Context WithValueAny(const Context& parent, const void* key, std::any value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueAny(parent, &key, std::any(std::move(value)));
}

// Runs fn once when ctx ends (at once, on this thread, when it already has).
// The callback is unregistered when the returned handle is destroyed.
class DoneCallback {
 public:
  DoneCallback(const Context& ctx, std::function<void()> fn);
  ~DoneCallback();
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

}  // namespace qv

template <>
struct std::tuple_size<qv::ScopedContext> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, qv::ScopedContext> {
  using type = const qv::Context;
};
template <>
struct std::tuple_element<1, qv::ScopedContext> {
  using type = const qv::CancelFunc;
};

#endif  // QV_01_VOCAB_BASE_CONTEXT_H_
