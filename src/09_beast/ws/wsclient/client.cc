#include "09_beast/ws/wsclient/client.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "02_util/jsonutil/parse.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpclient/backoff.h"
#include "05_http/wsutil/close_error.h"
#include "09_beast/ws/internal/wsconn/conn.h"
#include "09_beast/ws/internal/wsconn/json_scan.h"

namespace qv::wsclient {

const Error ErrAlreadyOpen = NewError("connection is already open");
const Error ErrClosed = NewError("connection is closed");

namespace {

using Text = std::shared_ptr<const std::string>;

template <class J>
Result<std::string> Encode(const J& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to encode JSON: {}", e.what()));
  }
}

}  // namespace

// One open connection: its transport, the context that its reader and writer
// run under, and the hand-over slot of its writer.
struct Client::Session {
  std::shared_ptr<wsconn::Conn> conn;
  Context ctx;
  CancelFunc stop;
  uint64_t number = 0;
  SteadyTime opened{};

  // Offers wait here, in arrival order, until the writer takes them: the
  // queue holds no message that nobody waits for.
  struct Offer {
    Text text;
    bool taken = false;
  };
  // Guards offers and each offer's taken.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Offer*> offers;
};

// A Send waiting for its reply.
struct Client::Pending {
  // Guards done, reply and err.
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::string reply;
  Error err;  // set when the connection ended first

  void Finish(std::string r, Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    reply = std::move(r);
    err = std::move(e);
    cv.notify_all();
  }
};

Client::Client(logutil::Logger log, Options opts) : log_(std::move(log)), opts_(std::move(opts)) {
  if (opts_.ReadLimit <= 0) opts_.ReadLimit = kDefaultReadLimit;
}

Client::~Client() { Close(); }

std::unique_ptr<Client> New(logutil::Logger log, Options opts) {
  return std::make_unique<Client>(std::move(log), std::move(opts));
}

namespace {

// Whether a failed dial may succeed when tried again: a transport failure
// or a server error may pass; a refusal below 500 (401, 403, 404, ...)
// answers every try alike, and retrying it would only hammer the server.
bool Retryable(const Error& err) {
  const int status = wsconn::RefusedStatus(err);
  return status == 0 || status >= 500;
}

// Dials, retrying by the policy ctx carries (none: one try) while the
// failure is retryable. Every try makes its address and headers afresh.
Result<std::shared_ptr<wsconn::Conn>> DialWithRetry(const Context& ctx, const Options& opts) {
  const DialOptions& dial = opts.dial;
  std::shared_ptr<httpclient::BackOff> policy = httpclient::RetryFromContext(ctx);
  if (policy) policy->Reset();
  for (;;) {
    HeaderList headers = dial.headers;
    if (dial.header_func) {
      for (auto& h : dial.header_func()) headers.push_back(std::move(h));
    }
    std::string url = opts.url_func ? opts.url_func() : opts.URL;
    auto conn = wsconn::Dial(ctx, {std::move(url), std::move(headers), opts.clock});
    if (conn) return conn;
    std::optional<Duration> delay =
        ctx.Done() || !policy || !Retryable(conn.error()) ? std::nullopt : policy->Next();
    if (!delay) {
      if (Error err = ctx.Err()) return Fail(err);
      return conn;
    }
    if (!ctx.SleepFor(*delay)) return Fail(ctx.Err());
  }
}

}  // namespace

Error Client::Open(const Context& ctx) {
  std::unique_lock lock(conn_mu_);
  if (conn_) return ErrAlreadyOpen;
  auto conn = DialWithRetry(ctx, opts_);
  if (!conn) return conn.error();
  auto s = std::make_shared<Session>();
  s->conn = std::move(*conn);
  s->number = ++sessions_;
  s->opened = ClockOr(opts_.clock)->SteadyNow();
  s->conn->SetReadLimit(static_cast<std::size_t>(opts_.ReadLimit));
  // The connection outlives the call that opened it.
  std::tie(s->ctx, s->stop) = WithCancel(Context::Background()).Release();
  conn_ = s;
  supv_.Go([conn = s->conn](const Context&) { conn->RunIO(); });
  supv_.Go([this, s](const Context&) { ReadLoop(s); });
  supv_.Go([this, s](const Context&) { WriteLoop(s); });
  if (opts_.Cron) opts_.Cron->Start();
  return {};
}

