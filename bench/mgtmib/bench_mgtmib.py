#!/usr/bin/env python3
"""The cluster MIB module in snmpd: a walk of the server and the group table and the API
calls it costs, for 2/16 and 16/128 servers/groups, with the lifetime 0 (every request asks
the API) and 1000 (10 s); then how long the agent answers one request while the API server
is down, against snmpget's own patience of 1 s x 5 retries.

  The API peer is the test host of the module's cluster test with as many servers and
  groups as asked; times are measured from the host (nsenter included), each the mean of R
  runs after one that fills the module's copies; "host calls" are the callbacks the API
  server made into the test host (one API request may take several). With the lifetime 0 every request
  refreshes, so a walk there is projected from the cost of one request ("~").

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness \\
      python3 bench/mgtmib/bench_mgtmib.py [walks]
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../server/library/mgtmib/test"))

from mox_harness import cluster  # noqa: E402
import test_mgtmib_cluster as mib  # noqa: E402

R = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def calls(w):
    r = w.s.run(["sh", "-c", "wc -l < /tmp/host.calls 2>/dev/null || echo 0"])
    return int(r.stdout.strip() or 0)


def measured(w, action, times):
    """Mean wall time in ms and API calls of `action`, after one run that fills the copies."""
    action()
    before = calls(w)
    start = time.monotonic()
    for _ in range(times):
        action()
    return (time.monotonic() - start) * 1000 / times, (calls(w) - before) / times


def main():
    with cluster(mib.SERVERS) as c:
        w = mib.make_world(c)
        print(f"{'srv/grp':>8} {'ttl':>5} {'table':>6} {'ms/request':>11} {'host calls/req':>14} "
              f"{'ms/walk':>9} {'host calls/walk':>15}", flush=True)
        for nsrv, ngrp in ((2, 16), (16, 128)):
            servers = ["s1", "s2"] + [f"b{i}" for i in range(nsrv - 2)]
            groups = [(f"g{i}", "failover", "s1:2 s2:1") for i in range(ngrp)]
            w.reload_host(mib.script(groups=groups, servers=servers))
            for ttl in (0, 1000):
                w.start_snmpd(ttl=ttl)
                for suffix, name, rows in (("2.2", "server", nsrv * 9), ("3.1", "group", ngrp * 6)):
                    ms, n = measured(w, lambda: w.get(f"{suffix}.1.2.1"), R)
                    if ttl == 0:
                        # Every request of a walk refreshes: a walk is one request per value
                        # (and one past the end), projected rather than waited for.
                        walk_ms, walk_calls = ms * (rows + 1), n * (rows + 1)
                        mark = "~"
                    else:
                        walk_ms, walk_calls = measured(w, lambda: w.walk(suffix), R)
                        mark = " "
                    print(f"{nsrv:>3}/{ngrp:<4} {ttl:>5} {name:>6} {ms:>11.1f} {n:>14.1f} "
                          f"{mark}{walk_ms:>8.0f} {mark}{walk_calls:>14.0f}", flush=True)
        w.reload_host(mib.script())
        w.start_snmpd(ttl=0)
        w.stop_host()
        start = time.monotonic()
        r = w.s.run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "5", mib.AGENT,
                     f"{mib.ROOT}.1.1.0"], timeout=60)
        took = (time.monotonic() - start) * 1000
        print(f"API server down: one request answered in {took:.0f} ms "
              f"(snmpget gives up after 6000 ms): {r.stdout.strip() or r.stderr.strip()}")
        w.start_host(mib.script())
        w.stop_snmpd()


if __name__ == "__main__":
    main()
