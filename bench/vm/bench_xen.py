#!/usr/bin/env python3
"""The VM agent's XenServer row inside a simulated server, against the SDK stand-in and
the pool service stand-in over HTTPS (tests/tools/xen-service), as the xen_cluster suite
sets them up:

  moxvm --active of a halted VM and --deactive of a running one (login, look-ups, the
  call, for the stop the poll's first check, logout; each request one HTTPS exchange);
  moxvm --active whose VM.start_on is never answered, reqtimeout 2: the agent's wall time
  to its exit 18 against the request time-out.

Run as root after building and staging the install tree, for example:
  cmake --install build/ci --prefix build/ci/stage
  MOX_BUILD_DIR=build/ci MOX_STAGE=build/ci/stage MOX_SOURCE_DIR=. \\
      PYTHONPATH=tests/harness:server/resource/vm/test python3 bench/vm/bench_xen.py [runs]
"""

import statistics
import sys

from mox_harness import cluster
from test_xen_cluster import XenServer, pool

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20


def summary(name, values, unit="ms"):
    print(f"{name:<52} median {statistics.median(values):8.1f} {unit}"
          f"   min {min(values):8.1f}   max {max(values):8.1f}")


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        s = XenServer(c, "s1")
        s.prepare()
        s.set_pool(pool(vm1=("Halted", None, {})))
        s.serve(s.good)
        try:
            start, stop = [], []
            for _ in range(RUNS):
                r = s.act("--active")
                assert r.returncode == 0, r
                start.append(r.seconds * 1000)
                r = s.act("--deactive")
                assert r.returncode == 0, r
                stop.append(r.seconds * 1000)
            summary("moxvm --active (VM halted)", start)
            summary("moxvm --deactive (VM running here)", stop)
            s.configure(reqtimeout=2)
            hung = []
            for _ in range(max(RUNS // 4, 3)):
                s.set_pool(pool(vm1=("Halted", None, {})), hang=["VM.start_on"])
                r = s.act("--active")
                assert r.returncode == 18, r
                hung.append(r.seconds * 1000)
            s.set_pool(pool(vm1=("Halted", None, {})))
            summary("moxvm --active, start_on unanswered, reqtimeout 2 s", hung)
        finally:
            s.service.stop()


if __name__ == "__main__":
    main()
