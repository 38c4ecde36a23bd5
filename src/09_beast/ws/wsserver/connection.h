// One accepted connection of the WebSocket server (internal to the package).
//
// Outbound messages wait in a bounded queue that the connection's I/O drains
// (Conn::Pump): the first message queued starts the pump, which takes the
// whole queue at each turn, so no thread is woken per message and none is
// kept per connection. A publish that finds the queue full waits for room
// until its deadline: a connection that cannot take a message by then is
// too slow and is closed, so that it cannot stall a topic for the others.
#ifndef QV_09_BEAST_WS_WSSERVER_CONNECTION_H_
#define QV_09_BEAST_WS_WSSERVER_CONNECTION_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/mutex.h"
#include "03_log/logutil/logger.h"
#include "09_beast/ws/internal/wsconn/conn.h"

namespace qv::wsserver {

using Text = std::shared_ptr<const std::string>;

class Connection final : public wsconn::FrameSource,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(logutil::Logger log, std::shared_ptr<wsconn::Conn> ws, Context ctx, CancelFunc stop,
             std::size_t queue_limit, Duration write_timeout);

  // Set once at creation, never replaced.
  const Context& ctx() const { return ctx_; }
  const logutil::Logger& log() const { return log_; }
  wsconn::Conn& ws() { return *ws_; }
  Duration write_timeout() const { return write_timeout_; }

  // Queues a published message; when the queue is full, waits for room
  // until ctx ends, the connection ends or deadline passes (then the
  // connection is closed as too slow). Returns whether it was queued. ctx
  // is not consulted while there is room: a publish checks its own end
  // once, not once per delivery. With batch, a pump this starts waits
  // there (see wsconn::PumpBatch).
  bool Deliver(const Context& ctx, const Text& text, SteadyTime deadline,
               wsconn::PumpBatch* batch = nullptr);
  // Queues an acknowledgement; waits for room at most timeout, then drops it.
  bool Ack(const Text& text, Duration timeout);

  // Ends the context and closes the transport with status 1000; what is
  // still queued is dropped. Returns whether this call was the first.
  bool Shut();
  // Ends the context and drops the transport at once (a connection too slow
  // to close politely).
  void Abort();

  // The pump's side (wsconn::FrameSource), on the connection's I/O.
  void NextFrames(std::vector<Text>& batch) override;
  void PumpEnded(const Error& err) override;

 private:
  bool Offer(const Context& ctx, const Text& text, SteadyTime deadline, wsconn::PumpBatch* batch);

  logutil::Logger log_;
  std::shared_ptr<wsconn::Conn> ws_;
  Context ctx_;
  CancelFunc stop_;
  std::size_t queue_limit_;
  Duration write_timeout_;

  // cv_ wakes the publishers that wait for room.
  Mutex mu_;
  std::condition_variable_any cv_;
  // Swapped with the pump's batch as a whole, so that neither side
  // allocates once both have grown to the usual batch.
  std::vector<Text> queue_ GUARDED_BY(mu_);
  bool pumping_ GUARDED_BY(mu_) = false;  // a pump runs or is about to: it will see the queue
  int waiting_ GUARDED_BY(mu_) = 0;       // publishers waiting for room
  bool ended_ GUARDED_BY(mu_) = false;    // the pump stopped for good: nothing goes out any more
  bool shut_ GUARDED_BY(mu_) = false;

  // Set once ctx_ has ended: a fan-out asks every connection, and asking
  // the context itself costs more than the whole delivery otherwise.
  std::atomic<bool> ctx_ended_{false};
  std::optional<DoneCallback> ctx_watch_;  // last: unregistered first
};

}  // namespace qv::wsserver

#endif  // QV_09_BEAST_WS_WSSERVER_CONNECTION_H_
