#!/usr/bin/env bash
# read_image of a 4000x3000 JPEG against ImageMagick decoding and resizing
# the same file (convert -resize 1568x1568, written as PNG like ours), side
# by side in one hyperfine run; prints the medians and their ratio.
#
#   bench/tools/run.sh [BUILD_DIR] [RUNS]     (defaults: build, 20)
#
# Needs hyperfine and ImageMagick (apt-get install hyperfine imagemagick)
# and python3 for the ratio.
set -euo pipefail

build=${1:-build}
runs=${2:-20}
bench=$build/bin/image_bench
convert=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

[[ -x $bench ]] || { echo "no $bench: build the image_bench target first" >&2; exit 1; }
[[ -x $convert ]] || { echo "no $convert: apt-get install imagemagick" >&2; exit 1; }

"$bench" make "$tmp/photo.jpg" 4000 3000
hyperfine -N --warmup 2 --runs "$runs" --export-json "$tmp/r.json" \
  "$bench read $tmp/photo.jpg" \
  "$convert $tmp/photo.jpg -resize 1568x1568 $tmp/out.png"
python3 - "$tmp/r.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, im = r[0]["median"], r[1]["median"]
print(f"read_image {ours*1000:.1f} ms, convert {im*1000:.1f} ms, ratio {ours/im:.2f}x")
PY
uptime
