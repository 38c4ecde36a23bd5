// The layer under a server connection's Beast stream, so that the pump can
// write a whole batch of messages, framed here, with one gathered write
// instead of one write per message. Include only beside conn_impl.h.
//
// Beast still reads, answers pings, pings and closes through this layer;
// every write that passes through it (Beast's and the batches) goes out
// whole before the next one starts, in the order they were started, so no
// frame ever lands inside another. Beast writes each of its frames with a
// single write, which keeps its frames whole too.
//
// Not thread-safe: used on the stream's executor only, which must
// serialise its handlers (a strand, or an io_context one thread runs).
#ifndef QV_09_BEAST_WS_INTERNAL_WSCONN_BATCH_STREAM_H_
#define QV_09_BEAST_WS_INTERNAL_WSCONN_BATCH_STREAM_H_

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv::wsconn::internal {

// Appends the header of one final, unmasked text frame of size bytes: what
// a server sends (RFC 6455 section 5.2).
inline void AppendTextFrameHeader(std::string& out, std::size_t size) {
  out += '\x81';
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xffff) {
    out += '\x7e';
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) {
      out += static_cast<char>((static_cast<uint64_t>(size) >> shift) & 0xff);
    }
  }
}

template <class Next>
class BatchStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit BatchStream(Args&&... args)
      : next_(std::forward<Args>(args)...), state_(std::make_shared<State>()) {
    state_->next = &next_;
  }
  ~BatchStream() {
    // Writes not started are dropped with the stream; the ones under way
    // end on the closed socket and find nothing to start.
    state_->next = nullptr;
    state_->waiting.clear();
  }
  BatchStream(BatchStream&&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes, each written whole in its turn.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [](auto handler, BatchStream* self, const Buffers& b) {
          self->Start(b, std::move(handler));
        },
        token, this, buffers);
  }

  // Writes buffers (whole frames) in their turn; done(error_code) gets the
  // outcome. The buffers, and what they refer to, must stay until then.
  // Called on the stream's executor, as a continuation of the work there.
  template <class Done>
  void AsyncWriteFrames(std::span<const boost::asio::const_buffer> buffers, Done done) {
    auto wrote = [done = std::move(done)](boost::beast::error_code ec, std::size_t) mutable {
      done(ec);
    };
    Start(buffers, Completion<decltype(wrote)>{std::move(wrote), true});
  }

 private:
  struct State {
    Next* next = nullptr;
    bool busy = false;  // a write is under way
    std::deque<std::move_only_function<void()>> waiting;

    void Finished() {
      busy = false;
      if (waiting.empty() || !next) return;
      auto start = std::move(waiting.front());
      waiting.pop_front();
      busy = true;
      start();
    }
  };

  // A completion that keeps the continuation mark of the handler it wraps.
  template <class Handler>
  struct Completion {
    Handler handler;
    bool continued;

    void operator()(boost::beast::error_code ec, std::size_t n) { std::move(handler)(ec, n); }
    friend bool asio_handler_is_continuation(Completion* c) { return c->continued; }
  };

  template <class Buffers, class Handler>
  void Start(Buffers buffers, Handler handler) {
    auto run = [st = state_, buffers = std::move(buffers), handler = std::move(handler)]() mutable {
      // The handler's cancellation reaches the socket's write as it would
      // without this layer, and so does its mark as a continuation, which
      // lets the completion run on this thread instead of waking another.
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      using boost::asio::asio_handler_is_continuation;
      const bool continued = asio_handler_is_continuation(std::addressof(handler));
      auto done = [st, handler = std::move(handler)](boost::beast::error_code ec,
                                                     std::size_t n) mutable {
        st->Finished();
        std::move(handler)(ec, n);
      };
      if (slot.is_connected()) {
        boost::asio::async_write(*st->next, buffers,
                                 boost::asio::bind_cancellation_slot(slot, std::move(done)));
      } else {
        boost::asio::async_write(*st->next, buffers,
                                 Completion<decltype(done)>{std::move(done), continued});
      }
    };
    if (state_->busy) {
      state_->waiting.push_back(std::move(run));
      return;
    }
    state_->busy = true;
    run();
  }

  Next next_;
  // Shared with the writes under way, which may end after the stream.
  std::shared_ptr<State> state_;
};

// Beast tears a connection down through its next layer; this one has no
// part in that.
template <class Next>
void teardown(boost::beast::role_type role, BatchStream<Next>& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace qv::wsconn::internal

#endif  // QV_09_BEAST_WS_INTERNAL_WSCONN_BATCH_STREAM_H_
