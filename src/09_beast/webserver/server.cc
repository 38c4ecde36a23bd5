// The listener over Boost.Asio and Boost.Beast. This is the one translation
// unit of the server layer that sees Asio and Beast.
//
// Each I/O thread runs an I/O context of its own, so the threads share no
// queue; a thread of its own accepts new connections and deals them to the
// I/O threads in turn. A connection's handlers all run on the one thread of
// its context. It reads a request (header, then body, each under a
// deadline), hands it to the handler on the elastic worker pool, and
// meanwhile watches the socket so that the request's context ends when the
// client hangs up. Requests the server was told are cheap
// (ServerOptions::run_inline) are answered on the I/O thread right away
// instead. The handler's buffered reply is written back there with one
// gathered write of the header block and the body, and the connection reads
// the next request or closes.
#include "09_beast/webserver/server.h"

#include <malloc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "01_vocab/base/mutex.h"
#include "01_vocab/base/task.h"
#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "09_beast/webserver/beast_upgrade.h"

namespace qv::webserver {

using httpserver::Handler;
using httpserver::Header;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::Unescape;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error ErrServerClosed = NewError("http: Server closed");

namespace {

// One thread runs each I/O context, so its plain executor already runs a
// connection's handlers one at a time: no strand is needed for them.
using IOExecutor = asio::io_context::executor_type;
// A connection's socket and timer are bound to that plain executor: the
// type-erased default would dispatch every completion through a virtual
// call and a check of where it runs.
using Socket = asio::basic_stream_socket<tcp, IOExecutor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, IOExecutor>;
using BeastRequest = http::request<http::string_body>;

// The client's address as the per-address limit counts it: an IPv4
// client on a dual-stack listener counts as its IPv4 address.
std::string AddressText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr.to_string();
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = AddressText(ep);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Beast keeps a field's name and value lengths in 16 bits and throws for a
// longer one, out of the read and past every handler, so the connection was
// never answered: such a field is refused as past the header limit instead.
class RequestParser : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// The path of a request target, decoded, with "%2F" kept as sent: a slash
// the client encoded is part of a segment, never a separator.
Result<std::string> DecodePath(std::string_view raw) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = raw.find("%2"); i != std::string_view::npos; i = raw.find("%2", i + 1)) {
    if (i + 2 >= raw.size() || (raw[i + 2] != 'F' && raw[i + 2] != 'f')) continue;
    auto part = Unescape(raw.substr(from, i - from), false);
    if (!part) return part;
    out += *part;
    out.append(raw.substr(i, 3));
    from = i + 3;
  }
  auto rest = Unescape(raw.substr(from), false);
  if (!rest || from == 0) return rest;
  out += *rest;
  return out;
}

// Whether text has a byte below 14, the range of every byte a header line
// must not carry ('\0', '\n', '\r'). Reply header blocks are some hundred
// bytes (a security policy alone is more than 200), so they are checked 16
// bytes at a time; a short rest by an overlapping last load, or eight bytes
// at a time ((x - 0x0e..) & ~x & 0x80.. is set exactly where a byte is
// below 0x0e).
bool HasByteBelow14(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i limit = _mm_set1_epi8(13);
    __m128i hits = _mm_setzero_si128();
    auto check = [&](std::size_t at) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_min_epu8(x, limit), x));  // x <= 13
    };
    for (; i + 16 <= n; i += 16) check(i);
    if (i < n) check(n - 16);
    return _mm_movemask_epi8(hits) != 0;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  uint64_t below = 0;
  auto check = [&](std::size_t at) {
    uint64_t x;
    std::memcpy(&x, p + at, 8);
    below |= (x - kOnes * 14) & ~x & kHigh;
  };
  if (n >= 8) {
    for (; i + 8 <= n; i += 8) check(i);
    if (i < n) check(n - 8);
    return below != 0;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) < 14) return true;
  }
  return false;
}

