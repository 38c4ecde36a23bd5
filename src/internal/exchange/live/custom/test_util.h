// Shared pieces of the custom connector's tests: a metrics recorder and a
// connector made against the loopback server.
#ifndef QV_INTERNAL_EXCHANGE_LIVE_CUSTOM_TEST_UTIL_H_
#define QV_INTERNAL_EXCHANGE_LIVE_CUSTOM_TEST_UTIL_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/httpclient/client.h"
#include "internal/exchange/exchutil/adapter.h"
#include "internal/exchange/live/custom/config.h"
#include "internal/exchange/live/custom/test_server.h"
#include "pkg/asset/asset.h"
#include "util/logutil/sinks.h"

namespace qv::custom::testing {

// Keys and symbols the tests of this package share.
constexpr char kKey[] = "k3y-public";
constexpr char kSecret[] = "s3cr3t-private";
inline const asset::Symbol kBTC("BTC", "USDT");
inline const asset::Symbol kETH("ETH", "USDT");

// Keeps the reported metrics in arrival order for later checks. The readers return copies made
// under the lock, so a test can compare them while the connector goes on reporting from other
// threads.
class Recorder final : public exchutil::MetricsCollector {
 public:
  struct Request {
    std::string endpoint, method;
    bool cooldown = false, success = false;
    // Lets a test compare whole lists of requests with the expected ones.
    friend bool operator==(const Request&, const Request&) = default;
  };

  void IncMessagesCount(std::string_view topic, std::string_view identifier) override {
    std::lock_guard lock(mu_);
    // Both parts become one string with a space between them: topic "a" and identifier "b" are
    // stored as "a b".
    messages_.push_back(std::string(topic) + " " + std::string(identifier));
  }
  void IncRequestCount(std::string_view endpoint, std::string_view method, bool cooldown,
                       bool success) override {
    std::lock_guard lock(mu_);
    requests_.push_back({std::string(endpoint), std::string(method), cooldown, success});
  }
  // Only the number of observations is kept, since measured durations differ from run to run.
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
  // These members stay shared with what For hands out, so a test can still read the logs and
  // metrics after the connector is gone.
  std::shared_ptr<logutil::MemorySink> sink = std::make_shared<logutil::MemorySink>();
  std::shared_ptr<Recorder> metrics = std::make_shared<Recorder>();
  std::shared_ptr<const httpclient::Client> http = httpclient::New(10 * kSecond);

  // Only the publisher differs between calls: connectors made from one Deps write to the same sink
  // and the same recorder, and their records mix.
  exchutil::ProduceDeps For(std::shared_ptr<exchutil::EventPublisher> events) const {
    return {.log = logutil::Logger(sink),
            .events = std::move(events),
            .metrics = metrics,
            .http = http};
  }

  // Whether a record with this message was logged (and at which level).
  bool Logged(std::string_view message, std::string_view level = "") const {
    // Searches the raw JSON text of the records. The closing quote makes the match exact, so
    // "connected" does not match a record saying "connected again". A message with characters that
    // JSON escapes must be passed in its escaped form. When a level is given, the same record has
    // to carry both.
    for (const std::string& r : sink->Records()) {
      if (r.find("\"message\":\"" + std::string(message) + "\"") == std::string::npos) continue;
      if (level.empty() || r.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos)
        return true;
    }
    return false;
  }
  // Whether any record holds text.
  bool AnyRecordHolds(std::string_view text) const {
    // Looks through the full record, field names included, which suits checks that a secret did
    // not reach the log. An empty text matches as soon as there is one record.
    for (const std::string& r : sink->Records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Without stream, the WebSocket URL keeps its default value. The key and secret are passed
// separately from the server's own, so a test can also make a connector whose signature the server
// refuses.
inline Config ConfigFor(const Server& server, bool stream, std::string key, std::string secret) {
  Config c;
  c.URL.HTTP = server.HTTPURL();
  if (stream) c.URL.WS = server.WSURL();
  c.Key = std::move(key);
  c.Secret = std::move(secret);
  return c;
}

}  // namespace qv::custom::testing

#endif  // QV_INTERNAL_EXCHANGE_LIVE_CUSTOM_TEST_UTIL_H_
