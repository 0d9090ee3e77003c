#!/usr/bin/env python3
"""The status query against the control daemon itself.

  moxgrp -n g1: queries per second, the command's CPU per query and the CPU moxrc spends per
                query (its process's user and system time, in clock ticks), with moxrc run
                by the process manager on one simulated server at the shipped log level;
  bare process start: /bin/true started the same way.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:server/process/rc/test python3 bench/grp/bench_grp_rc.py [rounds]
"""

import os
import sys

# Commands run inside the server from its own working directory: the trees must be given
# absolutely before the test worlds read them.
for tree in ("MOX_BUILD_DIR", "MOX_STAGE"):
    if os.environ.get(tree):
        os.environ[tree] = os.path.abspath(os.environ[tree])

from bench_grp import measure, server_ticks  # noqa: E402
from mox_harness import INSTALL_PATH, cluster  # noqa: E402
from rcworld import Server, group, mox_conf, prepare, rcprobe, resource, wait_running  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
S = "s1"


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        srv = Server(c, S)
        text = mox_conf(c, [S], groups=group("g1", ["r1"]), resources=resource("r1"))
        # The test worlds raise moxrc's log level; the shipped one decides the records here.
        prepare(srv, text.replace("<rc><log><level>16</level></log></rc>", ""))
        srv.start_event()
        srv.start_pm()
        wait_running(srv)
        rcprobe(srv, "node", S, "1")
        rcprobe(srv, "map", f"{S}=1")
        rc = c.exec(S, ["pidof", "moxrc"], check=True).stdout.split()[0]
        before = server_ticks(c, rc, S)
        names = measure(c, [f"{INSTALL_PATH}/bin/moxgrp", "-n", "g1"], ROUNDS, S)
        served = (server_ticks(c, rc, S) - before) / os.sysconf("SC_CLK_TCK") / ROUNDS
        bare = measure(c, ["/bin/true"], ROUNDS, S)
        for name, m in (("moxgrp -n g1", names), ("bare process start", bare)):
            print(f"{name:20} {m['median'] * 1000:7.1f} ms median {1 / m['median']:7.1f}/s"
                  f" {m['cpu'] * 1000:6.2f} ms CPU")
        print(f"moxrc's CPU per moxgrp -n: {served * 1000:.2f} ms ({ROUNDS} rounds)")
        srv.stop_cluster()


if __name__ == "__main__":
    main()