// Writes a reply's header block into a buffer sized for it at once: a
// few hundred bytes of some twenty pieces, each of which would otherwise
// be an append of its own.
class HeadWriter {
 public:
  explicit HeadWriter(char* p) : p_(p) {}
  char* end() const { return p_; }

  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Put(char c) { *p_++ = c; }
  // Header values travel on one line: a line break in a value the handler
  // set would split the reply, so it becomes a blank.
  void PutOneLine(std::string_view s) {
    char* from = p_;
    Put(s);
    if (!HasByteBelow14(s)) return;  // the rare value with a candidate is fixed byte by byte
    for (char* c = from; c != p_; ++c) {
      if (*c == '\r' || *c == '\n' || *c == '\0') *c = ' ';
    }
  }
  void PutNumber(std::size_t n) {
    char digits[24];
    std::size_t i = sizeof digits;
    do {
      digits[--i] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    Put(std::string_view(digits + i, sizeof digits - i));
  }

 private:
  char* p_;
};

// The status line and header block of a reply, as the wire carries them:
// the handler's fields in its order, then Connection as the keep-alive
// decision needs it for the request's version, then Content-Length.
void AppendHead(std::string& out, unsigned version, int code, const Header& header, bool keep,
                std::optional<std::size_t> content_length) {
  using namespace std::string_view_literals;
  std::string_view reason = errutil::StatusText(code);
  // At most: the fixed texts and three numbers of up to 24 digits, the
  // reason and every field with ": " and "\r\n".
  std::size_t bound = 192 + reason.size();
  for (const auto& [name, value] : header.fields()) bound += name.size() + value.size() + 4;
  std::size_t from = out.size();
  out.resize_and_overwrite(from + bound, [&](char* buf, std::size_t) {
    HeadWriter w(buf + from);
    w.Put("HTTP/"sv);
    w.Put(static_cast<char>('0' + version / 10 % 10));
    w.Put('.');
    w.Put(static_cast<char>('0' + version % 10));
    w.Put(' ');
    w.PutNumber(static_cast<std::size_t>(code));
    w.Put(' ');
    if (reason.empty()) {
      w.Put("status code "sv);
      w.PutNumber(static_cast<std::size_t>(code));
    } else {
      w.PutOneLine(reason);
    }
    w.Put("\r\n"sv);
    for (const auto& [name, value] : header.fields()) {
      if (name.empty() || stringutil::EqualFoldASCII(name, "Content-Length") ||
          stringutil::EqualFoldASCII(name, "Connection") ||
          stringutil::EqualFoldASCII(name, "Transfer-Encoding")) {
        continue;
      }
      w.PutOneLine(name);
      w.Put(": "sv);
      w.PutOneLine(value);
      w.Put("\r\n"sv);
    }
    // HTTP/1.1 keeps a connection open unless told otherwise, HTTP/1.0
    // closes it unless told otherwise.
    if (version >= 11 && !keep) w.Put("Connection: close\r\n"sv);
    if (version < 11 && keep) w.Put("Connection: keep-alive\r\n"sv);
    if (content_length) {
      w.Put("Content-Length: "sv);
      w.PutNumber(*content_length);
      w.Put("\r\n"sv);
    }
    w.Put("\r\n"sv);
    return static_cast<std::size_t>(w.end() - buf);
  });
}

// Whether the framing of a request's header is sound (RFC 9112 6.1, 3.2):
// a Transfer-Encoding must end in "chunked" and comes without
// Content-Length, and there is exactly one Host (HTTP/1.0 may have none).
// Anything else lets a body be read as a request of its own.
bool FramingSound(const BeastRequest& req) {
  std::size_t hosts = 0;
  bool has_te = false;
  bool has_length = false;
  std::string_view last_coding;
  for (const auto& f : req) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::content_length) has_length = true;
    if (f.name() != http::field::transfer_encoding) continue;
    has_te = true;
    std::string_view v = f.value();
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view token = stringutil::TrimHTTPSpace(v.substr(0, comma));
      token = stringutil::TrimHTTPSpace(token.substr(0, token.find(';')));
      if (!token.empty()) last_coding = token;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return false;
  if (has_te && (has_length || !stringutil::EqualFoldASCII(last_coding, "chunked"))) return false;
  return true;
}

// Bodies from this size on make a closing connection hand freed memory back
// to the system; so does the end of a burst of this many connections.
constexpr std::size_t kTrimBodyBytes = 256 << 10;
constexpr std::size_t kTrimBurst = 16;

// Descriptors kept for the rest of the process (files, databases, outgoing
// and WebSocket connections) when the connection limit is fitted to the
// descriptor limit.
constexpr std::size_t kSpareDescriptors = 256;

// The connection limit that fits the process's descriptors: the soft limit
// is raised toward the hard one when want needs it, and want lowered to
// what the soft limit then leaves.
std::size_t FitDescriptors(std::size_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return want;
  rlim_t need = static_cast<rlim_t>(want) + kSpareDescriptors;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < need) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? need : std::min(need, rl.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= need) return want;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  return std::max<std::size_t>(1,
                               soft > 2 * kSpareDescriptors ? soft - kSpareDescriptors : soft / 2);
}

bool IsQuietError(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::bad_descriptor;
}

}  // namespace

class Connection;

// One request in progress on a connection, with what its handler sees and
// writes: a single allocation per request.
struct Exchange : httpserver::ServerExchange, std::enable_shared_from_this<Exchange> {
  std::shared_ptr<Connection> conn;
  BeastRequest req;  // with a deferred body: the header only
  Request request;
  ResponseWriter writer;
  ContextOwner ctx;  // of request.ctx; ended when the handler returns
  bool taken = false;

  Error ReadBody(Request& r, std::size_t limit) override;
  const ContextOwner* OwnContext(const Request& r) const override {
    return r.ctx.state() == ctx.ctx().state() ? &ctx : nullptr;
  }
};

