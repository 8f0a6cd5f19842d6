#!/usr/bin/env bash
# A whole one-shot task, `qx hello`, against a provider that answers at once,
# side by side with curl posting the same request body to the same provider
# in one hyperfine run; and qx's maximum resident memory. Run by hand after
# a build:
#   bench/oneshot/run.sh [build/bin]
set -euo pipefail
BIN=$(realpath "${1:-build/bin}")
tmp=$(mktemp -d)
prov_pid=
cleanup() { [ -n "$prov_pid" ] && kill "$prov_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
echo '{"default": "Hello! How can I help?"}' >"$tmp/script.json"
"$BIN/fake-provider" "$tmp/script.json" >"$tmp/url" &
prov_pid=$!
for _ in $(seq 50); do [ -s "$tmp/url" ] && break; sleep 0.1; done
url=$(head -1 "$tmp/url")
root=${url%/v1}
export KIV_HOME=$tmp/home OPENAI_BASE_URL=$url OPENAI_API_KEY=sk-bench KIV_MODEL=fake-model
mkdir -p "$tmp/ws"
cd "$tmp/ws"
# The body qx sends, for curl to post.
"$BIN/qx" hello >/dev/null
curl -s "$root/_fake/requests" | jq -c '.[0].body' >"$tmp/body.json"
echo "request body: $(wc -c <"$tmp/body.json") bytes"
CURL="curl -s -o /dev/null -H 'Authorization: Bearer sk-bench' -H 'Content-Type: application/json' -H 'Accept: text/event-stream' --data-binary @$tmp/body.json $url/chat/completions"
hyperfine -N --warmup 20 --runs ${RUNS:-300} --export-json "$tmp/h.json" \
  "$BIN/qx hello" "$CURL" >/dev/null 2>&1
qx_med=$(jq '.results[0].median * 1000' "$tmp/h.json")
curl_med=$(jq '.results[1].median * 1000' "$tmp/h.json")
qx_sd=$(jq '.results[0].stddev * 1000' "$tmp/h.json")
curl_sd=$(jq '.results[1].stddev * 1000' "$tmp/h.json")
rss=0
for _ in 1 2 3 4 5; do
  r=$(/usr/bin/time -f %M "$BIN/qx" hello 2>&1 >/dev/null | tail -1)
  [ "$r" -gt "$rss" ] && rss=$r
done
printf 'qx hello   median %.3f ms (sd %.3f)\n' "$qx_med" "$qx_sd"
printf 'curl       median %.3f ms (sd %.3f)\n' "$curl_med" "$curl_sd"
printf 'ratio      %.2fx (target <= 3x)\n' "$(jq -n "$qx_med / $curl_med")"
printf 'max RSS    %d KB (target < 20480 KB)\n' "$rss"
printf 'load       %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
