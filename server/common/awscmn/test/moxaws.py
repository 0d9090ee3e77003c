#!/usr/bin/python3
"""Stand-in for the cloud helper script, for tests: no cloud is reachable here, so each
sub-command only answers as a scenario file says. The scenario (work/moxaws/scenario.json
below the install path, the script lying in cloud/aws) maps "tool --operation" to:
  exit    exit status (default 0)
  cause   a "cause: " line printed on standard output before the end
  sleep   seconds slept before the end
  child   seconds a child process sleeps that outlives the helper (its pid in work/moxaws/child)
  out, err  bytes written on standard output / standard error first (whole lines of 99 bytes)
  workfile  the address written into the "-o" file of enichk, with "crlf": true ended by CR LF
Every call is logged as one JSON line {"t": seconds since the epoch, "argv": [...]} to
work/moxaws/calls.log; words it does not expect are refused with exit status 97 and the line
{"refused": ...}."""

import json
import os
import subprocess
import sys
import time

INST = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE = os.path.join(INST, "work", "moxaws")

# Options of each operation, in order, and what their values must look like.
ID, ADDR, PATH = "id", "addr", "path"
GRAMMAR = {
    ("eipctl", "--associate"): [("-a", ID), ("-n", ID)],
    ("eipctl", "--disassociate"): [("-a", ID), ("-n", ID)],
    ("eipctl", "--check-eip"): [("-a", ID), ("-n", ID)],
    ("enichk", "--get-private-ip"): [("-n", ID), ("-o", PATH)],
    ("vipctl", "--replace-route"): [("-v", ID), ("-i", ADDR), ("-n", ID)],
    ("vipctl", "--check-subnet"): [("-v", ID), ("-i", ADDR)],
    ("vipctl", "--check-route"): [("-v", ID), ("-i", ADDR), ("-n", ID)],
    ("azmon", "--check-az"): [("-a", ID)],
}


def log(entry):
    os.makedirs(HERE, exist_ok=True)
    with open(os.path.join(HERE, "calls.log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def sound(kind, value):
    if kind == ID:
        return value != "" and all(c.isalnum() or c == "-" for c in value)
    if kind == ADDR:
        parts = value.split(".")
        return len(parts) == 4 and all(p.isdigit() and int(p) < 256 for p in parts)
    return value.startswith("/")


def parse(words):
    """The operation and its option values, or None for a line the helper does not take."""
    if len(words) < 2 or (words[0], words[1]) not in GRAMMAR:
        return None
    op, rest, values = (words[0], words[1]), words[2:], {}
    for flag, kind in GRAMMAR[op]:
        if len(rest) < 2 or rest[0] != flag or not sound(kind, rest[1]):
            return None
        values[flag] = rest[1]
        rest = rest[2:]
    if len(rest) < 2 or rest[0] != "-t" or not rest[1].isdigit() or int(rest[1]) < 1:
        return None
    rest = rest[2:]
    if rest not in ([], ["--debug"]):
        return None
    return op, values


def spill(stream, size):
    """At least `size` bytes in whole lines, so that a line printed after them stands alone."""
    line = b"x" * 98 + b"\n"
    while size > 0:
        stream.write(line)
        size -= len(line)
    stream.flush()


def main():
    words = sys.argv[1:]
    log({"t": time.time(), "argv": words})
    parsed = parse(words)
    if parsed is None:
        log({"t": time.time(), "refused": words})
        return 97
    op, values = parsed
    try:
        with open(os.path.join(HERE, "scenario.json")) as f:
            step = json.load(f).get(" ".join(op), {})
    except FileNotFoundError:
        step = {}
    if step.get("child"):
        child = subprocess.Popen(["sleep", str(step["child"])])
        with open(os.path.join(HERE, "child"), "w") as f:
            f.write(str(child.pid))
    spill(sys.stdout.buffer, step.get("out", 0))
    spill(sys.stderr.buffer, step.get("err", 0))
    if op == ("enichk", "--get-private-ip") and "workfile" in step:
        with open(values["-o"], "w", newline="") as f:
            f.write(step["workfile"] + ("\r\n" if step.get("crlf") else "\n"))
    if step.get("sleep"):
        time.sleep(step["sleep"])
    if "cause" in step:
        print("cause: " + step["cause"], flush=True)
    return step.get("exit", 0)


if __name__ == "__main__":
    sys.exit(main())
