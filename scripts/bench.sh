#!/usr/bin/env bash
# Builds the yamux throughput benchmark in Release (into build-release/, or $BUILD_DIR) and runs
# it; arguments go to the program, e.g. --bytes 67108864 for a quick run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
build_dir=${BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELTO_WERROR=ON >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target yamux_throughput
"$build_dir/bin/yamux_throughput" "$@"
