"""An NMP in a guest driven from the host: nmpctl.py's calls and I/O, polls of guest
commands, reads of the CP around the guest's page cache."""

import json
import os
import shlex
import socket
import struct
import time

SRC = os.environ["MOX_SOURCE_DIR"]
NMPCTL = f"/usr/bin/python3 {SRC}/tests/qemu/guest/nmpctl.py"


REQUESTS, ANSWERS = "/tmp/nmpctl.requests", "/tmp/nmpctl.answers"


def nmpctl(guest, *args, timeout=180):
    """nmpctl.py's JSON line for `args`, from the guest's one resident nmpctl.py (started
    with the first call)."""
    return answer(guest, args, guest.ok(request(guest, *args), timeout))


def request(guest, *args):
    """The guest command that asks the resident nmpctl.py for `args` and prints its answer,
    for answer(); to run within a command of the caller's own."""
    if not getattr(guest, "nmpctl_serves", False):
        # the FIFOs made before the first request, which would make a plain file
        guest.ok(f"rm -f {REQUESTS} {ANSWERS} && mkfifo {REQUESTS} {ANSWERS} && "
                 f"{{ {NMPCTL} serve {REQUESTS} {ANSWERS} >/tmp/nmpctl.log 2>&1 & }}")
        guest.nmpctl_serves = True
    return (f"printf '%s\\n' {shlex.quote(json.dumps([str(a) for a in args]))} >{REQUESTS} && "
            f"cat {ANSWERS}")


def answer(guest, args, out):
    lines = [line for line in out.strip().splitlines() if line]
    if not lines or not lines[-1].startswith("nmpctl-status "):
        guest.nmpctl_serves = False  # a new one with the next call
        raise AssertionError(f"nmpctl {args}: no status from the resident nmpctl.py:\n{out}\n"
                             + guest.run("cat /tmp/nmpctl.log")[1])
    assert lines[-1] == "nmpctl-status 0", f"nmpctl {args}:\n{out}"
    return json.loads(lines[-2])


def wait_guest(guest, command, want, timeout=60):
    """Polls a guest command until its output (stripped) is `want`."""
    deadline = time.monotonic() + timeout
    while True:
        rc, out = guest.run(command)
        if rc == 0 and out.strip() == want:
            return
        assert time.monotonic() < deadline, f"{command}: {out.strip()!r}, wanted {want!r}"
        guest.run("sleep 1")


def cp_read(offset, length, form):
    """A guest command printing CP bytes with od's `form`. The read goes around the page
    cache, which the driver's own writes to the CP do not update."""
    return (f"dd if=/dev/vdc bs=4096 skip={offset // 4096} count=1 iflag=direct 2>/dev/null"
            f" | tail -c +{offset % 4096 + 1} | head -c {length} | od -An -{form}")


def cp_word(guest, offset):
    return int(guest.ok(cp_read(offset, 4, "tu4")).split()[0])


def native_word(address):
    """An IPv4 address as the status file prints it: a 32-bit word in memory order."""
    return struct.unpack("<I", bytes(int(x) for x in address.split(".")))[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
