#!/usr/bin/env bash
# Start-up of `qx --version` against /bin/true, side by side in one hyperfine
# run, and qx's maximum resident memory. Run by hand after a build:
#   bench/startup/run.sh [path/to/qx]
set -euo pipefail
QX=${1:-build/bin/qx}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KIV_HOME=$tmp/home
hyperfine -N --warmup 100 --runs 1000 --export-json "$tmp/h.json" "$QX --version" /bin/true >/dev/null 2>&1
qx_med=$(jq '.results[0].median * 1000' "$tmp/h.json")
true_med=$(jq '.results[1].median * 1000' "$tmp/h.json")
qx_sd=$(jq '.results[0].stddev * 1000' "$tmp/h.json")
true_sd=$(jq '.results[1].stddev * 1000' "$tmp/h.json")
rss=0
for _ in 1 2 3 4 5; do
  r=$(/usr/bin/time -f %M "$QX" --version 2>&1 >/dev/null | tail -1)
  [ "$r" -gt "$rss" ] && rss=$r
done
printf 'qx --version  median %.3f ms (sd %.3f)\n' "$qx_med" "$qx_sd"
printf '/bin/true     median %.3f ms (sd %.3f)\n' "$true_med" "$true_sd"
printf 'ratio         %.2fx (target <= 8x)\n' "$(jq -n "$qx_med / $true_med")"
printf 'max RSS       %d KB (target < 12288 KB)\n' "$rss"
