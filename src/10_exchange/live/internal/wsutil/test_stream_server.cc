/*
 * Runs a scripted WebSocket endpoint for tests: ServeHTTP checks and upgrades a request, then a
 * reader task per connection records each message, runs the script on it and writes the answers
 * back. Shared state sits under mu_, while checks, scripts and socket writes run outside it, so a
 * script may itself call the endpoint's methods. The waiting methods sleep on cv_, which ServeHTTP
 * and Read notify as they change what is waited for.
 */
#include "10_exchange/live/internal/wsutil/test_stream_server.h"

#include <utility>

namespace qv::live::wsutil::testing {

namespace {

// Bounds each wait, so an event that never comes fails a test instead of hanging it.
constexpr Duration kWait = 10 * kSecond;

}  // namespace

std::string Reply(const nlohmann::json& id, bool success) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["success"] = success;
  return j.dump();
}

void StreamEndpoint::Conn::Send(const std::string& text) {
  // Push on the test's thread and a reader's answers can meet on one connection; this separate
  // lock orders them without holding mu_ during a write.
  std::lock_guard lock(write_mu);
  (void)peer->Send(text);  // a connection that ended takes nothing
}

StreamEndpoint::StreamEndpoint()
    : script_([](const Received& in) -> Replies {
        // A text that failed to parse arrives here as a discarded value, which is no object, so it
        // gets no answer.
        auto id = in.msg.find("id");
        if (!in.msg.is_object() || id == in.msg.end()) return {};
        return {Reply(*id, true)};
      }) {}

StreamEndpoint::~StreamEndpoint() { Close(); }

httpserver::Handler StreamEndpoint::Handler() {
  return [this](httpserver::ResponseWriter& w, httpserver::Request& r) { ServeHTTP(w, r); };
}

void StreamEndpoint::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Check check;
  {
    std::lock_guard lock(mu_);
    handshakes_.push_back(r.header);
    check = check_;
    cv_.notify_all();
  }
  if (int status = check ? check(r) : 0; status != 0) {
    w.WriteHeader(status);
    w.Write(R"({"message":"refused"})");
    return;
  }
  auto peer = wsserver::testing::Peer::Accept(w, r);
  if (!peer) return;
  auto c = std::make_shared<Conn>();
  c->peer = std::move(*peer);
  {
    std::lock_guard lock(mu_);
    // Close sets closed_ under mu_ before DropAll takes its snapshot, so a connection is either in
    // that snapshot or turned away here.
    if (closed_) return;
    c->number = ++accepted_;
    c->deaf = deaf_;
    open_.emplace(c->number, c);
    cv_.notify_all();
  }
  if (c->deaf) return;
  supv_.Go([this, c](const Context& ctx) { Read(c, ctx); });
}

void StreamEndpoint::Read(const std::shared_ptr<Conn>& c, const Context& ctx) {
  while (true) {
    Result<std::string> text = c->peer->Read(ctx);
    if (!text) break;
    Received in{c->number, nlohmann::json::parse(*text, nullptr, false)};
    Script script;
    {
      // The message is recorded before the script runs, so WaitReceived can return before the
      // answer has gone out.
      std::lock_guard lock(mu_);
      received_.push_back(in);
      script = script_;
      cv_.notify_all();
    }
    for (const std::string& reply : script(in)) c->Send(reply);
  }
  std::lock_guard lock(mu_);
  open_.erase(c->number);
  cv_.notify_all();
}

void StreamEndpoint::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void StreamEndpoint::SetDeaf(bool on) {
  std::lock_guard lock(mu_);
  deaf_ = on;
}

void StreamEndpoint::SetCheck(Check check) {
  std::lock_guard lock(mu_);
  check_ = std::move(check);
}

std::vector<Received> StreamEndpoint::ReceivedAll() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Received> StreamEndpoint::WaitReceived(std::size_t n) {
  std::unique_lock lock(mu_);
  // On a timeout the result holds fewer than n messages, so callers must check its size before
  // indexing.
  cv_.wait_for(lock, kWait, [&] { return received_.size() >= n; });
  return received_;
}

std::vector<httpserver::Header> StreamEndpoint::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

bool StreamEndpoint::WaitAccepted(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kWait, [&] { return accepted_ >= n; });
}

int StreamEndpoint::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int StreamEndpoint::Open() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

void StreamEndpoint::Push(const std::string& text) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, c] : open_) conns.push_back(c);
  }
  for (const auto& c : conns) c->Send(text);
}

void StreamEndpoint::DropAll(bool polite) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, c] : open_) conns.push_back(c);
  }
  for (const auto& c : conns) {
    if (polite) {
      c->peer->Shut(1000);
    } else {
      c->peer->Close();
    }
  }
  // Readers see the end and leave the open set; deaf ones have none.
  std::unique_lock lock(mu_);
  for (const auto& c : conns) {
    if (c->deaf) open_.erase(c->number);
  }
  // Waits for the snapshot's connections only; one accepted meanwhile neither delays this nor gets
  // dropped.
  cv_.wait_for(lock, kWait, [&] {
    for (const auto& c : conns) {
      if (open_.contains(c->number)) return false;
    }
    return true;
  });
}

void StreamEndpoint::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Ending the connections first makes the readers' blocked reads return; otherwise CloseAndWait
  // would have nothing to end them but their context.
  DropAll();
  supv_.CloseAndWait();
}

}  // namespace qv::live::wsutil::testing
