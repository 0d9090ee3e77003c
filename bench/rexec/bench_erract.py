#!/usr/bin/env python3
"""Time from a notice's reply to the pick-up of its queued final action. A simulated server
runs the transaction server with a message-receive monitor whose final action is a reboot
(the harness's recording stand-in takes it). A client on the same server sends the notice
and notes the wall-clock time its reply arrived; the error-action thread's "execute" log
line carries the time it took the action up. Repeated RUNS times; min, median and max.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage MOX_SOURCE_DIR=. \\
      PYTHONPATH=tests/harness python3 bench/rexec/bench_erract.py [RUNS]
"""

import datetime
import os
import re
import statistics
import sys

from mox_harness import INSTALL_PATH, cluster, wait_for

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
PORT = 29441
BUILD = os.environ["MOX_BUILD_DIR"]
SOURCE = os.environ["MOX_SOURCE_DIR"]
RCPROBE = f"{BUILD}/test-bin/rcprobe"
PM_PROBE = f"{BUILD}/test-bin/mox-pm-probe"
LOG = f"{INSTALL_PATH}/log/trnsv.log.cur"
PICKUP = re.compile(r"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}).*mrw erract\(\d+\) execute\.")

# Sends one notice for mrw2 to ADDR and prints the wall-clock time of its reply.
CLIENT = r'''
import socket, struct, sys, time
addr, port = sys.argv[1], int(sys.argv[2])
fixed = b"mrw2".ljust(32, b"\0") + b"\0" * (1448 - 32)
data = b"moxexecnotice".ljust(32, b"\0") + struct.pack("!ii", 0, len(fixed)) + fixed
head = struct.Struct("!8s16s32siiiII")
s = socket.create_connection((addr, port))
s.sendall(head.pack(b"trnsv", b"1.0.0", b"", 34, 1, 0, len(data), len(data)) + data)
buf = b""
while len(buf) < 76:
    buf += s.recv(76 - len(buf))
t = time.time()
f = head.unpack(buf)
need = f[7]
while need > 0:
    need -= len(s.recv(need))
print(f"{t:.6f} {f[3]} {f[5]}")
'''


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def main():
    s = "bench1"
    with cluster([s], networks=["ic1"]) as c:
        c.check_standins(s)
        addr = c.address(s, "ic1")
        write(c, s, f"{INSTALL_PATH}/etc/mox.conf",
              "<?xml version=\"1.0\"?>\n<root>"
              f"<cluster><trns><port>{PORT}</port></trns>"
              "<heartbeat><timeout>2000</timeout></heartbeat>"
              f"<api><port>{PORT + 1}</port><timeout>10</timeout></api></cluster>"
              '<heartbeat><types name="lanhb"/><lanhb name="lanhb1"><priority>0</priority>'
              "<device>0</device></lanhb></heartbeat>"
              '<monitor><types name="mrw"/><mrw name="mrw2"><parameters><object>c2</object>'
              "</parameters><emergency><action>5</action></emergency></mrw></monitor>"
              f'<server name="{s}"><priority>0</priority>'
              f'<device id="0"><info>{addr}/24</info></device></server></root>\n')
        with open(os.path.join(SOURCE, "etc", "policy", "pm.pol")) as f:
            pm = re.sub(r"<exec([0-3])><type>\w+</type>.*?</exec\1>",
                        r"<exec\1><type></type></exec\1>", f.read())
        write(c, s, f"{INSTALL_PATH}/etc/policy/pm.pol", pm)
        write(c, s, "/tmp/notice.py", CLIENT)
        # The notice plug-in reaches the control daemon through the API client.
        write(c, s, f"{INSTALL_PATH}/etc/policy/lanhb.pol",
              "<root><lanhb><useapi>1</useapi></lanhb></root>\n")
        c.exec(s, [f"{INSTALL_PATH}/bin/moxpm"], check=True)
        wait_for(lambda: c.exec(s, [PM_PROBE, "actstat"]).returncode == 0, 15, what="segments")
        c.exec(s, [RCPROBE, "nm-up"], check=True)
        for kind in ("--event", "--trnsv"):
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", kind, "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
        wait_for(lambda: c.program_pids(s, "moxtrnsv"), 10, what="moxtrnsv")

        def pickups():
            return PICKUP.findall(c.exec(s, ["cat", LOG]).stdout)

        delays = []
        for _ in range(RUNS):
            c.exec(s, [RCPROBE, "mon", "mrw", "mrw2", "1"], check=True)
            before = len(pickups())
            out = c.exec(s, ["python3", "/tmp/notice.py", addr, str(PORT)], check=True).stdout
            t_reply, code, status = out.split()
            if (code, status) != ("35", "0"):
                log = c.exec(s, ["tail", "-n", "20", LOG]).stdout
                sys.exit(f"notice refused: {out}\n{log}")
            wait_for(lambda: len(pickups()) > before, 10, what="pick-up")
            stamp = datetime.datetime.strptime(pickups()[before], "%y/%m/%d %H:%M:%S.%f")
            delays.append((stamp.timestamp() - float(t_reply)) * 1000)
        print(f"{'runs':24} {RUNS}")
        print(f"{'pickup_min_ms':24} {min(delays):.1f}")
        print(f"{'pickup_median_ms':24} {statistics.median(delays):.1f}")
        print(f"{'pickup_max_ms':24} {max(delays):.1f}")


if __name__ == "__main__":
    main()
