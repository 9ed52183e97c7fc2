#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, and the ImGui and
# minizip sources unpacked from Debian's source packages into a cache outside
# the tracked tree. Safe to run again; does nothing that is already done.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${ZEQFAL_CACHE:-$HOME/.cache/zeqfal}"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

PKGS=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 xvfb libgl1-mesa-dri
      libz-mingw-w64-dev googletest python3 dpkg-dev xauth x11-utils libglx-mesa0
      fonts-dejavu-core)

IMGUI_VER="1.86+ds-1"
IMGUI_ORIG_SHA="0dace0e8e57d298eb6e93af12dc19420cb96330832f6495c733b90aeeef11f64"
MINIZIP_VER="1.1-8+deb12u1"
MINIZIP_ORIG_SHA="7d8da446d3b6799e7851f077a66551a46b80fc3de708549e79dbd3e49e842ba1"

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source entries for apt: the machine's own binary entries, as deb-src.
SRC_LIST=/etc/apt/sources.list.d/zeqfal-src.sources
need_update=0
if [ ! -f "$SRC_LIST" ]; then
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in *zeqfal-src.sources) continue;; esac
    # deb822 stanzas: copy those with Types: deb, switched to deb-src.
    awk 'BEGIN{RS="";ORS="\n\n"} /(^|\n)Types:[^\n]*(^|[ ])deb([ \n]|$)/ {
           gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >> "$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list 2>/dev/null \
      | sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' > "$tmp.list" || true
    if [ -s "$tmp.list" ]; then $SUDO cp "$tmp.list" /etc/apt/sources.list.d/zeqfal-src.list; fi
    rm -f "$tmp.list"
  fi
  if [ -s "$tmp" ]; then $SUDO cp "$tmp" "$SRC_LIST"; else echo "# none" | $SUDO tee "$SRC_LIST" >/dev/null; fi
  rm -f "$tmp"
  need_update=1
fi

fetch_needed=0
[ -f "$CACHE/imgui/.done" ] || fetch_needed=1
[ -f "$CACHE/minizip/.done" ] || fetch_needed=1

if [ ${#missing[@]} -gt 0 ] || [ $fetch_needed = 1 ]; then need_update=1; fi
if [ $need_update = 1 ]; then $SUDO apt-get update -q; fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" \
    || DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# fetch_source NAME VERSION ORIG_SHA256 DEST
fetch_source() {
  local name="$1" ver="$2" sha="$3" dest="$4"
  [ -f "$dest/.done" ] && return 0
  local work="$CACHE/src-$name"
  rm -rf "$work" "$dest"; mkdir -p "$work"
  ( cd "$work" && apt-get source --download-only -q "$name=$ver" )
  local upstream="${ver%-*}"; upstream="${upstream#*:}"
  local orig
  orig="$(ls "$work"/"${name}_${upstream}".orig.tar.* 2>/dev/null | head -1)"
  if [ -z "$orig" ]; then echo "setup: no original tarball for $name $ver" >&2; exit 1; fi
  local got; got="$(sha256sum "$orig" | cut -d' ' -f1)"
  if [ "$got" != "$sha" ]; then
    echo "setup: checksum mismatch for $orig: $got, expected $sha" >&2; exit 1
  fi
  ( cd "$work" && dpkg-source --no-check -x ./*.dsc unpacked >/dev/null )
  mv "$work/unpacked" "$dest"
  rm -rf "$work"
  touch "$dest/.done"
}

mkdir -p "$CACHE"
fetch_source imgui "$IMGUI_VER" "$IMGUI_ORIG_SHA" "$CACHE/imgui"
fetch_source minizip "$MINIZIP_VER" "$MINIZIP_ORIG_SHA" "$CACHE/minizip"

echo "setup: ready (sources in $CACHE)"
