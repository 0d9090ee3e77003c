#!/usr/bin/env python3
"""What the installed tree exports to the dynamic linker.

Every shared library and plug-in below lib/ exports C names only: a C++ symbol in its
dynamic table would be part of its interface by accident (the compiler exports some
despite hidden visibility). A program that plug-ins look names up in exports those
names and nothing else of its own. Exit 0 when the tree keeps to that, 1 with the
findings.

    check_exports.py INSTALL_TREE"""

import os
import subprocess
import sys

# Names a program offers to what it loads, looked up with dlsym(RTLD_DEFAULT, ...).
PROGRAM_EXPORTS = {"moxnm": {"gTable", "NotifyStatus", "FatalServer"}}

# Defined by the C runtime, the linker or the sanitizer runtimes in every program.
RUNTIME = {"_start", "_IO_stdin_used", "__bss_start", "_end", "_edata", "__data_start",
           "data_start", "_init", "_fini", "__dso_handle"}
RUNTIME_PREFIXES = ("__asan", "__ubsan", "__lsan", "__sanitizer", "__odr_asan")


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def defined_dynamic(path):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        f = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(f) >= 8 and f[0][:-1].isdigit() and f[6] != "UND" and f[4] != "LOCAL":
            names.add(f[7])
    return names


def own(names):
    """A program's exports less the runtime's and less copies of other objects' data."""
    return {n for n in names if "@" not in n and not n.startswith("_Z") and n not in RUNTIME
            and not n.startswith(RUNTIME_PREFIXES)}


def check(tree):
    findings, seen = [], 0
    lib = os.path.join(tree, "lib")
    for name in sorted(os.listdir(lib)):
        path = os.path.join(lib, name)
        if os.path.islink(path) or not os.path.isfile(path) or not is_elf(path):
            continue
        seen += 1
        cxx = sorted(n for n in defined_dynamic(path) if n.startswith("_Z"))
        if cxx:
            findings.append(f"lib/{name} exports {len(cxx)} C++ symbols: {', '.join(cxx[:5])}")
    for name, want in sorted(PROGRAM_EXPORTS.items()):
        path = os.path.join(tree, "bin", name)
        if not os.path.isfile(path):
            findings.append(f"bin/{name} is not installed")
            continue
        got = own(defined_dynamic(path))
        if got != want:
            findings.append(f"bin/{name} exports {sorted(got)}, should export {sorted(want)}")
    if seen == 0:
        findings.append(f"no library or program below {tree}")
    return findings


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    findings = check(sys.argv[1])
    for f in findings:
        print(f)
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
