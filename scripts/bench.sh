#!/usr/bin/env bash
# Builds the benchmarks in Release (into build-release/, or $BUILD_DIR) and runs them:
#   scripts/bench.sh yamux [args]  the yamux throughput benchmark, e.g. --bytes 67108864
#   scripts/bench.sh ssh [args]    terminal sessions against OpenSSH's client, on the local
#                                  stand-ins of the demo; e.g. -bytes 104857600 -keystrokes 100
#   scripts/bench.sh               both, with their defaults
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
build_dir=${BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_WERROR=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target yamux_throughput ssh_throughput keltoagentd \
  keltoagentctl devstack
bin=$PWD/$build_dir/bin

bench_yamux() { "$bin/yamux_throughput" "$@"; }

bench_ssh() {
  work=$(mktemp -d /tmp/kelto-bench-XXXXXX)
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait; rm -rf "$work"' RETURN
  source scripts/lib/stack.sh
  start_devstack
  # OpenSSH's own client reaches the same sshd with a key of its own.
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/openssh_identity"
  start_device "AuthorizedKeysFile $work/openssh_identity.pub"
  start_daemon
  "$bin/keltoagentctl" enroll -token "$token" -identity "$identity" -label bench >/dev/null
  wait_for_tunnel
  "$bin/ssh_throughput" -socket "$DATA_DIR/agent.sock" -token "$token" -device dev-1 \
    -user "$(id -un)" -sshd "127.0.0.1:$ssh_port" -identity "$work/openssh_identity" \
    -ctl "$bin/keltoagentctl" "$@"
}

case "${1:-}" in
  yamux) shift; bench_yamux "$@" ;;
  ssh) shift; bench_ssh "$@" ;;
  "") bench_yamux; bench_ssh ;;
  *) echo "usage: scripts/bench.sh [yamux|ssh] [args]" >&2; exit 2 ;;
esac