bool Client::IsOpen() const {
  std::shared_lock lock(conn_mu_);
  return conn_ != nullptr;
}

void Client::OnRead(ReadFunc fn) {
  std::unique_lock lock(read_mu_);
  read_fns_.push_back(std::make_shared<const ReadFunc>(std::move(fn)));
}

void Client::OnReadInOrder(ReadFunc fn) {
  std::unique_lock lock(read_mu_);
  in_order_fns_.push_back(std::make_shared<const ReadFunc>(std::move(fn)));
}

std::shared_ptr<Client::Session> Client::Current() const {
  std::shared_lock lock(conn_mu_);
  return conn_;
}

void Client::ReadLoop(const std::shared_ptr<Session>& s) {
  logutil::Recover(
      logutil::NewRecoveryPlan("cannot continue reading from the active connection"), log_, [&] {
        while (true) {
          auto msg = s->conn->Read(s->ctx);
          if (!msg) {
            // Any read error ends the reader: the stream is of no further use.
            wsutil::LogError(msg.error(), true, log_);
            return;
          }
          wsconn::MessageScan scan = wsconn::ScanMessage(msg->data);
          if (!scan.valid) {
            s->conn->Close(wsutil::kStatusInvalidFramePayloadData, "failed to unmarshal JSON");
            wsutil::LogError(NewError("failed to unmarshal JSON"), true, log_);
            return;
          }
          uint64_t id = scan.id_kind == wsconn::MessageScan::Kind::kUnsigned ? scan.id : 0;
          Dispatch(*s, std::make_shared<const std::string>(std::move(msg->data)), id);
        }
      });
  Reset(s);
}

void Client::Dispatch(const Session& s, Text msg, uint64_t id) {
  if (id != 0) {
    std::shared_ptr<Pending> p;
    {
      std::shared_lock lock(req_mu_);
      if (auto it = pending_.find(id); it != pending_.end()) p = it->second;
    }
    if (p) {
      p->Finish(*msg, {});  // never blocks: the waiter may be gone
      return;
    }
  }
  std::vector<std::shared_ptr<const ReadFunc>> in_order;
  {
    std::shared_lock lock(read_mu_);
    in_order = in_order_fns_;
  }
  // Called without the lock: a handler may add handlers.
  for (const auto& fn : in_order) (*fn)(s.ctx, *msg);
  std::shared_lock lock(read_mu_);
  for (const auto& fn : read_fns_) {
    supv_.Go([fn, msg](const Context& ctx) { (*fn)(ctx, *msg); });
  }
}

void Client::WriteLoop(const std::shared_ptr<Session>& s) {
  logutil::Recover(
      logutil::NewRecoveryPlan("cannot continue writing to the active connection"), log_, [&] {
        while (true) {
          Text text;
          {
            std::unique_lock lock(s->mu);
            if (!s->ctx.Wait(lock, s->cv, [&] { return !s->offers.empty(); })) return;
            Session::Offer* offer = s->offers.front();
            s->offers.pop_front();
            offer->taken = true;
            text = offer->text;
            s->cv.notify_all();
          }
          Error err = s->conn->Write(s->ctx, std::move(text),
                                     std::chrono::steady_clock::now() + wsconn::kWriteTimeout);
          if (err) {
            // A failed write resets the connection, so that the owner knows.
            wsutil::LogError(err, false, log_);
            return;
          }
        }
      });
  Reset(s);
}

