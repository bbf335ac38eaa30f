#!/usr/bin/env bash
# The demo: builds the agent, starts the development Controller and Gateway, a local OpenSSH sshd
# as the remote device and keltoagentd in a throw-away directory, walks through ping, status and
# enrollment with keltoagentctl, shows the Gateway tunnel coming up (the Gateway's record of the
# agent's hello), runs one command on the device through a terminal session, starts the browser
# terminal, runs the Windows build of keltoagentctl under wine, and prints the browser terminal's
# private link and the line that opens a live terminal in the console.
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

source scripts/lib/stack.sh

# Shows a command the way one would type it, then runs it.
step() {
  printf '\n\033[1m$'
  printf ' %q' "${@/#$bin\//}"
  printf '\033[0m\n'
  "$@" || true
}

start_devstack
echo "Development Controller: $controller_url (its CA: $work/controller/ca.crt)"
echo "Development Gateway:    $gateway_addr (it records agents in $work/controller/gateway.log)"
start_device "AuthorizedKeysFile none"
echo "Device dev-1:           sshd on 127.0.0.1:$ssh_port (its log: $work/device/sshd.log)"
export HOME=$work
start_daemon

step "$bin/keltoagentctl" ping
step "$bin/keltoagentctl" status
step "$bin/keltoagentctl" enroll -token "$token" -identity "$identity" -label "My laptop"
step "$bin/keltoagentctl" status
step ls -l "$DATA_DIR"

# The tunnel comes up on its own once enrolled: the Gateway records the agent's hello.
wait_for_tunnel
step cat "$work/controller/gateway.log"

# A terminal session on the device: the command's input comes from a pipe here, so the
# remote shell reads it, answers and ends with it.
user=$(id -un)
printf 'echo "hello from $(uname -n) as $(whoami)"; exit\n' |
  step "$bin/keltoagentctl" ssh -token "$token" -device dev-1 -user "$user"
step cat "$work/controller/hostkeys.log"

# The browser terminal: a loopback web server whose private link opens the page.
start_ui
step cat "$work/ui.out"
step curl -s -o /dev/null -w '%{http_code} %{content_type}\n' "${ui_link%%#*}"

# Windows: keltoagentctl.exe, cross-built with mingw-w64, under wine. It looks for the daemon at
# the user's own named pipe, named after the SID; no Windows daemon runs here, so it says where
# it looked. Then its exchanges over a pipe with a stand-in daemon, as the tests run them.
cmake --preset windows-cross >/dev/null
cmake --build build-win --target keltoagentctl ctl_windows_test >/dev/null
wine=(env WINEDEBUG=-all "WINEPREFIX=$PWD/build-win/wineprefix" /usr/lib/wine/wine64)
step "${wine[@]}" build-win/bin/keltoagentctl.exe ping
step ctest --test-dir build-win -R CtlOverPipe

printf '\nThe daemon said:\n'
cat "$work/keltoagentd.log"

if [[ -t 0 ]]; then
  printf '\nkeltoagentd and the browser terminal keep running.\n'
  printf '\nIn your browser, open the private link\n\n  %s\n\n' "$ui_link"
  printf 'sign in with the development token %s, pick web-01, and connect as %s.\n' "$token" "$user"
  printf '\nOr, for a live terminal in the console, type in another shell:\n\n'
  printf '  DATA_DIR=%q %q ssh -token %q -device dev-1 -user %q\n\n' \
    "$DATA_DIR" "$bin/keltoagentctl" "$token" "$user"
  printf 'Leave a terminal with exit. Press Enter here (or Ctrl+C) to stop the demo.\n'
  read -r _
fi
