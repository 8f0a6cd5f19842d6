#!/usr/bin/env bash
# write and edit of one build against another (say, before and after a
# change), runs interleaved so both see the same load. Each run of
# `fs_bench write|edit CALLS` prints the median time of a call; this prints
# the median of those medians per build and their ratio.
#
#   bench/fs/write_edit.sh REFERENCE_FS_BENCH FS_BENCH [ROUNDS] [CALLS]
#                                                  (defaults: 10, 400)
set -euo pipefail

ref=$1
ours=$2
rounds=${3:-10}
calls=${4:-400}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  for tool in write edit; do
    "$ref" "$tool" "$calls" | sed -n 's/.*median \([0-9.]*\) us.*/\1/p' >> "$tmp/ref-$tool"
    "$ours" "$tool" "$calls" | sed -n 's/.*median \([0-9.]*\) us.*/\1/p' >> "$tmp/ours-$tool"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$tmp" <<'PY'
import statistics, sys
d = sys.argv[1]
for tool in ("write", "edit"):
    ref = [float(x) for x in open(f"{d}/ref-{tool}")]
    ours = [float(x) for x in open(f"{d}/ours-{tool}")]
    r, o = statistics.median(ref), statistics.median(ours)
    print(f"{tool:<6} reference {r:7.1f} us  ours {o:7.1f} us  ratio {o / r:.2f}  ({len(ours)} runs each)")
PY
