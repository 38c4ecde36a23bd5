/*
 * Carries finished log records to their destinations. FdSink and MemorySink are end points, each
 * with its own mutex, while MultiSink and ConsoleSink pass records on to other sinks and take no
 * lock themselves. ConsoleSink::Write first runs the record through Format, which parses the JSON
 * and lays the fields out as one line. Failures go back to the caller as error values.
 */
#include "03_log/logutil/sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "02_util/jsonutil/parse.h"

namespace qv::logutil {

// ---- FdSink ----

FdSink::~FdSink() {
  // The standard streams are wrapped with owns false, so their descriptors stay open when the sink
  // goes.
  if (owns_ && fd_ >= 0) ::close(fd_);
}

std::shared_ptr<Sink> FdSink::Stdout() {
  // One instance for the whole process, so that all callers share one mutex; two sinks on the same
  // descriptor would not exclude each other.
  static auto sink = std::make_shared<FdSink>(STDOUT_FILENO, false);
  return sink;
}

std::shared_ptr<Sink> FdSink::Stderr() {
  static auto sink = std::make_shared<FdSink>(STDERR_FILENO, false);
  return sink;
}

Result<std::shared_ptr<Sink>> FdSink::OpenFile(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, even when another process writes to
  // it too. O_CLOEXEC keeps the descriptor from programs started with exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(Errorf("cannot open log file: {}",
                       std::error_code(errno, std::system_category()).message()));
  }
  return std::make_shared<FdSink>(fd, true);
}

qv::Error FdSink::Write(Level, std::string_view record) {
  std::lock_guard lock(mu_);
  const char* p = record.data();
  size_t left = record.size();
  // write may accept only part of the record: if it takes 60 of 100 bytes, p moves on by 60 and
  // the next turn writes the other 40. The lock is held throughout, so no other record gets in
  // between.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Errorf("cannot write log record: {}",
                    std::error_code(errno, std::system_category()).message());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return qv::Error();
}

// ---- MemorySink ----

qv::Error MemorySink::Write(Level level, std::string_view record) {
  std::lock_guard lock(mu_);
  // Copies the text, since the view need not outlive the call.
  entries_.push_back({level, std::string(record)});
  return qv::Error();
}

std::vector<MemorySink::Entry> MemorySink::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> MemorySink::Records() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    std::string_view r = e.record;
    // Removes one line feed at most; Entries returns the records with theirs.
    if (r.ends_with('\n')) r.remove_suffix(1);
    out.emplace_back(r);
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// ---- MultiSink ----

qv::Error MultiSink::Write(Level level, std::string_view record) {
  // Stays empty, and so means success, when no sink fails.
  qv::Error errs;
  for (const auto& s : sinks_) {
    if (qv::Error err = s->Write(level, record))
      errs = AppendError(std::move(errs), std::move(err));
  }
  return errs;
}

// ---- ConsoleSink ----

namespace {

constexpr const char* kReset = "\x1b[0m";

const char* ShortLevel(std::string_view name) {
  if (name == "debug") return "DBG";
  if (name == "info") return "INF";
  if (name == "warn") return "WRN";
  if (name == "error") return "ERR";
  return "???";
}

const char* LevelColor(std::string_view name) {
  if (name == "debug") return "\x1b[33m";
  if (name == "info") return "\x1b[32m";
  if (name == "warn") return "\x1b[31m";
  // Bold red for "error" and for unknown names alike.
  return "\x1b[1m\x1b[31m";
}

// "Monday, 02-Jan-06 15:04:05 CET" in the local zone.
std::string RFC850(std::string_view text) {
  static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto t = Time::ParseRFC3339(text);
  // A time that cannot be parsed is shown as it came.
  if (!t) return std::string(text);
  Time local = t->Local();
  CivilTime c = local.Civil();
  int64_t yy = c.year % 100;
  // The remainder takes the sign of the year: 2024 gives 24, but -1 gives -1, which becomes 99.
  if (yy < 0) yy += 100;
  return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} {}", kDays[c.weekday], c.day,
                     kMonths[c.month - 1], yy, c.hour, c.minute, c.second, local.ZoneAbbrev());
}

std::string ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Without the replace handler, dump would throw on a string that is not valid UTF-8.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string ConsoleSink::Format(std::string_view record) const {
  std::string_view body = record;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto j = jsonutil::Parse<nlohmann::ordered_json>(body);
  // Valid JSON that is not an object, such as a bare number or an array, also passes through, less
  // its line end.
  if (j.is_discarded() || !j.is_object()) return std::string(body);

  std::string line;
  auto part = [&](std::string_view text, const char* color) {
    // Returns before the space is added, so a missing part leaves no double gap.
    if (text.empty()) return;
    if (!line.empty()) line.push_back(' ');
    if (color_ && color) line.append(color);
    line.append(text);
    if (color_ && color) line.append(kReset);
  };
  auto text_of = [&j](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    return ValueText(*it);
  };

  std::string time = text_of("time");
  part(time.empty() ? time : RFC850(time), "\x1b[90m");
  part(text_of("component"), nullptr);
  part(text_of("version"), nullptr);
  std::string level = text_of("level");
  if (!level.empty()) part(ShortLevel(level), LevelColor(level));
  part(text_of("message"), nullptr);

  std::vector<std::pair<std::string, std::string>> rest;
  std::string error;
  // Tells a missing error from an empty one: an empty text still prints "error=", and a null
  // prints "error=null".
  bool has_error = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "level" || k == "time" || k == "message" || k == "component" || k == "version") {
      continue;
    }
    if (k == "error") {
      has_error = true;
      error = ValueText(it.value());
      continue;
    }
    rest.emplace_back(k, ValueText(it.value()));
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto field = [&](const std::string& k, const std::string& v, bool is_error) {
    if (!line.empty()) line.push_back(' ');
    if (color_) line.append(is_error ? "\x1b[31m" : "\x1b[36m");
    line.append(k);
    line.push_back('=');
    if (color_) line.append(kReset);
    if (color_ && is_error) line.append("\x1b[1m\x1b[31m");
    line.append(v);
    if (color_ && is_error) line.append(kReset);
  };
  if (has_error) field("error", error, true);
  for (const auto& [k, v] : rest) field(k, v, false);
  return line;
}

qv::Error ConsoleSink::Write(Level level, std::string_view record) {
  std::string line = Format(record);
  // Format strips the line end, so one is put back here.
  line.push_back('\n');
  return out_->Write(level, line);
}

}  // namespace qv::logutil
