// One WebSocket connection, as the client and the server packages use it.
//
// A Conn reads whole messages and writes text frames with blocking calls
// that take a Context; the WebSocket library stays inside this package. One
// Read and one Write may run at the same time (from two tasks); Close and
// Abort may be called from any thread at any time, any number of times.
//
// Errors use the kinds of wsutil: a close frame becomes a CloseError (a
// message over the read limit is a CloseError 1009, this side having failed
// the connection with that code), a connection this side closed gives
// ErrClosedConn, an end of stream without a closing handshake gives
// ErrUnexpectedEOF. An operation cut short by its context (or by a write
// deadline) fails with the context's error and leaves the connection closed,
// unless a closing handshake is already under way, which it lets finish.
//
// A server with many connections uses ReadAsync and Pump instead, so that
// no thread waits on any one connection; Pump and Write/WriteAll must not be
// mixed on one connection.
//
// A dialled connection has I/O of its own: its owner runs RunIO on a task,
// which returns once the connection is closed. A connection accepted from
// the HTTP server runs on the server's I/O threads; RunIO returns at once.
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_CONN_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_CONN_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::wsconn {

// "unexpected EOF": the peer ended the stream without a closing handshake.
extern const Error ErrUnexpectedEOF;

// A server that answered the opening handshake with another status than
// 101: Dial's error then carries that status.
class HandshakeRefusal final : public ErrorRecord {
 public:
  explicit HandshakeRefusal(int status) : status_(status) {}
  int status() const { return status_; }
  // "failed to WebSocket dial: expected handshake response status code 101
  // but got <status>".
  std::string Text() const override;

 private:
  int status_;
};

// The status a refused opening handshake was answered with; 0 when err is
// no refusal (the transport failed, or nothing was dialled).
int RefusedStatus(const Error& err);

struct Message {
  bool binary = false;
  std::string data;
};

// Where Pump takes the frames it writes from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Replaces batch, empty (its frames are written; its room may be reused),
  // with the next frames to write, in order, on the connection's I/O; none
  // stops the pump until the next Pump.
  virtual void NextFrames(std::vector<std::shared_ptr<const std::string>>& batch) = 0;
  // The pump has stopped for good, on the connection's I/O or in Pump: err
  // is empty when the connection is closing or closed, else why a write
  // failed (the transport is then closed). Frames not written are dropped.
  virtual void PumpEnded(const Error& err) = 0;
};

class Conn;

// The pumps that one fan-out starts: each waits here, and those of one I/O
// thread go to it together, so that a publish to many connections wakes
// each thread a few times rather than once per connection. A thread's
// share goes once kFlushAt of its pumps wait, so that it starts on them
// while the fan-out goes on; the rest go with Flush. Used by one thread.
class PumpBatch {
 public:
  static constexpr std::size_t kFlushAt = 64;

  PumpBatch() = default;
  PumpBatch(const PumpBatch&) = delete;
  PumpBatch& operator=(const PumpBatch&) = delete;
  ~PumpBatch() { Flush(); }

  // Hands every pump that waits to its connection's I/O.
  void Flush();

  // The connections' side: a pump admitted to the I/O that io names.
  void Add(const void* io, std::shared_ptr<Conn> conn, std::shared_ptr<FrameSource> source,
           Duration timeout);

 private:
  struct Start {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<FrameSource> source;
    Duration timeout;
  };
  struct Group {
    const void* io;
    std::vector<Start> starts;
  };
  static void Send(std::vector<Start> starts);

