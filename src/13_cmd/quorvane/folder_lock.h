// One process at a time on a database folder.
//
// `engine run` holds an exclusive advisory lock (flock) on its database
// folder for as long as it runs; the management commands that write hold
// it for their short job. The folder itself is locked, not a file in it: a
// lock file removed as "stale" would let the next process make a new one
// and lock that beside the holder. The kernel drops the lock with the
// process, so a killed engine leaves nothing to clean up. The holder writes
// its pid and role into the file "quorvane.lock" (and locks it too), which
// is how a refused process can name it.
//
// Writing commands refuse at once rather than wait beside a running engine:
// the engine keeps the active configurations and the login sessions in
// memory, so a change made behind its back would be seen late or written
// over; such changes go through its dashboard.
//
// Both are opened close-on-exec: a program the engine starts (the
// browser) must not inherit the lock and keep it past the engine.
//
// Thread safety: a FolderLock is owned by one thread.
#ifndef QV_13_CMD_QUORVANE_FOLDER_LOCK_H_
#define QV_13_CMD_QUORVANE_FOLDER_LOCK_H_

#include <memory>
#include <string>
#include <string_view>

#include "01_vocab/base/error.h"

namespace qv::quorvane {

inline constexpr std::string_view kLockFile = "quorvane.lock";

// What a holder of the lock is, written into the file for the refused.
enum class LockRole { kEngine, kCommand };

// The lock is held by another process; the text names the folder and the
// holder.
class FolderInUseError final : public ErrorRecord {
 public:
  explicit FolderInUseError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class FolderLock {
 public:
  // Takes the lock on dir without waiting. Held by another process: a
  // FolderInUseError, "the database folder DIR is in use by another engine
  // (pid N)" (or "... by another quorvane command (pid N)"). Any other
  // failure names the lock file and the system's reason.
  static Result<std::unique_ptr<FolderLock>> Take(const std::string& dir, LockRole role);

  ~FolderLock();  // releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  FolderLock(int dir_fd, int fd) : dir_fd_(dir_fd), fd_(fd) {}
  int dir_fd_;
  int fd_;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_FOLDER_LOCK_H_