namespace {

// Runs the handler with the fault recovery of the server: a handler that
// throws is answered with 500 (unless it wrote already) and the server goes
// on. The request's context ends when the handler returns.
void RunHandler(const Handler& handler, const std::function<void(std::string_view)>& log,
                Exchange& ex) {
  try {
    handler(ex.writer, ex.request);
  } catch (const std::exception& e) {
    if (log) log("http: panic serving " + ex.request.remote_addr + ": " + e.what());
    if (!ex.writer.written()) ex.writer.WriteHeader(500);
  } catch (...) {
    if (log) log("http: panic serving " + ex.request.remote_addr + ": unknown fault");
    if (!ex.writer.written()) ex.writer.WriteHeader(500);
  }
  ex.ctx.Cancel();
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        ios(MakeContexts(opts.io_threads)),
        accept_io(1),
        acceptor(accept_io),
        retry_timer(accept_io) {
    opts.io_threads = ios.size();
    if (opts.idle_timeout <= Duration::zero()) opts.idle_timeout = opts.read_timeout;
    max_connections = opts.max_connections;
    Header busy = opts.refusal_header;
    busy.Set("Content-Type", "text/plain; charset=utf-8");
    std::string_view text = errutil::StatusText(503);
    AppendHead(busy_reply, 11, 503, busy, /*keep=*/false, text.size());
    busy_reply += text;
  }

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(std::size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));  // one thread runs each
    }
    return out;
  }

  void Log(std::string_view line) {
    if (opts.error_log) opts.error_log(line);
  }

  void StartIO() REQUIRES(mu);
  // Accepts the next connection, then takes the rest of the listen queue
  // without waiting (accept thread only).
  void Accept();
  void OnAccept(beast::error_code ec, Socket socket);
  // Counts in and starts a connection just accepted, or refuses it.
  void Take(Socket socket, const tcp::endpoint& remote);
  // Closes the listener and returns once it is closed, so that no new
  // connection gets in afterwards.
  void CloseAcceptor() {
    bool running;
    {
      MutexLock lock(mu);
      running = listening;
    }
    auto close = [this] {
      beast::error_code ec;
      acceptor.close(ec);
      retry_timer.cancel();
    };
    if (!running) return close();
    std::promise<void> done;
    asio::dispatch(accept_io, [&] {
      close();
      done.set_value();
    });
    done.get_future().wait();
  }
  void Remove(Connection* c, bool trim);
  // Counts c in, making room as the limits need; false when no room can be
  // made.
  bool Admit(const std::shared_ptr<Connection>& c) REQUIRES(mu);
  // Takes c out of the limits' counts.
  void Uncount(Connection& c) REQUIRES(mu);
  // Takes c off the list of connections.
  void Unlist(Connection& c) REQUIRES(mu);
  // Closes the oldest connection of list that waits for a request head;
  // false when none does.
  template <class List>
  bool ShedOldest(const List& list) REQUIRES(mu);
  // Answers a connection past the limits with 503 and closes it.
  void RefuseBusy(tcp::socket socket);

  ServerOptions opts;
  Handler handler;
  std::vector<std::unique_ptr<asio::io_context>> ios;  // one per I/O thread
  // The listener has a thread of its own: with thousands of connections on
  // the I/O threads, an accept queued behind their reads and timers would
  // keep every new client waiting.
  asio::io_context accept_io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  // Accept thread only: the context of the next connection, and where the
  // waiting accept puts its client's address.
  std::size_t next_io = 0;
  tcp::endpoint accept_peer;

  // Guards the members below but the atomics and busy_reply; cv wakes
  // Shutdown and the destructor.
  Mutex mu;
  std::condition_variable_any cv;
  bool listening GUARDED_BY(mu) = false;
  // Set under mu; the I/O threads read them without it on every request
  // (the lock would make them queue for each other).
  std::atomic<bool> shutting_down = false;  // no new connections or requests
  std::atomic<bool> closed = false;         // connections are being dropped
  uint16_t port GUARDED_BY(mu) = 0;
  std::size_t io_running GUARDED_BY(mu) = 0;
  std::size_t tasks GUARDED_BY(mu) = 0;  // handler tasks on the pool
  // Every connection, oldest first; each knows its place (Connection::pos_).
  std::list<std::shared_ptr<Connection>> conns GUARDED_BY(mu);
  // The connections the limits count (not those already being shed), by
  // client address, oldest first.
  std::unordered_map<std::string, std::list<Connection*>> peers GUARDED_BY(mu);
  std::size_t counted GUARDED_BY(mu) = 0;
  // opts.max_connections as the descriptors allow; 0: none
  std::size_t max_connections GUARDED_BY(mu) = 0;
  // The most connections since the last time none were open.
  std::size_t peak GUARDED_BY(mu) = 0;
  std::string busy_reply;  // the 503 of RefuseBusy
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl* srv, IOExecutor io, Socket socket, std::string remote,
             std::string address)
      : srv_(srv),
        io_(io),
        socket_(std::move(socket)),
        timer_(io),
        remote_(std::move(remote)),
        address_(std::move(address)) {}

  const std::string& address() const { return address_; }
  // Whether it waits for a request head, so that closing it loses no
  // request (read by the accept thread under the server's lock).
  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Closes the connection to make room for a new one when it still waits
  // for a request head; one that has taken a request meanwhile closes once
  // it has answered it.
  // Called under the server's lock, so it never runs the close in place.
  void Shed() {
    asio::post(io_, [self = shared_from_this()] {
      if (!self->busy_ && !self->writing_) return self->CloseNow();
      self->close_after_reply_ = true;
    });
  }

  void Start() {
    asio::dispatch(io_, [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Closes the connection when it waits for a request (Shutdown).
  void CloseIfIdle() {
    asio::dispatch(io_, [self = shared_from_this()] {
      if (!self->busy_ && !self->writing_) self->CloseNow();
    });
  }

  // Drops the connection whatever it does (Close).
  void ForceClose() {
    asio::dispatch(io_, [self = shared_from_this()] {
      if (auto ex = self->exchange_.lock()) ex->ctx.Cancel();
      self->CloseNow();
    });
  }

  tcp::socket ReleaseSocket() { return tcp::socket(std::move(socket_)); }
  UpgradeSocket TakeSocket() { return std::move(socket_); }
  template <class F>
  void OnIOThread(F&& f) {
    asio::dispatch(io_, std::forward<F>(f));
  }
  beast::flat_buffer& buffer() { return buffer_; }

  // Called from the handler task when the handler has returned.
  void Finish(std::shared_ptr<Exchange> ex) {
    asio::dispatch(io_, [self = shared_from_this(), ex = std::move(ex)]() mutable {
      self->WriteResponse(std::move(ex));
    });
  }

 private:
  void ReadHeader() {
    if (closed_) return;
    if (srv_->shutting_down || close_after_reply_) return CloseNow();
    waiting_.store(true, std::memory_order_relaxed);
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_->opts.max_body_bytes);
    Duration wait = requests_ == 0 ? srv_->opts.read_header_timeout : srv_->opts.idle_timeout;
    ExpiresAfter(wait);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->OnHeader(self->Why(ec));
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    if (!FramingSound(req)) {
      srv_->Log("http: refused a request of unsound framing from " + remote_);
      return Refuse(400);
    }
    if (srv_->opts.defer_body && !parser_->is_done()) {
      // The handler reads the body (ReadBody) when its checks let it.
      ExpiresNever();
      return Dispatch(/*body_pending=*/true);
    }
    if (parser_->is_done()) {
      // No body to read (a GET, say): straight to the handler.
      ExpiresNever();
      return Dispatch(/*body_pending=*/false);
    }
    // The whole request (header included) has to arrive within read_timeout.
    ExpiresAfter(srv_->opts.read_timeout);
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->OnReadError(self->Why(ec));
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->OnBody(self->Why(ec));
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec == http::error::body_limit) return Refuse(413);
    if (closed_) return;
    // Time-outs (also of an idle keep-alive connection) and hang-ups just end
    // the connection.
    if (ec == beast::error::timeout || IsQuietError(ec) || ec == http::error::partial_message) {
      return CloseNow();
    }
    if (&ec.category() == &http::make_error_code(http::error::bad_method).category()) {
      srv_->Log("http: error parsing request from " + remote_ + ": " + ec.message());
      return Refuse(400);
    }
    srv_->Log("http: error reading request from " + remote_ + ": " + ec.message());
    CloseNow();
  }

  // Answers a request that cannot be served and closes the connection.
  void Refuse(int code) {
    if (closed_) return;
    waiting_.store(false, std::memory_order_relaxed);
    writing_ = true;
    Header header = srv_->opts.refusal_header;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    std::string_view text = errutil::StatusText(code);
    head_.clear();
    AppendHead(head_, 11, code, header, /*keep=*/false, text.size());
    head_ += text;
    ExpiresAfter(srv_->opts.read_timeout);
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        self->writing_ = false;
                        self->CloseNow();
                      });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    ExpiresNever();
    Dispatch(/*body_pending=*/false);
  }

 public:
  // Reads the deferred body of ex's request for the handler task, which
  // waits on done (called on the I/O thread).
  void ReadDeferredBody(std::shared_ptr<Exchange> ex, std::size_t limit,
                        std::promise<Error>& done) {
    if (closed_ || !parser_ || !body_unread_) return done.set_value(errutil::NewPlain(400));
    if (auto length = parser_->content_length(); length && *length > limit) {
      return done.set_value(errutil::NewPlain(413));
    }
    parser_->body_limit(limit);
    ExpiresAfter(srv_->opts.read_timeout);
    auto read = [this, self = shared_from_this(), ex, &done] {
      http::async_read(socket_, buffer_, *parser_,
                       [self, ex, &done](beast::error_code ec, std::size_t) {
                         self->OnDeferredBody(self->Why(ec), *ex, done);
                       });
    };
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(
          socket_, asio::buffer(kContinue.data(), kContinue.size()),
          [self = shared_from_this(), read, &done](beast::error_code ec, std::size_t) {
            if (ec) return done.set_value(errutil::NewPlain(400));
            read();
          });
      return;
    }
    read();
  }

 private:
  void OnDeferredBody(beast::error_code ec, Exchange& ex, std::promise<Error>& done) {
    ExpiresNever();
    if (ec) {
      if (ec != http::error::body_limit && !IsQuietError(ec) && ec != beast::error::timeout) {
        srv_->Log("http: error reading request body from " + remote_ + ": " + ec.message());
      }
      return done.set_value(errutil::NewPlain(ec == http::error::body_limit ? 413 : 400));
    }
    body_unread_ = false;
    ex.request.body = std::move(parser_->get().body());
    parser_->get().body().clear();
    if (ex.request.body.size() >= kTrimBodyBytes) trim_ = true;
    watching_ = busy_ && buffer_.size() == 0;
    if (watching_) Watch();
    done.set_value(Error());
  }

  // Hands the request whose header (and, unless body_pending, body) is in
  // to its handler.
  void Dispatch(bool body_pending) {
    ++requests_;
    waiting_.store(false, std::memory_order_relaxed);

    // The exchange of the connection's last inline request lends its
    // buffers to this one.
    std::shared_ptr<Exchange> ex = std::move(spare_);
    if (!ex) ex = std::make_shared<Exchange>();
    if (body_pending) {
      ex->req.base() = parser_->get().base();
      ex->req.body().clear();
      body_unread_ = true;
    } else {
      ex->req = parser_->release();
      body_unread_ = false;
    }
    BeastRequest& req = ex->req;
    Request& r = ex->request;
    r.target.assign(std::string_view(req.target()));
    std::string_view target = r.target;
    // The origin form, or "*" for OPTIONS (RFC 9112 3.2): any other target
    // would be routed as though it began with a slash it does not have.
    if (!target.starts_with('/') && !(target == "*" && req.method() == http::verb::options)) {
      return Refuse(400);
    }
    std::size_t q = target.find('?');
    auto path = DecodePath(target.substr(0, q));
    if (!path) return Refuse(400);
    r.path = *std::move(path);
    if (q != std::string_view::npos) r.raw_query.assign(target.substr(q + 1));
    r.method.assign(std::string_view(req.method_string()));
    r.header.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& f : req) r.header.Add(f.name_string(), f.value());
    // Room for the fields a reply usually carries, grown once instead of
    // field by field.
    ex->writer.header().reserve(8);
    r.host.assign(std::string_view(req[http::field::host]));
    r.body = std::move(req.body());
    req.body().clear();
    if (r.body.size() >= kTrimBodyBytes) trim_ = true;
    r.body_limit = srv_->opts.max_body_bytes;
    r.set_body_pending(body_pending);
    r.remote_addr.assign(remote_);
    ex->ctx = ContextOwner(Context());
    r.ctx = ex->ctx.ctx();
    r.set_exchange(ex.get());
    bool upgrade = r.IsUpgrade();
    if (upgrade && body_pending) return Refuse(400);  // the socket would go with body bytes
    bool run_inline =
        !upgrade && !body_pending && srv_->opts.run_inline && srv_->opts.run_inline(r);

    if (run_inline) {
      // Answered on this thread before anything can close the server.
      if (srv_->closed) return CloseNow();
    } else {
      UniqueLock lock(srv_->mu);
      if (srv_->closed) {
        lock.Unlock();
        return CloseNow();
      }
      ++srv_->tasks;
    }
    busy_ = true;
    ex->conn = shared_from_this();
    exchange_ = ex;

    if (run_inline) {
      RunHandler(srv_->handler, srv_->opts.error_log, *ex);
      return WriteResponse(std::move(ex), /*reuse=*/true);
    }

    // Watch for the client hanging up while the handler runs. An upgrade
    // request's socket may be handed over, so nothing may wait on it; with
    // pipelined bytes already buffered there is nothing to learn.
    watching_ = !upgrade && !body_pending && buffer_.size() == 0;
    if (watching_) Watch();

    Server::Impl* srv = srv_;
    Spawn([srv, ex = std::move(ex)]() mutable {
      RunHandler(srv->handler, srv->opts.error_log, *ex);
      bool taken = ex->taken;
      if (!taken) ex->conn->Finish(ex);
      // The reply and the request go with the exchange, outside the lock
      // (every handler task passes it); only the connection holds I/O objects.
      std::shared_ptr<Connection> conn = std::move(ex->conn);
      ex.reset();
      // Once tasks reaches 0 the server may be destroyed: everything that
      // refers to its I/O objects is dropped under the lock, and the lock is
      // the last thing touched.
      MutexLock lock(srv->mu);
      if (taken) srv->Unlist(*conn);
      conn.reset();
      // The destructor waits for no tasks, Shutdown for no connections.
      if (--srv->tasks == 0 || taken) srv->cv.notify_all();
    });
  }

  void Watch() {
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(io_, [self = shared_from_this()](beast::error_code ec) {
                         if (!self->watching_) return;
                         if (ec == asio::error::operation_aborted) {
                           self->watching_ = false;
                           return;
                         }
                         // The wait may complete without the socket being readable, so the
                         // peek must not block: a blocking read here would hold this I/O
                         // thread, and every connection on it, until the client sends.
                         char c;
                         ssize_t n =
                             ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                           return self->Watch();  // nothing yet: keep watching
                         }
                         self->watching_ = false;
                         if (n <= 0) {
                           self->peer_gone_ = true;
                           if (auto ex = self->exchange_.lock()) ex->ctx.Cancel();
                         }
                       }));
  }

  // With reuse (an exchange no other thread has seen), the exchange is kept
  // for the connection's next request once the reply is written.
  void WriteResponse(std::shared_ptr<Exchange> ex, bool reuse = false) {
    busy_ = false;
    exchange_.reset();
    if (watching_) {
      watching_ = false;
      beast::error_code ec;
      socket_.cancel(ec);
    }
    if (closed_) return;
    if (peer_gone_) return CloseNow();
    bool shutting = srv_->shutting_down;
    const ResponseWriter& w = ex->writer;
    int code = w.status();
    if (code < 100 || code > 999) code = 500;
    // A body left unread would be taken for the next request.
    bool keep = ex->req.keep_alive() && !shutting && !body_unread_ && !close_after_reply_;
    bool bodiless = code < 200 || code == 204 || code == 304;
    std::optional<std::size_t> length;
    if (!bodiless) length = w.body().size();
    head_.clear();
    AppendHead(head_, ex->req.version(), code, w.header(), keep, length);
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(head_), asio::const_buffer()};
    if (!bodiless && ex->req.method() != http::verb::head) bufs[1] = asio::buffer(w.body());
    // The reply's body is written from the handler's buffer, which lives
    // until the write is done; a shutdown meanwhile lets the write finish.
    writing_ = true;
    ExpiresAfter(srv_->opts.read_timeout);
    asio::async_write(socket_, bufs,
                      [self = shared_from_this(), ex = std::move(ex), keep, reuse](
                          beast::error_code ec, std::size_t) mutable {
                        self->writing_ = false;
                        ec = self->Why(ec);
                        if (reuse && !ec && keep) self->KeepSpare(std::move(ex));
                        ex.reset();
                        if (self->closed_) return;
                        if (ec) {
                          if (!IsQuietError(ec)) {
                            self->srv_->Log("http: error writing response to " + self->remote_ +
                                            ": " + ec.message());
                          }
                          return self->CloseNow();
                        }
                        if (!keep) return self->CloseNow();
                        self->ReadHeader();
                      });
  }

  // Keeps ex for the next request when nothing else holds it: only its
  // buffers stay, the request and reply are emptied.
  void KeepSpare(std::shared_ptr<Exchange> ex) {
    if (ex.use_count() != 1) return;
    ex->conn.reset();
    ex->request.Reset();
    ex->writer.Reset();
    ex->ctx = ContextOwner();
    ex->taken = false;
    spare_ = std::move(ex);
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    if (!busy_) {
      beast::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    } else {
      // A handler still runs; its socket may be handed over, so only the
      // reads are stopped here and the socket is dropped with the connection.
      beast::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
    }
    srv_->Remove(this, trim_);
  }

  // The deadline of the read or write in progress. Requests on a
  // keep-alive connection move it on every time, so the timer is not reset
  // for each: it stays armed at the earliest deadline it was given, and
  // when it fires before the current one it is armed again for that.
  void ExpiresAfter(Duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (!timer_armed_ || timer_at_ > deadline_) ArmTimer();
  }
  void ExpiresNever() { deadline_ = SteadyTime::max(); }

  void ArmTimer() {
    timer_armed_ = true;
    timer_at_ = deadline_;
    uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline_);  // cancels an earlier wait, superseded by gen
    timer_.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
      if (auto self = weak.lock()) self->OnTimer(gen, ec);
    });
  }

  void OnTimer(uint64_t gen, beast::error_code ec) {
    if (gen != timer_gen_) return;
    timer_armed_ = false;
    if (ec == asio::error::operation_aborted || closed_ || deadline_ == SteadyTime::max()) return;
    if (std::chrono::steady_clock::now() < deadline_) return ArmTimer();
    // As a timed-out stream does: the socket is closed, and the operation in
    // progress ends with a timeout (see Why).
    timed_out_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // What an I/O operation that ended with ec means: once the deadline has
  // closed the socket, a timeout.
  beast::error_code Why(beast::error_code ec) const {
    return ec && timed_out_ ? beast::error_code(beast::error::timeout) : ec;
  }

  Server::Impl* srv_;
  IOExecutor io_;
  Socket socket_;
  Timer timer_;
  SteadyTime deadline_ = SteadyTime::max();
  SteadyTime timer_at_;  // when the armed timer fires
  uint64_t timer_gen_ = 0;
  bool timer_armed_ = false;
  bool timed_out_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  std::string address_;               // the client's IP address, for the per-address limit
  std::string head_;                  // the header block of the reply being written
  std::weak_ptr<Exchange> exchange_;  // the exchange holds the connection
  std::shared_ptr<Exchange> spare_;   // emptied, for the next request (holds no connection)
  std::size_t requests_ = 0;
  bool busy_ = false;     // a handler runs
  bool writing_ = false;  // a reply is being written
  bool watching_ = false;
  bool peer_gone_ = false;
  bool closed_ = false;
  bool body_unread_ = false;        // the request in hand has a body nobody read
  bool trim_ = false;               // a large body passed through
  bool close_after_reply_ = false;  // shed while it took a request
  std::atomic<bool> waiting_{true};

  // The server's bookkeeping, guarded by its lock.
  friend struct Server::Impl;
  std::list<std::shared_ptr<Connection>>::iterator pos_;
  std::list<Connection*>::iterator peer_pos_;
  bool listed_ = false;
  bool counted_ = false;
};

