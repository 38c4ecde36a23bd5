// The quorvane program.
#include <malloc.h>

#include "13_cmd/quorvane/entry.h"
#include "13_cmd/quorvane/sni_tray.h"

int main(int argc, char** argv) {
  // glibc gives threads up to 8 arenas per core (64 here) as they contend,
  // and each arena keeps the memory its threads freed. Under the load
  // benchmark 8 arenas cut the engine's peak by about a third at the same
  // processor time; 2 made the threads queue on them.
  mallopt(M_ARENA_MAX, 8);
  qv::quorvane::EntryOptions opts;
  opts.tray = qv::quorvane::StatusNotifierTray;
  return qv::quorvane::Main(argc, argv, opts);
}
