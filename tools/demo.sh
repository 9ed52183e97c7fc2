#!/usr/bin/env bash
# Builds the module and runs it inside the stand-in game, then says where its
# text log, the screenshot of a frame and the combat logs are. The stand-in
# plays its scripted fight, whose combat log the module saves, and the
# screenshot is taken once the fight is over; ZEQFAL_DEMO_FIGHT="" runs it
# without (the screenshot then at frame ZEQFAL_DEMO_SHOT_FRAME).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/tools/setup.sh" >/dev/null
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$BUILD_DIR" --target standin zeqfal_dll

GAME="$BUILD_DIR/demo"
rm -rf "$GAME"
mkdir -p "$GAME"
cp "$BUILD_DIR/game/standin.exe" "$GAME/"
cp "$BUILD_DIR/module/d3d11.dll" "$GAME/"   # installed as a player does: beside the game
SHOT="$GAME/frame.png"
winpath() { echo "Z:$1" | sed 's|/|\\|g'; }
FIGHT="${ZEQFAL_DEMO_FIGHT---fight}"
SHOT_AT="${ZEQFAL_DEMO_SHOT_FRAME:-240}"
[ -n "$FIGHT" ] && SHOT_AT="${ZEQFAL_DEMO_SHOT_FRAME:-fight}"
( cd "$GAME" && "$ROOT/tools/wine-run.sh" standin.exe --frames "${ZEQFAL_DEMO_FRAMES:-300}" \
    --shot "$SHOT_AT" "$(winpath "$SHOT")" $FIGHT | grep -v -e '^truth ' -e '^module ' )

LOG="$GAME/addons/zeqfal/zeqfal.log"
echo
echo "text log:    $LOG"
[ -f "$LOG" ] && sed 's/^/    /' "$LOG"
echo "screenshot:  $SHOT"
LOGS="$GAME/addons/zeqfal/zeqfal.cbtlogs"
if [ -d "$LOGS" ]; then
  echo "combat logs: $LOGS"
  find "$LOGS" -name '*.zcblg' | sed 's/^/    /'
else
  echo "combat logs: none written"
fi
