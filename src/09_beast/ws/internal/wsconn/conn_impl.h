// The connection over a Boost.Beast WebSocket stream. Include only in the few
// .cc files that make connections: it pulls in Asio and Beast.
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_CONN_IMPL_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_CONN_IMPL_H_

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "05_http/wsutil/close_error.h"
#include "09_beast/ws/internal/wsconn/batch_stream.h"
#include "09_beast/ws/internal/wsconn/conn.h"

namespace qv::wsconn::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The hand-over of one operation's completion to the waiting task.
struct OpWait {
  Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  bool active GUARDED_BY(mu) = false;  // started and not finished
  // Handed over by done: the operation's side writes them before it sets
  // done (under mu), the waiter reads them once it has seen done, and only
  // the waiter starts the next operation.
  beast::error_code ec;
  int close_code = 0;
  std::string close_reason;

  void Start() {
    MutexLock lock(mu);
    done = false;
    active = true;
    ec = {};
  }
  void Finish(beast::error_code e) {
    MutexLock lock(mu);
    done = true;
    active = false;
    ec = e;
    cv.notify_all();
  }
  bool Active() {
    MutexLock lock(mu);
    return active;
  }
  // Ends a started operation whose completion will never come; false when
  // it was not under way.
  bool Abandon() {
    MutexLock lock(mu);
    if (!active) return false;
    done = true;
    active = false;
    ec = net::error::operation_aborted;
    cv.notify_all();
    return true;
  }
};

// Maps a failed operation to the error kinds of wsutil by code.
inline Error TranslateError(const beast::error_code& ec, int close_code,
                            const std::string& close_reason, bool closed_here) {
  if (ec == websocket::error::closed) {
    int code = close_code == 0 ? wsutil::kStatusNoStatusReceived : close_code;
    return wsutil::NewCloseError(code, close_reason);
  }
  if (closed_here || ec == net::error::operation_aborted) return wsutil::ErrClosedConn;
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) return ErrUnexpectedEOF;
  return NewError(ec.message());
}
inline Error TranslateError(const OpWait& op, bool closed_here) {
  return TranslateError(op.ec, op.close_code, op.close_reason, closed_here);
}