Error Exchange::ReadBody(Request&, std::size_t limit) {
  // Called on the handler task, never on the I/O thread (a request with a
  // pending body is never answered inline), so waiting here blocks no I/O.
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  conn->OnIOThread([c = conn, ex = shared_from_this(), limit, &done]() mutable {
    c->ReadDeferredBody(std::move(ex), limit, done);
  });
  return result.get();
}

void Server::Impl::Remove(Connection* c, bool trim) {
  {
    MutexLock lock(mu);
    Unlist(*c);
    if (conns.empty()) {
      if (peak >= kTrimBurst) trim = true;
      peak = 0;
    }
  }
  cv.notify_all();
  // The allocator keeps what the bodies and buffers of a burst freed; hand
  // it back, or the process stays at its peak.
  if (trim) malloc_trim(0);
}

void Server::Impl::Uncount(Connection& c) {
  if (!c.counted_) return;
  c.counted_ = false;
  --counted;
  auto peer = peers.find(c.address());
  peer->second.erase(c.peer_pos_);
  if (peer->second.empty()) peers.erase(peer);
}

void Server::Impl::Unlist(Connection& c) {
  Uncount(c);
  if (!c.listed_) return;
  c.listed_ = false;
  conns.erase(c.pos_);
}

template <class List>
bool Server::Impl::ShedOldest(const List& list) {
  for (const auto& entry : list) {
    Connection& c = *entry;
    if (!c.counted_ || !c.waiting()) continue;
    Uncount(c);
    c.Shed();
    return true;
  }
  return false;
}

