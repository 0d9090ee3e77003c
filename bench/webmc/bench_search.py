#!/usr/bin/env python3
"""The web manager's cluster search and realtime push on two simulated servers (s1 running
cluster A with its daemons and moxwebmc, c1 a client), one run:

  search:  probes per second of "SearchCluster.js" over a /27 x 2 ports (64 probes: s1
           answers on one port, c1 and s2 refuse, the other 29 addresses have no host), and the
           most threads moxwebmc ran meanwhile; anchor: a Python connect sweep of the same
           pairs from s1 with the same thread count and connect time-out (c1 and s2
           refuse, as neither runs a web manager);
  push:    latency from an event-ring record (`rcprobe evt-put` on s1) to its push line on
           c1; anchor: the event watch's one-second poll;
  udp:     latency from the first event-ring record of a change of the cluster's answer
           (s2, the second server of cluster A, joining or leaving; the ring polled on s1
           every 0.1 s) to the UDP notice datagram c1 is registered for;
  memory:  moxwebmc's resident memory per push connection with 64 connected (the sanitizers
           of a ci build inflate it).

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_search.py [EVENTS]
"""

import json
import os
import re
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "server", "test"))
from test_webmc_search_cluster import cluster_block  # noqa: E402 (the test's cluster keys)

EVENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
BIN = f"{INSTALL_PATH}/bin"
RCPROBE = os.path.abspath(f"{os.environ['MOX_BUILD_DIR']}/test-bin/rcprobe")
SERVERS = ["s1", "c1", "s2"]
PORT, PUSHES = 29003, 64
# The shipped search settings (8 probe threads, 10 s connect time-out), no address check.
VUVADI = ("<vuvadi><use>1</use><http><port>29003</port></http>"
          "<client><updatemethod>1</updatemethod></client></vuvadi>")

SWEEP = r"""
import socket, sys, time
from concurrent.futures import ThreadPoolExecutor
pairs = [(f"198.18.1.{i}", p) for i in range(1, 33) for p in (29003, 29004)]
def probe(pair):
    try:
        socket.create_connection(pair, timeout=10).close()
    except OSError:
        pass
t = time.monotonic()
with ThreadPoolExecutor(8) as pool:
    list(pool.map(probe, pairs))
print(time.monotonic() - t)
"""

# 64 push connections and the registry's datagrams; heartbeats every 2 s; one JSON line
# per event-ring line and per datagram with its CLOCK_MONOTONIC time (shared by the
# simulated servers of one machine).
CLIENT = r"""
import json, select, socket, sys, time
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("198.18.1.2", 40000))
conns = []
for _ in range(int(sys.argv[1])):
    s = socket.create_connection(("198.18.1.1", 29003), timeout=5)
    s.sendall(b"RealTimeRefresh")
    conns.append(s)
bufs = {s: b"" for s in conns}
for s in conns:
    while b"\n\n" not in bufs[s]:
        bufs[s] += s.recv(4096)
    bufs[s] = b""
print("ready", flush=True)
first = conns[0]
beat, end = time.monotonic(), time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    r, _, _ = select.select(conns + [udp], [], [], 0.1)
    now = time.monotonic()
    for s in r:
        if s is udp:
            print(json.dumps({"udp": now, "text": udp.recv(4096).decode()}), flush=True)
            continue
        data = s.recv(4096)
        if not data:
            print(json.dumps({"closed": now}), flush=True)
            conns.remove(s)
            continue
        if s is first:
            for line in data.decode().splitlines():
                if line.startswith("version="):
                    print(json.dumps({"push": now, "line": line}), flush=True)
    if now - beat > 2:
        for s in conns:
            s.sendall(b"HeartBeatRequest\r\n")
        beat = now
"""


# Prints the CLOCK_MONOTONIC time whenever the event ring's count grows.
RING = r"""
import subprocess, sys, time
last = None
while True:
    out = subprocess.run([sys.argv[1], "evt"], capture_output=True, text=True).stdout
    if out.startswith("count "):
        n = int(out.split()[1])
        if n != last:
            print(n, time.monotonic(), flush=True)
            last = n
    time.sleep(0.1)
"""

# Appends event-ring records 1.7 s apart; prints the CLOCK_MONOTONIC time of each.
PUT = r"""
import json, subprocess, sys, time
put = {}
for n in range(int(sys.argv[2])):
    subprocess.run([sys.argv[1], "evt-put", "0x1234", f"bench{n}", "s1", "s1"], check=True,
                   stdout=subprocess.DEVNULL)
    put[f"bench{n}"] = time.monotonic()
    time.sleep(1.7)
print(json.dumps(put))
"""


def http(c, path):
    r = c.exec("c1", ["curl", "-s", "-m", "30", f"http://{c.address('s1', 'ic1')}:{PORT}/{path}"],
               timeout=40)
    return r.stdout


def webmc_pid(c):
    return c.program_pids("s1", "moxwebmc")[0]


def status_kb(c, key):
    text = c.exec("s1", ["cat", f"/proc/{webmc_pid(c)}/status"]).stdout
    return int(re.search(rf"^{key}:\s+(\d+)", text, re.M).group(1))


