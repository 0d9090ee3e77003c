#!/usr/bin/env python3
"""moxtrap per event against net-snmp's snmptrap sending the same version 1 trap, to 1 and
to 8 managers, inside a simulated server with its event daemon.

  Managers are UDP sockets of a sink in the server (127.0.0.1, ports 11200 and up) that
  count what they receive. moxtrap sends to all managers of its configuration in one run;
  snmptrap takes one manager per run, so its time per event is that of N runs. The wall
  time inside the server (no nsenter in the measurement), R events each.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage PYTHONPATH=tests/harness \\
      python3 bench/trap/bench_trap.py [events]
"""

import sys

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import Server

R = int(sys.argv[1]) if len(sys.argv) > 1 else 50
BASE = 11200
ENT = "1.3.6.1.4.1.58317"
SINK = """
import select, socket, sys
socks = []
for p in range(%d, %d):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", p)); socks.append(s)
n = 0
print("ready", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        s.recv(65536); n += 1
        open("/tmp/sink.count", "w").write(str(n))
"""


def mox_conf(managers):
    dests = "".join(f'<snmpsrv name="m{i}"><srvname>127.0.0.1</srvname><port>{BASE + i}</port>'
                    f"<snmpver>v1</snmpver><snmpcom>public</snmpcom></snmpsrv>"
                    for i in range(managers))
    return (f'<?xml version="1.0"?>\n<root><cluster><name>b</name><trap>{dests}</trap>'
            f"</cluster><trap><agentaddr>10.0.0.1</agentaddr></trap></root>\n")


def timed_ms(s, command):
    r = s.run(["sh", "-c", f"s=$(date +%s%N); {command}; e=$(date +%s%N); "
                           "echo $(( (e - s) / 1000 ))"], check=True, timeout=900)
    return int(r.stdout.split()[-1]) / 1000


def main():
    with cluster(["b1"], networks=["ic1"]) as c:
        s = Server(c, "b1")
        s.write("etc/mox.conf", mox_conf(1))
        s.start_event()
        s.write("tmp/sink.py", SINK % (BASE, BASE + 8))
        sink = c.start("b1", ["python3", f"{INSTALL_PATH}/tmp/sink.py"])
        wait_for(lambda: "ready" in sink.output(), 10, what="sink")
        trap = (f"{INSTALL_PATH}/bin/moxtrap --event -t rm -s b1 -i 10 -l 1 -d 12:00:00"
                " -m 'disk full' >/dev/null")
        print(f"{'managers':>8} {'moxtrap ms/event':>17} {'snmptrap ms/event':>18}")
        for managers in (1, 8):
            s.write("etc/mox.conf", mox_conf(managers))
            ours = timed_ms(s, f"for i in $(seq {R}); do {trap}; done") / R
            theirs_one = " ".join(
                f"snmptrap -v1 -c public 127.0.0.1:{BASE + m} {ENT} 10.0.0.1 6 3 '' "
                f"{ENT}.1.1 s 'disk full' {ENT}.1.2 i 10 {ENT}.1.3 s 12:00:00 "
                f"{ENT}.1.4 s b1 {ENT}.1.5 s rm;" for m in range(managers))
            theirs = timed_ms(s, f"for i in $(seq {R}); do {theirs_one} done") / R
            print(f"{managers:>8} {ours:>17.2f} {theirs:>18.2f}")
        print("datagrams received:", c.exec("b1", ["cat", "/tmp/sink.count"]).stdout,
              "of", 2 * R * 9)


if __name__ == "__main__":
    main()
