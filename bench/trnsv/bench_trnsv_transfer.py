#!/usr/bin/env python3
"""Collection and delivery of a 100 MB archive through moxtrnsv (send packet 64 KiB) inside a
simulated server, against the same work by hand over loopback:

  collect:  request 10 (the script runs `tar czf`), then 12 and 14 until the archive is
            read; against `tar czf - DIR | socat - TCP:...` into a socat listener's file;
  deliver:  the archive in 64 KiB chunks (16, 18), then 20 (the script runs `tar xzf`);
            against `socat -u FILE TCP:...` into a socat listener piped to `tar xzf -`.

The data is incompressible, so the archive is about as large as the directory.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:bench/trnsv python3 bench/trnsv/bench_trnsv_transfer.py [MB]
"""

import json
import re
import sys

from bench_trnsv import prepare, write
from mox_harness import INSTALL_PATH, cluster, wait_for

MB = int(sys.argv[1]) if len(sys.argv) > 1 else 100
PORT = 29421
BENCH = f"{INSTALL_PATH}/work/bench"

COLLECT = f"""#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -o) o=$2; shift;; esac; shift
done
tar czf "$o$f" -C {BENCH}/data .
"""
DELIVER = """#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -i) i=$2; shift;; -o) o=$2; shift;; esac; shift
done
tar xzf "$i$f" -C "$o"
"""

# Runs inside the server; prints one JSON object.
MEASURE = r'''
import json, os, socket, struct, subprocess, sys, time
PORT, BENCH = int(sys.argv[1]), sys.argv[2]
HEAD = struct.Struct("!8s16s32siiiII")
SID = b"big".ljust(32, b"\0")
def req(code, data=b""):
    return HEAD.pack(b"trnsv", b"1.0.0", b"", code, 1, 0, len(data), len(data)) + data
def exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        part = s.recv(min(n - len(buf), 1 << 20))
        if not part: raise EOFError
        buf += part
    return bytes(buf)
def reply(s):
    h = HEAD.unpack(exact(s, 76))
    return h[4], h[5], h[7], exact(s, h[7])
def collect():
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(req(10, SID + b"\0" * 12 + b"\0" * 256))
    code, status, _, data = reply(s)
    assert status == 0, status
    arsize = struct.unpack("!I", data[:4])[0]
    got, code = 0, 12
    with open(BENCH + "/collected.tgz", "wb") as f:
        while got < arsize:
            s.sendall(req(code, SID)); code = 14
            _, status, size, data = reply(s)
            assert status == 0, status
            f.write(data); got += size
    s.close()
    return arsize
def deliver(path):
    size = os.path.getsize(path)
    s = socket.create_connection(("127.0.0.1", PORT))
    code = 16
    with open(path, "rb") as f:
        while True:
            chunk = f.read(65536 - 76 - 40)
            if not chunk: break
            s.sendall(req(code, SID + struct.pack("!II", size, len(chunk)) + chunk)); code = 18
            assert reply(s)[1] == 0
    s.sendall(req(20, SID + b"\0" * 256))
    assert reply(s)[1] == 0
    s.close()
def timed(fn, *a):
    t0 = time.monotonic(); r = fn(*a); return round(time.monotonic() - t0, 2), r
def by_hand_collect():
    lis = subprocess.Popen(["socat", "-u", "TCP-LISTEN:%d,reuseaddr" % (PORT + 1),
                            "CREATE:" + BENCH + "/hand.tgz"])
    time.sleep(0.3)
    subprocess.run("tar czf - -C %s/data . | socat -u - TCP:127.0.0.1:%d" % (BENCH, PORT + 1),
                   shell=True, check=True)
    lis.wait()
def by_hand_deliver():
    os.makedirs(BENCH + "/handx", exist_ok=True)
    lis = subprocess.Popen("socat -u TCP-LISTEN:%d,reuseaddr - | tar xzf - -C %s/handx"
                           % (PORT + 2, BENCH), shell=True)
    time.sleep(0.3)
    subprocess.run(["socat", "-u", "FILE:" + BENCH + "/hand.tgz", "TCP:127.0.0.1:%d" % (PORT + 2)],
                   check=True)
    lis.wait()
out = {}
out["collect_s"], arsize = timed(collect)
out["archive_mb"] = round(arsize / 1e6, 1)
out["collect_by_hand_s"], _ = timed(by_hand_collect)
out["deliver_s"], _ = timed(deliver, BENCH + "/collected.tgz")
out["deliver_by_hand_s"], _ = timed(by_hand_deliver)
print(json.dumps(out))
'''


def main():
    server = "bench1"
    with cluster([server], networks=["ic1"]) as c:
        pol = prepare(c, server, PORT)
        scr = ("<scr1><id>big</id><arname>big.tgz</arname>"
               "<collect><cmdline>work/bench/collect.sh</cmdline><wkdir>c/</wkdir></collect>"
               "<delivery><cmdline>work/bench/deliver.sh</cmdline><wkdir>d/</wkdir>"
               "<extractdir>work/bench/x</extractdir></delivery>"
               "<timeout><exec>600</exec><comm>600</comm></timeout><retry>0</retry></scr1>")
        write(c, server, f"{INSTALL_PATH}/etc/policy/trnsv.pol",
              re.sub(r"<transfile>.*?</transfile>", lambda _: f"<transfile>{scr}</transfile>", pol,
                  flags=re.S))
        write(c, server, f"{BENCH}/collect.sh", COLLECT, "755")
        write(c, server, f"{BENCH}/deliver.sh", DELIVER, "755")
        c.exec(server, f"mkdir -p {BENCH}/data && head -c {MB}M /dev/urandom > {BENCH}/data/log",
               check=True)
        for kind in ("--event", "--trnsv"):
            c.exec(server, [f"{INSTALL_PATH}/bin/moxmonp", kind, "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
        wait_for(lambda: c.program_pids(server, "moxtrnsv"), 10, what="moxtrnsv")
        write(c, server, "/tmp/measure.py", MEASURE)
        r = c.exec(server, ["python3", "/tmp/measure.py", str(PORT), BENCH], timeout=1200)
        if r.returncode != 0:
            sys.exit(r.stderr)
        for key, value in json.loads(r.stdout).items():
            print(f"{key:24} {value}")


if __name__ == "__main__":
    main()
