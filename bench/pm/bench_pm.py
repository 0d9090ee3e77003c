#!/usr/bin/env python3
"""Process manager start and stop times inside a simulated server.

  start: moxpm started -> all slots ready (actstat 2), with three stand-in daemons that
         each signal readiness READY_MS after their start; compared with the sum of the
         stand-ins' own readiness times (what a strictly sequential start must cost).
  stop:  stop requested by command -> request answered, and -> moxpm ended.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/pm/bench_pm.py [runs] [ready_ms]
"""

import os
import shutil
import statistics
import sys

from mox_harness import INSTALL_PATH, cluster

BUILD = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
PROBE = os.path.join(BUILD, "test-bin", "mox-pm-probe")
STANDIN = os.path.join(BUILD, "test-bin", "mox-pm-standin")
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
READY_MS = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def write(tree, rel, text):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def prepare(tree, name):
    for pol, text in {
        "all.pol": f"<root><all><path>{INSTALL_PATH}</path><core>0</core></all></root>",
        "cluster.pol": "<root><cluster/></root>",
        "log.pol": "<root><log/></root>",
    }.items():
        if not os.path.exists(os.path.join(tree, "etc/policy", pol)):
            write(tree, f"etc/policy/{pol}", text)
    slots = "".join(f"<exec{i}><type>{t}</type><wait>10</wait><recover>1</recover></exec{i}>"
                    for i, t in enumerate(("nm", "rc", "rm")))
    write(tree, "etc/policy/pm.pol", f"<root><pm><path>bin/moxpm</path>{slots}"
          "<exec3><type></type></exec3></pm></root>")
    write(tree, "etc/mox.conf", f'<root><server name="{name}"/></root>')
    for daemon, notice in (("moxnm", 1), ("moxrc", 2), ("moxrm", 3)):
        shutil.copy(STANDIN, os.path.join(tree, "bin", daemon))
        write(tree, f"work/standin/{daemon}", f"notice={notice}\nready_ms={READY_MS}\n")


def main():
    server = "bench1"
    with cluster([server], networks=["ic1"]) as c:
        c.check_standins(server)
        tree = os.path.join(c.dir, "servers", server, "tree")
        prepare(tree, server)
        starts, answers, ends = [], [], []
        for _ in range(RUNS):
            r = c.exec(server, ["sh", "-c", f'{PROBE} now; {INSTALL_PATH}/bin/moxpm; '
                                f'{PROBE} waitstate 2'], check=True)
            t0, t1 = (int(x) for x in r.stdout.split())
            starts.append(t1 - t0)
            r = c.exec(server, ["sh", "-c", f'{PROBE} now; {PROBE} post 0x1000001 all cl '
                                f'--wait 120; {PROBE} now; while pidof moxpm >/dev/null; '
                                f'do sleep 0.001; done; {PROBE} now'], check=True)
            t0, t1, t2 = (int(x) for x in r.stdout.split())
            answers.append(t1 - t0)
            ends.append(t2 - t0)
        print(f"runs: {RUNS}, stand-in readiness {READY_MS} ms each, "
              f"sum of readiness times {3 * READY_MS} ms")
        for label, values in (("start to all ready", starts), ("stop answered", answers),
                              ("stop to moxpm ended", ends)):
            print(f"{label:22s} median {statistics.median(values):7.1f} ms   "
                  f"min {min(values):6d} ms   max {max(values):6d} ms")


if __name__ == "__main__":
    main()
