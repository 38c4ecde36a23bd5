// The quorvane program.
#include "cmd/quorvane/entry.h"

int main(int argc, char** argv) { return qv::quorvane::Main(argc, argv); }
