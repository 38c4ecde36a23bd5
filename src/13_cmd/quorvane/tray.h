// The tray icon with its menu, behind a small seam for the desktop.
//
// Menu, in this order: the heading "Vennisholt Quorvane" (disabled), a
// separator, "Open web dashboard" (opens the dashboard again, a new opener
// each click) and "Exit application" (a soft shutdown: the running cycle
// may finish; the item is disabled once the main loop has taken it). The
// icon is the built-in tray icon, the tooltip "Vennisholt Quorvane".
//
// TrayBackend is what shows the icon. On a Linux desktop that is the
// StatusNotifierItem on the session bus (sni_tray.h), which the program
// hands to the engine run command as its TrayFactory; where there is none
// (a server, CI, the tests of other packages) HeadlessTray keeps the tray
// loop running until it is quit and never draws a menu. The engine is then
// stopped by its signals (Ctrl-C, SIGTERM) and the dashboard is opened at
// start-up (see browser.h).
//
// Thread safety: a TrayBackend takes its calls from the tray loop's task
// and the menu tasks; StartTray's quit function may be called from any
// thread, any number of times.
#ifndef QV_13_CMD_QUORVANE_TRAY_H_
#define QV_13_CMD_QUORVANE_TRAY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "03_log/logutil/logger.h"

namespace qv::quorvane {

inline constexpr std::string_view kTrayTitle = "Vennisholt Quorvane";

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Waits for the next click; false once ctx has ended.
  virtual bool AwaitClick(const Context& ctx) = 0;
  virtual void Disable() = 0;
};

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Runs the tray loop on the calling task until Quit: calls ready once the
  // tray can be filled, and exit when the loop ends.
  virtual void Run(std::function<void()> ready, std::function<void()> exit) = 0;
  virtual void Quit() = 0;
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual std::shared_ptr<TrayItem> AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual void AddSeparator() = 0;
};

// No tray: Run waits for Quit without calling ready.
std::shared_ptr<TrayBackend> HeadlessTray();

// Makes the desktop's tray backend, or returns null (having logged why at
// debug level) where the desktop offers none.
using TrayFactory = std::function<std::shared_ptr<TrayBackend>(const logutil::Logger& log)>;

// One image of an icon as tray hosts take it: 32-bit ARGB pixels in network
// byte order, rows from the top.
struct IconPixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::string argb;
};

// The 32-bit images of an ICO file, in file order. Images stored as PNG or
// with fewer bits per pixel are skipped; a file that is cut short or names
// data outside itself is refused.
Result<std::vector<IconPixmap>> DecodeIcoPixmaps(std::string_view ico);

struct TrayActions {
  std::function<void()> open_dashboard;  // starts an opener nobody waits for
  std::function<void()> exit;            // a soft shutdown; returns once it was taken
  std::string icon;                      // the icon file's bytes
};

// Starts the tray loop on a plain task and returns the function that quits
// it and waits for the loop and the menu tasks to end.
std::function<void()> StartTray(std::shared_ptr<TrayBackend> backend, TrayActions actions);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_TRAY_H_
