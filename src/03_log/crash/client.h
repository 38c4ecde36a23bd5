// The crash-report client.
//
// A Client sends events (level, message, one exception with its stack) to
// the error-tracking service as JSON over HTTP POST. Each event also carries
// an event id (32 hexadecimal digits), its UTC timestamp, the release (plain
// version), the environment and the client's tags; it carries no machine
// name and no list of loaded modules. An event looks like:
//
//   {"event_id":"…","timestamp":"2024-02-19T11:41:00.5Z","level":"error",
//    "release":"1.0.4","environment":"prod","tags":{"release.commit":"…"},
//    "message":"…","exception":{"values":[{"type":"<error text>",
//    "stacktrace":{"frames":[{"function":"…","module":"…",
//    "instruction_addr":"0x…","module_offset":"0x…"}]}}]}}
//
// Capture never blocks: events wait in a bounded queue that one supervised
// task drains through the transport; when the queue is full the event is
// dropped. A client whose address is empty sends nothing. Flush waits, up to
// a limit, until every queued event has been handed to the transport.
//
// The process-wide client (Current) starts as one that sends nothing; the
// process entry installs the configured one with Install. Callers must keep
// secrets out of the texts they report.
//
// Thread safety: every operation may be called from any thread.
#ifndef QV_03_LOG_CRASH_CLIENT_H_
#define QV_03_LOG_CRASH_CLIENT_H_

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "03_log/crash/stacktrace.h"

namespace qv::crash {

// Carries one encoded event to the service. The HTTP client implements it
// in production; tests substitute their own.
class CrashTransport {
 public:
  virtual ~CrashTransport() = default;
  // Posts body (a JSON object) to the client's address; returns once the
  // service has answered or ctx has ended.
  virtual Error Send(const Context& ctx, std::string body) = 0;
};

struct Exception {
  std::string type;  // the error's text
  Stacktrace stacktrace;
};

struct Event {
  std::string level = "error";
  std::string message;
  std::vector<Exception> exceptions;
};

struct ClientOptions {
  // Destination URL (http or https); empty sends nothing.
  std::string address;
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;
  std::shared_ptr<CrashTransport> transport;
  std::size_t queue_capacity = 64;
};

// Options of this build: the build-time destination, the plain version, the
// environment and the tags "release.name", "release.commit" and
// "release.timestamp". The caller adds the transport.
ClientOptions BuildOptions();

class Client {
 public:
  // Fails when the address is set but is not an http or https URL, or when
  // no transport is given for it.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  // A client that sends nothing.
  static std::shared_ptr<Client> Disabled();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Enabled() const;
  // Queues the event stamped with a new id and the current time; returns the
  // id, or an empty text when the client is disabled or the queue is full.
  std::string Capture(Event event);
  // Waits until the queue is empty and no send is in progress, or until
  // timeout has passed; true when everything was handed over.
  bool Flush(Duration timeout);
  // Ends the send in progress, drops queued events and waits for the
  // draining task. Later captures are dropped.
  void Close();

  // Events dropped because the queue was full or the client closed, and
  // sends that failed.
  std::size_t Dropped() const;
  std::size_t Failed() const;

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The process-wide client.
std::shared_ptr<Client> Current();
// Installs the process-wide client (null installs a disabled one) and
// returns the previous one.
std::shared_ptr<Client> Install(std::shared_ptr<Client> client);
// Makes a client from options and installs it.
Error Setup(ClientOptions options);

// Shorthands for the process-wide client.
inline std::string CaptureEvent(Event event) { return Current()->Capture(std::move(event)); }
inline bool Flush(Duration timeout) { return Current()->Flush(timeout); }

}  // namespace qv::crash

#endif  // QV_03_LOG_CRASH_CLIENT_H_
