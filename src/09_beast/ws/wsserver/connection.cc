#include "09_beast/ws/wsserver/connection.h"

#include <array>
#include <optional>
#include <utility>

#include "05_http/wsutil/close_error.h"

namespace qv::wsserver {

Connection::Connection(logutil::Logger log, std::shared_ptr<wsconn::Conn> ws, Context ctx,
                       CancelFunc stop, std::size_t queue_limit, Duration write_timeout)
    : log_(std::move(log)),
      ws_(std::move(ws)),
      ctx_(std::move(ctx)),
      stop_(std::move(stop)),
      queue_limit_(queue_limit),
      write_timeout_(write_timeout) {
  if (ctx_.CanEnd()) {
    ctx_watch_.emplace(ctx_, [this] { ctx_ended_.store(true, std::memory_order_release); });
  }
}

bool Connection::Offer(const Context& ctx, const Text& text, SteadyTime deadline,
                       wsconn::PumpBatch* batch) {
  UniqueLock lock(mu_);
  if (ended_ || ctx_ended_.load(std::memory_order_acquire)) return false;
  auto room = [&]() REQUIRES(mu_) { return ended_ || queue_.size() < queue_limit_; };
  if (!room()) {
    if (ctx.Done()) return false;
    if (batch) {
      // The pump that makes room may be among those still waiting there.
      lock.Unlock();
      batch->Flush();
      lock.Lock();
    }
    // The slow path: wake on the caller's end as well as the connection's.
    std::optional<ScopedContext> both;
    if (ctx.CanEnd()) both.emplace(WithAnyOf(std::array<Context, 2>{ctx, ctx_}));
    const Context& wait_ctx = both ? both->ctx() : ctx_;
    ++waiting_;
    bool ok = wait_ctx.WaitUntil(lock, cv_, deadline, room);
    --waiting_;
    if (!ok || ended_ || ctx_.Done()) return false;
  }
  queue_.push_back(text);
  // Only the message that finds the pump idle starts it: a burst to many
  // connections costs one hand-over to the I/O per connection, or with a
  // batch a few per I/O thread.
  if (pumping_) return true;
  pumping_ = true;
  lock.Unlock();
  if (batch) {
    ws_->Pump(shared_from_this(), write_timeout_, *batch);
  } else {
    ws_->Pump(shared_from_this(), write_timeout_);
  }
  return true;
}

bool Connection::Deliver(const Context& ctx, const Text& text, SteadyTime deadline,
                         wsconn::PumpBatch* batch) {
  if (Offer(ctx, text, deadline, batch)) return true;
  if (!ctx.Done() && !ctx_.Done()) Abort();  // no room in time: too slow
  return false;
}

bool Connection::Ack(const Text& text, Duration timeout) {
  return Offer(Context(), text, std::chrono::steady_clock::now() + timeout, nullptr);
}

void Connection::NextFrames(std::vector<Text>& batch) {
  MutexLock lock(mu_);
  if (queue_.empty() || shut_) {
    pumping_ = false;
    return;
  }
  batch.swap(queue_);
  if (waiting_ > 0) cv_.notify_all();
}

void Connection::PumpEnded(const Error& err) {
  {
    MutexLock lock(mu_);
    ended_ = true;
    queue_.clear();
    if (waiting_ > 0) cv_.notify_all();
  }
  // The reader notices the closed transport and ends the connection.
  if (err) wsutil::LogError(err, false, log_);
}

bool Connection::Shut() {
  {
    MutexLock lock(mu_);
    if (shut_) return false;
    shut_ = true;
    queue_.clear();
  }
  ws_->Close(wsutil::kStatusNormalClosure, "");
  stop_();
  return true;
}

void Connection::Abort() {
  ws_->Abort();
  stop_();
}

}  // namespace qv::wsserver
