// Opening the dashboard in the user's default browser.
//
// One try runs `xdg-open <url>` (the desktop's own way of opening a
// document in its default application) with its standard streams on
// /dev/null, and succeeds when it exits with status 0 within a time limit.
// Without a graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)
// a try fails at once: xdg-open would fall back to a text-mode browser and
// take over the terminal the engine runs in.
//
// An opener makes up to three tries, each after a pause of 500 ms; when all
// fail it logs "cannot open the web dashboard" at error level with the
// last error. It runs as a plain task; Wait returns once it has finished.
//
// Thread safety: OpenURL may be called from any thread; an Opener's Wait
// from any thread, any number of times.
#ifndef QV_13_CMD_QUORVANE_BROWSER_H_
#define QV_13_CMD_QUORVANE_BROWSER_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "03_log/logutil/logger.h"

namespace qv::quorvane {

struct OpenerOptions {
  std::string program = "xdg-open";
  int tries = 3;
  Duration pause = 500 * kMillisecond;
  // How long one try may take before it is ended and counts as failed.
  Duration try_limit = 10 * kSecond;
  // Whether a graphical session is there; the default reads DISPLAY and
  // WAYLAND_DISPLAY.
  std::function<bool()> has_desktop;
};

// One try.
Error OpenURL(const std::string& url, const OpenerOptions& opts);

class Opener {
 public:
  // Starts the tries at once. log: the "browser" logger.
  static std::shared_ptr<Opener> Start(std::string url, logutil::Logger log,
                                       OpenerOptions opts = {});
  // Blocks until the tries have ended.
  void Wait();

 private:
  Opener() = default;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_BROWSER_H_
