#!/usr/bin/env bash
# Builds and runs every test three times: in the normal build (build/), in an AddressSanitizer +
# UndefinedBehaviorSanitizer build (build-asan/) and in a ThreadSanitizer build (build-tsan/).
# One of them alone: --plain, --sanitize or --tsan. The sanitizer builds leave out the benchmark
# programs, which no test runs.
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
    build_and_test build-tsan -DKELTO_TSAN=ON -DKELTO_BENCH=OFF
    ;;
  --plain) build_and_test build ;;
  --sanitize) build_and_test build-asan -DKELTO_SANITIZE=ON -DKELTO_BENCH=OFF ;;
  --tsan) build_and_test build-tsan -DKELTO_TSAN=ON -DKELTO_BENCH=OFF ;;
  *) echo "usage: scripts/test.sh [--plain|--sanitize|--tsan]" >&2; exit 2 ;;
esac
