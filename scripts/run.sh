#!/usr/bin/env bash
# Installs what the build needs, builds Quorvane and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh quorvane >/dev/null
if [ $# -eq 0 ]; then set -- version; fi
exec build/src/cmd/quorvane/quorvane "$@"
