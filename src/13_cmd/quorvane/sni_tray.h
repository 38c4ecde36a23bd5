// The tray on Linux desktops: a StatusNotifierItem on the session bus, its
// menu served over the DBusMenu interface. KDE shows such items natively,
// GNOME through its AppIndicator extension, Xfce, Cinnamon and most other
// desktops through their status notifier hosts.
//
// StatusNotifierTray connects to the session bus, checks that a
// StatusNotifierWatcher is there and returns the backend; without a session
// bus or a watcher it logs why at debug level and returns null, and the
// engine runs without a tray. The backend's Run takes the bus name
// "org.kde.StatusNotifierItem-<pid>-1", fills the menu (ready), registers
// the item with the watcher and serves the bus on the calling task until
// Quit; the watcher losing the item (or failing) ends nothing but the tray.
//
// Only the program links this (it brings the D-Bus library along); the
// libraries' tests run with the headless tray.
//
// Thread safety: as TrayBackend. Every bus call is made on Run's task; the
// other threads only change state under a lock and wake that task.
#ifndef QV_13_CMD_QUORVANE_SNI_TRAY_H_
#define QV_13_CMD_QUORVANE_SNI_TRAY_H_

#include <memory>

#include "03_log/logutil/logger.h"
#include "13_cmd/quorvane/tray.h"

namespace qv::quorvane {

std::shared_ptr<TrayBackend> StatusNotifierTray(const logutil::Logger& log);

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_SNI_TRAY_H_
