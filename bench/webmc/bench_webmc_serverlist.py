#!/usr/bin/env python3
"""The web manager's server list against the API requests it is made of, in a cluster of
32 simulated servers, each running an API test host (moxapisv_host) that answers for
6 interconnects and 6 network-partition resources; moxwebmc runs on the first server:

  page:      wall milliseconds of "getserverlist.js" as a client sees it (curl; median and
             minimum of the rounds), whose status matrix opens one connection per server
             and reads every interconnect's and partition's status on it;
  requests:  the same 32 x (6 + 6) status requests made alone by moxapicl_cli, one process
             per server (its connection and requests timed inside the process, summed over
             the servers; median and minimum of the rounds).

Only the first server gets the install tree; the others run the test host from the build
tree. Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_webmc_serverlist.py [rounds]
"""

import json
import os
import re
import statistics
import sys

from mox_harness import INSTALL_PATH, Cluster, wait_for
from mox_harness.world import Server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The same 32 servers, interconnects and partitions as the tree's bench, and its script.
import bench_tree  # noqa: E402
from bench_tree import API_PORT, ICS, NPS, S, SERVERS, WEB_PORT, mox_conf  # noqa: E402

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
HOST = f"{BUILD}/test-bin/moxapisv_host"
CLI = f"{BUILD}/test-bin/moxapicl_cli"
RCPROBE = f"{BUILD}/test-bin/rcprobe"
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10


class BenchCluster(Cluster):
    """The install tree on the web manager's server only: the test hosts need none."""

    def _make_server_dir(self, server):
        if server == S:
            return super()._make_server_dir(server)
        os.makedirs(self._harness_dir(server))
        os.makedirs(self._path("servers", server, "tree"))
        for _, standin in self._write_standins(server):
            open(standin, "w").close()


def script():
    """The tree bench's script without its groups and monitors (the test host looks its
    rules up one after another), and no server groups."""
    keep = {"11", "44", "15", "40", "35", "22", "27", "42", "45"}
    lines = [x for x in bench_tree.script().splitlines() if x.split(" ", 1)[0] in keep]
    return "\n".join(lines + ["54 0 names"]) + "\n"


def main():
    with BenchCluster(SERVERS, ["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        c.exec(S, f"mkdir -p {INSTALL_PATH}/tmp && cat > {INSTALL_PATH}/etc/mox.conf",
               input=mox_conf(c), check=True)
        c.exec(S, [RCPROBE, "nm-up"], check=True)
        hosts = []
        for i, s in enumerate(SERVERS):
            c.exec(s, "cat > /tmp/api.script", input=script(), check=True)
            hosts.append(c.start(s, [HOST, "--script", "/tmp/api.script", "--port", str(API_PORT),
                                     "--maxsv", "32", "--myindex", str(i),
                                     "--allow", "198.18.0.0/15"]))
        for s, job in zip(SERVERS, hosts):
            wait_for(lambda job=job: "ready" in job.output(), 60, what=f"API test host on {s}")
        Server(c, S).start_event()
        c.start(S, ["sh", "-c", f"trap '' USR1; {INSTALL_PATH}/bin/moxwebmc"])
        url = f"http://{c.address(S, 'ic1')}:{WEB_PORT}/getserverlist.js"

        def page():
            r = c.exec(S, ["curl", "-s", "-o", "/tmp/page", "-w", "%{http_code} %{time_total}",
                           "-H", "X-Requested-With: x", url], timeout=300)
            code, secs = r.stdout.split()
            return code, float(secs) * 1000

        wait_for(lambda: page()[0] == "200", 60, interval=0.5, what="moxwebmc")
        body = c.exec(S, ["cat", "/tmp/page"], check=True).stdout
        rows = re.findall(r"^(?:HB|NP)NodeMap\[\d+\]=.*$", body, re.M)
        # Every server answered every resource: the matrix holds no -1.
        if len(rows) != len(ICS) + len(NPS) or any(", -1" in r for r in rows) or \
                not body.endswith("ErrorCode=0\n"):
            raise SystemExit("unexpected server list:\n" + body)

        ops = []
        for n in ICS:
            ops += ["icstat_get", n, ","]
        for n in NPS:
            ops += ["npstat_get", n, ","]
        ops.pop()

        def requests_alone():
            total = 0
            for s in SERVERS:
                out = c.exec(S, [CLI, "-t", "vuvadi", s] + ops, check=True, timeout=60).stdout
                total += int(re.search(r"^total (\d+) us$", out, re.M).group(1))
            return total / 1000

        pages, alone = [], []
        for _ in range(ROUNDS):
            pages.append(page()[1])
            alone.append(requests_alone())
        print(json.dumps({
            "servers": len(SERVERS), "requests": len(SERVERS) * (len(ICS) + len(NPS)),
            "page_ms": {"median": round(statistics.median(pages), 1), "min": round(min(pages), 1)},
            "requests_alone_ms": {"median": round(statistics.median(alone), 1),
                                  "min": round(min(alone), 1)}}))


if __name__ == "__main__":
    main()
