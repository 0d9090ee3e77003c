"""State shared by the test stand-ins of the volume-manager tools (vxdisk here; the disk-group
tools beside it use the same file).

Where: "$VXVM_STATE" when set, else "vxvm.state" in the directory of the path the tool was
started by (not resolved: a link to the tool in a server's install tree keeps the state in that
tree; several servers share one state when their files link to one file).

State file: UTF-8 text, one record per line, fields separated by blanks (names have none);
empty lines and lines starting with '#' are ignored; an unknown record kind is an error.
    disk DEVICE DISK GROUP          a disk (DEVICE as listed, e.g. "loop3"), its disk name and
                                    its disk group
    group NAME HOST|-               a disk group and the host that has it imported ("-": deported)
    volume GROUP NAME BLOCK RAW STATE   a volume of GROUP: its block and raw device paths,
                                    STATE "started" or "stopped"
    fail TOOL[:SUB] STATUS          the tool (with that first argument) writes "TOOL: injected
                                    failure" to stderr and exits with STATUS instead of acting
    hang TOOL[:SUB] SECONDS         the tool sleeps that long before it does anything else
A tool rewrites the file in this order (disks, groups, volumes, fail, hang), comments dropped.

Calls: every start appends one line to "<state>.calls" before anything else: the tool's name
and its arguments as a JSON array, e.g. ["vxdisk", "list"].
"""
import fcntl
import json
import os
import sys
import time

KINDS = {"disk": 3, "group": 2, "volume": 5, "fail": 2, "hang": 2}


class StateError(Exception):
    pass


def state_path(argv0):
    env = os.environ.get("VXVM_STATE")
    if env:
        return env
    return os.path.join(os.path.dirname(os.path.abspath(argv0)), "vxvm.state")


def parse(text):
    """Records by kind: {"disk": [[DEVICE, DISK, GROUP], ...], ...}."""
    state = {kind: [] for kind in KINDS}
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        kind, rest = fields[0], fields[1:]
        if kind not in KINDS or len(rest) != KINDS[kind]:
            raise StateError(f"line {number}: {line!r}")
        state[kind].append(rest)
    return state


def format_state(state):
    return "".join(" ".join([kind] + rec) + "\n" for kind in KINDS for rec in state[kind])


class Locked:
    """The state under an exclusive lock for one tool run; `save()` writes it back."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        with open(self.fd, closefd=False) as f:
            self.state = parse(f.read())

    def save(self):
        data = format_state(self.state).encode()
        os.lseek(self.fd, 0, os.SEEK_SET)
        os.ftruncate(self.fd, 0)
        os.write(self.fd, data)

    def close(self):
        os.close(self.fd)


def start(tool, args):
    """What every tool does first: record the call, lock and read the state, then hang or
    fail when the state says so (exits then). Returns the `Locked` state."""
    path = state_path(sys.argv[0])
    with open(path + ".calls", "a") as f:
        f.write(json.dumps([tool] + args) + "\n")
    try:
        st = Locked(path)
    except (OSError, StateError) as e:
        print(f"{tool}: state {path}: {e}", file=sys.stderr)
        sys.exit(1)
    keys = {tool} | ({f"{tool}:{args[0]}"} if args else set())
    for name, seconds in st.state["hang"]:
        if name in keys:
            # Not under the lock: another server's tools go on meanwhile.
            st.close()
            time.sleep(float(seconds))
            st = Locked(path)
    for name, status in st.state["fail"]:
        if name in keys:
            print(f"{tool}: injected failure", file=sys.stderr)
            sys.exit(int(status))
    return st


def hostname():
    return os.uname().nodename