// Stream is a websocket::stream whose executor serialises its handlers (a
// strand, or an io_context run by one thread).
template <class Stream>
class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  // own_ioc is the io_context the stream runs on when the connection drives
  // its own I/O (RunIO), else null.
  template <class... Args>
  explicit ConnImpl(std::shared_ptr<net::io_context> own_ioc, Args&&... args)
      : own_ioc_(std::move(own_ioc)),
        ws_(std::in_place, std::forward<Args>(args)...),
        timer_(ws_->get_executor()),
        pump_timer_(ws_->get_executor()) {
    ws_->text(true);
    ws_->read_message_max(0);  // the limit is read_limit_
    Touch(last_received_);
    // Runs on the stream's executor while a read is under way; the stream
    // answers pings by itself, this only notes that the peer is there.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      Touch(last_received_);
      if (kind == websocket::frame_type::pong) Touch(last_pong_);
    });
    if (own_ioc_) work_.emplace(own_ioc_->get_executor());
  }

  // Only before the connection is finished.
  Stream& ws() { return *ws_; }
  // Keeps what the stream refers to (a TLS context) alive as long as it.
  void SetKeepAlive(std::shared_ptr<void> p) { keep_alive_ = std::move(p); }
  net::io_context* own_ioc() { return own_ioc_.get(); }
  // The clock of the stamps (null: the real one); only before the
  // connection is used.
  void SetClock(Clock* clock) {
    clock_ = ClockOr(clock);
    Touch(last_received_);  // the making, on this clock
  }

  Result<Message> Read(const Context& ctx) override {
    rd_.Start();
    rd_too_big_ = false;
    if (!PostGated([this] { ReadSome(); })) {
      return Fail(WrapError(wsutil::ErrClosedConn, "failed to read"));
    }
    // The pending operation keeps the I/O running until it ends.
    return ReadResult(WaitOp(rd_, ctx, std::nullopt));
  }

  void ReadAsync(const Context& ctx, std::function<void(Result<Message>)> done) override {
    // Set before rd_ counts as under way: whoever ends the read from then on
    // (the I/O, or the failure below) finds them.
    rd_too_big_ = false;
    rd_cut_ = false;
    rd_done_ = std::move(done);
    rd_ctx_ = ctx;
    // The object may be going away when ctx ends.
    if (ctx.CanEnd()) {
      rd_watch_.emplace(ctx, [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) self->CutRead();
      });
    }
    rd_.Start();
    if (!PostGated([this] { ReadSome(); })) {
      // A drop of the stuck stream may have ended the read first.
      if (!rd_.Abandon()) return;
      rd_watch_.reset();
      auto cb = std::move(rd_done_);
      rd_done_ = nullptr;
      rd_ctx_ = Context();
      cb(Fail(WrapError(wsutil::ErrClosedConn, "failed to read")));
    }
  }

  void Pump(std::shared_ptr<FrameSource> source, Duration timeout) override {
    if (!PostGated([this, source, timeout] { StartPump(source, timeout); })) {
      source->PumpEnded({});
    }
  }

  void Pump(std::shared_ptr<FrameSource> source, Duration timeout, PumpBatch& batch) override {
    // Admitted now, as PostGated would: the I/O runs until the start has.
    if (!EnterGate()) {
      source->PumpEnded({});
      return;
    }
    auto ex = timer_.get_executor();
    batch.Add(&net::query(ex, net::execution::context), this->shared_from_this(), std::move(source),
              timeout);
  }

  Error Write(const Context& ctx, std::shared_ptr<const std::string> text,
              std::optional<SteadyTime> deadline) override {
    std::vector<std::shared_ptr<const std::string>> one;
    one.push_back(std::move(text));
    return WriteAll(ctx, std::move(one), deadline);
  }

  Error WriteAll(const Context& ctx, std::vector<std::shared_ptr<const std::string>> texts,
                 std::optional<SteadyTime> deadline) override {
    if (texts.empty()) return {};
    wr_.Start();
    auto batch =
        std::make_shared<std::vector<std::shared_ptr<const std::string>>>(std::move(texts));
    if (!PostGated([this, batch] { WriteNext(batch, 0); })) {
      return WrapError(wsutil::ErrClosedConn, "failed to write");
    }
    Error interrupted = WaitOp(wr_, ctx, deadline);
    if (interrupted) return WrapError(interrupted, "failed to write");
    if (wr_.ec) return WrapError(TranslateError(wr_, closed_here_), "failed to write");
    return {};
  }

  void Close(int code, std::string reason) override {
    closed_here_ = true;
    if (reason.size() > kMaxCloseReason) reason.resize(kMaxCloseReason);
    PostGated([this, code, reason = std::move(reason)] { DoClose(code, reason); });
  }

  void Abort() override {
    closed_here_ = true;
    PostGated([this] { DoAbort(); });
  }

  void SetReadLimit(std::size_t bytes) override {
    PostGated([this, bytes] { read_limit_ = bytes; });
  }

  SteadyTime LastReceived() const override { return Load(last_received_); }
  SteadyTime LastPong() const override { return Load(last_pong_); }

  void Ping() override {
    PostGated([this] {
      if (closing_ || finished_ || !ws_ || ping_in_flight_) return;
      ping_in_flight_ = true;
      ws_->async_ping({}, [self = this->shared_from_this()](beast::error_code) {
        // A failed ping needs nothing more: the read or the watcher
        // notices a dead connection.
        self->ping_in_flight_ = false;
      });
    });
  }

  void RunIO() override {
    if (!own_ioc_) return;
    auto keep = this->shared_from_this();  // the io_context must not die inside run()
    own_ioc_->run();
  }

 private:
  static constexpr std::size_t kKeepReadBuffer = 1 << 20;
  static constexpr std::size_t kReadChunk = 64 << 10;
  static constexpr std::size_t kMaxCloseReason = 123;  // what a close frame can carry
  static constexpr std::size_t kMaxFrameHeader = 10;
  // A server's stream writes the pump's batches framed by this package, in
  // one write each; other streams write them through Beast, frame by frame.
  static constexpr bool kBatchWrites = requires(Stream & s) {
    s.next_layer().AsyncWriteFrames(std::span<const net::const_buffer>{}, [](beast::error_code) {});
  };
  // Long enough for the completions that closing the socket causes.
  static constexpr Duration kDropStuckDelay = 200 * kMillisecond;

  // Writes the frames of a batch one after the other on the stream's
  // executor, so that a batch costs one hand-over between threads.
  void WriteNext(std::shared_ptr<std::vector<std::shared_ptr<const std::string>>> batch,
                 std::size_t i) {
    const auto& text = (*batch)[i];
    ws_->async_write(net::buffer(*text), [self = this->shared_from_this(), batch, i](
                                             beast::error_code ec, std::size_t) {
      if (ec) {
        self->DoAbort();  // a failed stream is of no further use
        self->wr_.Finish(ec);
        self->MaybeCancelDrop();
      } else if (i + 1 < batch->size()) {
        self->WriteNext(batch, i + 1);
      } else {
        self->wr_.Finish(ec);
        self->MaybeCancelDrop();
      }
    });
  }

  void PostAdmitted(std::move_only_function<void()> run) override {
    net::post(timer_.get_executor(), std::move(run));
  }
  void StartAdmitted(std::shared_ptr<FrameSource> source, Duration timeout) override {
    StartPump(std::move(source), timeout);
    LeaveGate();
  }

  // Runs fn on the stream's executor, unless the connection is finished
  // (then nothing may be queued: the I/O may have stopped).
  template <class F>
  bool PostGated(F fn) {
    if (!EnterGate()) return false;
    net::post(timer_.get_executor(),
              [self = this->shared_from_this(), fn = std::move(fn)]() mutable {
                fn();
                self->LeaveGate();
              });
    return true;
  }

  // Waits for op; when ctx ends or the deadline passes first, cuts the
  // connection short (unless it is closing anyway) and waits for op to end.
  Error WaitOp(OpWait& op, const Context& ctx, std::optional<SteadyTime> deadline) {
    UniqueLock lock(op.mu);
    auto is_done = [&op]() REQUIRES(op.mu) { return op.done; };
    bool done =
        deadline ? ctx.WaitUntil(lock, op.cv, *deadline, is_done) : ctx.Wait(lock, op.cv, is_done);
    if (done) return {};
    Error why = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    lock.Unlock();
    closed_here_ = true;
    PostGated([this] {
      if (!closing_) DoAbort();
    });
    lock.Lock();
    op.cv.wait(lock, is_done);
    return why;
  }

  // What a finished read gives, on the reader's side of rd_.
  Result<Message> ReadResult(const Error& interrupted) {
    if (interrupted) return Fail(WrapError(interrupted, "failed to read"));
    if (rd_too_big_) {
      return Fail(
          WrapError(wsutil::NewCloseError(wsutil::kStatusMessageTooBig, ""), "failed to read"));
    }
    if (rd_.ec) return Fail(WrapError(TranslateError(rd_, closed_here_), "failed to read"));
    Message msg;
    msg.binary = rd_binary_;
    msg.data = beast::buffers_to_string(rd_buf_.data());
    rd_buf_.consume(rd_buf_.size());
    // A rare huge message should not pin its buffer for the connection's life.
    if (rd_buf_.capacity() > kKeepReadBuffer) rd_buf_.shrink_to_fit();
    return msg;
  }

  // The read loop of one message, on the stream's executor. The size limit
  // is kept here rather than by the library, so that failing the connection
  // for a message over the limit uses the bounded closing below.
  void ReadSome() {
    std::size_t room = read_limit_ - rd_buf_.size() + 1;
    ws_->async_read_some(rd_buf_, std::min(room, kReadChunk),
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           self->ReadDone(ec);
                         });
  }
  void ReadDone(beast::error_code ec) {
    Touch(last_received_);  // data, or the end of the stream: the peer spoke
    if (ec) {
      if (ec == websocket::error::closed && ws_) {
        rd_.close_code = ws_->reason().code;
        rd_.close_reason = std::string(ws_->reason().reason.c_str());
      }
      // A failed stream is of no further use, unless it is closing anyway.
      if (!closing_) DoAbort();
      rd_.Finish(ec);
      MaybeCancelDrop();
      NotifyRead();
      return;
    }
    if (rd_buf_.size() > read_limit_) {
      rd_too_big_ = true;
      DoClose(wsutil::kStatusMessageTooBig, "");
      rd_.Finish(websocket::error::message_too_big);
      NotifyRead();
      return;
    }
    if (!ws_->is_message_done()) {
      ReadSome();
      return;
    }
    rd_binary_ = ws_->got_binary();
    rd_.Finish(ec);
    NotifyRead();
  }

  // Hands a finished ReadAsync its result, on the stream's executor.
  void NotifyRead() {
    if (!rd_done_) return;
    auto done = std::move(rd_done_);
    rd_done_ = nullptr;
    rd_watch_.reset();
    Error interrupted;
    if (rd_cut_.exchange(false)) {
      interrupted = rd_ctx_.Err() ? rd_ctx_.Err() : ErrDeadlineExceeded;
    }
    rd_ctx_ = Context();
    done(ReadResult(interrupted));
  }

  // rd_ctx_ ended during a ReadAsync: as WaitOp does for a blocking read.
  void CutRead() {
    rd_cut_ = true;
    closed_here_ = true;
    PostGated([this] {
      if (!closing_) DoAbort();
    });
  }

  // The pump, on the stream's executor: one batch from the source at a
  // time, its frames written one after the other, so that a batch costs a
  // single hand-over between threads and no thread waits for it.
  void StartPump(std::shared_ptr<FrameSource> source, Duration timeout) {
    pump_src_ = std::move(source);
    pump_timeout_ = timeout;
    pump_batch_.clear();
    pump_next_ = 0;
    PumpNext();
  }
  void PumpNext() {
    // A closing connection sends nothing after its close frame.
    if (closing_ || finished_ || !ws_) {
      EndPump({});
      return;
    }
    if (pump_next_ == pump_batch_.size()) {
      pump_batch_.clear();
      pump_src_->NextFrames(pump_batch_);
      pump_next_ = 0;
      if (pump_batch_.empty()) {
        pump_src_.reset();
        MaybeCancelDrop();
        return;
      }
      pump_deadline_ = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<SteadyTime::duration>(pump_timeout_);
      ArmPumpTimer();
    }
    if constexpr (kBatchWrites) {
      // The stream may be closing on its own (the peer's close frame, or a
      // read that failed the connection): its close frame is the last.
      if (!ws_->is_open()) {
        EndPump({});
        return;
      }
      EncodeRest();
      ws_->next_layer().AsyncWriteFrames(
          std::span<const net::const_buffer>(pump_bufs_),
          [self = this->shared_from_this(),
           n = pump_batch_.size() - pump_next_](beast::error_code ec) { self->PumpWrote(ec, n); });
    } else {
      ws_->async_write(net::buffer(*pump_batch_[pump_next_]),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         self->PumpWrote(ec, 1);
                       });
    }
  }
  // The frames of the batch from pump_next_ on as buffers for one write,
  // into pump_bufs_: the headers and the small texts copied together,
  // larger texts referred to where they are (the batch keeps them until the
  // write ends).
  void EncodeRest() {
    static constexpr std::size_t kCopyBelow = 4096;
    pump_wire_.clear();
    pump_cuts_.clear();
    std::size_t copied = 0;
    for (std::size_t i = pump_next_; i < pump_batch_.size(); ++i) {
      std::size_t n = pump_batch_[i]->size();
      copied += kMaxFrameHeader + (n < kCopyBelow ? n : 0);
    }
    pump_wire_.reserve(copied);
    for (std::size_t i = pump_next_; i < pump_batch_.size(); ++i) {
      const std::string& text = *pump_batch_[i];
      AppendTextFrameHeader(pump_wire_, text.size());
      if (text.size() < kCopyBelow) {
        pump_wire_ += text;
      } else {
        pump_cuts_.emplace_back(pump_wire_.size(), &text);
      }
    }
    std::vector<net::const_buffer>& out = pump_bufs_;
    out.clear();
    std::size_t from = 0;
    for (const auto& [at, text] : pump_cuts_) {
      if (at > from) out.emplace_back(pump_wire_.data() + from, at - from);
      out.emplace_back(text->data(), text->size());
      from = at;
    }
    if (pump_wire_.size() > from)
      out.emplace_back(pump_wire_.data() + from, pump_wire_.size() - from);
  }
  void PumpWrote(beast::error_code ec, std::size_t frames) {
    if (!pump_src_) return;
    if (ec) {
      Error err = pump_timed_out_
                      ? WrapError(ErrDeadlineExceeded, "failed to write")
                      : WrapError(TranslateError(ec, 0, "", closed_here_), "failed to write");
      DoAbort();  // a failed stream is of no further use
      EndPump(err);
      return;
    }
    pump_next_ += frames;
    // A rare huge batch should not pin its copy for the connection's life.
    if (pump_wire_.capacity() > kKeepReadBuffer) std::string().swap(pump_wire_);
    PumpNext();
  }
  void EndPump(const Error& err) {
    auto src = std::move(pump_src_);
    pump_src_.reset();
    pump_batch_.clear();
    pump_timed_out_ = false;
    MaybeCancelDrop();
    if (src) src->PumpEnded(err);
  }
  // One timer serves every batch: armed when none is, it re-arms itself for
  // the batch under way, so that a busy pump costs no timer per batch.
  void ArmPumpTimer() {
    if (pump_timer_armed_) return;
    pump_timer_armed_ = true;
    pump_timer_.expires_at(pump_deadline_);
    pump_timer_.async_wait(
        [self = this->shared_from_this()](beast::error_code ec) { self->PumpTimer(ec); });
  }
  void PumpTimer(beast::error_code ec) {
    pump_timer_armed_ = false;
    if (ec || !pump_src_) return;
    if (std::chrono::steady_clock::now() < pump_deadline_) {
      ArmPumpTimer();
      return;
    }
    // The write under way fails once the transport is closed.
    pump_timed_out_ = true;
    closed_here_ = true;
    if (!closing_) DoAbort();
  }

  // The closing handshake, bounded by kCloseGrace; on the stream's executor.
  void DoClose(int code, const std::string& reason) {
    closed_here_ = true;
    if (closing_ || finished_) return;  // under way or done already
    if (!ws_ || !ws_->is_open()) {
      closing_ = true;
      DoAbort();
      return;
    }
    if (!EnterGate()) return;
    closing_ = true;
    close_in_flight_ = true;
    timer_.expires_after(kCloseGrace);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->DoAbort();
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws_->async_close(cr, [self = this->shared_from_this()](beast::error_code) {
      self->timer_.cancel();
      self->DoAbort();
      self->CloseDone();
    });
  }

  // The closing handshake has ended, or was dropped with the stream.
  void CloseDone() {
    if (!close_in_flight_) return;
    close_in_flight_ = false;
    LeaveGate();
    MaybeCancelDrop();
  }

  // On the stream's executor.
  void DoAbort() {
    closed_here_ = true;
    beast::error_code ignored;
    if (ws_) beast::get_lowest_layer(*ws_).close(ignored);
    timer_.cancel();
    pump_timer_.cancel();
    if (!finished_) {
      finished_ = true;
      CloseGate();
      ScheduleDrop();
    }
  }

  // With the socket closed, every operation that waits on it ends soon. But
  // Beast 1.81 can leave two operations suspended on each other for good: a
  // read that fails the connection (the peer broke the protocol) waits for
  // the write side, which a closing handshake holds while it waits for the
  // read side. Whatever is still pending a moment after the abort is such a
  // pair: the stream is dropped with them, and their waiters are told.
  void ScheduleDrop() {
    if (!close_in_flight_ && !rd_.Active() && !wr_.Active() && !pump_src_) return;
    drop_armed_ = true;
    timer_.expires_after(kDropStuckDelay);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->DropStuck();
    });
  }
  void MaybeCancelDrop() {
    if (drop_armed_ && !close_in_flight_ && !rd_.Active() && !wr_.Active() && !pump_src_) {
      drop_armed_ = false;
      timer_.cancel();
    }
  }
  void DropStuck() {
    drop_armed_ = false;
    if (!close_in_flight_ && !rd_.Active() && !wr_.Active() && !pump_src_) return;
    ws_.reset();  // destroys the suspended operations and their handlers
    if (rd_.Abandon()) NotifyRead();
    wr_.Abandon();
    EndPump(WrapError(wsutil::ErrClosedConn, "failed to write"));
    CloseDone();
  }

  // The gate counts operations that still need the I/O to run, so that a
  // connection driving its own I/O lets RunIO return only once it is closed
  // and nothing waits on it any more.
  bool EnterGate() {
    MutexLock lock(gate_mu_);
    if (gate_closed_) return false;
    ++gate_ops_;
    return true;
  }
  void LeaveGate() {
    MutexLock lock(gate_mu_);
    --gate_ops_;
    MaybeReleaseIO();
  }
  void CloseGate() {
    MutexLock lock(gate_mu_);
    gate_closed_ = true;
    MaybeReleaseIO();
  }
  void MaybeReleaseIO() REQUIRES(gate_mu_) {
    if (gate_closed_ && gate_ops_ == 0 && work_) work_.reset();
  }

  std::shared_ptr<net::io_context> own_ioc_;  // first: outlives the stream
  std::shared_ptr<void> keep_alive_;
  std::optional<Stream> ws_;      // empty once dropped (DropStuck)
  net::steady_timer timer_;       // the closing grace, then the drop
  net::steady_timer pump_timer_;  // the deadline of the pump's batch

  using Stamp = std::atomic<SteadyTime::rep>;
  void Touch(Stamp& s) const {
    s.store(clock_->SteadyNow().time_since_epoch().count(), std::memory_order_relaxed);
  }
  static SteadyTime Load(const Stamp& s) {
    return SteadyTime(SteadyTime::duration(s.load(std::memory_order_relaxed)));
  }

  Clock* clock_ = RealClock();
  Stamp last_received_{0};
  Stamp last_pong_{0};

  // Touched on the stream's executor only.
  bool ping_in_flight_ = false;
  bool closing_ = false;
  bool close_in_flight_ = false;  // the closing handshake holds the gate
  bool drop_armed_ = false;
  bool finished_ = false;
  std::size_t read_limit_ = 32768;
  bool rd_too_big_ = false;  // read by the reader once rd_ is done

  std::atomic<bool> closed_here_{false};

  OpWait rd_;
  beast::flat_buffer rd_buf_;
  bool rd_binary_ = false;
  OpWait wr_;

  // ReadAsync's callback and context; set by the reader before the read is
  // posted, then touched on the stream's executor only.
  std::function<void(Result<Message>)> rd_done_;
  Context rd_ctx_;
  std::optional<DoneCallback> rd_watch_;
  std::atomic<bool> rd_cut_{false};

  // The pump's state, on the stream's executor only.
  std::shared_ptr<FrameSource> pump_src_;  // set while the pump runs
  std::vector<std::shared_ptr<const std::string>> pump_batch_;
  // The framed batch under way (kBatchWrites): headers and small texts, and
  // where in them the larger texts go.
  std::string pump_wire_;
  std::vector<std::pair<std::size_t, const std::string*>> pump_cuts_;
  std::vector<net::const_buffer> pump_bufs_;  // the write under way refers to them
  std::size_t pump_next_ = 0;
  Duration pump_timeout_ = kWriteTimeout;
  SteadyTime pump_deadline_;
  bool pump_timer_armed_ = false;
  bool pump_timed_out_ = false;

  Mutex gate_mu_;
  bool gate_closed_ GUARDED_BY(gate_mu_) = false;
  int gate_ops_ GUARDED_BY(gate_mu_) = 0;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_
      GUARDED_BY(gate_mu_);
};

