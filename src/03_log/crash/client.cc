/*
 * Turns captured events into JSON and hands them to a transport, one at a time, on a background
 * task. Capture queues an event and starts the task if none is running; Drain pops, encodes and
 * sends until the queue is empty or the client is closed, then wakes the waiters in Flush. The
 * queue and its two flags share one mutex, which is released during each send. Close sets the
 * closed flag first and only then waits for the task. The process-wide client sits in a slot
 * guarded by a mutex of its own.
 */
#include "03_log/crash/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "01_vocab/base/ids.h"
#include "02_util/buildinfo/buildinfo.h"
#include "02_util/buildinfo/settings.h"
#include "02_util/supervisor/supervisor.h"

namespace qv::crash {

namespace {

// Writes each of 16 random bytes as two lowercase digits, without the dashes of the usual UUID
// form: byte 0x3a becomes "3a", the high half first.
std::string NewEventID() {
  unsigned char b[16];
  SecureRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // random (version 4) UUID
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; i++) {
    id[2 * i] = kHex[b[i] >> 4];
    id[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return id;
}

bool ValidAddress(std::string_view a) {
  for (char c : a) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  std::string_view rest;
  if (a.starts_with("http://")) {
    rest = a.substr(7);
  } else if (a.starts_with("https://")) {
    rest = a.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.front() != ':' && host.find('@') == std::string_view::npos;
}

std::string Hex(uintptr_t v) { return fmt::format("{:#x}", v); }

}  // namespace

struct Client::State {
  ClientOptions options;
  bool enabled = false;

  // Guards queue, draining and closed.
  std::mutex mu;
  std::condition_variable cv;
  struct Pending {
    Event event;
    std::string id;
    Time at;
  };
  std::deque<Pending> queue;
  bool draining = false;
  bool closed = false;
  std::atomic<std::size_t> dropped{0};
  std::atomic<std::size_t> failed{0};

  supervisor::Supervisor supv;

  void Drain(const Context& ctx);
};

namespace {

std::string EncodeEvent(const ClientOptions& o, const Event& event, const std::string& id,
                        const Time& at);

}  // namespace

void Client::State::Drain(const Context& ctx) {
  std::unique_lock lock(mu);
  while (!queue.empty() && !closed) {
    Pending next = std::move(queue.front());
    queue.pop_front();
    // The lock is given up while sending so that Capture can go on queuing. draining stays true
    // meanwhile, which keeps a second task from starting and Flush from returning early.
    lock.unlock();
    Error err;
    try {
      // Encoding runs inside the try too, so an exception from it also counts as a failed send. A
      // failed event is not queued again.
      err = options.transport->Send(ctx, EncodeEvent(options, next.event, next.id, next.at));
    } catch (...) {
      // A transport that throws must not end the process from this task.
      err = NewError("crash report transport failed");
    }
    if (err) failed++;
    lock.lock();
  }
  // Cleared under the same lock that saw the queue empty, so an event queued afterwards finds
  // draining false and starts a new task.
  draining = false;
  cv.notify_all();
}

ClientOptions BuildOptions() {
  const auto& info = buildinfo::Info();
  ClientOptions o;
  o.address = buildinfo::kCrashReportAddress;
  o.release = info.PlainVersion();
  o.environment = info.Env;
  o.tags = {{"release.name", info.VersionName()},
            {"release.commit", info.Commit},
            {"release.timestamp", info.FormattedTimestamp()}};
  return o;
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { Close(); }

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto state = std::make_shared<State>();
  if (!options.address.empty()) {
    if (!ValidAddress(options.address)) return Fail(NewError("invalid crash report address"));
    if (!options.transport) return Fail(NewError("no crash report transport"));
    state->enabled = true;
  }
  // With a capacity of zero Capture would refuse every event, since an empty queue (0 >= 0) would
  // already count as full.
  if (options.queue_capacity == 0) options.queue_capacity = 1;
  state->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

// An empty address skips both checks that can fail in New, so the result holds a client and can be
// dereferenced.
std::shared_ptr<Client> Client::Disabled() { return *New(ClientOptions{}); }

bool Client::Enabled() const { return state_->enabled; }

std::string Client::Capture(Event event) {
  if (!state_->enabled) return {};
  std::string id = NewEventID();
  Time at = Now();
  auto& s = *state_;
  bool start = false;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || s.queue.size() >= s.options.queue_capacity) {
      s.dropped++;
      return {};
    }
    s.queue.push_back({std::move(event), id, at});
    if (!s.draining) s.draining = start = true;
  }
  if (start) {
    // Only the capture that turned draining on gets here. The task holds its own reference to the
    // state, so the state outlives the task even if the Client goes first.
    s.supv.Go([state = state_](const Context& ctx) { state->Drain(ctx); });
  }
  return id;
}

bool Client::Flush(Duration timeout) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, timeout, [&s] { return s.queue.empty() && !s.draining; });
}

