#!/usr/bin/env bash
# Benchmarks of the script engine against node --jitless, measured in the
# same run: each script's wall time through jsrun and through node, and
# their ratio. Then the memory check: peak RSS over 10,000 and over
# 1,000,000 iterations of an allocating loop must be about the same.
#   bench/js/run.sh            uses build/bin/jsrun
#   JSRUN=path bench/js/run.sh uses another build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jsrun=${JSRUN:-$here/../../build/bin/jsrun}
runs=${RUNS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "| script | jsrun (s) | node --jitless (s) | ratio |"
echo "|---|---|---|---|"
for f in numeric_loop fib strings json arrays async; do
  script=$here/$f.mjs
  # The same output first: everything but jsrun's closing result line.
  want=$(node --jitless "$script" 2>/dev/null)
  got=$("$jsrun" "$script" | sed '$d')
  if [ "$want" != "$got" ]; then
    echo "$f: outputs differ" >&2
    exit 1
  fi
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$tmp/$f.json" \
    "$jsrun $script" "node --jitless $script" > /dev/null 2>&1
  python3 - "$tmp/$f.json" "$f" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, node = r[0]["mean"], r[1]["mean"]
print(f"| {sys.argv[2]} | {ours:.3f} | {node:.3f} | {ours / node:.2f} |")
PY
done

sed 's/1000000/10000/' "$here/memory.mjs" > "$tmp/memory_10k.mjs"
small=$( { /usr/bin/time -f %M "$jsrun" "$tmp/memory_10k.mjs" > /dev/null; } 2>&1 )
large=$( { /usr/bin/time -f %M "$jsrun" "$here/memory.mjs" > /dev/null; } 2>&1 )
echo
echo "peak RSS over 10,000 iterations: ${small} KB; over 1,000,000 iterations: ${large} KB"
