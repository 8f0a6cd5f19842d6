#!/usr/bin/env bash
# The chat as a whole program, in a 100x30 tmux pane against the scripted
# provider. Run by hand after a build:
#   bench/tui/run.sh [build/bin]
#
#   stream: CPU ticks of the chat streaming one answer of 20,000 chunks,
#     against `qx hello` (the one-shot mode) on the same reply (target:
#     at most 2x).
#   idle: CPU ticks and bytes written by the chat over 10 idle seconds
#     (target: 0 bytes, no measurable CPU).
#   turns: resident memory before and after 1,000 short scripted turns,
#     against the transcript text held (target: growth at most 1.5x the
#     text).
set -euo pipefail
BIN=$(realpath "${1:-build/bin}")
TURNS=${TURNS:-1000}
tmp=$(mktemp -d)
prov_pid=
sock=$tmp/tmux.sock
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  [ -n "$prov_pid" ] && kill "$prov_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

cat >"$tmp/script.json" <<'JSON'
{"replies": [{"steps": [{"repeat": 20000, "steps": [{"text": "word "}]}, {"text": "END-OF-STREAM"}]},
             {"steps": [{"repeat": 20000, "steps": [{"text": "word "}]}, {"text": "END-OF-STREAM"}]}],
 "default": "ANSWER"}
JSON
# Each later turn gets a 2 KB answer of 32 lines.
line="this answer line holds about sixty-four bytes of plain text ok"
answer=$(for _ in $(seq 32); do echo "$line"; done)
jq --arg a "$answer" '.default = $a' "$tmp/script.json" >"$tmp/s.json" && mv "$tmp/s.json" "$tmp/script.json"
"$BIN/fake-provider" "$tmp/script.json" >"$tmp/url" &
prov_pid=$!
for _ in $(seq 50); do [ -s "$tmp/url" ] && break; sleep 0.1; done
url=$(head -1 "$tmp/url")
export KIV_HOME=$tmp/home OPENAI_BASE_URL=$url OPENAI_API_KEY=sk-bench KIV_MODEL=fake-model
mkdir -p "$tmp/ws" "$tmp/home"
cd "$tmp/ws"

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wchar() { awk '/^wchar/ {print $2}' "/proc/$1/io"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
screen() { tmux -S "$sock" capture-pane -p -t b; }
wait_for() { for _ in $(seq 2400); do screen | grep -q "$1" && return 0; sleep 0.05; done; echo "never saw $1" >&2; exit 1; }

# One-shot reference: the first scripted reply.
oneshot=$( { /usr/bin/time -f '%U %S' "$BIN/qx" hello >/dev/null; } 2>&1 | tail -1)
oneshot_ticks=$(echo "$oneshot" | awk '{printf "%d", ($1 + $2) * 100 + 0.5}')

tmux -S "$sock" -f /dev/null new-session -d -x 100 -y 30 -s b \
  -e KIV_HOME="$KIV_HOME" -e OPENAI_BASE_URL="$url" -e OPENAI_API_KEY=sk-bench -e KIV_MODEL=fake-model \
  "exec $BIN/qx"
wait_for kiv-harness
pid=$(tmux -S "$sock" display -p -t b '#{pane_pid}')

t0=$(ticks "$pid")
tmux -S "$sock" send-keys -t b -l "stream please"
tmux -S "$sock" send-keys -t b Enter
wait_for END-OF-STREAM
wait_for ' 1 轮'
t1=$(ticks "$pid")
stream_ticks=$((t1 - t0))

sleep 1
i0=$(ticks "$pid"); w0=$(wchar "$pid")
sleep 10
i1=$(ticks "$pid"); w1=$(wchar "$pid")

r0=$(rss "$pid")
for n in $(seq "$TURNS"); do
  tmux -S "$sock" send-keys -t b -l "turn $n"
  tmux -S "$sock" send-keys -t b Enter
  # The statistics separator counts model rounds: wait for this turn's.
  wait_for " $((n + 1)) 轮"
done
r1=$(rss "$pid")
# Text held per turn: the echoed line and the answer.
held=$(( TURNS * (${#TURNS} + 7 + 32 * (${#line} + 1)) ))

printf 'stream     chat %d ticks, one-shot %d ticks (%s)\n' "$stream_ticks" "$oneshot_ticks" \
  "$(awk -v a="$stream_ticks" -v b="$oneshot_ticks" 'BEGIN { if (b > 0) printf "%.2fx, target <= 2x", a / b; else print "n/a" }')"
printf 'idle 10 s  %d ticks, %d bytes written\n' "$((i1 - i0))" "$((w1 - w0))"
printf 'turns      RSS %d KB -> %d KB over %d turns (+%d KB), transcript text about %d KB (%s)\n' \
  "$r0" "$r1" "$TURNS" "$((r1 - r0))" "$((held / 1024))" \
  "$(awk -v g="$((r1 - r0))" -v h="$((held / 1024))" 'BEGIN { printf "%.2fx, target <= 1.5x", g / h }')"
printf 'load       %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
