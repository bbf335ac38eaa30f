#!/usr/bin/env bash
# Builds and runs every test twice: in the normal build (build/) and in an AddressSanitizer +
# UndefinedBehaviorSanitizer build (build-asan/). The ThreadSanitizer build (build-tsan/) is its
# own run, --tsan, as three builds do not fit CI's time on two cores; --all runs all three.
# One alone: --plain or --sanitize. The sanitizer builds leave out the benchmark programs, which
# no test runs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_and_test() {
  local dir=$1
  shift
  BUILD_DIR=$dir bash scripts/build.sh "$@"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300
}

case "${1:-}" in
  "")
    build_and_test build
    build_and_test build-asan -DKELTO_SANITIZE=ON -DKELTO_BENCH=OFF
    ;;
  --all)
    build_and_test build
    build_and_test build-asan -DKELTO_SANITIZE=ON -DKELTO_BENCH=OFF
    build_and_test build-tsan -DKELTO_TSAN=ON -DKELTO_BENCH=OFF
    ;;
  --plain) build_and_test build ;;
  --sanitize) build_and_test build-asan -DKELTO_SANITIZE=ON -DKELTO_BENCH=OFF ;;
  --tsan) build_and_test build-tsan -DKELTO_TSAN=ON -DKELTO_BENCH=OFF ;;
  *) echo "usage: scripts/test.sh [--plain|--sanitize|--tsan|--all]" >&2; exit 2 ;;
esac
