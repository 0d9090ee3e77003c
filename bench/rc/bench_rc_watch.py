#!/usr/bin/env python3
"""Control daemon moxrc after a node-map change: what a server failover adds to a plain
group start, and how long the first map's synchronisation takes with 1, 2 and 4 live peers.

  failover:   g1 (one instant test-type agent r1, policy w1, w2) online on w1; w1 is marked
              down in w2's node map (rcprobe). Time from just before that map write to w2's
              "group(g1) OK", less the agent's own run time, against the plain start of g1
              on w2 by a talk order measured the same way (from just before the order to
              "group(g1) OK"). Neither path runs a forced stop (none configured) nor a ping
              wait (that is the fast heartbeat time-out's). The failover should add well
              under a second.
  first map:  w1's daemon restarted, then its first map written with 1, 2 or 4 live peers
              whose own boot wait has ended: time from just before the map write to
              "bwflag synchronized" in w1's log.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/process/rc/test python3 bench/rc/bench_rc_watch.py [runs]
"""

import datetime
import re
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import Server, clear_rc_logs, group, mox_conf, prepare, rcprobe, resource, wait_running

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
SERVERS = ["w1", "w2", "w3", "w4", "w5"]
# Notes its own start and end (ns since the epoch), so its run time can be taken out.
AGENT = f"""#!/bin/sh
t0=$(date +%s%N)
echo "$1 $3 $t0 $(date +%s%N)" >> {INSTALL_PATH}/work/agent.log
"""
# Log lines carry "[YY/]MM/DD hh:mm:ss.mmm" in local time.
STAMP = re.compile(r"(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})")


def stamps(srv, text):
    """Epoch seconds of every log line of srv holding text."""
    out = []
    year = datetime.datetime.now().year
    for line in srv.log("rc").splitlines():
        if text not in line:
            continue
        m = STAMP.search(line)
        if not m:
            continue
        mo, d, h, mi, s, ms = (int(x) for x in m.groups())
        out.append(datetime.datetime(year, mo, d, h, mi, s, ms * 1000).timestamp())
    return out


def after(srv, text, t0, timeout=60):
    """The first time text is logged at or after t0 (less 5 ms for the log's rounding)."""
    found = []
    wait_for(lambda: found.extend(t for t in stamps(srv, text) if t >= t0 - 0.005) or found,
             timeout, what=f"{text!r} on {srv.name}")
    return found[0]


def agent_ms(srv):
    """Run time of the agent's last activation, milliseconds."""
    lines = [l.split() for l in srv.read("work/agent.log").splitlines() if "--active" in l]
    return (int(lines[-1][3]) - int(lines[-1][2])) / 1e6


def talk(srv, *args):
    out = rcprobe(srv, "talk", srv.name, *args, check=False)
    m = re.search(r"talk (0x[0-9a-f]+|0)", out)
    assert m, out
    return int(m.group(1), 16), out


def grp_stat(srv):
    return int(re.search(r"int\[0\] (-?\d+)", talk(srv, "2", "g1")[1]).group(1))


def current(srv):
    return re.search(r'text "([^"]*)"', talk(srv, "8", "g1")[1]).group(1)


def node_map(up):
    return [f"{s}={1 if s in up else 2}" for s in SERVERS]


def show(label, values):
    print(f"  {label:44s} median {statistics.median(values):8.1f} ms  "
          f"min {min(values):8.1f}  max {max(values):8.1f}")


def failover_runs(w1, w2):
    plain, fo = [], []
    for _ in range(RUNS):
        t0 = time.time()
        assert talk(w2, "11", "g1", "1")[0] == 0
        plain.append((after(w2, "group(g1) OK", t0) - t0) * 1000 - agent_ms(w2))
        assert talk(w2, "12", "g1", "0x10")[0] == 0

        assert talk(w1, "11", "g1", "1")[0] == 0
        wait_for(lambda: current(w2) == "w1", 20, what="w1 published to w2")
        t0 = time.time()
        rcprobe(w2, "map", *node_map({"w2"}))
        fo.append((after(w2, "group(g1) OK", t0) - t0) * 1000 - agent_ms(w2))
        wait_for(lambda: grp_stat(w2) == 1, 20, what="g1 online on w2")
        # Back to the start: stopped on both, w1 alive again in w2's map.
        assert talk(w2, "12", "g1", "0x10")[0] == 0
        talk(w1, "12", "g1", "0x10")
        t1 = time.time()
        rcprobe(w2, "map", *node_map({"w1", "w2"}))
        after(w2, "nodemap is changed (o,o,x,x,x,)", t1)
    print("server failover against a plain start (agent run time taken out):")
    show("plain start on w2 (talk order)", plain)
    show("failover on w2 (node-map change)", fo)
    print(f"  failover adds (median): {statistics.median(fo) - statistics.median(plain):.1f} ms")


def first_map_runs(w1, peers):
    print("first map, \"bwflag synchronized\" after the map write:")
    for k in (1, 2, 4):
        live = {"w1", *(p.name for p in peers[:k])}
        times = []
        for _ in range(RUNS):
            # Alone in its map first, so that its stop reaches no peer.
            rcprobe(w1, "map", *node_map({"w1"}))
            w1.stop_cluster()
            clear_rc_logs(w1)
            w1.start_pm()
            wait_running(w1)
            t0 = time.time()
            rcprobe(w1, "map", *node_map(live))
            times.append((after(w1, "bwflag synchronized", t0) - t0) * 1000)
            log = w1.log("rc")
            # " sync: NAME" for w1 itself and each live peer; a peer that never answered
            # would cost 5 s ("not sync") and spoil the figure.
            assert log.count(" sync: ") == k + 1 and " not sync: " not in log, \
                [l for l in log.splitlines() if "sync" in l]
        show(f"{k} live peer(s)", times)


def main():
    with cluster(SERVERS, networks=["ic1"]) as c:
        srvs = [Server(c, s) for s in SERVERS]
        w1, w2 = srvs[0], srvs[1]
        conf = mox_conf(c, SERVERS, groups=group("g1", ["r1"], policy=["w1", "w2"], start=0),
                        resources=resource("r1", act_timeout=20, deact_timeout=20))
        for s in srvs:
            c.check_standins(s.name)
            prepare(s, conf)
            s.write("etc/policy/exec.pol",
                    "<root><exec><type>exec</type><path>bin/agent.sh</path></exec>"
                    "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
            s.write("bin/agent.sh", AGENT)
            c.exec(s.name, ["chmod", "755", f"{INSTALL_PATH}/bin/agent.sh"])
            s.start_event()

        for s in (w1, w2):
            s.start_pm()
        for s in (w1, w2):
            wait_running(s)
            rcprobe(s, "map", *node_map({"w1", "w2"}))
        for s in (w1, w2):
            wait_for(lambda s=s: "bwflag synchronized" in s.log("rc"), 30, what=f"{s.name} map")
        failover_runs(w1, w2)

        # The peers synchronise among themselves first (w1 down in their maps).
        peers = srvs[1:]
        for s in peers[1:]:
            s.start_pm()
        for s in peers:
            if s is not w2:
                wait_running(s)
            rcprobe(s, "map", *node_map({p.name for p in peers}))
        for s in peers:
            wait_for(lambda s=s: "bwflag synchronized" in s.log("rc"), 60, what=f"{s.name} map")
        first_map_runs(w1, peers)
        for s in srvs:
            s.stop_cluster()


if __name__ == "__main__":
    main()
