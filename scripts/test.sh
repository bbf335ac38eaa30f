#!/usr/bin/env bash
# Builds everything and runs every test. With --sanitize, the same in an AddressSanitizer +
# UndefinedBehaviorSanitizer build (build-asan/); with --tsan, a ThreadSanitizer build (build-tsan/).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  --sanitize) export BUILD_DIR=build-asan; cmake_args=(-DKELTO_SANITIZE=ON) ;;
  --tsan) export BUILD_DIR=build-tsan; cmake_args=(-DKELTO_TSAN=ON) ;;
  "") export BUILD_DIR=build; cmake_args=() ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan]" >&2; exit 2 ;;
esac

bash scripts/build.sh "${cmake_args[@]}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 300
