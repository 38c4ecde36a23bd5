// The structured JSON logger.
//
// Every record is one JSON object on one line:
//
//   {"level":"info","version":"1.0.4+aurora","component":"engine",
//    "address":"http://localhost:8985","time":"2024-02-19T12:41:00+01:00",
//    "message":"listening"}
//
// "level" comes first, then the logger's context fields in the order they
// were added, then the record's own fields, then "time" (RFC 3339 to the
// second in the machine's local zone, with its offset) and last "message"
// when it is not empty. An error attached to a record goes under "error".
//
//   logutil::Logger log(sink, logutil::Level::kInfo);
//   auto engine = log.With({{"component", "engine"}});
//   engine.Info("listening", {{"address", addr}});
//   engine.Error(err, "cannot save on completion", {{"cycle", n}});
//   engine.At(Level::kWarn).With("topic", topic).Msg("cannot confirm");
//
// A record below the logger's minimum level costs a comparison: nothing is
// formatted. Field values are held by reference until the call returns, so
// temporaries are fine. Never pass a secret (API secret, token, password,
// session id, listen key) as a message or a field: records reach files,
// the database and the dashboard as they are.
//
// Thread safety: a Logger is a small value that may be copied and used from
// any number of threads; its sink serialises the writes. A sink that fails
// never fails the caller: the error is dropped (development builds print it
// on standard error).
#ifndef QV_03_LOG_LOGUTIL_LOGGER_H_
#define QV_03_LOG_LOGUTIL_LOGGER_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"

namespace qv::logutil {

// Levels with the numbers that stored log records keep.
enum class Level : int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
// The minimum level of a verbosity: 0 errors, 1 warnings, 2 information,
// 3 debug (below 0 counts as 0, above 3 as 3).
Level LevelForVerbosity(int verbosity);

// Where records go. Write receives one complete record (the JSON object and
// its line feed) and may be called from many threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(Level level, std::string_view record) = 0;
};

// JSON text written into a record as it is (it must be valid JSON).
struct RawJSON {
  std::string_view text;
};

// A field value. Texts and JSON documents are referenced, not copied: a
// Value must not outlive what it was made from.
class Value {
 public:
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string_view(s ? s : "")) {}
  Value(std::string_view s) : v_(s) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(const qv::Error& e) : v_(e) {}
  Value(const Time& t) : v_(t) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(RawJSON raw) : v_(raw) {}
  Value(const nlohmann::ordered_json& j) : v_(&j) {}

  // Appends the value's JSON text.
  void AppendJSON(std::string* out) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string_view, qv::Error, Time,
               Duration, RawJSON, const nlohmann::ordered_json*>
      v_;
};

struct Field {
  Field(std::string_view k, Value v) : key(k), value(v) {}
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

class Logger;

// A record being built. Add fields, then send it with Msg (or Send for no
// message); a record dropped without sending writes nothing. Disabled
// records ignore every call.
class Event {
 public:
  Event() = default;
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  ~Event();

  bool Enabled() const { return buf_ != nullptr; }
  Event& With(std::string_view key, const Value& value);
  Event& With(Fields fields);
  // Attaches err under "error" (null when err is empty).
  Event& Err(const qv::Error& err);
  void Msg(std::string_view message);
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Event(std::shared_ptr<Sink> sink, Level level, const std::string& context);
  void Release();

  std::shared_ptr<Sink> sink_;
  Level level_ = Level::kDebug;
  std::string* buf_ = nullptr;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(std::shared_ptr<Sink> sink, Level min_level = Level::kDebug);
  static Logger Nop() { return Logger(); }

  // A child carrying fields in every record; a key the logger carries
  // already keeps its place and takes the new value.
  Logger With(Fields fields) const;
  // A child with another minimum level.
  Logger WithLevel(Level min_level) const;

  bool Enabled(Level level) const { return sink_ != nullptr && level >= min_level_; }
  Level MinLevel() const { return min_level_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

  // Starts a record at level (disabled below the minimum level).
  Event At(Level level) const;

  void Debug(std::string_view msg, Fields fields = {}) const {
    Log(Level::kDebug, nullptr, msg, fields);
  }
  void Debug(const qv::Error& err, std::string_view msg, Fields fields = {}) const {
    Log(Level::kDebug, &err, msg, fields);
  }
  void Info(std::string_view msg, Fields fields = {}) const {
    Log(Level::kInfo, nullptr, msg, fields);
  }
  void Info(const qv::Error& err, std::string_view msg, Fields fields = {}) const {
    Log(Level::kInfo, &err, msg, fields);
  }
  void Warn(std::string_view msg, Fields fields = {}) const {
    Log(Level::kWarn, nullptr, msg, fields);
  }
  void Warn(const qv::Error& err, std::string_view msg, Fields fields = {}) const {
    Log(Level::kWarn, &err, msg, fields);
  }
  void Error(std::string_view msg, Fields fields = {}) const {
    Log(Level::kError, nullptr, msg, fields);
  }
  void Error(const qv::Error& err, std::string_view msg, Fields fields = {}) const {
    Log(Level::kError, &err, msg, fields);
  }

 private:
  struct Context {
    std::vector<std::pair<std::string, std::string>> fields;  // key, JSON value
    std::string rendered;                                     // ,"key":value...
  };

  void Log(Level level, const qv::Error* err, std::string_view msg, Fields fields) const {
    if (Enabled(level)) Write(level, err, msg, fields);
  }
  void Write(Level level, const qv::Error* err, std::string_view msg, Fields fields) const;
  const std::string& ContextText() const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const Context> context_;
  Level min_level_ = Level::kDebug;
};

// The program's logger on sink: minimum level from the verbosity, and the
// running build's version under "version" in every record.
Logger NewLogger(std::shared_ptr<Sink> sink, int verbosity);

// Whether logged internal errors show their text (development builds). Set
// from the build information; SetDevelopment is for start-up and tests only.
bool IsDevelopment();
void SetDevelopment(bool development);

// Appends s as a JSON string; invalid UTF-8 becomes U+FFFD.
void AppendJSONString(std::string* out, std::string_view s);

}  // namespace qv::logutil

#endif  // QV_03_LOG_LOGUTIL_LOGGER_H_
