#!/usr/bin/env bash
# Builds everything and runs all tests (extra arguments go to ctest).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/tools/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$BUILD_DIR"
# The display and the Wine prefix are made ready once, before tests start in parallel.
if ! bash "$ROOT/tools/wine-run.sh" --preflight; then
  skip="$(grep -v -e '^#' -e '^[[:space:]]*$' "$ROOT/tests/needs_display.txt" | paste -sd: -)"
  echo "test: WARNING: no display could be started on this machine; these tests are left out: $skip" >&2
  export GTEST_FILTER="-$skip"
fi
cd "$BUILD_DIR"
ctest --output-on-failure -j "${ZEQFAL_TEST_JOBS:-4}" "$@"
