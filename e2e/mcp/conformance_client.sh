#!/bin/bash
# The client side of the MCP conformance scenarios: the runner calls this with
# the scenario server's URL. qx gets that server as its one plugin and runs a
# one-shot task against the scripted provider the test started
# (OPENAI_BASE_URL), whose script decides which tool the model calls.
set -eu
url=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf '{"providers":{},"plugins":[{"name":"conformance","url":"%s"}]}\n' "$url" > "$home/settings.json"
cd "$home"
KIV_HOME=$home "$QX_BIN" "use the server's tool"
