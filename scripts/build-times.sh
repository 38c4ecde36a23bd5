#!/usr/bin/env bash
# Where the time of a build went, from the ninja log of its build folder.
#
# Usage: scripts/build-times.sh [BUILD_DIR [COUNT]]
#        scripts/build-times.sh --explain SOURCE [BUILD_DIR]
#
# The first form lists the COUNT (default 25) slowest steps of the folder's
# latest build of each output (default folder: build), then the seconds per
# kind of step (library objects, test objects, links, precompiled headers)
# and the slowest targets. Step times are wall-clock seconds of each step,
# so they grow when the machine is busy; compare CPU time (user + sys) of
# whole clean builds for figures:
#   rm -rf build && CCACHE_DISABLE=1 QV_JOBS=3 /usr/bin/time -f '%U user %S sys' \
#     bash scripts/build.sh
#
# --explain compiles the translation unit whose source path contains SOURCE
# (a unity batch holds several sources: give the batch file's name, such as
# "qv_tool_archive.dir/Unity/unity_0_cxx.cxx", or a source of a target that
# is compiled file by file) with -ftime-report, and prints GCC's phases and
# the largest items, so that one can see whether parsing, template
# instantiation or code generation dominates.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--explain" ]; then
  source=${2:?usage: scripts/build-times.sh --explain SOURCE [BUILD_DIR]}
  dir=${3:-build}
  command -v python3 >/dev/null || { echo "python3 is needed for --explain" >&2; exit 1; }
  python3 - "$dir" "$source" <<'EOF'
import json, shlex, subprocess, sys
build, wanted = sys.argv[1], sys.argv[2]
entries = [e for e in json.load(open(f"{build}/compile_commands.json")) if wanted in e["file"]]
if not entries:
    sys.exit(f"no compile command for a source containing {wanted!r} in {build}")
e = entries[0]
args = shlex.split(e["command"])
# Compile to nowhere: the build's own object stays as it is.
out = args.index("-o")
args[out + 1] = "/dev/null"
print(f"{e['file']}\n")
run = subprocess.run(args + ["-ftime-report"], cwd=e["directory"], capture_output=True, text=True)
lines = [l for l in run.stderr.splitlines() if ":" in l and "(" in l]
phases = [l for l in lines if l.lstrip().startswith("phase") or "TOTAL" in l]
items = [l for l in lines if not l.lstrip().startswith("phase") and "TOTAL" not in l]
def usr(l):
    try:
        return float(l.split(":")[1].split()[0])
    except (IndexError, ValueError):
        return 0.0
print("\n".join(phases))
print("\nlargest items (user seconds):")
print("\n".join(sorted(items, key=usr, reverse=True)[:12]))
sys.exit(run.returncode)
EOF
  exit
fi

dir=${1:-build}
count=${2:-25}
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "no ninja log in $dir" >&2; exit 1; }

# Log lines: start end mtime output hash (milliseconds). Later lines of the
# same output replace earlier ones.
steps=$(mktemp)
trap 'rm -f "$steps"' EXIT
awk 'NR > 1 && $1 ~ /^[0-9]+$/ { secs[$4] = ($2 - $1) / 1000 }
     END { for (o in secs) printf "%.3f\t%s\n", secs[o], o }' "$log" | sort -rn > "$steps"

echo "slowest steps (wall-clock seconds):"
head -n "$count" "$steps" | awk -F'\t' '{ printf "%8.1f  %s\n", $1, $2 }'

echo
awk -F'\t' '
  {
    s = $1; o = $2
    if (o ~ /\.(gch|pch)$/) kind = "precompiled headers"
    else if (o !~ /\.o$/) kind = "links and other steps"
    else if (o ~ /(_test|_testing|testing_archive|test_pch)\.dir\/|^tests\//) kind = "test objects"
    else if (o ~ /^bench\//) kind = "benchmark objects"
    else kind = "library and program objects"
    bykind[kind] += s; nkind[kind]++; total += s
  }
  END {
    printf "%8.1f  all %d steps\n", total, NR
    for (k in bykind) printf "%8.1f  %s (%d)\n", bykind[k], k, nkind[k]
  }' "$steps"

echo
echo "slowest targets:"
awk -F'\t' '
  { t = $2; if (match($2, /[^\/]+\.dir\//)) t = substr($2, RSTART, RLENGTH - 5); s[t] += $1 }
  END { for (t in s) printf "%8.1f  %s\n", s[t], t }' "$steps" | sort -rn | head -15
