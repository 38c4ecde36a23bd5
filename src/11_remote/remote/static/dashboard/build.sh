#!/usr/bin/env bash
# Builds the dashboard's web/ folder: index.html, favicon.svg and assets/
# with the module script (and the chunks it loads later), one style sheet
# and the Inter web fonts.
# Usage: build.sh SOURCE_DIR OUT_DIR WORK_DIR
# Needs esbuild, woff2_compress, fontTools and fonts-inter from Debian and
# the npm packages of package-lock.json installed in SOURCE_DIR/node_modules
# (scripts/install-deps.sh runs "npm ci" there). Nothing is downloaded.
set -euo pipefail

src=$(cd "$1" && pwd)
out=$2
work=$3
font_dir=${QV_INTER_FONT_DIR:-/usr/share/fonts/opentype/inter}
licence=${QV_INTER_LICENCE:-/usr/share/doc/fonts-inter/copyright}

fail() {
  echo "dashboard: $*" >&2
  exit 1
}

esbuild=$(command -v esbuild || true)
[ -n "$esbuild" ] || esbuild="$src/node_modules/.bin/esbuild"
[ -x "$esbuild" ] || fail "esbuild is missing (Debian package esbuild; scripts/install-deps.sh installs it)"
command -v woff2_compress >/dev/null || fail "woff2_compress is missing (Debian package woff2)"
/usr/bin/python3 -c 'import fontTools' 2>/dev/null || fail "fontTools is missing (Debian package fonttools)"
[ -f "$font_dir/Inter-Regular.otf" ] || fail "Inter is missing from $font_dir (Debian package fonts-inter)"
[ -f "$src/node_modules/lightweight-charts/package.json" ] ||
  fail "the npm packages are missing: run 'npm ci' in $src (scripts/install-deps.sh does it)"

mkdir -p "$work"

# The fonts change only with the conversion script, so they are kept.
fonts="$work/fonts"
if [ ! -f "$fonts/.done" ] || [ "$src/fonts.py" -nt "$fonts/.done" ]; then
  rm -rf "$fonts"
  /usr/bin/python3 "$src/fonts.py" "$font_dir" "$fonts"
  for f in "$fonts"/*.otf; do
    woff2_compress "$f" >/dev/null 2>&1 || fail "woff2_compress could not convert $f"
    rm "$f"
  done
  touch "$fonts/.done"
fi

# The chart library is a chunk of its own, loaded by the screens with charts.
rm -rf "$work/js"
(cd "$src" && "$esbuild" src/main.js --bundle --splitting --format=esm --target=es2020 --minify \
  --legal-comments=eof --log-level=warning --outdir="$work/js" --entry-names=app \
  --chunk-names=chunk-[hash])
(cd "$src" && "$esbuild" src/styles.css --bundle --minify --log-level=warning \
  --outfile="$work/app.css")

hash8() { sha256sum "$1" | cut -c1-8; }

stage="$out.tmp"
rm -rf "$stage"
mkdir -p "$stage/assets"
cat "$fonts/fonts.css" "$work/app.css" >"$stage/assets/style.css"
script="index-$(hash8 "$work/js/app.js").js"
style="index-$(hash8 "$stage/assets/style.css").css"
cp "$work/js/app.js" "$stage/assets/$script"
cp "$work"/js/chunk-*.js "$stage/assets/"
mv "$stage/assets/style.css" "$stage/assets/$style"
cp "$fonts"/*.woff "$fonts"/*.woff2 "$stage/assets/"
cp "$licence" "$stage/assets/Inter-LICENSE.txt"
cp "$src/favicon.svg" "$stage/favicon.svg"
sed -e "s|@SCRIPT@|$script|" -e "s|@STYLE@|$style|" "$src/index.html" >"$stage/index.html"

# Text files also go compressed (the server sends them to browsers that take
# gzip); a copy that saves nothing is left out.
for f in "$stage"/*.html "$stage"/*.svg "$stage"/assets/*.js "$stage"/assets/*.css "$stage"/assets/*.txt; do
  [ -f "$f" ] || continue
  gzip -9 -n -c "$f" >"$f.gz"
  if [ "$(stat -c %s "$f.gz")" -ge "$(stat -c %s "$f")" ]; then rm "$f.gz"; fi
done

rm -rf "$out"
mv "$stage" "$out"
