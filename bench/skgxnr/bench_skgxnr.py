#!/usr/bin/env python3
"""Node-membership provider on two simulated servers (the world of skgxnr_cluster: real
process manager and control daemons, the node map set by rcprobe):
- `skgxnreg` until it returns, that is until the reconfiguration it waits for has reached
  both servers' group segments (register, then deregister, ROUNDS times), against the
  anchor of the same run: the record a registration sends, sent through the API client
  alone (init, set, term), which is the round trip registration cannot avoid;
- CPU used by a process waiting in `skgxnpstat` with wait_time -1 (it polls ten times a
  second) over WAIT seconds, from the kernel's run-time count of its threads.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness \\
      python3 bench/skgxnr/bench_skgxnr.py [rounds]
"""

import os
import statistics
import sys
import time

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
os.environ.setdefault("MOX_SOURCE_DIR", SRC)
sys.path.insert(0, os.path.join(SRC, "server", "library", "skgxnr", "test"))
from test_skgxnr_cluster import fake, flag, held, lines, osm, world  # noqa: E402

from mox_harness import INSTALL_PATH, wait_for  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
WAIT = 10


def us_of(line):
    return int(line.rsplit("us=", 1)[1])


def ms(values):
    return f"{statistics.median(values) / 1000:.2f} ms (min {min(values) / 1000:.2f}, " \
        f"max {max(values) / 1000:.2f})"


def run_ns(c, server, pid):
    out = c.exec(server, ["sh", "-c", f"cat /proc/{pid}/task/*/schedstat"]).stdout
    return sum(int(line.split()[0]) for line in out.splitlines() if line.strip())


def main():
    with world() as c:
        regs = []
        for _ in range(ROUNDS):
            out = fake(c, "s1", "cin", "timed", "reg B -1 abcd -", "drg")
            reg = [l for l in out if l.startswith("reg ")][0]
            assert "reg ret=1 " in reg, out
            regs.append(us_of(reg))
        # mid -1 is what the deregistration left: the anchor changes nothing
        out = fake(c, "s1", f"apiset B 0 -1 {ROUNDS}")
        api = [int(v) for v in out[-1].split("us=")[1].split(",")]

        w = f"{INSTALL_PATH}/work"
        waiting = held(c, "s1", "pid", "cin", "reg W -1 aa -", "pstat 0", "pstat -1")
        wait_for(lambda: lines(waiting, "pstat "), 60, what="the first poll")
        pid = int(lines(waiting, "pid ")[0].split()[1])
        time.sleep(1)
        n0, t0 = run_ns(c, "s1", pid), time.monotonic()
        time.sleep(WAIT)
        n1, t1 = run_ns(c, "s1", pid), time.monotonic()
        # a second member on s2 is the reconfiguration that ends the wait
        other = held(c, "s2", "cin", "reg W -1 bb -", f"waitfile {w}/bench-end")
        wait_for(lambda: len(lines(waiting, "pstat ")) == 2, 60, what="the wait ended")
        flag(c, "s2", "bench-end")
        other.wait(60)
        waiting.wait(60)
        assert osm(c, "s1")[1].get(("W", 1), (None,))[0] is not None

        print(f"skgxnr bench, {ROUNDS} rounds, 2 servers")
        print(f"  skgxnreg until its reconfiguration:  {ms(regs)}")
        print(f"  API round trip alone (anchor):       {ms(api)}")
        print(f"  ratio of the medians:                "
              f"{statistics.median(regs) / statistics.median(api):.1f}")
        cpu = (n1 - n0) / 1e9
        print(f"  skgxnpstat wait -1: {cpu * 1000:.1f} ms of CPU in {t1 - t0:.1f} s "
              f"({cpu / (t1 - t0) * 100:.3f} % of one core)")


if __name__ == "__main__":
    main()
