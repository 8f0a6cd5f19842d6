#!/usr/bin/env bash
# The file tools against Debian's ripgrep and fd-find on one tree, in one
# hyperfine run per pair. First checks that both sides find the same
# matches, then times them; prints the mean and median ratios.
#
#   bench/fs/run.sh [BUILD_DIR] [RUNS]     (defaults: build, 30)
#
# Needs hyperfine, rg and fdfind (apt-get install hyperfine ripgrep fd-find)
# and python3 for the ratios.
set -euo pipefail

build=${1:-build}
runs=${2:-30}
bench=$build/bin/fs_bench
roots=(/usr/include /usr/share/perl5)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

[[ -x $bench ]] || { echo "no $bench: build the fs_bench target first" >&2; exit 1; }

literal='PATH_MAX'
regex='[A-Z]+_MAX\b'
noliteral='[a-z]+_[0-9]+\('
glob='**/*.h'

# Same matches: ours flattened to "path:line:text", rg's without the
# carriage returns that grep drops; fd's files and links (glob never lists
# folders).
same() {
  if ! diff -q "$1" "$2" > /dev/null; then
    echo "MISMATCH: $3 ($(diff "$1" "$2" | grep -c '^[<>]') lines differ)" >&2
    exit 1
  fi
  echo "same matches: $3 ($(wc -l < "$1") lines)"
}
for p in "$literal" "$regex" "$noliteral"; do
  "$bench" --flat grep "$p" "${roots[@]}" | LC_ALL=C sort > "$tmp/ours"
  rg -uuu -n --no-heading "$p" "${roots[@]}" | sed 's/\r*$//' | LC_ALL=C sort > "$tmp/rg"
  same "$tmp/ours" "$tmp/rg" "grep $p"
done
"$bench" --flat glob "$glob" "${roots[@]}" | LC_ALL=C sort > "$tmp/ours"
fdfind -u -g "$glob" -t f -t l "${roots[@]}" | LC_ALL=C sort > "$tmp/fd"
same "$tmp/ours" "$tmp/fd" "glob $glob"

pair() {  # name ours reference
  hyperfine -N -w 3 -r "$runs" --output=pipe --export-json "$tmp/pair.json" "$2" "$3" > /dev/null 2>&1
  python3 - "$tmp/pair.json" "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
o, ref = r[0], r[1]
print(f"{sys.argv[2]:<22} ours {o['mean']*1e3:7.1f} ms (median {o['median']*1e3:7.1f})"
      f"  ref {ref['mean']*1e3:7.1f} ms (median {ref['median']*1e3:7.1f})"
      f"  ratio mean {o['mean']/ref['mean']:.2f}  median {o['median']/ref['median']:.2f}"
      f"  cpu {(o['user']+o['system'])/(ref['user']+ref['system']):.2f}")
PY
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
pair "grep literal" "$bench grep $literal ${roots[*]}" "rg -uuu -n $literal ${roots[*]}"
pair "grep regex" "$bench grep '$regex' ${roots[*]}" "rg -uuu -n '$regex' ${roots[*]}"
pair "grep regex, no literal" "$bench grep '$noliteral' ${roots[*]}" \
  "rg -uuu -n '$noliteral' ${roots[*]}"
pair "glob $glob" "$bench glob '$glob' ${roots[*]}" "fdfind -u -g '$glob' ${roots[*]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
