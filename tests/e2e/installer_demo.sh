#!/usr/bin/env bash
# The main job, after the build: the packed installer (build/demo/corvantis-platform-installer,
# which carries the app's disk image in its payload) installs the app in a sandbox folder from a
# terminal, saves a provider key into the app's key store and opens the app with the fixture
# engine page as its web bundle; a client then calls the installed app's Runtime API with its key
# and gets the answer relayed by the page. Needs a display (scripts/demo starts a virtual one).
#
#   tests/e2e/installer_demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
installer="$build/demo/corvantis-platform-installer"
web="$src/tests/fixtures/engine-page"
sandbox=$(mktemp -d /tmp/quellbrook-demo-XXXXXX)
home="$sandbox/home"
app_exe="$home/Applications/Quellbrook M1-M4.app/Contents/MacOS/quellbrook-z1u4"
state="$home/Library/Application Support/com.corvantis.quellbrook-m1-m4"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
provider_key="sk-demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
mkdir -p "$home"

# The app the installer opened: the one process running the installed program of this sandbox.
app_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$app_exe" ] && echo "${p#/proc/}"
  done
  return 0
}
quit_app() {
  local pids
  pids=$(app_pids)
  [ -n "$pids" ] || return 0
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 1 100); do
    [ -z "$(app_pids)" ] && return 0
    sleep 0.1
  done
  kill -KILL $(app_pids) 2>/dev/null || true
}
trap quit_app EXIT

echo "== the installer: $(du -h "$installer" | cut -f1) with its payload"
"$installer" --version
echo
echo "== corvantis-platform-installer --headless --yes --key openai=sk-demo-… (sandbox $sandbox)"
# The feed is not contacted (offline); the app comes from the installer's own payload. The app
# it opens inherits this environment: its home, its Runtime API port and its web bundle.
HOME="$home" CORVANTIS_SANDBOX="$sandbox" CORVANTIS_OFFLINE=1 TMPDIR="$sandbox" \
  QB_MAC_RUNTIME_PORT="$port" QB_MAC_WEB_ROOT="$web" \
  "$installer" --headless --yes --key "openai=$provider_key" </dev/null

echo
echo "== waiting for the installed app's Runtime API on 127.0.0.1:$port and its engine page"
ready=""
for _ in $(seq 1 600); do
  if curl -s "http://127.0.0.1:$port/healthz" 2>/dev/null | grep -q '"engine_ready":true'; then ready=yes; break; fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "the installed app did not get ready; its log:"
  cat "$home/Library/Logs/com.corvantis.quellbrook-m1-m4/quellbrook.log" 2>/dev/null || true
  exit 1
fi
echo "running: $(app_pids | head -1 | xargs -I{} readlink /proc/{}/exe)"
curl -s "http://127.0.0.1:$port/healthz"; echo

echo
echo "== POST /v1/chat/completions with the Runtime API key"
key=$(cat "$state/runtime-token")
message="Hello from the demo: the app the installer opened answers this."
request="{\"model\":\"corvantis/auto\",\"messages\":[{\"role\":\"user\",\"content\":\"$message\"}]}"
answer=$(curl -s -H "Authorization: Bearer $key" -H "Content-Type: application/json" \
  -d "$request" "http://127.0.0.1:$port/v1/chat/completions")
echo "$answer" | python3 -m json.tool
content=$(echo "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["choices"][0]["message"]["content"])')
echo "answer: $content"
case "$content" in *"$message"*) ;; *) echo "the answer does not relay the message"; exit 1 ;; esac

echo
echo "== the app's key store (sealed by the installer)"
ls -l "$state/secret.key" "$state/keys.json"
python3 - "$state/keys.json" <<'PY'
import json, sys
store = json.load(open(sys.argv[1]))
for provider, envelope in sorted(store.items()):
    print(f"{provider}: {envelope[:16]}… ({len(envelope)} characters, sealed)")
if "openai" not in store or not store["openai"].startswith("brek:v1:"):
    sys.exit("the key store does not hold the openai key")
PY
if grep -q -- "$provider_key" "$state/keys.json"; then echo "the key is stored in the clear"; exit 1; fi
echo "the app's own reading of it, from its log:"
log="$home/Library/Logs/com.corvantis.quellbrook-m1-m4/quellbrook.log"
grep "keys for:" "$log"
grep "keys for:" "$log" | grep -q "openai" || { echo "the app did not open the openai key"; exit 1; }

echo
echo "== quitting the app"
quit_app
trap - EXIT
rm -rf "$sandbox"
echo "done"
