#include "09_beast/ws/wsserver/connection.h"

#include <array>
#include <iterator>
#include <vector>

#include "05_http/wsutil/close_error.h"

namespace qv::wsserver {

Connection::Connection(logutil::Logger log, std::shared_ptr<wsconn::Conn> ws, Context ctx,
                       CancelFunc stop, std::size_t queue_limit, Duration write_timeout)
    : log_(std::move(log)),
      ws_(std::move(ws)),
      ctx_(std::move(ctx)),
      stop_(std::move(stop)),
      queue_limit_(queue_limit),
      write_timeout_(write_timeout) {}

bool Connection::Offer(const Context& ctx, const Text& text, SteadyTime deadline) {
  if (ctx.Done()) return false;
  std::unique_lock lock(mu_);
  if (ctx_.Done()) return false;
  auto room = [&] { return queue_.size() < queue_limit_; };
  if (!room()) {
    // The slow path: wake on the caller's end as well as the connection's.
    std::optional<std::pair<Context, CancelFunc>> both;
    if (ctx.CanEnd()) both.emplace(WithAnyOf(std::array<Context, 2>{ctx, ctx_}));
    const Context& wait_ctx = both ? both->first : ctx_;
    bool ok = wait_ctx.WaitUntil(lock, cv_, deadline, room);
    if (both) both->second();
    if (!ok || ctx_.Done()) return false;
  }
  // The writer waits only for an empty queue, and publishers waiting for
  // room are woken by the writer: only the first message wakes anyone, so
  // a burst to many connections costs no wake-up per message.
  const bool was_empty = queue_.empty();
  queue_.push_back(text);
  if (was_empty) cv_.notify_all();
  return true;
}

bool Connection::Deliver(const Context& ctx, const Text& text, SteadyTime deadline) {
  if (Offer(ctx, text, deadline)) return true;
  if (!ctx.Done() && !ctx_.Done()) Abort();  // no room in time: too slow
  return false;
}

bool Connection::Ack(const Text& text, Duration timeout) {
  return Offer(Context(), text, std::chrono::steady_clock::now() + timeout);
}

void Connection::WriteLoop() {
  std::vector<Text> batch;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!ctx_.Wait(lock, cv_, [&] { return !queue_.empty(); })) return;
      // Everything queued goes out in one hand-over to the I/O.
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      cv_.notify_all();
    }
    Error err =
        ws_->WriteAll(ctx_, std::move(batch), std::chrono::steady_clock::now() + write_timeout_);
    batch.clear();
    if (err) {
      // Any write error ends the writer: the stream is of no further use.
      wsutil::LogError(err, false, log_);
      return;
    }
  }
}

bool Connection::Shut() {
  {
    std::lock_guard lock(mu_);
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
