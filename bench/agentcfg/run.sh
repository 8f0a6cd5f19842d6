#!/usr/bin/env bash
# GET /v1/agent/skills with N skills (default 500) read by `curl`, against
# `cat` reading the same N SKILL.md files, side by side in one hyperfine run.
# Both sides start one process; the service also lists the folder, parses
# each file's description and writes the JSON answer. Run by hand after a
# build:
#   bench/agentcfg/run.sh [path/to/qx] [skills]
set -euo pipefail
QX=${1:-build/bin/qx}
N=${2:-500}
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
export KIV_HOME=$tmp/home
for i in $(seq -w 1 "$N"); do
  mkdir -p "$KIV_HOME/skills/skill-$i"
  printf -- '---\nname: skill-%s\ndescription: "Skill number %s, which does one small thing well"\n---\n\n# Skill %s\n\nSteps:\n1. Read the task.\n2. Do it.\n3. Check it.\n' \
    "$i" "$i" "$i" > "$KIV_HOME/skills/skill-$i/SKILL.md"
done
"$QX" server -addr 127.0.0.1:0 -token bench-token > "$tmp/out" &
pid=$!
for _ in $(seq 100); do grep -q 'http://' "$tmp/out" 2>/dev/null && break; sleep 0.1; done
addr=$(sed -n 's|.*http://\([^/]*\)/v1/responses.*|\1|p' "$tmp/out" | head -1)
[ -n "$addr" ] || { echo "server did not start" >&2; exit 1; }
got=$(curl -s -H 'Authorization: Bearer bench-token' "http://$addr/v1/agent/skills" | jq '.skills | length')
[ "$got" = "$N" ] || { echo "listed $got skills, want $N" >&2; exit 1; }
hyperfine --warmup 20 --runs 200 --export-json "$tmp/h.json" \
  "curl -s -o /dev/null -H 'Authorization: Bearer bench-token' http://$addr/v1/agent/skills" \
  "cat $KIV_HOME/skills/*/SKILL.md > /dev/null" >/dev/null 2>&1
get=$(jq '.results[0].median * 1000' "$tmp/h.json")
cat=$(jq '.results[1].median * 1000' "$tmp/h.json")
printf 'GET /v1/agent/skills (%d)  median %.3f ms\n' "$N" "$get"
printf 'cat of %d SKILL.md files  median %.3f ms\n' "$N" "$cat"
printf 'ratio                     %.2fx (target <= 3x)\n' "$(jq -n "$get / $cat")"
printf 'load average              %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
