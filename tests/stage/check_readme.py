#!/usr/bin/env python3
"""The README's tables of resource agents, monitors, heartbeats and partition resolution,
and of the other programs, against the installed tree: every type whose policy the tree
installs is in a table with its program, every program below bin/ is in one, and every
row names a policy and a program the tree has. A README that leaves out what is
installed, or names what is not, fails.

    check_readme.py README INSTALL_TREE"""

import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

SECTIONS = ("resource", "monitor", "networkpartition")
TABLE_HEADS = ("resource agent", "monitor", "heartbeat or partition resolution")
PROGRAM_HEAD = "daemon, command or script"


def installed_types(tree):
    """{policy file name: its program path or None} of every installed type policy: a
    policy that gives the defaults of a resource, monitor or partition-resolution type,
    or a heartbeat's (named *hb.pol)."""
    found = {}
    for path in glob.glob(os.path.join(tree, "etc", "policy", "**", "*.pol"), recursive=True):
        root = ET.parse(path).getroot()
        name = os.path.basename(path)
        types = [c.tag for sec in SECTIONS for s in root.findall(sec) for c in s]
        if name.endswith("hb.pol"):
            types.append(name[:-4])
        for t in types:
            found[f"{t}.pol"] = root.findtext(f"{t}/path")
    return found


def readme_rows(text):
    """{policy: program or None} of the README's type tables, the programs its tables
    name, and the problems of their rows."""
    rows, programs, problems = {}, set(), []
    table = None
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") else None
        if cells is None:
            table = None
            continue
        if cells[0] in TABLE_HEADS + (PROGRAM_HEAD,):
            table = cells[0]
            continue
        if table is None or set(cells[0]) <= {"-"}:
            continue
        if table == PROGRAM_HEAD:
            if len(cells) != 2:
                problems.append(f"row of {table!r} without two cells: {line}")
            else:
                programs.update(re.split(r",\s*", cells[1]))
            continue
        if len(cells) != 3:
            problems.append(f"row of {table!r} without three cells: {line}")
            continue
        program = None if cells[2] == "-" else cells[2]
        if program is not None:
            programs.add(program)
        for policy in re.split(r",\s*", cells[1]):
            rows[policy] = program
    return rows, programs, problems


def main(readme, tree):
    with open(readme, encoding="utf-8") as f:
        rows, programs, problems = readme_rows(f.read())
    types = installed_types(tree)
    for name in sorted(os.listdir(os.path.join(tree, "bin"))):
        if f"bin/{name}" not in programs:
            problems.append(f"bin/{name} is installed but in no README table")
    for program in sorted(programs):
        if not os.path.exists(os.path.join(tree, program)):
            problems.append(f"the README names {program}, which is not installed")
    for policy, program in sorted(types.items()):
        if policy not in rows:
            problems.append(f"{policy} is installed but in no README table")
        elif program is not None and rows[policy] != program:
            problems.append(f"{policy}: the README names {rows[policy]}, the policy {program}")
    for policy, program in sorted(rows.items()):
        if policy not in types:
            problems.append(f"the README names {policy}, which is not installed")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