void Client::Close() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      // An event already being sent has left the queue, so it is not counted here.
      s.dropped += s.queue.size();
      s.queue.clear();
    }
  }
  // Waits without holding the mutex, because Drain must lock it again before it can finish.
  s.supv.CloseAndWait();
  s.cv.notify_all();
}

std::size_t Client::Dropped() const { return state_->dropped; }
std::size_t Client::Failed() const { return state_->failed; }

namespace {

std::string EncodeEvent(const ClientOptions& o, const Event& event, const std::string& id,
                        const Time& at) {
  nlohmann::ordered_json j;
  j["event_id"] = id;
  j["timestamp"] = at.UTC().FormatRFC3339();
  j["level"] = event.level;
  if (!o.release.empty()) j["release"] = o.release;
  if (!o.environment.empty()) j["environment"] = o.environment;
  if (!o.tags.empty()) {
    // tags refers into j, whose ordered storage may move when another key is added, so it is
    // filled before the next key is set.
    auto& tags = j["tags"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : o.tags) tags[k] = v;
  }
  if (!event.message.empty()) j["message"] = event.message;
  if (!event.exceptions.empty()) {
    auto values = nlohmann::ordered_json::array();
    for (const auto& ex : event.exceptions) {
      nlohmann::ordered_json e;
      e["type"] = ex.type;
      auto frames = nlohmann::ordered_json::array();
      for (const auto& f : ex.stacktrace) {
        nlohmann::ordered_json fj;
        if (!f.function.empty()) fj["function"] = f.function;
        if (!f.module.empty()) fj["module"] = f.module;
        fj["instruction_addr"] = Hex(f.address);
        if (!f.module.empty()) fj["module_offset"] = Hex(f.module_offset);
        frames.push_back(std::move(fj));
      }
      e["stacktrace"] = {{"frames", std::move(frames)}};
      values.push_back(std::move(e));
    }
    j["exception"] = {{"values", std::move(values)}};
  }
  // Error texts may hold any bytes; invalid UTF-8 is replaced, never thrown.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Guards the slot of CurrentSlot().
std::mutex g_current_mu;

std::shared_ptr<Client>& CurrentSlot() {
  static auto* slot = new std::shared_ptr<Client>(Client::Disabled());  // lives for the process
  return *slot;
}

}  // namespace

std::shared_ptr<Client> Current() {
  std::lock_guard lock(g_current_mu);
  return CurrentSlot();
}

std::shared_ptr<Client> Install(std::shared_ptr<Client> client) {
  if (!client) client = Client::Disabled();
  std::lock_guard lock(g_current_mu);
  // The previous client goes back to the caller, so if that is its last reference, the destructor,
  // which waits for the draining task, runs outside this lock.
  std::swap(CurrentSlot(), client);
  return client;
}

Error Setup(ClientOptions options) {
  auto client = Client::New(std::move(options));
  if (!client) return client.error();
  Install(std::move(*client));
  return Error();
}

}  // namespace qv::crash
