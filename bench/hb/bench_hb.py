#!/usr/bin/env python3
"""Heartbeat daemons in simulated servers: detection time and receive cost.

  detect-lan:    time from cutting the peer's link to its OFFLINE in the node-manager
                 segment of moxlanhb's server, over several rounds;
  detect-serial: the same for moxcomhb with the socat line stopped (a pulled cable).
                 The peer is due OFFLINE between T and T + interval after its last
                 heartbeat, which came at most one interval before the cut: measured from
                 the cut the window is T - interval to T + interval.
  cpu:           moxlanhb's processor time per 1,000 heartbeats received from 31 synthetic
                 peers on 4 resources (32 servers), its idle cost over the same time taken
                 off, against a bare recvfrom loop receiving the same datagrams in the same
                 run (lanhb_peers sink).

Run as root after building and staging the install tree (the default build), e.g.:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/hb/bench_hb.py [rounds]
"""

import json
import os
import re
import signal
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# Programs run inside the servers, whose working directory is another.
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ["MOX_BUILD_DIR"])
sys.path.insert(0, os.path.join(SOURCE, "server", "heartbeat", "common", "test"))
from hbnode import BUILD, CLI, OFFLINE, ONLINE, Line, Node  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
HBTO, HBINT = 5000, 1000
PEERS = f"{BUILD}/bin/lanhb_peers"
LINE = f"{INSTALL_PATH}/dev/line1"


def conf(servers, hbtype, resources, extra=""):
    """servers: (name, [device info per resource]); resources: one per device."""
    xml = "".join(f'<server name="{n}"><priority>{i}</priority>'
                  + "".join(f'<device id="{d}"><info>{info}</info></device>'
                            for d, info in enumerate(infos)) + "</server>"
                  for i, (n, infos) in enumerate(servers))
    rsc = "".join(f'<{hbtype} name="{hbtype}{d + 1}"><priority>{d}</priority>'
                  f"<device>{d}</device></{hbtype}>" for d in range(resources))
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><heartbeat><timeout>{HBTO}</timeout><interval>{HBINT}</interval>"
            f"</heartbeat></cluster><{hbtype}><mlock>no</mlock>{extra}</{hbtype}>"
            f'<heartbeat><types name="{hbtype}"/>{rsc}</heartbeat>{xml}</root>\n')


def write_conf(c, server, text):
    c.exec(server, f"cat > {INSTALL_PATH}/etc/mox.conf", input=text, check=True)


def now_in(c, server, hbtype, rsc, peer, status):
    """Polls inside the server until the peer has the status; the wall-clock time then."""
    loop = (f'until {CLI} nm-get {hbtype} {rsc} | grep -qx "{peer} {status}"; do :; done; '
            "date +%s.%N")
    return float(c.exec(server, loop, check=True, timeout=60).stdout)


def detect(c, nodes, hbtype, rsc, silence, speak):
    times = []
    for _ in range(ROUNDS):
        wait_for(lambda: nodes[0].status(rsc).get("s2") == ONLINE, 30, what="s2 ONLINE")
        time.sleep(HBINT / 1000 * 1.5)  # a heartbeat or more after the status came
        start = time.time()
        silence()
        try:
            times.append(now_in(c, "s1", hbtype, rsc, "s2", OFFLINE) - start)
        finally:
            speak()
    return {"window_ms": [HBTO - HBINT, HBTO + HBINT],
            "detected_ms": sorted(round(t * 1000) for t in times)}