void Client::Reset(const std::shared_ptr<Session>& s) {
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  {
    std::unique_lock lock(conn_mu_);
    // A task of an older connection must not reset a newer one.
    if (!conn_ || (s && conn_ != s)) return;
    conn_->conn->Close(wsutil::kStatusNormalClosure, "");
    conn_->stop();
    conn_.reset();
    std::unique_lock req_lock(req_mu_);
    next_id_ = 1;
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p->Finish({}, ErrClosed);
  if (opts_.Cron) opts_.Cron->Stop();  // running jobs are not waited for
}

void Client::Disconnect() { Reset(nullptr); }

std::optional<Client::Health> Client::CurrentHealth() const {
  auto s = Current();
  if (!s) return std::nullopt;
  return Health{.session = s->number,
                .opened = s->opened,
                .last_received = s->conn->LastReceived(),
                .last_pong = s->conn->LastPong(),
                .ctx = s->ctx};
}

void Client::Ping() {
  if (auto s = Current()) s->conn->Ping();
}

void Client::DisconnectIf(uint64_t session) {
  auto s = Current();
  if (s && s->number == session) Reset(s);
}

void Client::Close() {
  Reset(nullptr);
  supv_.CloseAndWait();
}

Error Client::WriteText(const Context& ctx, Text text) {
  auto s = Current();
  if (!s) return ErrClosed;
  Session::Offer offer{std::move(text), false};
  std::unique_lock lock(s->mu);
  s->offers.push_back(&offer);
  s->cv.notify_all();
  // Wakes on the caller's end and on the connection's.
  auto [both, cancel] = WithAnyOf(std::array<Context, 2>{ctx, s->ctx});
  both.Wait(lock, s->cv, [&] { return offer.taken; });
  if (offer.taken) return {};
  std::erase(s->offers, &offer);
  return ctx.Err() ? ctx.Err() : ErrClosed;
}

Error Client::Write(const Context& ctx, const nlohmann::json& value) {
  if (!IsOpen()) return ErrClosed;
  auto text = Encode(value);
  if (!text) return text.error();
  return WriteText(ctx, std::make_shared<const std::string>(std::move(*text)));
}

Error Client::Write(const Context& ctx, const nlohmann::ordered_json& value) {
  if (!IsOpen()) return ErrClosed;
  auto text = Encode(value);
  if (!text) return text.error();
  return WriteText(ctx, std::make_shared<const std::string>(std::move(*text)));
}

Result<std::string> Client::Send(const Context& ctx, const nlohmann::json& value) {
  if (!IsOpen()) return Fail(ErrClosed);
  if (!value.is_object()) return Fail(NewError("failed to send: the request is not a JSON object"));
  bool has_id = value.contains("id");
  auto text = Encode(value);
  if (!text) return Fail(text.error());
  return SendText(ctx, std::move(*text), has_id);
}

Result<std::string> Client::Send(const Context& ctx, const nlohmann::ordered_json& value) {
  if (!IsOpen()) return Fail(ErrClosed);
  if (!value.is_object()) return Fail(NewError("failed to send: the request is not a JSON object"));
  bool has_id = value.contains("id");
  auto text = Encode(value);
  if (!text) return Fail(text.error());
  return SendText(ctx, std::move(*text), has_id);
}

Result<std::string> Client::SendText(const Context& ctx, std::string text, bool has_id) {
  auto p = std::make_shared<Pending>();
  uint64_t id;
  {
    std::unique_lock lock(req_mu_);
    id = next_id_++;
    pending_[id] = p;
  }
  // Removes this call's registration only: after a reset the same id may
  // belong to a newer call.
  auto unregister = [&] {
    std::unique_lock lock(req_mu_);
    if (auto it = pending_.find(id); it != pending_.end() && it->second == p) pending_.erase(it);
  };

  if (has_id) {
    // Rare: rewrite the member in place, keeping its position.
    auto doc = jsonutil::Parse<nlohmann::ordered_json>(text);
    doc["id"] = id;
    text = doc.dump();
  } else {
    // Append "id" as the last member without re-encoding the request.
    text.pop_back();  // "}"
    if (text.size() > 1) text += ',';
    text += fmt::format("\"id\":{}}}", id);
  }

  if (Error err = WriteText(ctx, std::make_shared<const std::string>(std::move(text)))) {
    unregister();
    return Fail(err);
  }
  std::unique_lock lock(p->mu);
  ctx.Wait(lock, p->cv, [&] { return p->done; });
  bool done = p->done;
  lock.unlock();
  unregister();
  if (!done) return Fail(ctx.Err());
  if (p->err) return Fail(p->err);
  return std::move(p->reply);
}

}  // namespace qv::wsclient
