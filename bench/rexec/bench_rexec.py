#!/usr/bin/env python3
"""moxrexec against 16 servers: wall time of one "--script" run asking 16 transaction
servers at once, against the same run asking one. Each server is a stand-in on an address
of its own inside one simulated server that answers the initialize-check, the
execute-parameter request (after DELAY seconds, as a script that takes that long) and the
terminate request. Asked in parallel, 16 servers take about one exchange, not 16.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/rexec/bench_rexec.py [DELAY]
"""

import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

DELAY = float(sys.argv[1]) if len(sys.argv) > 1 else 0.5
PORT = 29440
COUNT = 16

# Transaction-server stand-ins, one thread per address.
FAKE = r'''
import socket, struct, sys, threading, time
PORT, DELAY, ADDRS = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3:]
HEAD = struct.Struct("!8s16s32siiiII")
def exact(c, n):
    b = b""
    while len(b) < n:
        p = c.recv(n - len(b))
        if not p: raise EOFError
        b += p
    return b
def reply(c, code, data=b""):
    c.sendall(HEAD.pack(b"trnsv", b"1.0.0", b"", code, 1, 0, len(data), len(data)) + data)
def serve(c):
    try:
        while True:
            h = HEAD.unpack(exact(c, 76))
            exact(c, h[7])
            if h[3] == 34:
                time.sleep(DELAY)
                reply(c, 35, struct.pack("!II", 0, 264) + struct.pack("!i", 0) + b"\0" * 260)
            else:
                reply(c, h[3] + 1)
                if h[3] == 28: return
    except EOFError:
        pass
    finally:
        c.close()
def listen(addr):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, PORT)); s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for a in ADDRS: threading.Thread(target=listen, args=(a,), daemon=True).start()
print("ready", flush=True)
time.sleep(3600)
'''


def main():
    server = "bench1"
    with cluster([server], networks=["ic1"]) as c:
        c.check_standins(server)
        addrs = [f"198.18.1.{100 + n}" for n in range(COUNT)]
        for a in addrs:
            c.exec(server, ["ip", "addr", "add", f"{a}/24", "dev", "ic1"], check=True)
        c.exec(server, "cat > /tmp/fake.py", input=FAKE, check=True)
        job = c.start(server, ["python3", "/tmp/fake.py", str(PORT), str(DELAY), *addrs])
        wait_for(lambda: "ready" in job.output(), 10, what="stand-ins")

        def run(hosts):
            t0 = time.monotonic()
            r = c.exec(server, [f"{INSTALL_PATH}/bin/moxrexec", "--script", "s", "-h",
                                ",".join(hosts), "-p", str(PORT), "-w", "60"], timeout=120)
            took = time.monotonic() - t0
            if r.returncode != 0 or r.stdout.count("Success") != len(hosts):
                sys.exit(f"moxrexec failed: {r.returncode} {r.stdout}")
            return took

        one = min(run(addrs[:1]) for _ in range(3))
        many = min(run(addrs) for _ in range(3))
        print(f"{'exchange_delay_s':24} {DELAY}")
        print(f"{'one_server_s':24} {one:.2f}")
        print(f"{'sixteen_servers_s':24} {many:.2f}")
        print(f"{'serial_would_take_s':24} {COUNT * one:.2f}")


if __name__ == "__main__":
    main()
