// The JSON WebSocket client under the exchange connectors' live feeds.
//
// A Client dials one URL, reads every inbound message as JSON and hands it to
// the read handlers, and writes outbound values as JSON text frames through
// a single writer task. Send is a request/reply exchange: the request gets a
// numeric "id" and the inbound message with the same "id" goes back to the
// waiting caller instead of the handlers.
//
//   auto client = wsclient::New(log, {.URL = "wss://stream.example.com/ws"});
//   client->OnRead([](const Context& ctx, std::string_view msg) { ... });
//   if (Error err = client->Open(ctx)) return err;
//   auto reply = client->Send(ctx, {{"method", "SUBSCRIBE"}, {"params", {"btcusdt@ticker"}}});
//
// The client does not reconnect by itself: when the connection ends (peer
// closure, network failure, a message that is not JSON, a failed write) it
// resets to the closed state and fails the calls waiting on it; the owner
// notices through IsOpen or failing writes and opens it again. A new
// connection starts request ids at 1 again. No keep-alive pings are sent by
// the client itself: an owner that watches the connection (Health) sends
// them with Ping.
//
// Thread safety: every method may be called from any thread. Handlers run
// on tasks of their own, concurrently with each other and with later
// messages, in no fixed order; in-order handlers (OnReadInOrder) run on the
// reader itself, one message after the other.
#ifndef QV_09_BEAST_WS_WSCLIENT_CLIENT_H_
#define QV_09_BEAST_WS_WSCLIENT_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "03_log/timeutil/cron.h"

namespace qv::wsclient {

// "connection is already open" and "connection is closed".
extern const Error ErrAlreadyOpen;
extern const Error ErrClosed;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct DialOptions {
  // Extra request headers of the opening handshake.
  HeaderList headers;
  // Headers made afresh for every dial (each try of a retried Open too),
  // sent after headers: signed headers whose timestamp must be the dial's.
  std::function<HeaderList()> header_func;
};

struct Options {
  DialOptions dial;
  std::string URL;  // ws:// or wss://
  // The address made afresh for every dial (each try of a retried Open
  // too), in place of URL when set: for an address that carries a
  // credential its owner may replace (a listen key in the path).
  std::function<std::string()> url_func;
  // Largest inbound message in bytes; 0 means 32768.
  int64_t ReadLimit = 0;
  // Started after each successful Open and stopped at each reset.
  std::shared_ptr<timeutil::Cron> Cron;
  // The steady time of the connection's stamps (Health); null: the real
  // clock. Outlives the client.
  qv::Clock* clock = nullptr;
};

inline constexpr int64_t kDefaultReadLimit = 32768;

class Client {
 public:
  using ReadFunc = std::function<void(const Context& ctx, std::string_view msg)>;

  // Nothing is dialled until Open.
  Client(logutil::Logger log, Options opts);
  ~Client();  // Close()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials and starts the reader and the writer. ErrAlreadyOpen when a
  // connection is held; the dial error as it is otherwise. A failed dial
  // (no connection, a broken handshake, a handshake answered with 500 or
  // above) is tried again by the back-off policy ctx carries, as the HTTP
  // client's requests are
  // (httpclient::WithRetryContext): a delay per retry while the policy
  // allows and ctx lasts, then the last dial error (or ctx's error). Without
  // a policy there is exactly one try. A handshake answered with a status
  // below 500 (401, 403, ...) is never tried again.
  Error Open(const Context& ctx);
  bool IsOpen() const;
  // Adds a handler for every later inbound message that is not the reply to
  // a pending Send; it gets the message's JSON text.
  void OnRead(ReadFunc fn);
  // Adds a handler that runs on the reader task itself, in arrival order,
  // for the same messages, before the OnRead handlers' tasks are started:
  // for what must see messages in the order they came (sequence numbers).
  // Its context is the connection's and ends when the connection does. It
  // must not block: the next message waits for it.
  void OnReadInOrder(ReadFunc fn);

  // Queues the value as one JSON text frame and returns once the writer has
  // taken it. ErrClosed without a connection (or when it ends meanwhile), the
  // encoding error, or the context's error.
  Error Write(const Context& ctx, const nlohmann::json& value);
  Error Write(const Context& ctx, const nlohmann::ordered_json& value);

  // Sends the value, which must be a JSON object, with the next request id
  // as its "id" (replacing one it has) and returns the reply's JSON text.
  // Fails like Write, with the context's error when it ends before the
  // reply, and with ErrClosed when the connection ends first.
  Result<std::string> Send(const Context& ctx, const nlohmann::json& value);
  Result<std::string> Send(const Context& ctx, const nlohmann::ordered_json& value);

  // Ends the held connection as a lost one: it is closed with status 1000,
  // waiting calls fail with ErrClosed, request ids start at 1 again and the
  // cron stops. A later Open dials afresh. Nothing happens without one.
  void Disconnect();

  // How the held connection is doing: its number (counting the successful
  // Opens from 1), when it was opened, when the peer last sent anything
  // (any frame, pings and pongs included) and when the last pong came (the
  // epoch before any), and its context, which ends when the connection
  // does (by either side), so an owner can act on a close at once. Absent
  // without a connection.
  struct Health {
    uint64_t session = 0;
    SteadyTime opened{};
    SteadyTime last_received{};
    SteadyTime last_pong{};
    Context ctx;
  };
  std::optional<Health> CurrentHealth() const;
  // Sends a ping on the held connection (wsconn::Conn::Ping); nothing
  // without one.
  void Ping();
  // Disconnect, but only while the held connection is the numbered one: a
  // watcher's verdict must not end a newer connection.
  void DisconnectIf(uint64_t session);

  // Resets the client (closing a held connection with status 1000), then
  // closes its supervisor and waits for all its tasks. The client is not
  // used again.
  void Close();

 private:
  struct Session;
  struct Pending;

  Error WriteText(const Context& ctx, std::shared_ptr<const std::string> text);
  Result<std::string> SendText(const Context& ctx, std::string text, bool has_id);
  std::shared_ptr<Session> Current() const;
  void ReadLoop(const std::shared_ptr<Session>& s);
  void WriteLoop(const std::shared_ptr<Session>& s);
  void Reset(const std::shared_ptr<Session>& s);
  void Dispatch(const Session& s, std::shared_ptr<const std::string> msg, uint64_t id);

  logutil::Logger log_;
  Options opts_;
  supervisor::Supervisor supv_;

  // Guards conn_ and sessions_.
  mutable std::shared_mutex conn_mu_;
  std::shared_ptr<Session> conn_;
  uint64_t sessions_ = 0;

  // Guards read_fns_.
  std::shared_mutex read_mu_;
  std::vector<std::shared_ptr<const ReadFunc>> read_fns_;
  std::vector<std::shared_ptr<const ReadFunc>> in_order_fns_;

  // Guards next_id_ and pending_.
  std::shared_mutex req_mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

std::unique_ptr<Client> New(logutil::Logger log, Options opts);

}  // namespace qv::wsclient

#endif  // QV_09_BEAST_WS_WSCLIENT_CLIENT_H_
