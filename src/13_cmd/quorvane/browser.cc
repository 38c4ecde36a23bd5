/*
 * Launches the opener program on a URL and turns the way it ended into an Error. Opener::Start
 * spawns a task that calls OpenURL until a try succeeds or the count runs out, then sets done_
 * under mu_ and wakes Wait. The task holds its own shared_ptr to the Opener, so a caller may drop
 * the returned one early.
 */
#include "13_cmd/quorvane/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "01_vocab/base/task.h"

extern char** environ;

namespace qv::quorvane {
namespace {

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as absent.
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

Error OpenURL(const std::string& url, const OpenerOptions& opts) {
  if (!(opts.has_desktop ? opts.has_desktop() : HasDesktop())) {
    return NewError("no graphical desktop session");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Its own process group: a Ctrl-C meant for the engine does not reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // argv takes pointers to mutable chars, hence the local copies of both strings.
  std::string program = opts.program;
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("{}: {}", opts.program, std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + opts.try_limit;
  int status = 0;
  for (;;) {
    // WNOHANG makes this a poll every 20 ms, which lets the loop notice the deadline. An
    // interrupted call counts as "not finished yet".
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Errorf("{}: {}", opts.program, std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would stay a zombie. This wait blocks and
      // is repeated when a signal interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Errorf("{} did not finish within {}", opts.program, FormatDuration(opts.try_limit));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  if (WIFEXITED(status))
    return Errorf("{} exited with status {}", opts.program, WEXITSTATUS(status));
  return Errorf("{} ended by signal {}", opts.program, WTERMSIG(status));
}

std::shared_ptr<Opener> Opener::Start(std::string url, logutil::Logger log, OpenerOptions opts) {
  std::shared_ptr<Opener> opener(new Opener());
  Spawn([opener, url = std::move(url), log = std::move(log), opts = std::move(opts)] {
    Error last;
    for (int i = 0; i < opts.tries; ++i) {
      // The pause precedes the first try as well: with the defaults, three tries that fail at once
      // end after about 1.5 s.
      std::this_thread::sleep_for(opts.pause);
      last = OpenURL(url, opts);
      if (!last) break;
    }
    if (last) log.Error(last, "cannot open the web dashboard");
    // The flag changes under the lock, so Wait cannot miss the wake-up between testing done_ and
    // going to sleep.
    std::lock_guard lock(opener->mu_);
    opener->done_ = true;
    opener->cv_.notify_all();
  });
  return opener;
}

void Opener::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
}

}  // namespace qv::quorvane
