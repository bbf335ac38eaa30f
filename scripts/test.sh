#!/usr/bin/env bash
# Builds and runs every test three times: in the normal build (build/), in an AddressSanitizer +
# UndefinedBehaviorSanitizer build (build-asan/), and in the Windows cross build (build-win/:
# mingw-w64, the tests run under wine). The ThreadSanitizer build (build-tsan/) is its own run,
# --tsan, as it does not fit CI's time on two cores; --all runs all four. One alone: --plain,
# --sanitize or --windows.
#
# The test builds carry line tables only (-g1: enough for every backtrace and sanitizer report;
# full debug information was a third of the compile time), the sanitizer builds -O1 as usual for
# sanitizers, and none builds the benchmark programs, which no test runs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_and_test() {
  local dir=$1
  shift
  BUILD_DIR=$dir bash scripts/build.sh -DKELTO_BENCH=OFF "$@"
  ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300
}

plain() { build_and_test build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"; }
sanitize() {
  build_and_test build-asan -DKELTO_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
}
tsan() { build_and_test build-tsan -DKELTO_TSAN=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"; }
windows() {
  bash scripts/bootstrap.sh
  cmake --preset windows-cross -DKELTO_WERROR=ON
  cmake --build build-win -j"$(nproc)"
  # wine gives a program a console only when it runs on a terminal: script(1) makes one, so that
  # the console tests run here too.
  script -qec "ctest --test-dir build-win --output-on-failure -j$(nproc) --timeout 300" /dev/null \
    </dev/null
}

# One step per line: inside an && list, set -e would not stop at a failed build.
case "${1:-}" in
  "")
    plain
    sanitize
    windows
    ;;
  --all)
    plain
    sanitize
    windows
    tsan
    ;;
  --plain) plain ;;
  --sanitize) sanitize ;;
  --tsan) tsan ;;
  --windows) windows ;;
  *) echo "usage: scripts/test.sh [--plain|--sanitize|--windows|--tsan|--all]" >&2; exit 2 ;;
esac
