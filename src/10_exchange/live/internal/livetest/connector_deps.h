// What the tests of every live connector make a connector with: a metrics
// collector that records what it is told, a memory log sink with lookups,
// and the shared HTTP client, handed over as ProduceDeps.
//
// Thread safety: Recorder may be told from any thread; Deps is read-only
// once made (its sink and recorder lock themselves).
#ifndef QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_CONNECTOR_DEPS_H_
#define QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_CONNECTOR_DEPS_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "01_vocab/base/eventually.h"
#include "01_vocab/base/time.h"
#include "03_log/logutil/sinks.h"
#include "05_http/httpclient/client.h"
#include "06_records/exchutil/adapter.h"

namespace qv::live::testing {

class Recorder final : public exchutil::MetricsCollector {
 public:
  struct Request {
    std::string endpoint, method;
    bool cooldown = false, success = false;
    friend bool operator==(const Request&, const Request&) = default;
  };

  void IncMessagesCount(std::string_view topic, std::string_view identifier) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::string(topic) + " " + std::string(identifier));
  }
  void IncRequestCount(std::string_view endpoint, std::string_view method, bool cooldown,
                       bool success) override {
    std::lock_guard lock(mu_);
    requests_.push_back({std::string(endpoint), std::string(method), cooldown, success});
  }
  void ObserveRequestDuration(std::string_view, std::string_view, Duration, bool, bool) override {
    std::lock_guard lock(mu_);
    ++timed_;
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int Timed() const {
    std::lock_guard lock(mu_);
    return timed_;
  }

 private:
  // Guards requests_, messages_ and timed_.
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<std::string> messages_;
  int timed_ = 0;
};

// What a connector under test is made with.
struct Deps {
  std::shared_ptr<logutil::MemorySink> sink = std::make_shared<logutil::MemorySink>();
  std::shared_ptr<Recorder> metrics = std::make_shared<Recorder>();
  std::shared_ptr<const httpclient::Client> http = httpclient::New(10 * kSecond);
  Clock* clock = nullptr;  // the real one

  exchutil::ProduceDeps For(std::shared_ptr<exchutil::EventPublisher> events) const {
    return {.log = logutil::Logger(sink),
            .events = std::move(events),
            .metrics = metrics,
            .http = http,
            .clock = clock};
  }

  // Whether a record with this message was logged (and at which level).
  bool Logged(std::string_view message, std::string_view level = "") const {
    for (const std::string& r : sink->Records()) {
      if (r.find("\"message\":\"" + std::string(message) + "\"") == std::string::npos) continue;
      if (level.empty() || r.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos)
        return true;
    }
    return false;
  }
  // Waits (5 s at most) until such a record was logged.
  bool WaitLogged(std::string_view message, std::string_view level = "") const {
    return Eventually([&] { return Logged(message, level); });
  }
  // Whether any record holds text.
  bool AnyRecordHolds(std::string_view text) const {
    for (const std::string& r : sink->Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace qv::live::testing

#endif  // QV_10_EXCHANGE_LIVE_INTERNAL_LIVETEST_CONNECTOR_DEPS_H_
