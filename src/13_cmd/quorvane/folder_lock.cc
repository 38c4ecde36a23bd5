#include "13_cmd/quorvane/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

namespace qv::quorvane {
namespace {

constexpr std::string_view kEngineRole = "engine";
constexpr std::string_view kCommandRole = "command";

struct Holder {
  long pid = 0;
  std::string_view role;
};

// The holder as its file says: "<pid> <role>\n". Empty when unreadable.
std::optional<Holder> ReadHolder(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (!text.ends_with('\n')) return std::nullopt;  // still being written
  Holder h;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), h.pid);
  if (ec != std::errc() || h.pid <= 0 || end == text.data() + text.size() || *end != ' ') {
    return std::nullopt;
  }
  std::string_view role(end + 1, text.data() + text.size() - 1 - (end + 1));
  if (role == kEngineRole) {
    h.role = kEngineRole;
  } else if (role == kCommandRole) {
    h.role = kCommandRole;
  } else {
    return std::nullopt;
  }
  return h;
}

// The holder's line from the lock file, if it can be read.
std::optional<Holder> ReadHolderAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<Holder> h = ReadHolder(fd);
  ::close(fd);
  return h;
}

Error InUse(const std::string& dir, const std::string& path) {
  // The holder writes its line just after it took the lock: give it a
  // moment (a bounded one) when the line is not there yet.
  std::optional<Holder> h;
  for (int i = 0; i < 50 && !(h = ReadHolderAt(path)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text;
  if (!h) {
    text = fmt::format("the database folder {} is in use by another process", dir);
  } else if (h->role == kCommandRole) {
    text = fmt::format("the database folder {} is in use by another quorvane command (pid {})", dir,
                       h->pid);
  } else {
    text = fmt::format("the database folder {} is in use by another engine (pid {})", dir, h->pid);
  }
  return Error(std::make_shared<FolderInUseError>(std::move(text)));
}

// Takes an exclusive flock on fd without waiting: 0, or the errno.
int LockNow(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<std::unique_ptr<FolderLock>> FolderLock::Take(const std::string& dir, LockRole role) {
  const std::string path = (std::filesystem::path(dir) / kLockFile).string();
  // The folder is what is locked: unlike the file in it, it cannot be
  // removed (the database lives in it) and put back new beside a holder.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return Fail(Errorf("cannot open the database folder {}: {}", dir, std::strerror(errno)));
  }
  if (int err = LockNow(dir_fd)) {
    Error e = err == EWOULDBLOCK
                  ? InUse(dir, path)
                  : Errorf("cannot lock the database folder {}: {}", dir, std::strerror(err));
    ::close(dir_fd);
    return Fail(e);
  }
  // The file carries the holder's line, and its lock keeps out a program
  // that locks only the file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Error e = Errorf("cannot open the lock file {}: {}", path, std::strerror(errno));
    ::close(dir_fd);
    return Fail(e);
  }
  if (int err = LockNow(fd)) {
    Error e = err == EWOULDBLOCK
                  ? InUse(dir, path)
                  : Errorf("cannot lock the lock file {}: {}", path, std::strerror(err));
    ::close(fd);
    ::close(dir_fd);
    return Fail(e);
  }
  const std::string line =
      fmt::format("{} {}\n", ::getpid(), role == LockRole::kEngine ? kEngineRole : kCommandRole);
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    Error e = Errorf("cannot write the lock file {}: {}", path, std::strerror(errno));
    ::close(fd);
    ::close(dir_fd);
    return Fail(e);
  }
  return std::unique_ptr<FolderLock>(new FolderLock(dir_fd, fd));
}

FolderLock::~FolderLock() {
  ::close(fd_);
  ::close(dir_fd_);
}

}  // namespace qv::quorvane
