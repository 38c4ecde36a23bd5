#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs it with the given
# arguments; without any it starts the engine ("quorvane engine run").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# The build's progress goes to standard error, so that the program's own
# output (for example `version`) stays alone on standard output.
if [ ! -x build/src/13_cmd/quorvane/quorvane ]; then
  echo "Building Quorvane (the first build takes several minutes)..." >&2
fi
scripts/build.sh quorvane >&2
exec build/src/13_cmd/quorvane/quorvane "$@"
