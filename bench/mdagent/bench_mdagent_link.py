#!/usr/bin/env python3
"""The mirror agent over the link between two simulated servers (the mirror fixture, md1 on
mirkern-sim, both agents started by the cluster command): from s1, request 69 to s2's agent
over ic1 (connect, the agent's double fork, read, gate, handler, answer, close), p50/p99 of
1000 sequential requests and the requests per second of 8 client processes for 5 s; the
same exchange (96 bytes asked, 12 answered, a connection each) with a plain TCP server in
s2 on the same address; moxping runs to s2 as the connector makes them before each
connection. Then DmMirrorStatus (md1 of both servers) by mdadmn-probe in s1, against
mdadmn-probe's own start (JupGetHostName), and the agents' resident sizes after the load.
(bench/mdagent/agent_bench.cpp measures the same round trip over loopback, in-process.)

Run as root after building the default preset and staging its install tree:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness:bench/mdadmn taskset -c 0-12 \\
      python3 bench/mdagent/bench_mdagent_link.py
"""

from mox_harness import INSTALL_PATH

import mdbench as b
from mdnode import ADMN_PROBE, mirror_cluster

SEQUENTIAL = 1000
CLIENTS = 8
SECONDS = 5
RUNS = 20


def main():
    with mirror_cluster(["s1", "s2"], {"md1": 1}) as (s1, s2):
        c = s1.c
        for n in (s1, s2):
            n.start_agent()
        peer = c.address("s2", "ic1")
        req = b.request(69, 12, 0)
        agent = b.exchanges(c, "s1", peer, b.AGENT_PORT, req, 12, SEQUENTIAL, CLIENTS, SECONDS)
        job = b.plain_server(c, "s2", peer, len(req), 12)
        try:
            plain = b.exchanges(c, "s1", peer, b.PLAIN_PORT, req, 12, SEQUENTIAL, CLIENTS,
                                SECONDS)
        finally:
            b.stop(job)
        ping = b.timed(c, "s1", RUNS, [f"{INSTALL_PATH}/bin/moxping", "-c", "3", peer])
        probe = ["env", *s1.env, "MDADMN_MODULE=2", ADMN_PROBE]
        status = b.timed(c, "s1", RUNS, probe + ["DmMirrorStatus", "md1"])
        start = b.timed(c, "s1", RUNS, probe + ["JupGetHostName"])
        assert all(rc == 0 for _, rc in status + start + ping[:1]), (status, start, ping)
        b.show({
            "request_69_s1_to_s2_agent": agent,
            "plain_tcp_same_sizes": plain,
            "moxping_ms": b.figures([ms for ms, _ in ping]),
            "DmMirrorStatus_ms": b.figures([ms for ms, _ in status]),
            "mdadmn_probe_start_ms": b.figures([ms for ms, _ in start]),
            "agent_rss_kib": {n.name: b.rss_kib(n, n.agent_pid()) for n in (s1, s2)},
        })


if __name__ == "__main__":
    main()
