#!/usr/bin/env bash
# Installs the Debian packages the build and tests need. Idempotent and quiet
# when everything is already present. mold is the linker (see
# CMakeLists.txt); prometheus brings promtool, which checks the server's
# /metrics exposition in server_test (no other Debian package has it; where
# systemd runs, the package also enables its own server on port 9090).
# clang-19 (with libFuzzer and the sanitizer runtimes; clang 14 to 16 cannot
# compile libstdc++ 12's <expected>) compiles the sanitizer and fuzz builds,
# and llvm-19 brings the symbolizer of their reports.
# Usage: scripts/install-deps.sh [--fuzz]
# --fuzz is accepted for the fuzz build's callers; it needs nothing more.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates openssl
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libyaml-cpp-dev libsqlite3-dev libsqlitecpp-dev libre2-dev libcli11-dev
  libfmt-dev libhowardhinnant-date-dev tzdata libcrypt-dev zlib1g-dev
  prometheus-cpp-dev libsdbus-c++-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mold prometheus
  clang-19 libclang-rt-19-dev llvm-19
  # the load benchmarks of bench/remote
  wrk
  nodejs
  esbuild woff2 fonttools fonts-inter
  chromium
  # the tray test: a session bus and a stand-in status notifier watcher
  dbus python3-gi gir1.2-glib-2.0
)

# Debian's nodejs comes without npm (the interop tests install their peer
# with it); a node from elsewhere may bring its own.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages from their lock files, each into its own project folder:
# the dashboard's (so the build needs no network) and puppeteer-core for
# the dashboard's browser test. Skipped while node_modules matches the lock.
npm_ci() {
  local dir=$1 what=$2
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "installing $what"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}
root="$(dirname "$0")/.."
npm_ci "$root/src/11_remote/remote/static/dashboard" "the dashboard's npm packages"
npm_ci "$root/tests/dashboard" "the dashboard test's npm packages"