bool Server::Impl::Admit(const std::shared_ptr<Connection>& c) {
  std::size_t per_address = opts.max_connections_per_address;
  if (per_address != 0) {
    auto peer = peers.find(c->address());
    if (peer != peers.end() && peer->second.size() >= per_address && !ShedOldest(peer->second)) {
      return false;
    }
  }
  if (max_connections != 0 && counted >= max_connections && !ShedOldest(conns)) return false;
  c->pos_ = conns.insert(conns.end(), c);
  c->listed_ = true;
  auto& peer = peers[c->address()];
  c->peer_pos_ = peer.insert(peer.end(), c.get());
  c->counted_ = true;
  ++counted;
  peak = std::max(peak, conns.size());
  return true;
}

void Server::Impl::RefuseBusy(tcp::socket socket) {
  // The answer fits any socket buffer, so the write does not wait for the
  // client; what the client sent is never read.
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  asio::async_write(*s, asio::buffer(busy_reply), [s](beast::error_code, std::size_t) {
    beast::error_code ec;
    s->shutdown(tcp::socket::shutdown_send, ec);
    s->close(ec);
  });
}

void Server::Impl::StartIO() {
  work.push_back(asio::make_work_guard(accept_io));
  for (auto& io : ios) work.push_back(asio::make_work_guard(*io));
  std::vector<asio::io_context*> all = {&accept_io};
  for (auto& io : ios) all.push_back(io.get());
  for (asio::io_context* ctx : all) {
    ++io_running;
    Spawn([this, &io = *ctx] {
      for (;;) {
        try {
          io.run();
          break;
        } catch (const std::exception& e) {
          Log(std::string("http: I/O fault: ") + e.what());
        }
      }
      MutexLock lock(mu);  // see the handler task
      --io_running;
      cv.notify_all();
    });
  }
}

