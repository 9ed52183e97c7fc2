#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix, with a
# persistent wineserver (so each process starts quickly) and a display
# (Xvfb is started when none is set). Used by ctest as the emulator.
set -euo pipefail
export WINEARCH=win64
export WINEPREFIX="${ZEQFAL_WINEPREFIX:-$HOME/.cache/zeqfal/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine otherwise puts its builtin d3d11 in place of ours.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-d3d11=n,b;winemenubuilder.exe=d;mscoree=d;mshtml=d}"

# Our own Xvfb display, whatever DISPLAY the caller has: a display that is set
# but not usable would leave Wine without windows or Direct3D for the whole run
# (ZEQFAL_KEEP_DISPLAY=1 keeps the caller's).
display_ok() {
  if command -v xdpyinfo >/dev/null 2>&1; then xdpyinfo -display "$1" >/dev/null 2>&1
  else [ -S "/tmp/.X11-unix/X${1#:}" ]; fi
}
if [ -z "${ZEQFAL_KEEP_DISPLAY:-}" ] || [ -z "${DISPLAY:-}" ]; then
  num="${ZEQFAL_DISPLAY:-93}"
  export DISPLAY=":$num"
  if ! display_ok "$DISPLAY"; then
    mkdir -p "$HOME/.cache/zeqfal"
    xlog="$HOME/.cache/zeqfal/xvfb-$num.log"
    (
      flock 9
      if ! display_ok "$DISPLAY"; then
        # A lock or socket left by a server that is gone keeps a new one from starting.
        if [ -f "/tmp/.X$num-lock" ] && ! kill -0 "$(tr -d ' ' <"/tmp/.X$num-lock")" 2>/dev/null; then
          rm -f "/tmp/.X$num-lock" "/tmp/.X11-unix/X$num"
        fi
        setsid Xvfb ":$num" -screen 0 1280x1024x24 -nolisten tcp </dev/null >"$xlog" 2>&1 9>&- &
        for _ in $(seq 1 600); do display_ok "$DISPLAY" && break; sleep 0.1; done
        if ! display_ok "$DISPLAY"; then
          echo "wine-run: the display $DISPLAY did not start; Xvfb said:" >&2
          cat "$xlog" >&2 || true
        fi
      fi
    ) 9>"/tmp/zeqfal-xvfb-$num.lock"
  fi
fi

mkdir -p "$(dirname "$WINEPREFIX")"
# -p: keep the server alive between processes for the rest of the run. It is
# started outside the lock below so that it never holds the lock's descriptor.
wineserver -p >/dev/null 2>&1 </dev/null || true
if ! [ -f "$WINEPREFIX/system.reg" ]; then
  (
    flock 9
    if ! [ -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1 </dev/null 9>&- || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A crashing test process must end rather than wait for a debugger or a dialog.
if ! [ -f "$WINEPREFIX/.zeqfal-config-1" ]; then
  (
    flock 9
    if ! [ -f "$WINEPREFIX/.zeqfal-config-1" ]; then
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f >/dev/null 2>&1 </dev/null 9>&- || true
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d 'false' /f >/dev/null 2>&1 </dev/null 9>&- || true
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null 9>&- || true
      touch "$WINEPREFIX/.zeqfal-config-1"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# --preflight: make the display and the prefix ready, say so, run nothing.
if [ "${1:-}" = "--preflight" ]; then
  # Wine's own service processes start with the first program and outlive it
  # (the server is persistent); started here, they hold /dev/null rather than a
  # test's output pipe, which ctest would otherwise wait on until its timeout.
  wine cmd /c exit >/dev/null 2>&1 </dev/null || true
  if display_ok "$DISPLAY"; then echo "wine-run: display $DISPLAY ready, prefix $WINEPREFIX ready"
  else echo "wine-run: display $DISPLAY NOT usable: windows and Direct3D tests will fail" >&2; exit 1; fi
  exit 0
fi
exec wine "$@"
