#!/usr/bin/env python3
"""The ESX row of moxvm against the vSphere simulator inside one simulated server: the
requests of one lookup and of one migration as the simulator's request log shows them,
with the wall time of the agent's runs.

  moxvm --deactive of a powered-off VM: the session set-up, then one lookup (the stop
  finds the VM off and asks nothing more); moxvm --migrate -d srv2 with migratetimeout 30
  against a VM that moves after 2 s: set-up, lookup, migration, the watch's lookups.

Run as root after building and staging the install tree, for example:
  cmake --install build/ci --prefix build/ci/stage
  MOX_BUILD_DIR=build/ci MOX_STAGE=build/ci/stage \\
      PYTHONPATH=tests/harness:server/resource/vm/test python3 bench/esx/bench_esx.py [runs]
"""

import statistics
import sys

from mox_harness import cluster
from mox_harness import vsphere
from test_esx_cluster import INIT, EsxServer, vm, world

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 10


def summary(name, values, unit="ms"):
    print(f"{name:<44} median {statistics.median(values):8.1f} {unit}"
          f"   min {min(values):8.1f}   max {max(values):8.1f}")


def segments(calls):
    """The calls split where each operation's session check begins."""
    out = []
    for c in calls:
        if c == "RetrieveProperties SessionManager currentSession" or not out:
            out.append([])
        out[-1].append(c)
    return out


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        sim = vsphere.VSphere(c, "s1", listen=["127.0.0.1:443"], names=["vc"],
                              ips=["127.0.0.1"])
        s = EsxServer(c, "s1")
        s.prepare(sim)
        sim.call("delays", set={"migrate": 2})
        stops, migrations = [], []
        for _ in range(RUNS):
            sim.call("world", spec=world(s.ip, [vm("vm1", power="poweredOff")]))
            r = s.act("--deactive")
            assert r.returncode == 0, (r, s.log())
            calls = s.calls()
            assert calls[:3] == INIT, calls
            # The stop's lookup, then the poll's check, each beginning with a session check.
            stop = segments(calls[3:])
            stops.append(r.seconds * 1000)

            sim.call("world", spec=world(s.ip, [vm("vm1")]))
            r = s.act("--migrate", "-d", "srv2")
            assert r.returncode == 0, (r, s.log())
            migrate = segments(s.calls()[3:])
            migrations.append(r.seconds * 1000)
        lookup = stop[0]
        print(f"one lookup: {len(lookup)} requests: {', '.join(lookup)}")
        print(f"a stop of a VM that is off: {len(stop)} lookups (the stop's, the poll's)")
        print(f"one migration: {len(migrate[1])} requests: {', '.join(migrate[1])}")
        print(f"the migration run: {len(migrate)} session checks: a lookup, the migration, "
              f"{len(migrate) - 2} watch lookups of {[len(x) for x in migrate[2:]]} requests")
        summary("moxvm --deactive, VM off (set-up, two lookups)", stops)
        summary("moxvm --migrate (VM moves after 2 s)", migrations)


if __name__ == "__main__":
    main()
