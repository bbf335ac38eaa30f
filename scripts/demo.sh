#!/usr/bin/env bash
# The demo: builds the agent, starts the development Controller and Gateway, a local OpenSSH sshd
# as the remote device and keltoagentd in a throw-away directory, walks through ping, status and
# enrollment with keltoagentctl, shows the Gateway tunnel coming up (the Gateway's record of the
# agent's hello), runs one command on the device through a terminal session, and prints the
# line that opens a live terminal.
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

# The device: a loopback port where nothing listens yet.
ssh_port=2222
while (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null; do ssh_port=$((ssh_port + 1)); done

"$bin/devstack" -state-dir "$work/controller" -token "$token" -identity "$identity" \
  -device "dev-1,web-01,linux,online,true,false" -device-ssh "dev-1=127.0.0.1:$ssh_port" \
  >"$work/controller.out" 2>"$work/controller.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^gateway ' "$work/controller.out" 2>/dev/null && break; sleep 0.1; done
controller_url=$(sed -n 's/^controller //p' "$work/controller.out")
gateway_addr=$(sed -n 's/^gateway //p' "$work/controller.out")
echo "Development Controller: $controller_url (its CA: $work/controller/ca.crt)"
echo "Development Gateway:    $gateway_addr (it records agents in $work/controller/gateway.log)"

# The device's sshd runs as you and accepts only certificates from the Controller's user CA.
mkdir -p "$work/device"
ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/device/host_key"
cat >"$work/device/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$ssh_port
HostKey $work/device/host_key
TrustedUserCAKeys $work/controller/user_ca.pub
AuthorizedPrincipalsFile none
AuthorizedKeysFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
CONFIG
[[ $(id -u) == 0 ]] && mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$work/device/sshd_config" 2>"$work/device/sshd.log" &
pids+=($!)
for _ in $(seq 100); do grep -q 'Server listening' "$work/device/sshd.log" 2>/dev/null && break; sleep 0.1; done
echo "Device dev-1:           sshd on 127.0.0.1:$ssh_port (its log: $work/device/sshd.log)"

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

# A terminal session on the device: the command's input comes from a pipe here, so the
# remote shell reads it, answers and ends with it.
user=$(id -un)
printf 'echo "hello from $(uname -n) as $(whoami)"; exit\n' |
  step "$bin/keltoagentctl" ssh -token "$token" -device dev-1 -user "$user"
step cat "$work/controller/hostkeys.log"

printf '\nThe daemon said:\n'
cat "$work/keltoagentd.log"

if [[ -t 0 ]]; then
  printf '\nkeltoagentd keeps running. For a live terminal on the device, type in another shell:\n\n'
  printf '  DATA_DIR=%q %q ssh -token %q -device dev-1 -user %q\n\n' \
    "$DATA_DIR" "$bin/keltoagentctl" "$token" "$user"
  printf 'Leave it with exit. Press Enter here to stop the demo.\n'
  read -r _
fi
