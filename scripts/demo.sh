#!/usr/bin/env bash
# The demo: builds the agent, starts the development Controller and Gateway and keltoagentd in a
# throw-away directory, walks through ping, status and enrollment with keltoagentctl, and shows
# the Gateway tunnel coming up (the Gateway's record of the agent's hello).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh >/dev/null
bin=$PWD/build/bin
work=$(mktemp -d /tmp/kelto-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token=demo-session-token
identity=demo-user

# Shows a command the way one would type it, then runs it.
step() {
  printf '\n\033[1m$'
  printf ' %q' "${@/#$bin\//}"
  printf '\033[0m\n'
  "$@" || true
}

"$bin/devstack" -state-dir "$work/controller" -token "$token" -identity "$identity" \
  -device "dev-1,web-01,linux,online,true,false" \
  >"$work/controller.out" 2>"$work/controller.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^gateway ' "$work/controller.out" 2>/dev/null && break; sleep 0.1; done
controller_url=$(sed -n 's/^controller //p' "$work/controller.out")
gateway_addr=$(sed -n 's/^gateway //p' "$work/controller.out")
echo "Development Controller: $controller_url (its CA: $work/controller/ca.crt)"
echo "Development Gateway:    $gateway_addr (it records agents in $work/controller/gateway.log)"

export DATA_DIR=$work/agent HOME=$work
CONTROLLER_URL=$controller_url CONTROLLER_CA_FILE=$work/controller/ca.crt \
  "$bin/keltoagentd" 2>"$work/keltoagentd.log" &
pids+=($!)
for _ in $(seq 100); do [[ -S $DATA_DIR/agent.sock ]] && break; sleep 0.1; done

step "$bin/keltoagentctl" ping
step "$bin/keltoagentctl" status
step "$bin/keltoagentctl" enroll -token "$token" -identity "$identity" -label "My laptop"
step "$bin/keltoagentctl" status
step ls -l "$DATA_DIR"

# The tunnel comes up on its own once enrolled: the Gateway records the agent's hello.
for _ in $(seq 100); do grep -q '"type":"hello"' "$work/controller/gateway.log" 2>/dev/null && break; sleep 0.1; done
step cat "$work/controller/gateway.log"

printf '\nThe daemon said:\n'
cat "$work/keltoagentd.log"

if [[ -t 0 ]]; then
  printf '\nkeltoagentd keeps running with DATA_DIR=%s; try keltoagentctl in another shell.\n' "$DATA_DIR"
  printf 'Press Enter to stop the demo.\n'
  read -r _
fi
