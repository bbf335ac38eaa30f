# The local stand-ins that the demo and the benchmarks run the agent against: the development
# Controller and Gateway, an OpenSSH sshd as the remote device "dev-1", and keltoagentd.
# Source it with $bin (the programs), $work (a throw-away directory) and the array pids (what
# to stop on the way out) set.

token=demo-session-token
identity=demo-user

# Waits (at most 10 s) until the file exists and holds a line matching the pattern.
wait_for_line() {
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "gave up waiting for '$2' in $1" >&2
  return 1
}

# True when something accepts on the loopback port, or takes so long to that it must be there.
port_taken() {
  local status=0
  timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null || status=$?
  ((status == 0 || status == 124))
}

# Starts the devstack, with the device's sshd expected on a loopback port where nothing listens
# yet; sets controller_url, gateway_addr and ssh_port.
start_devstack() {
  ssh_port=2222
  while port_taken "$ssh_port"; do ssh_port=$((ssh_port + 1)); done
  "$bin/devstack" -state-dir "$work/controller" -token "$token" -identity "$identity" \
    -device "dev-1,web-01,linux,online,true,false" -device-ssh "dev-1=127.0.0.1:$ssh_port" \
    >"$work/controller.out" 2>"$work/controller.log" &
  pids+=($!)
  wait_for_line "$work/controller.out" '^gateway '
  controller_url=$(sed -n 's/^controller //p' "$work/controller.out")
  gateway_addr=$(sed -n 's/^gateway //p' "$work/controller.out")
}

# Starts the device's sshd: it runs as you and accepts certificates from the Controller's user
# CA. Extra arguments are further lines of its configuration.
start_device() {
  mkdir -p "$work/device"
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/device/host_key"
  {
    echo "ListenAddress 127.0.0.1:$ssh_port"
    echo "HostKey $work/device/host_key"
    echo "TrustedUserCAKeys $work/controller/user_ca.pub"
    echo "AuthorizedPrincipalsFile none"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    echo "UsePAM no"
    echo "StrictModes no"
    echo "PidFile none"
    printf '%s\n' "$@"
  } >"$work/device/sshd_config"
  if [[ $(id -u) == 0 ]]; then mkdir -p /run/sshd; fi
  /usr/sbin/sshd -D -e -f "$work/device/sshd_config" 2>"$work/device/sshd.log" &
  pids+=($!)
  wait_for_line "$work/device/sshd.log" 'Server listening'
}

# Starts keltoagentd with its data in $work/agent; DATA_DIR is exported for keltoagentctl.
start_daemon() {
  export DATA_DIR=$work/agent
  CONTROLLER_URL=$controller_url CONTROLLER_CA_FILE=$work/controller/ca.crt \
    "$bin/keltoagentd" 2>"$work/keltoagentd.log" &
  pids+=($!)
  for _ in $(seq 100); do [[ -S $DATA_DIR/agent.sock ]] && break; sleep 0.1; done
}

# Starts the browser terminal against the devstack and the daemon, without opening a browser;
# sets ui_link to its private link. Extra arguments go to keltoagentui.
start_ui() {
  "$bin/keltoagentui" -no-browser -controller "$controller_url" -ca-file "$work/controller/ca.crt" \
    -socket "$DATA_DIR/agent.sock" "$@" >"$work/ui.out" 2>"$work/ui.log" &
  pids+=($!)
  wait_for_line "$work/ui.out" '^    http://'
  ui_link=$(sed -n 's/^    \(http:.*\)$/\1/p' "$work/ui.out" | head -n 1)
}

# Waits until the enrolled daemon's tunnel has said hello to the Gateway.
wait_for_tunnel() {
  wait_for_line "$work/controller/gateway.log" '"type":"hello"'
}
