/*
 * Appends records to one file and moves it aside before a write would take it past the size limit.
 * Write hands over to WriteBytes, which takes the mutex and opens or rotates as needed; the
 * methods ending in Locked rely on their caller holding it. A negative fd_ means that no file is
 * open, either before the first write or after a failed rotation, and the next write then goes
 * through OpenLocked. Clean-up reads a backup's age from its name, so BackupName and
 * ParseBackupTime must keep to the same format.
 */
#include "06_records/log/rotating_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qv::log {
namespace fs = std::filesystem;

namespace {

// Only its length, 23, is used; the field positions are written out again in ParseBackupTime and
// must change with it.
constexpr std::string_view kTimeLayout = "YYYY-MM-DDTHH-MM-SS.mmm";

Error ErrnoError(std::string_view what, const std::string& path, int e) {
  return Errorf("{} {}: {}", what, path, std::strerror(e));
}

// Parses the rotation time of a backup name's middle part.
bool ParseBackupTime(std::string_view s, Time* out) {
  // The exact length keeps every fixed index below within the string.
  if (s.size() != kTimeLayout.size()) return false;
  auto num = [&](size_t pos, size_t n, int* v) {
    *v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      *v = *v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se, ms;
  if (!num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d) ||
      s[10] != 'T' || !num(11, 2, &h) || s[13] != '-' || !num(14, 2, &mi) || s[16] != '-' ||
      !num(17, 2, &se) || s[19] != '.' || !num(20, 3, &ms)) {
    return false;
  }
  // A coarse check: day 31 passes in any month, and second 60 is let through.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  *out = Time::FromCivil(y, mo, d, h, mi, se, int64_t{ms} * 1000000);
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

// Callers that need the outcome of closing call Close themselves.
RotatingFile::~RotatingFile() { (void)Close(); }

std::string RotatingFile::BackupName(std::string_view path, const Time& t) {
  fs::path p(path);
  std::string ext = p.extension().string();
  std::string stem = p.stem().string();
  Time u = t.UTC();
  int64_t sec = u.Unix();
  // Rounds down for times before 1970, where plain division would round towards zero. For sec = -1
  // this gives day -1 and rem 86399, which is 23:59:59 of the day before.
  int64_t days = sec >= 0 ? sec / 86400 : (sec - 86399) / 86400;
  int64_t rem = sec - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  // A rem of 50829 prints as 14-07-09: 50829 / 3600 = 14, 847 % 60 = 7 and 50829 % 60 = 9.
  // Nanoseconds are cut, not rounded, to milliseconds.
  std::string name =
      fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, y, mo, d, rem / 3600,
                  rem / 60 % 60, rem % 60, u.Nanosecond() / 1000000, ext);
  return (p.parent_path() / name).string();
}

Error RotatingFile::Write(logutil::Level, std::string_view record) { return WriteBytes(record); }

Error RotatingFile::WriteBytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return NewError("log file is closed");
  // Checked before opening or rotating, so a record that can never fit leaves the files as they
  // are.
  if (static_cast<int64_t>(bytes.size()) > options_.max_size) {
    return Errorf("write length {} exceeds maximum file size {}", bytes.size(), options_.max_size);
  }
  if (fd_ < 0) {
    if (Error err = OpenLocked(bytes.size())) return err;
  } else if (size_ + static_cast<int64_t>(bytes.size()) > options_.max_size) {
    if (Error err = RotateLocked()) return err;
  }
  // write may take only part of the bytes, so the rest is tried again. size_ grows by what was
  // really written and stays right even if a later round fails.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("cannot write log file", path_, errno);
    }
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error RotatingFile::OpenLocked(size_t incoming) {
  // Runs before the open, so outdated backups go even if this run never rotates.
  CleanUpLocked();
  std::error_code ec;
  fs::path dir = fs::path(path_).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return Errorf("cannot make log directory {}: {}", dir.string(), ec.message());
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    // The existing file has no room for the incoming bytes; fd_ is still negative here, so
    // RotateLocked has nothing to close.
    if (st.st_size + static_cast<int64_t>(incoming) > options_.max_size) return RotateLocked();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return ErrnoError("cannot open log file", path_, errno);
    size_ = st.st_size;
    return Error();
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) return ErrnoError("cannot open log file", path_, errno);
  size_ = 0;
  return Error();
}

Error RotatingFile::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Cleared before the steps that can fail, so after an error the next write opens the file anew
    // instead of using a closed descriptor.
    fd_ = -1;
  }
  std::string backup = BackupName(path_, ClockOr(options_.clock)->Now());
  // ENOENT is accepted: if the file has been removed meanwhile, there is nothing to back up and a
  // new one is started.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError("cannot rename log file", path_, errno);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) return ErrnoError("cannot open log file", path_, errno);
  size_ = 0;
  CleanUpLocked();
  return Error();
}

void RotatingFile::CleanUpLocked() {
  fs::path p(path_);
  std::string prefix = p.stem().string() + "-";
  std::string ext = p.extension().string();
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be listed skips the clean-up without failing the write.
  if (ec) return;
  struct Backup {
    Time t;
    fs::path path;
  };
  std::vector<Backup> backups;
  for (const fs::directory_entry& e : it) {
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    // The length test comes first so that prefix and extension cannot overlap, which keeps the
    // substr length below positive.
    if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
      continue;
    }
    Time t;
    std::string_view mid(name);
    mid = mid.substr(prefix.size(), mid.size() - prefix.size() - ext.size());
    // A name whose middle part is no time, such as quorvane-old.log, is not treated as a backup
    // and stays.
    if (ParseBackupTime(mid, &t)) backups.push_back({t, e.path()});
  }
  // Newest first, so the index i is the number of newer backups; with max_backups = 1 only index 0
  // can stay, and only if it is not past the cutoff.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.t > b.t; });
  const Time cutoff = ClockOr(options_.clock)->Now().Add(-options_.max_age);
  for (size_t i = 0; i < backups.size(); ++i) {
    if (static_cast<int>(i) >= options_.max_backups || backups[i].t < cutoff) {
      fs::remove(backups[i].path, ec);
    }
  }
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) return Error();
  int fd = fd_;
  // Cleared before the close, so a second Close returns success and never closes the same
  // descriptor number again.
  fd_ = -1;
  if (::close(fd) != 0) return ErrnoError("cannot close log file", path_, errno);
  return Error();
}

}  // namespace qv::log
