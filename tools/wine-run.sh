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

if [ -z "${DISPLAY:-}" ]; then
  num="${ZEQFAL_DISPLAY:-93}"
  export DISPLAY=":$num"
  if ! [ -e "/tmp/.X11-unix/X$num" ]; then
    (
      flock 9
      if ! [ -e "/tmp/.X11-unix/X$num" ]; then
        setsid Xvfb ":$num" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 9>&- &
        for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$num" ] && break; sleep 0.05; done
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

exec wine "$@"
