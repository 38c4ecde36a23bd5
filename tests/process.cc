/*
 * Starts programs for tests and collects their output, either over three pipes or through a
 * pseudo-terminal. Both ways share the argument and environment building and a polling read
 * helper, and both append what they read to a buffer that grows until the final wait copies it
 * into the result. Waiting for a text searches that buffer from the end of the previous match, so
 * successive waits must follow the order in which the program prints. Output is read while the
 * program runs, and once the process has been reaped its id is not signalled by the destructor.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// POSIX leaves this declaration to the program that uses the variable.
extern char** environ;

namespace qv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// argv and envp for execve, kept alive by the vectors of strings.
struct Exec {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  Exec(const std::string& program, const std::vector<std::string>& a,
       const std::map<std::string, std::string>& extra) {
    args.push_back(program);
    args.insert(args.end(), a.begin(), a.end());
    // An inherited entry is dropped when extra has its name, so a name never appears twice through
    // an override: with extra HOME=/tmp, the old HOME entry is skipped and HOME=/tmp is appended
    // below.
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      if (!extra.count(name)) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    // Pointers are taken only after args and env are complete. Growing either vector later could
    // move the strings and leave argv or envp dangling, and a copied Exec would still point into
    // the original.
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Appends what fd has now (waiting up to wait_ms); false at its end.
bool ReadInto(int fd, std::string& out, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, wait_ms);
  // A time-out also gives true: the result means "not ended", not "data arrived". Callers that
  // loop on it need their own test for a quiet descriptor.
  if (n <= 0) return true;
  char buf[4096];
  ssize_t got = ::read(fd, buf, sizeof buf);
  if (got > 0) {
    out.append(buf, static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // Reached at end of file, where read gives 0, and on other errors such as the EIO of a finished
  // terminal.
  return false;
}

}  // namespace

// The program must be given as a path, since posix_spawn does not search PATH. Of the options, env
// and stdin_text are used here; the time-out is applied by RunProcess.
Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ProcessOptions& opts) {
  Exec exec(program, args, opts.env);
  int out[2], err[2], in[2];
  ::pipe2(out, O_CLOEXEC);
  ::pipe2(err, O_CLOEXEC);
  ::pipe2(in, O_CLOEXEC);
  // The pipe ends are close-on-exec, but the copies made by dup2 are not, so the program keeps
  // just its three standard streams. If it inherited in[1] as well, it would never see the end of
  // its own input.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // With an empty text the program meets end of file on its first read, because in[1] is closed
  // straight afterwards.
  if (!opts.stdin_text.empty()) {
    [[maybe_unused]] ssize_t n = ::write(in[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  ::close(in[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::ReadSome(int wait_ms) {
  // Both pipes are polled together, so a program that fills standard error cannot stall while the
  // test waits for standard output. A hang-up also sets revents; read then returns 0 and nothing
  // is appended.
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(p, 2, wait_ms) <= 0) return;
  char buf[4096];
  if (p[0].revents) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
  }
  if (p[1].revents) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n > 0) err_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The search precedes the deadline check, so text already buffered is found even with a zero
    // time-out. A match of 5 characters at offset 10 moves consumed_ to 15.
    std::size_t at = out_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    int status;
    // This call reaps the process, so its status can be fetched only once. It is kept in
    // exit_status_ for Wait, and done_ stops Wait and the destructor from using the id again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Ended: what is left in the pipe is read once more.
      done_ = true;
      exit_status_ = status;
      ReadSome(0);
      std::size_t again = out_.find(text, consumed_);
      if (again == std::string::npos) return false;
      consumed_ = again + text.size();
      return true;
    }
    ReadSome(50);
  }
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

ProcessResult Child::Wait(std::chrono::seconds timeout) {
  ProcessResult r;
  if (!done_) {
    const auto deadline = Clock::now() + timeout;
    // Read while it runs, so a full pipe cannot block it.
    int status = 0;
    for (;;) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      // After SIGKILL the blocking waitpid returns promptly, and the result shows signal 9 with
      // status still -1.
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ReadSome(20);
    }
    exit_status_ = status;
    done_ = true;
  }
  // Drain both pipes to their end.
  for (std::string* buf : {&out_, &err_}) {
    int fd = buf == &out_ ? out_fd_ : err_fd_;
    while (ReadInto(fd, *buf, 1000)) {
      // Stops when the pipe is quiet but still open, for example held by a grandchild. A closed
      // pipe polls as ready, and the next ReadInto ends the loop.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) break;
    }
  }
  // The raw wait status is decoded here: exit code 3 gives status 3 and signal 0.
  if (WIFEXITED(exit_status_)) r.status = WEXITSTATUS(exit_status_);
  if (WIFSIGNALED(exit_status_)) r.signal = WTERMSIG(exit_status_);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  Child child(program, args, opts);
  return child.Wait(opts.timeout);
}

TerminalProcess::TerminalProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& opts) {
  Exec exec(program, args, opts.env);
  // Exec is built before the fork, so the child has only execve left to do. If that fails, _exit
  // leaves with 127 without running the exit handlers copied from the test.
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

TerminalProcess::~TerminalProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void TerminalProcess::ReadSome(int wait_ms) { ReadInto(master_, out_, wait_ms); }

bool TerminalProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::size_t at = out_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    ReadSome(50);
  }
  return false;
}

bool TerminalProcess::WaitForEchoOff(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    termios t{};
    // The master reports the terminal's settings.
    if (::tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO)) return true;
    ReadSome(10);
  }
  return false;
}

// The text goes out as it is, so a line needs its own line feed. While echo is on, the terminal
// sends typed characters back and they land in out_ too.
void TerminalProcess::Type(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(master_, text.data(), text.size());
}

ProcessResult TerminalProcess::Wait(std::chrono::seconds timeout) {
  ProcessResult r;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    ReadSome(20);
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
  }
  // The terminal reports EIO once the program and its output are gone.
  while (ReadInto(master_, out_, 200)) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) break;
  }
  // Keeps the destructor from signalling a process id that has been reaped and may belong to
  // another process.
  pid_ = -1;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = out_;
  return r;
}

// Binding to port 0 lets the kernel choose a port, which getsockname then reports. Closing the
// socket releases it for the caller to bind.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::testing