// At most this many connections are taken from the listen queue at a time
// without waiting, so that a flood of connects is taken in few wake-ups and
// a retry after an accept error still comes around.
constexpr int kAcceptBatch = 64;

void Server::Impl::Accept() {
  acceptor.async_accept(ios[next_io]->get_executor(), accept_peer,
                        [this](beast::error_code ec, Socket socket) {
                          if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                          OnAccept(ec, std::move(socket));
                        });
}

void Server::Impl::OnAccept(beast::error_code ec, Socket socket) {
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    Log("http: Accept error: " + ec.message());
    retry_timer.expires_after(std::chrono::milliseconds(50));
    retry_timer.async_wait([this](beast::error_code tec) {
      if (!tec && acceptor.is_open()) Accept();
    });
    return;
  }
  next_io = (next_io + 1) % ios.size();
  Take(std::move(socket), accept_peer);
  // The listener does not block (Listen), so this ends where the queue is
  // empty; any other error shows again on the next accept.
  for (int i = 1; i < kAcceptBatch && acceptor.is_open(); ++i) {
    tcp::endpoint peer;
    Socket more(ios[next_io]->get_executor());
    acceptor.accept(more, peer, ec);
    if (ec) break;
    next_io = (next_io + 1) % ios.size();
    Take(std::move(more), peer);
  }
  Accept();
}

