#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs it with the given
# arguments; without any it starts the engine ("quorvane engine run").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh quorvane >/dev/null
exec build/src/13_cmd/quorvane/quorvane "$@"
