#!/usr/bin/env python3
"""Makes the module's export files from host/exports.tbl: the .def file, the list of
forwarding and entry stubs, and the forward table's names and count.
Usage: gen_exports.py TABLE OUTDIR"""
import os
import sys

table, outdir = sys.argv[1], sys.argv[2]
rows, seen_names, seen_ordinals = [], set(), set()
for number, line in enumerate(open(table, encoding="utf-8"), 1):
    words = line.split("#", 1)[0].split()
    if not words:
        continue
    where = f"{table}:{number}"
    if len(words) < 3 or not words[0].isdigit():
        sys.exit(f"{where}: expected 'ORDINAL NAME KIND ...'")
    ordinal, name, kind, rest = int(words[0]), words[1], words[2], words[3:]
    if name in seen_names or ordinal in seen_ordinals:
        sys.exit(f"{where}: {name} @{ordinal} listed twice")
    seen_names.add(name)
    seen_ordinals.add(ordinal)
    if kind == "entry" and len(rest) == 2 and rest[0].isdigit() and rest[1] in ("d3d11", "dxgi"):
        rows.append((ordinal, name, kind, int(rest[0]), rest[1]))
    elif kind == "forward" and len(rest) == 1 and rest[0] in ("d3d11", "dxgi"):
        rows.append((ordinal, name, kind, 0, rest[0]))
    elif kind == "own" and not rest:
        rows.append((ordinal, name, kind, 0, ""))
    else:
        sys.exit(f"{where}: bad kind '{' '.join(words[2:])}'")
rows.sort()

proxied = [r for r in rows if r[2] != "own"]
header = "// Made by tools/gen_exports.py from host/exports.tbl; edit the table, not this file.\n"
files = {
    "proxy_exports.h": header + "#pragma once\n" + f"enum {{ PROXY_FORWARD_COUNT = {len(proxied)} }};\n",
    "proxy_names.inc": header + "".join(
        f'    {{"{name}", PROXY_{module.upper()}}},\n' for _, name, _, _, module in proxied),
    "proxy_stub_list.inc": header.replace("//", "#") + "".join(
        (f"    ENTRY {name}, {n}, {i}\n" if kind == "entry" else f"    FWD {name}, {i}\n")
        for i, (_, name, kind, n, _) in enumerate(proxied)),
    "zeqfal.def": "; " + header[3:] + "LIBRARY d3d11.dll\nEXPORTS\n" + "".join(
        f"    {name} = proxy_{'fwd_' if kind == 'forward' else ''}{name} @{ordinal}\n" if kind != "own"
        else f"    {name} @{ordinal}\n" for ordinal, name, kind, _, _ in rows),
}
os.makedirs(outdir, exist_ok=True)
for fname, text in files.items():
    path = os.path.join(outdir, fname)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
