#!/usr/bin/env python3
"""Transaction server costs inside a simulated server, over loopback.

  exchange: round trips per second of a new connection with requests 0 and 28, against a
            bare TCP echo of the same sizes (connect, 76 bytes each way twice, close);
  command:  round trips per second of request 26 running /bin/true on one connection,
            against the same echo on one connection;
  idle:     threads and resident memory of moxtrnsv per idle connection (100 connections);
  cancel:   time from a client's disconnect to the end of its command's process group.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/trnsv/bench_trnsv.py [count]
"""

import json
import os
import re
import sys

from mox_harness import INSTALL_PATH, cluster, wait_for

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 500
PORT = 29420

# Runs inside the server; prints one JSON object.
MEASURE = r'''
import json, os, socket, struct, sys, time, threading
PORT, COUNT, PID = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
HEAD = struct.Struct("!8s16s32siiiII")
def req(code, data=b""):
    return HEAD.pack(b"trnsv", b"1.0.0", b"", code, 1, 0, len(data), len(data)) + data
def recv_reply(s):
    buf = b""
    while len(buf) < 76:
        part = s.recv(76 - len(buf))
        if not part: raise EOFError
        buf += part
    size = HEAD.unpack(buf)[7]
    while size:
        size -= len(s.recv(size))
def echo_server():
    ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", PORT + 1)); ls.listen(128)
    def serve(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d: return
                c.sendall(d)
    while True:
        c, _ = ls.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
threading.Thread(target=echo_server, daemon=True).start()
time.sleep(0.2)
def connect(port):
    s = socket.create_connection(("127.0.0.1", port)); s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s
def rate(fn):
    t0 = time.monotonic()
    for _ in range(COUNT): fn()
    return round(COUNT / (time.monotonic() - t0), 1)
def exchange():
    with connect(PORT) as s:
        s.sendall(req(0)); recv_reply(s); s.sendall(req(28)); recv_reply(s)
def echo_exchange():
    with connect(PORT + 1) as s:
        for _ in range(2):
            s.sendall(b"x" * 76); n = 0
            while n < 76: n += len(s.recv(76 - n))
cmd = req(26, b"true".ljust(32, b"\0"))
conn = connect(PORT)
def command():
    conn.sendall(cmd); recv_reply(conn)
econn = connect(PORT + 1)
def echo_command():
    econn.sendall(b"x" * 108); n = 0
    while n < 108: n += len(econn.recv(108 - n))
def status():
    f = dict(l.split(":", 1) for l in open(f"/proc/{PID}/status"))
    return int(f["Threads"]), int(f["VmRSS"].split()[0])
out = {"exchange_per_s": rate(exchange), "echo_exchange_per_s": rate(echo_exchange),
       "command_per_s": rate(command), "echo_command_per_s": rate(echo_command)}
t1, r1 = status()
idle = [connect(PORT) for _ in range(100)]
time.sleep(1)
t2, r2 = status()
out.update(threads_per_idle=(t2 - t1) / 100, rss_kb_per_idle=(r2 - r1) / 100)
for s in idle: s.close()
s = connect(PORT); s.sendall(req(26, b"slow".ljust(32, b"\0")))
pidfile = "/opt/vek/kestravion/work/bench/slow.pid"
while not os.path.exists(pidfile): time.sleep(0.005)
pgid = int(open(pidfile).read())
t0 = time.monotonic(); s.close()
def group_alive():
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.getpgid(int(p)) == pgid: return True
            except OSError: pass
    return False
while group_alive(): time.sleep(0.001)
out["cancel_ms"] = round((time.monotonic() - t0) * 1000, 1)
print(json.dumps(out))
'''


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def prepare(c, server, port):
    """A one-server cluster configuration with the transaction port; the shipped policy."""
    c.check_standins(server)
    write(c, server, f"{INSTALL_PATH}/etc/mox.conf",
          f"<root><cluster><trns><port>{port}</port></trns></cluster>"
          f'<server name="{server}"><priority>0</priority></server></root>\n')
    with open(os.path.join(SOURCE, "etc", "policy", "trnsv.pol")) as f:
        return f.read()


def main():
    server = "bench1"
    with cluster([server], networks=["ic1"]) as c:
        pol = prepare(c, server, PORT)
        cmds = ("<cmd1><id>true</id><cmdline>btrue</cmdline><timeout><exec>0</exec><comm>60"
                "</comm></timeout><retry>0</retry></cmd1><cmd2><id>slow</id><cmdline>bslow"
                "</cmdline><timeout><exec>0</exec><comm>60</comm></timeout><retry>0</retry></cmd2>")
        write(c, server, f"{INSTALL_PATH}/etc/policy/trnsv.pol",
              re.sub(r"<execcmd>.*?</execcmd>", f"<execcmd>{cmds}</execcmd>", pol, flags=re.S))
        write(c, server, f"{INSTALL_PATH}/etc/policy/btrue.pol",
              "<root><btrue><path>work/bench/true</path></btrue></root>")
        write(c, server, f"{INSTALL_PATH}/etc/policy/bslow.pol",
              "<root><bslow><path>work/bench/slow</path></bslow></root>")
        c.exec(server, f"mkdir -p {INSTALL_PATH}/work/bench {INSTALL_PATH}/tmp && "
               f"cp /bin/true {INSTALL_PATH}/work/bench/true", check=True)
        write(c, server, f"{INSTALL_PATH}/work/bench/slow",
              f"#!/bin/sh\necho $$ > {INSTALL_PATH}/work/bench/slow.pid\nexec sleep 300\n", "755")
        for kind in ("--event", "--trnsv"):
            c.exec(server, [f"{INSTALL_PATH}/bin/moxmonp", kind, "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
        pid = wait_for(lambda: c.program_pids(server, "moxtrnsv"), 10, what="moxtrnsv")[0]
        write(c, server, "/tmp/measure.py", MEASURE)
        r = c.exec(server, ["python3", "/tmp/measure.py", str(PORT), str(COUNT), str(pid)],
                   timeout=600)
        if r.returncode != 0:
            sys.exit(r.stderr)
        for key, value in json.loads(r.stdout).items():
            print(f"{key:24} {value}")


if __name__ == "__main__":
    main()
