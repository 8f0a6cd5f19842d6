#!/usr/bin/env bash
# Downloading and verifying one 100 MB plugin from a loopback release server:
# the whole `qx plugins download big` (index pages, signed sums, download,
# SHA-256, sync and rename) side by side with `curl -o` plus `sha256sum` of
# the same file, in one hyperfine run. Run by hand after a build:
#   bench/update/run.sh [build]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
MB=${MB:-100}
tmp=$(mktemp -d)
cleanup() { exec 3>&- || true; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
mkfifo "$tmp/in"
"$BUILD/bin/update_release_server" "$tmp/srv" "$MB" <"$tmp/in" >"$tmp/url" &
exec 3>"$tmp/in"
for _ in $(seq 600); do [ -s "$tmp/url" ] && break; sleep 0.1; done
read -r url key <"$tmp/url"
export KIV_HOME=$tmp/home KIV_DOWNLOAD_BASE=$url KIV_RELEASE_PUBKEY=$key
file=$url/linux/1.0.0/plugins/big
"$BUILD/bin/qx" plugins download big >/dev/null
want=$(sha256sum "$KIV_HOME/plugins/big" | cut -d' ' -f1)
grep -q "$want  plugins/big" "$tmp/srv/linux/1.0.0/SHA256SUMS"
hyperfine -N --warmup 2 --runs "${RUNS:-15}" --export-json "$tmp/h.json" \
  "$BUILD/bin/qx plugins download big" \
  "sh -c 'curl -s -o $tmp/big $file && sha256sum $tmp/big'" >/dev/null 2>&1
qx_med=$(jq '.results[0].median * 1000' "$tmp/h.json")
ref_med=$(jq '.results[1].median * 1000' "$tmp/h.json")
qx_sd=$(jq '.results[0].stddev * 1000' "$tmp/h.json")
ref_sd=$(jq '.results[1].stddev * 1000' "$tmp/h.json")
printf 'qx plugins download  median %.1f ms (sd %.1f)\n' "$qx_med" "$qx_sd"
printf 'curl -o + sha256sum  median %.1f ms (sd %.1f)\n' "$ref_med" "$ref_sd"
printf 'ratio                %.2fx (target <= 1.3x)\n' "$(jq -n "$qx_med / $ref_med")"
printf 'load                 %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