def bench_detection():
    out = {}
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        c.check_standins("s1")
        servers = [(s, [f"{c.address(s, 'ic1')}/24"]) for s in ("s1", "s2")]
        for s in ("s1", "s2"):
            write_conf(c, s, conf(servers, "lanhb", 1))
        nodes = [Node(c, s, "lanhb") for s in ("s1", "s2")]
        for n in nodes:
            n.start()
        out["detect_lan"] = detect(c, nodes, "lanhb", "lanhb1", lambda: c.cut("s2", "ic1"),
                                   lambda: c.restore("s2", "ic1"))
        for n in nodes:
            n.stop()

        line = Line(c, "s1", "s2")
        try:
            servers = [(s, [LINE]) for s in ("s1", "s2")]
            for s in ("s1", "s2"):
                write_conf(c, s, conf(servers, "comhb", 1, "<waitdp>0</waitdp>"))
            nodes = [Node(c, s, "comhb") for s in ("s1", "s2")]
            for n in nodes:
                n.event_started = True  # still running from the LAN part
                n.start()
            out["detect_serial"] = detect(
                c, nodes, "comhb", "comhb1", lambda: os.kill(line.proc.pid, signal.SIGSTOP),
                lambda: os.kill(line.proc.pid, signal.SIGCONT))
            for n in nodes:
                n.stop()
        finally:
            line.stop()
    return out


def cpu_ticks(c, server, pid):
    fields = c.exec(server, ["cat", f"/proc/{pid}/stat"], check=True).stdout
    fields = fields[fields.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def bench_cpu():
    nets = ["ic1", "ic2", "ic3", "ic4"]
    rounds, gap_us = 2000, 1000
    with cluster(["s1", "s2"], networks=nets) as c:
        c.check_standins("s1")
        # The 31 synthetic peers live on s2 at addresses .101 to .131 of each network.
        base = {n: c.address("s1", n).rsplit(".", 1)[0] for n in nets}
        peers = [(f"p{i}", [f"{base[n]}.{100 + i}/24" for n in nets]) for i in range(1, 32)]
        adds = "; ".join(f"ip addr add {base[n]}.{100 + i}/24 dev {n}"
                         for i in range(1, 32) for n in nets)
        c.exec("s2", adds, check=True)
        servers = [("s1", [f"{c.address('s1', n)}/24" for n in nets])] + peers
        write_conf(c, "s1", conf(servers, "lanhb", len(nets)))
        specs = [f"{base[n]}.{100 + i},{i},{r},{c.address('s1', n)}"
                 for i in range(1, 32) for r, n in enumerate(nets)]
        node = Node(c, "s1", "lanhb")
        node.start()
        pid = node.pid()
        tck = int(c.exec("s1", ["getconf", "CLK_TCK"], check=True).stdout)

        # The bare loop first, on another port.
        sink = c.start("s1", [PEERS, "sink", "-p", "29100", "-i", "1000"])
        wait_for(lambda: "ready" in sink.output(), 10, what="sink ready")
        send = c.exec("s2", [PEERS, "send", "-p", "29100", "-r", str(rounds), "-g", str(gap_us)]
                      + specs, check=True, timeout=600)
        sent = int(send.stdout.split()[1])
        wait_for(lambda: "received" in sink.output(), 60, what="sink result")
        m = re.search(r"received (\d+) cpu_us (\d+)", sink.output())
        sink_received, sink_us = int(m.group(1)), int(m.group(2))

        before, t0 = cpu_ticks(c, "s1", pid), time.monotonic()
        c.exec("s2", [PEERS, "send", "-r", str(rounds), "-g", str(gap_us)] + specs, check=True,
               timeout=600)
        busy, took = cpu_ticks(c, "s1", pid) - before, time.monotonic() - t0
        wait_for(lambda: all(node.status(f"lanhb{r + 1}").get(f"p{i}") == ONLINE
                             for i in (1, 31) for r in range(len(nets))), 10, what="peers ONLINE")
        before = cpu_ticks(c, "s1", pid)
        time.sleep(took)  # the daemon's own sending and watching over the same time
        idle = cpu_ticks(c, "s1", pid) - before
        node.stop()
    daemon_us = (busy - idle) * 1e6 / tck
    return {"cpu": {
        "servers": 32, "resources": len(nets), "datagrams": sent, "seconds": round(took, 2),
        "moxlanhb_us_per_1000": round(daemon_us * 1000 / sent),
        "moxlanhb_idle_us": round(idle * 1e6 / tck),
        "recvfrom_loop_us_per_1000": round(sink_us * 1000 / max(sink_received, 1)),
        "recvfrom_loop_received": sink_received}}


if __name__ == "__main__":
    result = bench_detection()
    result.update(bench_cpu())
    print(json.dumps(result, indent=2))
