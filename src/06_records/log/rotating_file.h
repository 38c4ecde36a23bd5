// The size-rotated log file.
//
// Records are appended to one file that grows up to max_size bytes; before
// a write that would take it beyond that, the file is moved aside as a
// backup named after it with the rotation time in UTC
// (quorvane-2024-03-05T14-07-09.123.log beside quorvane.log) and a new,
// empty file is started. Only the newest max_backups backups stay, and
// backups older than max_age (by the time in their name) are removed; this
// clean-up runs at the first write and after each rotation. At the first
// write an existing file is appended to when it has room, and its directory
// is made when missing. A single write longer than max_size fails.
//
// Thread safety: every operation may be called from any thread; writes are
// serialised.
#ifndef QV_06_RECORDS_LOG_ROTATING_FILE_H_
#define QV_06_RECORDS_LOG_ROTATING_FILE_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "01_vocab/base/clock.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "03_log/logutil/logger.h"

namespace qv::log {

struct RotatingFileOptions {
  int64_t max_size = 10 * 1048576;
  int max_backups = 1;
  Duration max_age = 30 * 24 * kHour;
  // The clock of rotation names and the age limit (tests substitute it; it
  // outlives the file). Null: RealClock().
  Clock* clock = nullptr;
};

class RotatingFile final : public logutil::Sink {
 public:
  explicit RotatingFile(std::string path, RotatingFileOptions options = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Error Write(logutil::Level level, std::string_view record) override;
  Error WriteBytes(std::string_view bytes);
  // Closes the open file for good: later writes fail with "log file is
  // closed" and never open it again.
  Error Close();

  // The backup name of path for a rotation at t.
  static std::string BackupName(std::string_view path, const Time& t);

 private:
  Error OpenLocked(size_t incoming);
  Error RotateLocked();
  void CleanUpLocked();

  const std::string path_;
  const RotatingFileOptions options_;
  // Guards fd_, size_ and closed_.
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool closed_ = false;
};

}  // namespace qv::log

#endif  // QV_06_RECORDS_LOG_ROTATING_FILE_H_
