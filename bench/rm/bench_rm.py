#!/usr/bin/env python3
"""Resource monitor moxrm inside a simulated server under the real moxpm.

  start N:  moxrm started -> its readiness signal and -> N monitor rows registered, for
            N = 1, 64, 256; baseline: the same monitor keys read in a bare loop through
            libmoxxml (rm_keys_bench) in the same run.
  stop:     cluster stop with 256 running monitors -> moxrm ended; baseline: the notice
            poll of one second.
  load:     200 monitors at a 1 s interval whose program exits 0 at once: CPU seconds of
            moxrm per second, its threads, and forks per second; baseline: a shell loop
            forking the same program 200 times a second.
  detect:   a monitor with nretry R failing from a given moment -> status 257, against
            (R + 1) runs, plus an interval with intvflg.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/rm/bench_rm.py
"""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "process", "rm", "test"))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import INSTALL_PATH, cluster, wait_for  # noqa: E402
from rmworld import (  # noqa: E402
    Server, kill_mon, mon_row, mon_rows, plan, prepare_mon, start_mon, tmon, tmon_runs)

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
KEYS = os.path.join(BUILD, "test-bin", "rm_keys_bench")


def clock():
    return time.monotonic()


def stamp(text, marker, first=False):
    """Seconds of the day of the first or last log line holding marker."""
    lines = [line for line in text.splitlines() if marker in line]
    line = lines[0] if first else lines[-1]
    hms = re.search(r" (\d\d):(\d\d):(\d\d\.\d+)\[", line)
    return int(hms.group(1)) * 3600 + int(hms.group(2)) * 60 + float(hms.group(3))


def rm_cpu(s):
    pid = s.pids("moxrm")[0]
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tck, int(fields[17])


def bench_start(s, count):
    names = [f"m{i}" for i in range(count)]
    prepare_mon(s, [tmon(n, interval=60) for n in names])
    for n in names:
        plan(s, n, "0")
    s.start_pm(wait_state=2)
    wait_for(lambda: len(mon_rows(s)) == count, 120, what="rows")
    # Measured on moxrm's own clock: its start line, its readiness line, the last row added.
    lines = s.log("rm").splitlines()
    last = max(i for i, line in enumerate(lines) if "start Resource Monitor" in line)
    run = "\n".join(lines[last:])
    start = stamp(run, "start Resource Monitor", first=True)
    ready = stamp(run, "reply initialized.") - start
    rows = stamp(run, "monitor added.") - start
    r = s.run([KEYS, "tmon", "m", str(count)])
    base = float(r.stdout.split()[0]) / 1000 if r.returncode == 0 else float("nan")
    return ready, rows, base


def running_monitors(s, count, interval, runs):
    """moxrm with count monitors whose program exits 0 at once, each run `runs` times."""
    names = [f"m{i}" for i in range(count)]
    prepare_mon(s, [tmon(n, interval=interval) for n in names])
    for n in names:
        plan(s, n, "0")
    start_mon(s)
    wait_for(lambda: all(len(tmon_runs(s, n)) >= runs for n in names), 300, what="monitors running")
    return names


def bench_stop(s):
    running_monitors(s, 256, 60, 1)
    t0 = clock()
    s.pm_probe("post", "0x1000001", "all", "cl")
    wait_for(lambda: not s.pids("moxrm"), 120, what="moxrm ended", interval=0.01)
    stop = clock() - t0
    wait_for(s.pm_gone, 60)
    return stop


def bench_load(s, seconds=10):
    names = running_monitors(s, 200, 1, 2)
    cpu0, _ = rm_cpu(s)
    runs0 = sum(len(tmon_runs(s, n)) for n in names)
    t0 = clock()
    time.sleep(seconds)  # the measured span
    cpu1, threads = rm_cpu(s)
    runs1 = sum(len(tmon_runs(s, n)) for n in names)
    span = clock() - t0
    s.stop_cluster()
    # Baseline: the same program forked 200 times a second by a shell loop.
    loop = (f"i=0; end=$(( $(date +%s) + {seconds} )); while [ $(date +%s) -lt $end ]; do "
            f"j=0; while [ $j -lt 200 ]; do {INSTALL_PATH}/bin/tmon.sh --monitor -n m0; "
            "j=$((j+1)); done; i=$((i+200)); sleep 1; done; echo $i")
    t1 = clock()
    r = s.run(["sh", "-c", loop])
    base_span = clock() - t1
    base = int(r.stdout.split()[-1]) / base_span if r.returncode == 0 else float("nan")
    return (cpu1 - cpu0) / span, threads, (runs1 - runs0) / span, base


def bench_detect(s, retry, intvflg):
    rm = f"<polling><reconfirmation><intvflg>{intvflg}</intvflg></reconfirmation></polling>"
    prepare_mon(s, [tmon("d", interval=2, retry=retry)], rm=rm)
    plan(s, "d", "0")
    start_mon(s)
    wait_for(lambda: tmon_runs(s, "d"), 30, what="first run")
    t0 = clock()
    plan(s, "d", "1")
    wait_for(lambda: mon_row(s, "d")["status"] == "257", 60, what="detection", interval=0.01)
    latency = clock() - t0
    s.stop_cluster()
    expected = (retry + 1) * 2 + (2 if intvflg else 0)
    return latency, expected


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = Server(c, "s1")
        prepare_mon(s, [])
        s.start_event()
        try:
            for count in (1, 64, 256):
                ready, rows, base = bench_start(s, count)
                print(f"start {count:3d} monitors: readiness {ready:.3f} s, rows {rows:.3f} s;"
                      f" bare key loop {base:.3f} s")
                s.stop_cluster()
                kill_mon(s)
            print(f"stop with 256 monitors: {bench_stop(s):.3f} s (notice poll: 1 s)")
            kill_mon(s)
            cpu, threads, forks, base = bench_load(s)
            print(f"200 monitors at 1 s: {cpu:.3f} CPU s/s, {threads} threads, "
                  f"{forks:.1f} runs/s; shell loop {base:.1f} runs/s")
            kill_mon(s)
            for retry, intvflg in ((0, 0), (2, 0), (2, 1)):
                latency, expected = bench_detect(s, retry, intvflg)
                print(f"detection nretry {retry} intvflg {intvflg}: {latency:.2f} s "
                      f"(up to about {expected} s expected at interval 2 s)")
                kill_mon(s)
        finally:
            kill_mon(s)


if __name__ == "__main__":
    main()