void Server::Impl::Take(Socket socket, const tcp::endpoint& remote) {
  // Built outside the lock, which the I/O threads take for every request.
  IOExecutor io = socket.get_executor();
  auto conn = std::make_shared<Connection>(this, io, std::move(socket), EndpointText(remote),
                                           AddressText(remote));
  bool admitted;
  {
    MutexLock lock(mu);
    if (shutting_down) return;  // the socket closes with the connection
    admitted = Admit(conn);
  }
  if (admitted) {
    conn->Start();
  } else {
    RefuseBusy(conn->ReleaseSocket());
  }
}

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() {
  Close();
  UniqueLock lock(impl_->mu);
  // Handler tasks hold the connections they answer; wait for them, then for
  // the I/O threads, before the I/O context goes away.
  impl_->cv.wait(lock, [&]() REQUIRES(impl_->mu) { return impl_->tasks == 0; });
  impl_->work.clear();
  lock.Unlock();
  impl_->accept_io.stop();
  for (auto& io : impl_->ios) io->stop();
  lock.Lock();
  impl_->cv.wait(lock, [&]() REQUIRES(impl_->mu) { return impl_->io_running == 0; });
}

Error Server::Listen() {
  Impl& s = *impl_;
  MutexLock lock(s.mu);
  if (s.shutting_down) return ErrServerClosed;
  if (s.listening) return Error();
  beast::error_code ec;
  tcp::endpoint ep;
  if (s.opts.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), s.opts.port);
  } else {
    auto addr = asio::ip::make_address(s.opts.host, ec);
    if (ec) return Errorf("listen tcp {}:{}: invalid address", s.opts.host, s.opts.port);
    ep = tcp::endpoint(addr, s.opts.port);
  }
  std::string where = (s.opts.host.empty() ? "" : s.opts.host) + ":" + std::to_string(s.opts.port);
  s.acceptor.open(ep.protocol(), ec);
  if (ec && s.opts.host.empty()) {
    // No IPv6 on this machine: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), s.opts.port);
    ec.clear();
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Errorf("listen tcp {}: {}", where, ec.message());
  if (ep.protocol() == tcp::v6()) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The accept thread drains the queue with accepts that return at once.
  if (!ec) s.acceptor.non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    return Errorf("listen tcp {}: {}", where, ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  if (s.opts.max_connections != 0) s.max_connections = FitDescriptors(s.opts.max_connections);
  s.listening = true;
  s.StartIO();
  asio::dispatch(s.accept_io, [&s] { s.Accept(); });
  return Error();
}

Error Server::Serve() {
  if (Error err = Listen()) return err;
  UniqueLock lock(impl_->mu);
  impl_->cv.wait(lock, [&]() REQUIRES(impl_->mu) { return impl_->shutting_down.load(); });
  return ErrServerClosed;
}

uint16_t Server::Port() const {
  MutexLock lock(impl_->mu);
  return impl_->port;
}

Error Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    MutexLock lock(s.mu);
    s.shutting_down = true;
    conns.assign(s.conns.begin(), s.conns.end());
  }
  s.cv.notify_all();
  s.CloseAcceptor();
  for (auto& c : conns) c->CloseIfIdle();
  UniqueLock lock(s.mu);
  if (ctx.Wait(lock, s.cv, [&]() REQUIRES(s.mu) { return s.conns.empty(); })) return Error();
  lock.Unlock();
  Close();
  return ctx.Err() ? ctx.Err() : ErrCanceled;
}

void Server::Close() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    MutexLock lock(s.mu);
    s.shutting_down = true;
    s.closed = true;
    conns.assign(s.conns.begin(), s.conns.end());
  }
  s.cv.notify_all();
  s.CloseAcceptor();
  for (auto& c : conns) c->ForceClose();
}

Result<Upgrade> TakeUpgrade(ResponseWriter& w, Request& r) {
  auto* ex = dynamic_cast<Exchange*>(r.exchange());
  if (!ex || ex->taken || !r.IsUpgrade()) return Fail(NewError("http: not an upgrade request"));
  if (r.ctx.Done()) return Fail(NewError("http: connection closed"));
  // Nothing else touches the stream while the handler runs: no socket watch
  // for upgrade requests and no timer.
  ex->taken = true;
  w.set_hijacked();
  Upgrade up{ex->conn->TakeSocket(), std::move(ex->req), std::move(ex->conn->buffer())};
  return up;
}

}  // namespace qv::webserver
