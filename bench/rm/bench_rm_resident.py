#!/usr/bin/env python3
"""Resident and user-mode monitors of moxrm inside a simulated server under the real moxpm,
with the fake resident program (mox-rm-fake) as their program.

  result:   a bad `monret` written into the row -> status 257, over 50 repetitions
            (expected within the interval ratio, 1 s here);
  restart:  a killed resident process -> its new pid in the row, over 50 repetitions;
  userw:    the period between two starts of a user-mode program that exits at once.
  Anchors measured in the same run: the one-second cycle of the monitor threads, and the
  fake's own fork/exec time (starter started -> its resident pid stored).

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/rm/bench_rm_resident.py
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "process", "rm", "test"))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import INSTALL_PATH, cluster, wait_for  # noqa: E402
from rmworld import Server, mon_row, mon_rows, start_mon, tmon  # noqa: E402
from test_rm_resident_cluster import (  # noqa: E402
    ctl, fake_starts, kill_res, prepare_res, resident)

REPEAT = int(os.environ.get("MOX_BENCH_REPEAT", "50"))


def summary(values):
    values = sorted(values)
    return (f"median {statistics.median(values):.3f} s, "
            f"p90 {values[int(len(values) * 0.9) - 1]:.3f} s, max {values[-1]:.3f} s")


def bench_result_and_restart(s):
    prepare_res(s, [resident("b")], ("tres",))
    ctl(s, "b", ret=0)
    start_mon(s)
    wait_for(lambda: mon_row(s, "b")["status"] == "1" and mon_row(s, "b")["monpid"] != "0", 30)
    to_failure, to_restart = [], []
    for _ in range(REPEAT):
        t0 = time.monotonic()
        ctl(s, "b", ret=5)
        wait_for(lambda: mon_row(s, "b")["status"] == "257", 30, interval=0.01)
        to_failure.append(time.monotonic() - t0)
        ctl(s, "b", ret=0)
        wait_for(lambda: mon_row(s, "b")["status"] == "1" and mon_row(s, "b")["monpid"] != "0", 60,
                 interval=0.01)
    for _ in range(REPEAT):
        pid = mon_row(s, "b")["monpid"]
        t0 = time.monotonic()
        s.run(["kill", "-9", pid])
        wait_for(lambda: mon_row(s, "b")["monpid"] not in ("0", pid), 30, interval=0.01)
        to_restart.append(time.monotonic() - t0)
    s.stop_cluster()
    return to_failure, to_restart


def bench_userw(s, starts=20):
    prepare_res(s, [tmon("u", type_="userw")], ("userw",))
    ctl(s, "u", exit=0)
    start_mon(s)
    wait_for(lambda: len(fake_starts(s, "u", "fg")) >= starts, 120)
    s.stop_cluster()
    with open(s.path("work/fake/u.log")) as f:
        return len([line for line in f if line.split()[1] == "fg"])


def fake_fork_exec(s, times=20):
    """The fake's own start: the starter returns once its resident process stored its pid."""
    durations = []
    for _ in range(times):
        s.pm_probe("mon-set", "tres", "b", "pid", "0")
        t0 = time.monotonic()
        s.run([f"{INSTALL_PATH}/bin/moxtres", "--monitor", "-n", "b"])
        durations.append(time.monotonic() - t0)
        wait_for(lambda: mon_row(s, "b")["monpid"] != "0", 10)
        s.run(["kill", "-9", mon_row(s, "b")["monpid"]])
    return durations


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = Server(c, "s1")
        prepare_res(s, [], ("tres",))
        s.start_event()
        try:
            failure, restart = bench_result_and_restart(s)
            print(f"bad monret -> 257 ({REPEAT}x): {summary(failure)} (cycle: 1 s)")
            print(f"killed resident -> new pid ({REPEAT}x): {summary(restart)} (cycle: 1 s)")
            kill_res(s)
            t0 = time.monotonic()
            n = bench_userw(s)
            print(f"userw restarts: {n} starts in {time.monotonic() - t0:.1f} s "
                  f"(restart delay: 1 s plus the one-second child poll)")
            kill_res(s)
            # Timing 1 and never started: the row exists, no thread starts the program.
            idle = resident("b").replace("<timing>0</timing>", "<timing>1</timing>").replace(
                "<target></target>", "<target>r1</target>")
            prepare_res(s, [idle], ("tres",), groups='<group name="g1"><resource name="exec@r1"/></group>')
            ctl(s, "b", ret=0)
            s.start_pm(wait_state=2)
            wait_for(lambda: any(r["name"] == "b" for r in mon_rows(s)), 30)
            print(f"fake fork/exec to pid stored: {summary(fake_fork_exec(s))}")
        finally:
            kill_res(s)


if __name__ == "__main__":
    main()
