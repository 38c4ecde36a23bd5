// SubClient: one reconnecting WebSocket connection to an exchange's stream
// server, kept in line with a SubKeeper.
//
// A reconciliation run sends every message the keeper says is owed, one at a
// time with the keeper's pause between two of them (and min_send_gap since
// the last one, when set), and hands each reply to the payload's
// confirmation callback. Runs start every CheckAfter (30 s)
// and at once when the keeper signals a change (at most one such run per
// second); they never overlap: a run that finds another one working ends at
// once, and the working run then asks for one more run as it ends. A run
// that finds the connection lost, before it starts or once while it sends,
// resets the keeper (everything wanted is owed again) and dials again.
// A connection that ends (closed by the server, or lost) is dialled again
// at once, not a period later: a watcher starts a run as soon as the
// connection's context ends. Against a server that closes every new
// connection, only the first loss after a connection that lasted
// kStableConnection is redialled at once; each further one waits an
// exponential back-off (about 1 s doubled per loss, at most
// kRedialBackOffMax), and a failed dial is tried again the same way. Each
// request waits for its reply at
// most reply_timeout (10 s) and no longer than the connection lasts, so an
// unanswered request never stops reconciliation. Warnings ("cannot reopen
// the connection", "cannot send a payload", "cannot write a payload") are
// logged unless the run itself was cancelled.
//
// A watchdog (SubClientOptions::watchdog) tells a connection whose network
// path went quiet (no FIN, no RST) from a live one: it counts as dead when
// the peer sent nothing at all for silence, or when a ping it sends every
// ping_every has no pong within pong_within. A dead connection is logged
// ("the connection went silent", warning, with "silent_for": how long
// nothing came), ended as a lost one and reopened by a run at once, the
// usual way (ResetAll, dial, every wanted subscription sent again).
//
// Every time decision (the watchdog's deadlines, the runs' period and
// cool-down, the redial back-off, the pauses between payloads) counts on
// SubClientOptions::Clock, which also stamps the connection (the real clock
// when null); only the reply deadline and the socket's own timeouts are
// real time.
//
// Inbound messages that answer no pending request go to the OnRead
// handlers, each on a task of its own (see wsclient::Client): that is where
// a connector reads its market and account events. OnReadInOrder handlers
// see them first, on the reader, in arrival order.
//
// Handover serves a server that announces it will close the connection
// soon: a run dials a new connection first, sends every wanted
// subscription on it, and only then ends the old one, so the stream has no
// gap (events of both may come meanwhile).
//
//   SubClientOptions opts;
//   opts.URL = "wss://stream.example.com/ws";
//   opts.dial.header_func = [] { return SignedHeadersNow(); };  // every dial signs afresh
//   opts.ReadLimit = kStreamReadLimit;
//   opts.BaseContext = RetryingBaseContext;
//   auto client = NewSubClient(ctx, keeper, log, std::move(opts));
//   if (!client) return client.error();
//   (*client)->OnRead([this](const Context& ctx, std::string_view msg) { Dispatch(ctx, msg); });
//   ...
//   keeper->Close();
//   (*client)->Close();
//
// The keeper is the connector's: Close does not close it. A connector that
// must learn when the connection was reopened (to forget per-connection
// state such as sequence numbers) wraps its keeper: ResetAll is called
// exactly then, before the new connection is dialled. One whose address
// carries a credential that may lapse (a listen key) gives the address by
// url_func, replaces the credential in on_reopen_failed, and calls Reconnect
// when it replaced it while connected.
//
// Thread safety: every method may be called from any task.
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SUB_CLIENT_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SUB_CLIENT_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "03_log/logutil/logger.h"
#include "03_log/timeutil/periodic_exec.h"
#include "05_http/httpclient/backoff.h"
#include "09_beast/ws/wsclient/client.h"
#include "10_exchange/live/internal/wsutil/keeper.h"

namespace qv::live::wsutil {

inline constexpr Duration kDefaultCheckAfter = 30 * kSecond;
inline constexpr Duration kDefaultReplyTimeout = 10 * kSecond;
// The watchdog of every connector's stream: Binance pings every 20 s, so a
// minute without a frame is a lost path; Coinbase sends a heartbeat every
// second on its "heartbeats" channel; the custom protocol has no heartbeat
// of its own, so the client pings.
inline constexpr Duration kBinanceSilence = 60 * kSecond;
inline constexpr Duration kCoinbaseSilence = 30 * kSecond;
inline constexpr Duration kCustomPingEvery = 30 * kSecond;
inline constexpr Duration kCustomPongWithin = 10 * kSecond;

// When a connection counts as dead; every zero field is off.
struct WatchdogOptions {
  Duration silence{0};      // nothing received for this long
  Duration ping_every{0};   // send a ping this often (from the opening or the last ping)
  Duration pong_within{0};  // a ping without a pong for this long (with ping_every)
};

// A lost connection that had lasted this long is redialled at once.
inline constexpr Duration kStableConnection = 60 * kSecond;
// The longest wait between two redials of connections that keep ending.
inline constexpr Duration kRedialBackOffMax = 30 * kSecond;

// How long a lost connection waits for its redial: the first loss, and the
// first one after a connection that lasted kStableConnection, not at all;
// each further one an exponential back-off (about 1 s doubled per wait, at
// most kRedialBackOffMax). Used by one task.
class RedialPacer {
 public:
  // clock: the one the connections' opening is stamped on (null: real).
  explicit RedialPacer(Clock* clock);
  // A connection opened at opened has ended.
  void Ended(SteadyTime opened);
  // The wait before the next redial.
  Duration Next();

