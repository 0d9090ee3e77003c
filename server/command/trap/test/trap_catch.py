"""Runs a command inside a simulated server with UDP sockets of the test's own bound before
it starts, and, when asked, a login database of its own (a tmpfs on /run in a private mount
namespace, holding a utmp with a boot record of the given age, or an empty one). Prints one
JSON object: the command's exit status, its output, and every datagram received as hex."""

import argparse
import json
import os
import select
import socket
import struct
import subprocess
import time

UTMP = "/tmp/trap-catch-utmp"
BOOT_TIME = 2


def boot_record(boot):
    """One utmpx entry (384 bytes on x86_64) of type BOOT_TIME at epoch time `boot`."""
    sec = int(boot)
    usec = int((boot - sec) * 1e6)
    entry = bytearray(384)
    struct.pack_into("<h", entry, 0, BOOT_TIME)
    entry[8:9] = b"~"
    entry[44:50] = b"reboot"
    struct.pack_into("<ii", entry, 340, sec, usec)
    return bytes(entry)


def listen(spec):
    host, port = spec.rsplit(":", 1)
    family = socket.AF_INET6 if host.startswith("[") else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host.strip("[]"), int(port)))
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", action="append", default=[])
    p.add_argument("--expect", type=int, default=0)
    p.add_argument("--boot-age", type=float, help="seconds; omitted: the server's own /run")
    p.add_argument("--no-boot", action="store_true", help="a login database without boot")
    p.add_argument("--uid", type=int)
    p.add_argument("cmd", nargs="+")
    a = p.parse_args()

    socks = [listen(s) for s in a.listen]
    cmd = a.cmd
    boot = None
    if a.boot_age is not None or a.no_boot:
        boot = None if a.no_boot else time.time() - a.boot_age
        with open(UTMP, "wb") as f:
            f.write(b"" if boot is None else boot_record(boot))
        cmd = ["unshare", "-m", "sh", "-c",
               f'mount -t tmpfs none /run && cp {UTMP} /run/utmp && exec "$@"', "sh", *cmd]
    if a.uid is not None:
        cmd = ["setpriv", f"--reuid={a.uid}", f"--regid={a.uid}", "--clear-groups", *cmd]
    start = time.time()
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    end = time.time()

    datagrams = []
    deadline = time.monotonic() + 5
    while len(datagrams) < a.expect and time.monotonic() < deadline:
        ready, _, _ = select.select(socks, [], [], max(0.0, deadline - time.monotonic()))
        for s in ready:
            datagrams.append(s.recv(65536).hex())
    # Anything more that arrived is reported too: a test expects exactly what it says.
    for s in socks:
        s.setblocking(False)
        while True:
            try:
                datagrams.append(s.recv(65536).hex())
            except BlockingIOError:
                break
    # The uptime the command could have seen lies between these two (hundredths).
    uptime = [int((start - boot) * 100), int((end - boot) * 100) + 1] if boot else None
    print(json.dumps({"rc": r.returncode, "out": r.stdout + r.stderr, "datagrams": datagrams,
                      "uptime": uptime}))


if __name__ == "__main__":
    os.umask(0o022)
    main()
