#!/usr/bin/env bash
# Starts the real stack (devstack, an sshd device, an enrolled keltoagentd, keltoagentui) and runs
# the page's browser test against it. Usage: run_page_test.sh <bin dir> <node>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
node=$2
export CHROMIUM=/usr/bin/chromium

# Without a browser the test reports its own skip; there is no stack to start.
if [[ ! -x $CHROMIUM ]]; then exec "$node" --test --test-reporter=tap "$here/page.test.mjs"; fi

work=$(mktemp -d /tmp/kelto-browser-XXXXXX)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if ((status != 0)); then
    for log in ui.log keltoagentd.log controller.log device/sshd.log; do
      [[ -f $work/$log ]] && { echo "--- $log"; tail -n 40 "$work/$log"; }
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/../../scripts/lib/stack.sh"

start_devstack
start_device "AuthorizedKeysFile none"
export HOME=$work
start_daemon
"$bin/keltoagentctl" enroll -token "$token" -identity "$identity" -label "Browser test" >/dev/null
wait_for_tunnel

# The page signs in by itself: no token handed to the launcher.
unset KELTO_TOKEN
start_ui

BROWSER_TEST_LINK=$ui_link BROWSER_TEST_TOKEN=$token \
  BROWSER_TEST_OS_USER=$(id -un) BROWSER_TEST_DIR=$work \
  "$node" --test --test-reporter=tap "$here/page.test.mjs"
