// The quorvane program.
#include "cmd/quorvane/entry.h"
#include "cmd/quorvane/sni_tray.h"

int main(int argc, char** argv) {
  qv::quorvane::EntryOptions opts;
  // Only assigned here, not called, and set before Main takes the options.
  opts.tray = qv::quorvane::StatusNotifierTray;
  return qv::quorvane::Main(argc, argv, opts);
}