// The server side of the opening handshake for a parsed upgrade request.
// done gets the connection or the failure, on the socket's executor, which
// must serialise its handlers (a strand or a single-threaded io_context).
// fields go out with the 101 answer (the handshake's own fields excepted).
template <class Socket, class Request>
void AsyncAccept(Socket socket, Request req,
                 std::function<void(Result<std::shared_ptr<Conn>>)> done,
                 std::vector<std::pair<std::string, std::string>> fields = {}) {
  // No extension is negotiated, so the pump may frame the messages itself.
  using WS = websocket::stream<BatchStream<Socket>>;
  auto conn = std::make_shared<ConnImpl<WS>>(nullptr, std::move(socket));
  auto& ws = conn->ws();
  // A pumped batch is often one small frame: Nagle's algorithm would hold
  // it back until the peer acknowledged the one before, which a delayed
  // acknowledgement puts off by up to 40 ms. A socket that refuses the
  // option still works, only slower.
  beast::error_code nodelay_ec;
  beast::get_lowest_layer(ws).set_option(net::ip::tcp::no_delay(true), nodelay_ec);
  ws.set_option(websocket::stream_base::timeout{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHandshakeTimeout),
      websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([fields = std::move(fields)](
                                                      websocket::response_type& res) {
    res.set(beast::http::field::server, "quorvane");
    if (res.result() != beast::http::status::switching_protocols) return;
    for (const auto& [name, value] : fields) {
      // The handshake's framing is Beast's to write.
      beast::http::field f = beast::http::string_to_field(name);
      if (f == beast::http::field::connection || f == beast::http::field::upgrade ||
          f == beast::http::field::content_length || f == beast::http::field::transfer_encoding ||
          beast::iequals(beast::string_view(name).substr(0, 14), "Sec-WebSocket-")) {
        continue;
      }
      // A line break in a value would split the answer.
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      res.insert(name, value);
    }
  }));
  auto shared_req = std::make_shared<Request>(std::move(req));
  ws.async_accept(*shared_req, [conn, shared_req, done = std::move(done)](beast::error_code ec) {
    if (ec) {
      beast::error_code ignored;
      beast::get_lowest_layer(conn->ws()).close(ignored);
      done(Fail(Errorf("failed to accept WebSocket connection: {}", ec.message())));
      return;
    }
    conn->ws().set_option(websocket::stream_base::timeout{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseGrace),
        websocket::stream_base::none(), false});
    done(std::shared_ptr<Conn>(conn));
  });
}

}  // namespace qv::wsconn::internal

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_CONN_IMPL_H_
