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
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "process", "pm", "test"))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import INSTALL_PATH, cluster, wait_for  # noqa: E402
from test_pm_cluster import start_event_daemon  # noqa: E402
from test_rm_monitor_cluster import tmon  # noqa: E402
from test_rm_resident_cluster import ResServer, resident  # noqa: E402

REPEAT = int(os.environ.get("MOX_BENCH_REPEAT", "50"))


def summary(values):
    values = sorted(values)
    return (f"median {statistics.median(values):.3f} s, "
            f"p90 {values[int(len(values) * 0.9) - 1]:.3f} s, max {values[-1]:.3f} s")


def bench_result_and_restart(s):
    s.prepare_res([resident("b")], ("tres",))
    s.ctl("b", ret=0)
    s.start()
    wait_for(lambda: s.row("b")["status"] == "1" and s.row("b")["monpid"] != "0", 30)
    to_failure, to_restart = [], []
    for _ in range(REPEAT):
        t0 = time.monotonic()
        s.ctl("b", ret=5)
        wait_for(lambda: s.row("b")["status"] == "257", 30, interval=0.01)
        to_failure.append(time.monotonic() - t0)
        s.ctl("b", ret=0)
        wait_for(lambda: s.row("b")["status"] == "1" and s.row("b")["monpid"] != "0", 60,
                 interval=0.01)
    for _ in range(REPEAT):
        pid = s.row("b")["monpid"]
        t0 = time.monotonic()
        s.run(["kill", "-9", pid])
        wait_for(lambda: s.row("b")["monpid"] not in ("0", pid), 30, interval=0.01)
        to_restart.append(time.monotonic() - t0)
    s.stop_pm()
    return to_failure, to_restart


def bench_userw(s, starts=20):
    s.prepare_res([tmon("u", type_="userw")], ("userw",))
    s.ctl("u", exit=0)
    s.start()
    wait_for(lambda: len(s.starts("u", "fg")) >= starts, 120)
    s.stop_pm()
    with open(s.path("work/fake/u.log")) as f:
        return len([line for line in f if line.split()[1] == "fg"])


def fake_fork_exec(s, times=20):
    """The fake's own start: the starter returns once its resident process stored its pid."""
    durations = []
    for _ in range(times):
        s.probe("mon-set", "tres", "b", "pid", "0")
        t0 = time.monotonic()
        s.run([f"{INSTALL_PATH}/bin/moxtres", "--monitor", "-n", "b"])
        durations.append(time.monotonic() - t0)
        wait_for(lambda: s.row("b")["monpid"] != "0", 10)
        s.run(["kill", "-9", s.row("b")["monpid"]])
    return durations


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = ResServer(c, "s1")
        s.prepare_res([], ("tres",))
        start_event_daemon(s)
        try:
            failure, restart = bench_result_and_restart(s)
            print(f"bad monret -> 257 ({REPEAT}x): {summary(failure)} (cycle: 1 s)")
            print(f"killed resident -> new pid ({REPEAT}x): {summary(restart)} (cycle: 1 s)")
            s.kill_all()
            t0 = time.monotonic()
            n = bench_userw(s)
            print(f"userw restarts: {n} starts in {time.monotonic() - t0:.1f} s "
                  f"(restart delay: 1 s plus the one-second child poll)")
            s.kill_all()
            # Timing 1 and never started: the row exists, no thread starts the program.
            idle = resident("b").replace("<timing>0</timing>", "<timing>1</timing>").replace(
                "<target></target>", "<target>r1</target>")
            s.prepare_res([idle], ("tres",), groups='<group name="g1"><resource name="exec@r1"/></group>')
            s.ctl("b", ret=0)
            s.start_pm()
            wait_for(lambda: any(r["name"] == "b" for r in s.rows()), 30)
            print(f"fake fork/exec to pid stored: {summary(fake_fork_exec(s))}")
        finally:
            s.kill_all()


if __name__ == "__main__":
    main()