  std::vector<Group> groups_;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads the next whole message (text or binary).
  virtual Result<Message> Read(const Context& ctx) = 0;
  // Writes text as one text frame; the deadline, when given, bounds the
  // write like the end of ctx does.
  virtual Error Write(const Context& ctx, std::shared_ptr<const std::string> text,
                      std::optional<SteadyTime> deadline = std::nullopt) = 0;
  // Writes each text as one text frame, in order; the deadline bounds the
  // whole batch.
  virtual Error WriteAll(const Context& ctx, std::vector<std::shared_ptr<const std::string>> texts,
                         std::optional<SteadyTime> deadline = std::nullopt) = 0;
  // Reads the next whole message without waiting: done runs once, on the
  // connection's I/O (or at once, on this thread, when the connection is
  // finished), with what Read(ctx) would return. One read at a time.
  virtual void ReadAsync(const Context& ctx, std::function<void(Result<Message>)> done) = 0;
  // Writes what source gives as text frames, on the connection's I/O,
  // until it gives none; a batch that takes longer than timeout to go out
  // fails the connection like a write deadline. Returns at once. The caller
  // starts one pump at a time: a second only once the source has given
  // none.
  virtual void Pump(std::shared_ptr<FrameSource> source, Duration timeout) = 0;
  // As Pump, but the pump starts once batch hands it over (at the latest
  // with its Flush); a connection already finished ends it at once.
  virtual void Pump(std::shared_ptr<FrameSource> source, Duration timeout, PumpBatch& batch) = 0;
  // Starts the closing handshake with code and reason and returns at once;
  // the transport is closed when the handshake ends or after a short grace
  // period. Calls after the first do nothing.
  virtual void Close(int code, std::string reason) = 0;
  // Closes the transport at once, without a handshake.
  virtual void Abort() = 0;
  // Largest inbound message in bytes.
  virtual void SetReadLimit(std::size_t bytes) = 0;

  // When the peer last sent anything (a data frame or any part of one, a
  // ping, a pong, a close frame), for telling a quiet peer from a lost
  // path; the connection's making counts as the first. Frames are seen
  // only while a Read is under way. Stamped on the steady time of the
  // dial's clock (the real clock for accepted connections).
  virtual SteadyTime LastReceived() const = 0;
  // When the last pong came; the epoch before any.
  virtual SteadyTime LastPong() const = 0;
  // Sends a ping frame and returns at once; does nothing while an earlier
  // ping is still going out or once the connection is closing. The pong
  // shows in LastPong.
  virtual void Ping() = 0;
  // See the file comment.
  virtual void RunIO() = 0;

 private:
  friend class PumpBatch;
  // Runs run on this connection's I/O; it was admitted there (the I/O
  // runs until run has run).
  virtual void PostAdmitted(std::move_only_function<void()> run) = 0;
  // On this connection's I/O: starts the pump that Pump(..., batch)
  // admitted.
  virtual void StartAdmitted(std::shared_ptr<FrameSource> source, Duration timeout) = 0;
};

inline void PumpBatch::Add(const void* io, std::shared_ptr<Conn> conn,
                           std::shared_ptr<FrameSource> source, Duration timeout) {
  auto g = groups_.begin();
  while (g != groups_.end() && g->io != io) ++g;
  if (g == groups_.end()) g = groups_.insert(g, Group{io, {}});
  g->starts.push_back(Start{std::move(conn), std::move(source), timeout});
  if (g->starts.size() >= kFlushAt) Send(std::exchange(g->starts, {}));
}

inline void PumpBatch::Flush() {
  for (auto& g : groups_) {
    if (!g.starts.empty()) Send(std::exchange(g.starts, {}));
  }
}

inline void PumpBatch::Send(std::vector<Start> starts) {
  Conn* first = starts.front().conn.get();
  first->PostAdmitted([starts = std::move(starts)]() mutable {
    for (auto& s : starts) s.conn->StartAdmitted(std::move(s.source), s.timeout);
  });
}

struct DialOptions {
  std::string url;  // ws:// or wss://
  // Extra request headers of the opening handshake.
  std::vector<std::pair<std::string, std::string>> headers;
  // What LastReceived and LastPong count on; null: the real clock. Outlives
  // the connection.
  qv::Clock* clock = nullptr;
};

// Dials the URL and runs the opening handshake under ctx (and at most
// kHandshakeTimeout). wss verifies the server's certificate against the
// system store (honouring SSL_CERT_FILE and SSL_CERT_DIR) and its host name,
// and sends the host name by SNI.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const DialOptions& opts);

inline constexpr Duration kHandshakeTimeout = 30 * kSecond;
// How long one outbound message may take to go out before the connection is
// given up: a peer that stops reading must not hold its writer for ever.
inline constexpr Duration kWriteTimeout = 10 * kSecond;
// How long a closing handshake may take before the transport is closed.
inline constexpr Duration kCloseGrace = 2 * kSecond;

}  // namespace qv::wsconn

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_CONN_H_
