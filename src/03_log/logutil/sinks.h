// Log sinks: file descriptors (console, plain files), memory, fan-out and
// the human-readable console form.
//
// Every sink here serialises its writes, so a record is never interleaved
// with another. Other sinks (the rotating log file, the database) implement
// Sink where they live.
#ifndef QV_03_LOG_LOGUTIL_SINKS_H_
#define QV_03_LOG_LOGUTIL_SINKS_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "03_log/logutil/logger.h"

namespace qv::logutil {

// Writes records to a file descriptor.
class FdSink final : public Sink {
 public:
  // owns: close fd when the sink goes.
  FdSink(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  static std::shared_ptr<Sink> Stdout();
  static std::shared_ptr<Sink> Stderr();
  // Appends to the file at path, creating it when missing.
  static Result<std::shared_ptr<Sink>> OpenFile(const std::string& path);

  qv::Error Write(Level level, std::string_view record) override;

 private:
  // Serialises the writes, so that records never interleave.
  std::mutex mu_;
  int fd_;
  bool owns_;
};

// Keeps records in memory (tests, diagnostics).
class MemorySink final : public Sink {
 public:
  struct Entry {
    Level level;
    std::string record;
  };

  qv::Error Write(Level level, std::string_view record) override;
  std::vector<Entry> Entries() const;
  // The records without their line feeds.
  std::vector<std::string> Records() const;
  void Clear();

 private:
  // Guards entries_.
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Writes every record to each sink in turn, past failures; the failures
// come back aggregated.
class MultiSink final : public Sink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  qv::Error Write(Level level, std::string_view record) override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// Rewrites records in the human-readable console form and hands the lines
// to out: time (RFC 850 in the local zone), component, version, level
// ("DBG", "INF", "WRN", "ERR") and message, each when not empty, then the
// other fields as name=value, "error" first and the rest by name. Terminal
// colours only when color is set. A record that is not JSON passes as it is.
class ConsoleSink final : public Sink {
 public:
  ConsoleSink(std::shared_ptr<Sink> out, bool color) : out_(std::move(out)), color_(color) {}
  qv::Error Write(Level level, std::string_view record) override;

  // The console line of a record (without line feed).
  std::string Format(std::string_view record) const;

 private:
  std::shared_ptr<Sink> out_;
  bool color_;
};

}  // namespace qv::logutil

#endif  // QV_03_LOG_LOGUTIL_SINKS_H_