 private:
  Clock* clock_;
  httpclient::ExponentialBackOff backoff_;
  bool at_once_ = true;
};

// Keeper changes cause at most one run per this period.
inline constexpr Duration kTriggerCooldown = 1 * kSecond;
// What every connector's stream allows for one inbound message.
inline constexpr int64_t kStreamReadLimit = 16 << 20;

// The WebSocket client's options (dial headers, URL, read limit, cron)
// plus the reconciliation's own.
struct SubClientOptions : wsclient::Options {
  // Merged into every dial and every run; absent: the background context.
  std::function<Context()> BaseContext;
  // Period of the runs; zero or less: kDefaultCheckAfter.
  Duration CheckAfter{0};
  // Longest wait for one reply; zero or less: kDefaultReplyTimeout.
  Duration reply_timeout{0};
  // Shortest time between two payloads written on the connection, across
  // runs too, for servers that cut a connection sending more messages than
  // they allow; zero or less: only the keeper's pause within a run.
  Duration min_send_gap{0};
  // Called on the run's task, with the run's context, after a dial that
  // was to reopen the connection failed (the warning is logged already):
  // an owner whose address carries a credential (see url_func) may replace
  // it for the next dial. Absent: nothing is called.
  std::function<void(const Context& ctx, const Error& err)> on_reopen_failed;
  // Off unless set (see the file comment).
  WatchdogOptions watchdog;
};

// A background context carrying a fresh retry policy of the shared HTTP
// client (httpclient::DefaultRetry): the BaseContext every connector
// passes, so that a failed opening handshake is tried up to twice more.
Context RetryingBaseContext();

class SubClient {
 public:
  // Use NewSubClient, which also dials and starts the runs.
  SubClient(std::shared_ptr<SubKeeper> keeper, logutil::Logger log, SubClientOptions opts);
  ~SubClient();  // Close()
  SubClient(const SubClient&) = delete;
  SubClient& operator=(const SubClient&) = delete;

  // Adds a handler of inbound messages that answer no pending request.
  void OnRead(wsclient::Client::ReadFunc fn);
  // Adds a handler run on the reader in arrival order (wsclient::Client::
  // OnReadInOrder); its context ends with the connection.
  void OnReadInOrder(wsclient::Client::ReadFunc fn);
  bool IsOpen() const;

  // Ends the connection as a lost one and starts a run at once, which
  // dials again (a url_func gives its address afresh) and sends every
  // wanted subscription anew: for an owner whose address changed. Does
  // nothing after Close.
  void Reconnect();

  // Has a run open a new connection and subscribe on it before the current
  // one ends (see the file comment); when the new dial fails the current
  // connection stays and its close is redialled as usual. Does nothing
  // after Close.
  void Handover();

  // Stops the runs (a run in progress sees its context end and returns),
  // then closes the connection with status 1000. The client is not used
  // again.
  void Close();

  const SubClientOptions& options() const { return opts_; }

 private:
  friend Result<std::unique_ptr<SubClient>> NewSubClient(const Context& ctx,
                                                         std::shared_ptr<SubKeeper> keeper,
                                                         logutil::Logger log,
                                                         SubClientOptions opts);
  void Process(const Context& ctx);
  // ResetAll and dial; false (logged) when the dial fails.
  bool Reopen(const Context& ctx);
  // Sends what the keeper owes; false when the connection was lost meanwhile.
  bool SendAll(const Context& ctx);
  // Dials a second connection, moves the subscriptions to it and ends the
  // current one.
  void MoveToNewConnection(const Context& ctx);
  // The watchdog's loop, until ctx ends.
  void Watch(const Context& ctx);
  // Starts a run whenever the connection ends, with the back-off; until ctx
  // ends.
  void WatchClose(const Context& ctx);
  // The WebSocket client of the connection now (another one after a
  // handover).
  std::shared_ptr<wsclient::Client> Conn() const;
  // A new WebSocket client with every read handler.
  std::shared_ptr<wsclient::Client> NewConn();

  SubClientOptions opts_;
  Clock* clock_;  // opts_.clock or the real one
  logutil::Logger log_;
  std::shared_ptr<SubKeeper> keeper_;
  mutable Mutex ws_mu_;
  std::shared_ptr<wsclient::Client> ws_ GUARDED_BY(ws_mu_);
  std::vector<wsclient::Client::ReadFunc> read_fns_ GUARDED_BY(ws_mu_);
  std::vector<wsclient::Client::ReadFunc> in_order_fns_ GUARDED_BY(ws_mu_);
  std::atomic<bool> handover_{false};  // a run is to move to a new connection
  // A run that finds another working notes it under the same lock the
  // working run clears its flag under, so that no note falls between the
  // working run's last look and its end.
  Mutex run_mu_;
  bool running_ GUARDED_BY(run_mu_) = false;  // a run is working
  bool missed_ GUARDED_BY(run_mu_) = false;   // a run ended at once while one worked
  // Of the last payload (none before the first); only the working run uses it.
  std::optional<SteadyTime> last_send_;
  std::shared_ptr<timeutil::PeriodicExec> proc_;
  supervisor::Supervisor loop_;  // runs the executor's loop

  Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
};

// Makes the client over keeper and dials at once, under ctx merged with a
// base context; fails with the dial error (then nothing was started and the
// keeper has no callback of it). ctx bounds only this first dial. log
// serves the client and its WebSocket connection.
Result<std::unique_ptr<SubClient>> NewSubClient(const Context& ctx,
                                                std::shared_ptr<SubKeeper> keeper,
                                                logutil::Logger log, SubClientOptions opts);

}  // namespace qv::live::wsutil

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_WSUTIL_SUB_CLIENT_H_
