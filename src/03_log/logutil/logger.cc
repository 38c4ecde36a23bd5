/*
 * Builds log records as single lines of JSON and passes each to a sink. A Logger holds a sink, a
 * minimum level and context fields already rendered as text; At or Write opens an Event, which
 * takes a buffer from a per-thread pool and starts it with the level and that context. With
 * appends fields, and Msg adds time and message, writes the record and gives the buffer back. An
 * Event destroyed without Msg writes nothing. Keys and values go through the same append
 * functions, which keep the text valid JSON without building a document in memory.
 */
#include "03_log/logutil/logger.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "01_vocab/base/utf8.h"
#include "02_util/buildinfo/buildinfo.h"

namespace qv::logutil {

namespace {

// Held in a function so that the flag is initialised on first use, even when that comes from
// another file's static initialiser.
std::atomic<bool>& DevelopmentFlag() {
  static std::atomic<bool> flag{buildinfo::IsDevEnv()};
  return flag;
}

// Record buffers are reused per thread, so an enabled record allocates
// nothing once its thread has logged before. Records written while the
// thread's pool is being destroyed (logging from other thread-local or
// static destructors) use buffers of their own.
thread_local bool tl_pool_gone = false;
struct BufferPool {
  std::vector<std::unique_ptr<std::string>> free;
  ~BufferPool() { tl_pool_gone = true; }
};
thread_local BufferPool tl_pool;

// Together these two limits bound what an idle thread keeps: at most 4 buffers of up to 64 KiB
// capacity, so 256 KiB.
constexpr size_t kKeptBuffers = 4;
constexpr size_t kKeptCapacity = 64 * 1024;

std::string* AcquireBuffer() {
  if (!tl_pool_gone && !tl_pool.free.empty()) {
    // Ownership passes to the caller as a raw pointer, which must come back through ReleaseBuffer.
    // Clearing keeps the capacity, which is the point of reuse.
    std::string* b = tl_pool.free.back().release();
    tl_pool.free.pop_back();
    b->clear();
    return b;
  }
  auto* b = new std::string();
  b->reserve(512);
  return b;
}

void ReleaseBuffer(std::string* b) {
  // The capacity is tested, not the length, so a buffer that one huge record has grown is freed
  // instead of staying with the thread.
  if (!tl_pool_gone && b->capacity() <= kKeptCapacity && tl_pool.free.size() < kKeptBuffers) {
    tl_pool.free.emplace_back(b);
  } else {
    delete b;
  }
}

// The local time to the second; the text is cached per thread because most
// records of a thread share their second. Trivially destructible, so it
// stays usable to the end of the thread.
struct TimeCache {
  int64_t sec = 0;
  const Location* loc = nullptr;
  size_t len = 0;
  char text[40];
};
thread_local TimeCache tl_time;

void AppendTime(std::string* out) {
  Time now = Now();
  const Location* loc = Location::Local();
  // The zero length marks a cache not yet filled. The location is compared too, since the same
  // second reads differently in another zone.
  if (tl_time.loc != loc || tl_time.sec != now.Unix() || tl_time.len == 0) {
    std::string text = now.In(loc).FormatRFC3339Seconds();
    tl_time.len = std::min(text.size(), sizeof tl_time.text);
    std::memcpy(tl_time.text, text.data(), tl_time.len);
    tl_time.loc = loc;
    tl_time.sec = now.Unix();
  }
  out->push_back('"');
  out->append(tl_time.text, tl_time.len);
  out->push_back('"');
}

void ReportWriteError(const qv::Error& err) {
  if (IsDevelopment()) {
    std::fprintf(stderr, "logerror (devonly): could not write event: %s\n", err.Text().c_str());
  }
}

// Errors and exceptions from the sink stop here, so logging never throws into the caller because a
// write failed; they show up on stderr in development only.
void WriteRecord(Sink& sink, Level level, std::string_view record) {
  qv::Error err;
  try {
    err = sink.Write(level, record);
  } catch (const std::exception& e) {
    err = NewError(e.what());
  } catch (...) {
    err = NewError("sink failed");
  }
  if (err) ReportWriteError(err);
}

// The comma comes first without a test because a record already holds its level by the time a key
// is added.
void AppendKey(std::string* out, std::string_view key) {
  out->push_back(',');
  AppendJSONString(out, key);
  out->push_back(':');
}

}  // namespace

bool IsDevelopment() { return DevelopmentFlag().load(std::memory_order_relaxed); }
void SetDevelopment(bool development) { DevelopmentFlag().store(development); }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "";
}

