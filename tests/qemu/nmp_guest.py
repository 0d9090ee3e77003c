"""An NMP in a guest driven from the host: nmpctl.py's calls and I/O, polls of guest
commands, reads of the CP around the guest's page cache."""

import json
import os
import socket
import struct
import time

SRC = os.environ["MOX_SOURCE_DIR"]
NMPCTL = f"/usr/bin/python3 {SRC}/tests/qemu/guest/nmpctl.py"


def nmpctl(guest, *args, timeout=180):
    return json.loads(guest.ok(f"{NMPCTL} {' '.join(str(a) for a in args)}", timeout)
                      .strip().splitlines()[-1])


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
