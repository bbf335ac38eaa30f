#!/usr/bin/env bash
# Installs what the build needs, then configures and builds into build/ (or $BUILD_DIR).
# Extra arguments go to CMake, e.g. -DKELTO_SANITIZE=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_WERROR=ON "$@"
cmake --build "$build_dir" -j"$(nproc)"