def search(c):
    body = http(c, "SearchCluster.js?Action=1&StartIP=198.18.1.1&StopIP=198.18.1.32"
                   "&MinPort=29003&MaxPort=29004&IPType=1")
    session = re.search(r'SessionID="(SESSIONID\d+)"', body).group(1)
    t0, peak = time.monotonic(), 0
    while True:
        peak = max(peak, status_kb(c, "Threads"))
        if "Process=100\n" in http(c, f"GetSearchResult.js?SessionID={session}"):
            return time.monotonic() - t0, peak
        time.sleep(0.2)


def start_daemons(c, server, again=False):
    # The cluster stop leaves the event and transaction servers running.
    for kind in ("event", "trnsv"):
        c.exec(server, [f"{BIN}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
               check=not again)
    c.exec(server, [f"{BIN}/moxpm"], check=True)


def udp_latency(c, job, rounds=3):
    """s2 joins and leaves cluster A `rounds` times; each datagram against the first ring
    record after the previous datagram."""
    ring = c.start("s1", ["python3", "-u", "-c", RING, RCPROBE])

    def datagrams():
        return [json.loads(line)["udp"] for line in job.output().splitlines()
                if line.startswith('{"udp"')]

    for _ in range(rounds):
        for step in ("join", "leave"):
            seen = len(datagrams())
            if step == "join":
                start_daemons(c, "s2", again=True)
            else:
                c.exec("s2", [f"{BIN}/moxcl", "-t", "-h", "s2"], timeout=120)
            wait_for(lambda: len(datagrams()) > seen, 120, interval=0.2,
                     what=f"the datagram of s2's {step}")
            time.sleep(3)  # the change's later records and answers settle
    grown = [float(line.split()[1]) for line in ring.output().splitlines()
             if len(line.split()) == 2]
    out, prev = [], 0.0
    for d in datagrams():
        first = [t for t in grown if prev < t <= d]
        if first:
            out.append(d - first[0])
        prev = d
    return out


def main():
    with cluster(SERVERS, networks=["ic1"]) as c:
        text = conf.mox_conf(cluster_block("A"),
                             conf.servers(["s1", "s2"], conf.lan_devices(c, ["s1", "s2"])),
                             conf.heartbeat({"lanhb": ["lanhb1"]}), VUVADI)
        for s in ("s1", "s2"):
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp {INSTALL_PATH}/etc && cat > "
                      f"{INSTALL_PATH}/etc/mox.conf", input=text, check=True)
        start_daemons(c, "s1")
        c.exec("s1", [f"{BIN}/moxwebmc.sh", "start"], check=True, timeout=90)
        wait_for(lambda: 'ClusterList[0]="A"' in http(c, "GetDovovezAraperty.js?Count=0"), 90,
                 interval=0.5, what="cluster A answered")

        idle_threads = status_kb(c, "Threads")
        took, peak = search(c)
        sweep = float(c.exec("s1", ["python3", "-c", SWEEP], timeout=300).stdout)
        res = {"search_s": round(took, 2), "probes_per_s": round(64 / took, 2),
               "threads_idle": idle_threads, "threads_peak": peak,
               "sweep_s": round(sweep, 2), "sweep_probes_per_s": round(64 / sweep, 2)}

        http(c, "GetCLMPollingStatus.js?ClientVersion=2.1.1&ClientPort=40000")
        rss0 = status_kb(c, "VmRSS")
        job = c.start("c1", ["python3", "-u", "-c", CLIENT, str(PUSHES), str(EVENTS * 2 + 900)])
        wait_for(lambda: "ready" in job.output(), 60, what="64 push connections")
        time.sleep(3)  # the realtime thread's first checks of every connection
        res["rss_per_push_kb"] = round((status_kb(c, "VmRSS") - rss0) / PUSHES, 1)

        print(json.dumps(res), file=sys.stderr, flush=True)
        r = c.exec("s1", ["python3", "-c", PUT, RCPROBE, str(EVENTS)], timeout=EVENTS * 3 + 30)
        assert r.returncode == 0, r.stdout + r.stderr
        put = json.loads(r.stdout)
        time.sleep(5)
        events = [json.loads(line) for line in job.output().splitlines() if line.startswith("{")]
        push = []
        for e in events:
            if "push" in e:
                m = re.search(r'srcname="(bench\d+)"', e["line"])
                if m:
                    push.append(e["push"] - put[m.group(1)])
        print(json.dumps(res), file=sys.stderr, flush=True)
        udp = udp_latency(c, job)
        res.update({"events": EVENTS, "push_lines": len(push), "datagrams_matched": len(udp),
                    "push_latency_ms": {"median": round(1000 * statistics.median(push)),
                                        "max": round(1000 * max(push))} if push else None,
                    "udp_latency_ms": {"median": round(1000 * statistics.median(udp)),
                                       "max": round(1000 * max(udp))} if udp else None,
                    "closed": sum(1 for e in events if "closed" in e)})
        print(json.dumps(res, indent=1))


if __name__ == "__main__":
    main()
