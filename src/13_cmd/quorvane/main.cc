// The quorvane program.
#include "13_cmd/quorvane/entry.h"
#include "13_cmd/quorvane/sni_tray.h"

int main(int argc, char** argv) {
  qv::quorvane::EntryOptions opts;
  opts.tray = qv::quorvane::StatusNotifierTray;
  return qv::quorvane::Main(argc, argv, opts);
}
