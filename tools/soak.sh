#!/usr/bin/env bash
# Soak run: the stand-in plays its scripted fight again and again for the given
# number of minutes (default 10) with the module installed, and prints after each
# fight and each minute the module's heap (blocks, bytes), its event intake
# (posted, processed, dropped, still live) and the fights saved so far. From one
# fight to the next nothing should grow once the fight history is full.
#   tools/soak.sh [MINUTES]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
MINUTES="${1:-10}"
bash "$ROOT/tools/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$BUILD_DIR" --target standin zeqfal_dll >/dev/null

GAME="$BUILD_DIR/soak"
rm -rf "$GAME"
mkdir -p "$GAME"
cp "$BUILD_DIR/game/standin.exe" "$BUILD_DIR/module/d3d11.dll" "$GAME/"
echo "soak: $MINUTES minutes of fights in $GAME"
( cd "$GAME" && "$ROOT/tools/wine-run.sh" standin.exe --soak "$MINUTES" | grep --line-buffered -e '^soak ' -e '^exception' )
