#include "13_cmd/quorvane/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "01_vocab/base/task.h"
#include "03_log/logutil/recover.h"

namespace qv::quorvane {
namespace {

// A closed terminal (SIGHUP) ends the engine as cleanly as an interrupt:
// its default reaction would end the process with the databases open.
constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};

// [0]: read end, [1]: write end; made once, never closed.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void MakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      g_signal_pipe[0] = g_signal_pipe[1] = -1;
  });
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct SignalWatcher::State {
  int stop[2] = {-1, -1};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

SignalWatcher::SignalWatcher(std::function<void()> on_signal) : state_(std::make_shared<State>()) {
  MakePipe();
  Drain(g_signal_pipe[0]);
  ::pipe2(state_->stop, O_CLOEXEC);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kShutdownSignals) ::sigaction(sig, &sa, nullptr);

  Spawn([state = state_, fn = std::move(on_signal)] {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {state->stop[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP))) break;
      if (fds[0].revents & POLLIN) {
        Drain(g_signal_pipe[0]);
        // A fault here only goes to crash reporting: nothing is logged.
        logutil::Recover(logutil::Logger::Nop(), [&] { fn(); });
        break;
      }
    }
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
}

SignalWatcher::~SignalWatcher() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->stop[1], &b, 1);
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kShutdownSignals) ::sigaction(sig, &sa, nullptr);
  ::close(state_->stop[0]);
  ::close(state_->stop[1]);
}

}  // namespace qv::quorvane
