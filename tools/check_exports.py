#!/usr/bin/env python3
"""Checks the built module: exactly the exports of the export table at their
ordinals, and no import of a mingw runtime DLL."""
import re
import subprocess
import sys

dll, table_path, objdump = sys.argv[1], sys.argv[2], sys.argv[3]
want = {}
for line in open(table_path):
    words = line.split("#", 1)[0].split()
    if words:
        want[words[1]] = int(words[0])
out = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
base = int(re.search(r"Ordinal Base\s+(\d+)", out).group(1))
table = out.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
got = {m.group(2): int(m.group(1)) + base for m in re.finditer(r"\[\s*(\d+)\]\s+(\S+)", table)}
imports = re.findall(r"DLL Name:\s+(\S+)", out)
bad = [i for i in imports if re.match(r"(libstdc\+\+|libgcc|libwinpthread)", i, re.I)]
ok = True
if len(want) != 90:
    print(f"export table lists {len(want)} exports, not 90"); ok = False
if got != want:
    for n in sorted(set(want) | set(got)):
        if want.get(n) != got.get(n):
            print(f"export {n}: want ordinal {want.get(n)}, got {got.get(n)}")
    ok = False
if bad:
    print("imports a runtime DLL:", ", ".join(bad)); ok = False
print(f"{len(got)} exports, imports: {', '.join(imports)}")
sys.exit(0 if ok else 1)
