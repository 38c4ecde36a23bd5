#include "13_cmd/quorvane/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "01_vocab/base/ids.h"
#include "06_records/user/password.h"

namespace qv::quorvane {
namespace {

// The terminal state to restore from a signal handler; only read there
// while a read is in progress.
int g_tty_fd = -1;
termios g_saved{};

constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void RestoreAndReraise(int sig) {
  if (g_tty_fd >= 0) ::tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for its lifetime; the previous signal dispositions come back
// with the echo.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  Error Enable() {
    if (::tcgetattr(fd_, &g_saved) != 0)
      return Errorf("cannot read terminal: {}", std::strerror(errno));
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    g_tty_fd = fd_;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
      ::sigaction(kRestoredSignals[i], &sa, &old_[i]);
    }
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      int e = errno;
      Restore();
      return Errorf("cannot switch echo off: {}", std::strerror(e));
    }
    on_ = true;
    return Error();
  }
  ~EchoOff() { Restore(); }

 private:
  void Restore() {
    if (on_) ::tcsetattr(fd_, TCSAFLUSH, &g_saved);
    on_ = false;
    if (g_tty_fd == fd_) {
      for (std::size_t i = 0; i < std::size(kRestoredSignals); ++i) {
        ::sigaction(kRestoredSignals[i], &old_[i], nullptr);
      }
      g_tty_fd = -1;
    }
  }

  int fd_;
  bool on_ = false;
  struct sigaction old_[std::size(kRestoredSignals)]{};
};

}  // namespace

Result<std::string> ReadPassword(int fd) {
  if (!::isatty(fd)) return Fail(NewError("standard input is not a terminal"));
  EchoOff echo(fd);
  if (Error err = echo.Enable()) return Fail(err);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("cannot read the password: {}", std::strerror(errno)));
    }
    if (n == 0) {
      if (line.empty()) return Fail(NewError("end of input"));
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string GeneratePassword() {
  // No quotes, blanks or backslashes: the password is copied from a terminal.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&*+-=?@^_~";
  // Bytes at or above the largest multiple of the alphabet size are drawn
  // again, so every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  for (;;) {
    std::string out;
    while (out.size() < kGeneratedPasswordLength) {
      unsigned char buf[32];
      SecureRandomBytes(buf, sizeof buf);
      for (unsigned char b : buf) {
        if (b >= kLimit || out.size() == kGeneratedPasswordLength) continue;
        out.push_back(kAlphabet[b % kAlphabet.size()]);
      }
    }
    if (!user::CheckPassword(out)) return out;
  }
}

}  // namespace qv::quorvane
