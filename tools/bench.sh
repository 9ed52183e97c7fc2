#!/usr/bin/env bash
# Builds and runs one benchmark (or all when no name is given); each prints its figures.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/tools/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
names=("$@")
if [ ${#names[@]} = 0 ]; then
  for f in "$ROOT"/bench/*.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
for n in "${names[@]}"; do
  cmake --build "$BUILD_DIR" --target "bench_$n" >/dev/null
  echo "== $n"
  "$ROOT/tools/wine-run.sh" "$BUILD_DIR/bin/bench_$n.exe"
done
