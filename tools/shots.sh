#!/usr/bin/env bash
# Screenshots of every window of the module, drawn in the stand-in's scripted
# fight: the stand-in plays the fight, then a script of a player's keys and
# clicks (tools/shots.txt, or the file given) brings up each window and tab and
# a PNG of the frame is saved for each into the folder (default build/shots).
#
#   tools/shots.sh [SCRIPT] [FOLDER]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
SCRIPT="$(realpath "${1:-$ROOT/tools/shots.txt}")"
OUT="$(realpath -m "${2:-$BUILD_DIR/shots}")"
bash "$ROOT/tools/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$BUILD_DIR" --target standin zeqfal_dll

GAME="$BUILD_DIR/shots-game"
rm -rf "$GAME" "$OUT"
mkdir -p "$GAME" "$OUT"
cp "$BUILD_DIR/game/standin.exe" "$GAME/"
cp "$BUILD_DIR/module/d3d11.dll" "$GAME/"
winpath() { echo "Z:$1" | sed 's|/|\\|g'; }
( cd "$GAME" && "$ROOT/tools/wine-run.sh" standin.exe --shots "$(winpath "$OUT")" "$(winpath "$SCRIPT")" |
    grep -v -e '^truth ' -e '^module ' )
echo
echo "shots in $OUT:"
ls "$OUT" | sed 's/^/    /'