Level LevelForVerbosity(int verbosity) {
  if (verbosity <= 0) return Level::kError;
  if (verbosity >= 3) return Level::kDebug;
  // Only 1 and 2 reach this line, giving the levels numbered 2 and 1: more verbosity means a lower
  // minimum level.
  return static_cast<Level>(3 - verbosity);
}

void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that can be copied unchanged. Text is appended in whole runs of them, so a string with
  // nothing to escape takes a single append.
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  out->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) i++;
    out->append(s.substr(run, i - run));
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
      }
      i++;
      continue;
    }
    // A multi-byte sequence: copied when well-formed, else one U+FFFD per
    // bad byte.
    const std::size_t start = i;
    bool invalid = false;
    // Moves i past what it decoded, so the loop goes on from there and the slice from start to i
    // is exactly one sequence.
    DecodeRune(s, &i, &invalid);
    if (invalid) {
      out->append(kRuneErrorText);
    } else {
      out->append(s.substr(start, i - start));
    }
  }
  out->push_back('"');
}

void Value::AppendJSON(std::string* out) const {
  struct Visitor {
    std::string* out;
    void operator()(std::nullptr_t) const { out->append("null"); }
    void operator()(bool b) const { out->append(b ? "true" : "false"); }
    void operator()(int64_t n) const { fmt::format_to(std::back_inserter(*out), "{}", n); }
    void operator()(uint64_t n) const { fmt::format_to(std::back_inserter(*out), "{}", n); }
    void operator()(double d) const {
      // JSON has no NaN or infinities; they are written as text.
      if (std::isnan(d)) {
        out->append("\"NaN\"");
      } else if (std::isinf(d)) {
        out->append(d > 0 ? "\"+Inf\"" : "\"-Inf\"");
      } else {
        fmt::format_to(std::back_inserter(*out), "{}", d);
      }
    }
    void operator()(std::string_view s) const { AppendJSONString(out, s); }
    void operator()(const qv::Error& e) const {
      if (e) {
        AppendJSONString(out, e.Text());
      } else {
        out->append("null");
      }
    }
    void operator()(const Time& t) const { AppendJSONString(out, t.FormatRFC3339()); }
    void operator()(Duration d) const { AppendJSONString(out, FormatDuration(d)); }
    // Copied without any check, so the text must already be one valid JSON value on one line.
    // Empty text becomes null, since a key without a value would break the record.
    void operator()(RawJSON raw) const {
      if (raw.text.empty()) {
        out->append("null");
      } else {
        out->append(raw.text);
      }
    }
    void operator()(const nlohmann::ordered_json* j) const {
      out->append(j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
  };
  std::visit(Visitor{out}, v_);
}

// ---- Event ----

Event::Event(std::shared_ptr<Sink> sink, Level level, const std::string& context)
    : sink_(std::move(sink)), level_(level), buf_(AcquireBuffer()) {
  // The object stays open until Msg closes it. context is either empty or starts with its own
  // comma, as in ,"version":"…", so it can follow the level directly.
  buf_->append("{\"level\":\"");
  buf_->append(LevelName(level));
  buf_->push_back('"');
  buf_->append(context);
}

// Taking the buffer pointer leaves the source with null, which turns its later With and Msg calls
// into no-ops and keeps the buffer from being released twice.
Event::Event(Event&& other) noexcept
    : sink_(std::move(other.sink_)),
      level_(other.level_),
      buf_(std::exchange(other.buf_, nullptr)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    // The event's own buffer goes back first; overwriting the pointer would leak it. Its
    // unfinished record is discarded unwritten.
    Release();
    sink_ = std::move(other.sink_);
    level_ = other.level_;
    buf_ = std::exchange(other.buf_, nullptr);
  }
  return *this;
}

Event::~Event() { Release(); }

void Event::Release() {
  if (buf_) ReleaseBuffer(std::exchange(buf_, nullptr));
  sink_.reset();
}

// Keys are appended without looking for an earlier one of the same name, unlike Logger::With,
// which replaces it.
Event& Event::With(std::string_view key, const Value& value) {
  if (buf_) {
    AppendKey(buf_, key);
    value.AppendJSON(buf_);
  }
  return *this;
}

Event& Event::With(Fields fields) {
  if (buf_) {
    for (const auto& f : fields) {
      AppendKey(buf_, f.key);
      f.value.AppendJSON(buf_);
    }
  }
  return *this;
}

Event& Event::Err(const qv::Error& err) { return With("error", Value(err)); }

// Ends the event: the buffer is released at the end, so a second call finds none and writes
// nothing. The time is taken here, not when the event was opened.
void Event::Msg(std::string_view message) {
  if (!buf_) return;
  buf_->append(",\"time\":");
  AppendTime(buf_);
  if (!message.empty()) {
    buf_->append(",\"message\":");
    AppendJSONString(buf_, message);
  }
  buf_->append("}\n");
  WriteRecord(*sink_, level_, *buf_);
  Release();
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<Sink> sink, Level min_level)
    : sink_(std::move(sink)), min_level_(min_level) {}

const std::string& Logger::ContextText() const {
  static const std::string kEmpty;
  return context_ ? context_->rendered : kEmpty;
}

// Works on a copy of the context, so this logger and others sharing the old one are unaffected. A
// repeated key keeps its place and takes the new value: a=1, b=2 with a=3 renders as ,"a":3,"b":2.
// Rendering once here spares each record the work.
Logger Logger::With(Fields fields) const {
  auto ctx = context_ ? std::make_shared<Context>(*context_) : std::make_shared<Context>();
  for (const auto& f : fields) {
    std::string value;
    f.value.AppendJSON(&value);
    auto it = std::find_if(ctx->fields.begin(), ctx->fields.end(),
                           [&f](const auto& kv) { return kv.first == f.key; });
    if (it != ctx->fields.end()) {
      it->second = std::move(value);
    } else {
      ctx->fields.emplace_back(std::string(f.key), std::move(value));
    }
  }
  ctx->rendered.clear();
  for (const auto& [k, v] : ctx->fields) {
    AppendKey(&ctx->rendered, k);
    ctx->rendered.append(v);
  }
  Logger child = *this;
  child.context_ = std::move(ctx);
  return child;
}

Logger Logger::WithLevel(Level min_level) const {
  Logger child = *this;
  child.min_level_ = min_level;
  return child;
}

Event Logger::At(Level level) const {
  // A level that is not enabled skips the constructor that takes a buffer and copies the context,
  // so such a call stays cheap.
  if (!Enabled(level)) return Event();
  return Event(sink_, level, ContextText());
}

// Does not compare level with the minimum; a caller that wants filtering must test Enabled first.
// A null err leaves out the "error" key, while an err that holds no error is written as null.
void Logger::Write(Level level, const qv::Error* err, std::string_view msg, Fields fields) const {
  Event ev(sink_, level, ContextText());
  if (err) ev.Err(*err);
  ev.With(fields);
  ev.Msg(msg);
}

// The version is added as context, so it follows the level in each record and passes on to loggers
// derived from this one, unless they set the same key.
Logger NewLogger(std::shared_ptr<Sink> sink, int verbosity) {
  return Logger(std::move(sink), LevelForVerbosity(verbosity))
      .With({{"version", buildinfo::Info().Version.String()}});
}

}  // namespace qv::logutil
