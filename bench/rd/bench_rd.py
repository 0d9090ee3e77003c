#!/usr/bin/env python3
"""One analysis cycle of moxrd at 120 stored samples (two series, 75 candidates of up to 301
estimation steps each, with the 5-ms pauses), against the 60-s diagnosis interval, and the
daemon's memory, in the same run.

  Inside one simulated server with its event daemon and a stand-in of the system-resource
  agent: each run starts moxrd afresh, sends one sample (the first batch is dropped), then a
  seeded AR(1) series of 120 samples (CPU and free memory), and waits for the forecast file.
  Wall: from the daemon's log line of the intake that filled the store ("Memory_Average") to
  the forecast file's modification time. CPU: the daemon's user + system time from its start
  to the forecast (the intakes and start-up included, which are small beside the analysis).
  RSS: VmRSS and VmHWM of the daemon once the forecast is written.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness \\
      python3 bench/rd/bench_rd.py [runs]
"""

import calendar
import os
import random
import sys
import time

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server, log_times

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
BUILD = os.environ["MOX_BUILD_DIR"]
SEND = os.path.join(BUILD, "test-bin", "rdcomu_send")
STUB = os.path.join(BUILD, "test-bin", "rdagent-stub")
AGENT = f"{INSTALL_PATH}/ha/sra/bin/moxsrad"
LAUNCH = ("import os; os.environ['TZ'] = 'UTC'; "
          f"os.execv('{INSTALL_PATH}/bin/moxrd', ['moxrd'])")
FORECAST = "perf/system/statistical_analyze_list.csv"
TICK = os.sysconf("SC_CLK_TCK")


def ar1(n, seed, mean, phi, sigma):
    rnd = random.Random(seed)
    x, out = mean, []
    for _ in range(n):
        x = mean + phi * (x - mean) + rnd.gauss(0, sigma)
        out.append(x)
    return out


def send(s, samples):
    text = "".join(f"{t} {cpu:.6f} {total} {free}\n" for t, cpu, total, free in samples)
    r = s.run([SEND, "-"], input=text)
    assert r.returncode == 0, r.stdout + r.stderr


def proc(s, pid, name):
    return s.run(["cat", f"/proc/{pid}/{name}"]).stdout


def cpu_seconds(s, pid):
    fields = proc(s, pid, "stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def kb(status, key):
    for line in status.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def one_run(c, s, seed):
    s.clear_logs("rd")
    if os.path.exists(s.path(FORECAST)):
        os.unlink(s.path(FORECAST))
    job = c.start("s1", ["python3", "-c", LAUNCH], name="moxrd")
    wait_for(lambda: "rddata_control Start." in s.log("rd"), 30, what="data thread")
    pid = s.pids("moxrd")[0]
    base = calendar.timegm((2024, 6, 1, 0, 0, 0)) + seed * 86400
    send(s, [(base - 60, 10, 1000000, 900000)])
    wait_for(lambda: "pipe data dumped." in s.log("rd"), 30, what="first batch")
    cpu = ar1(120, seed, 40, 0.8, 4)
    free = ar1(120, seed + 1000, 500000, 0.7, 20000)
    send(s, [(base + 60 * k, cpu[k], 1000000, int(free[k])) for k in range(120)])
    wait_for(lambda: os.path.exists(s.path(FORECAST)), 300, interval=0.01, what="forecast")
    done = os.stat(s.path(FORECAST)).st_mtime
    used = cpu_seconds(s, pid)
    status = proc(s, pid, "status")
    start = log_times(s.log("rd"), "Memory_Average")[-1]
    for p in s.pids("moxrd"):
        s.run(["kill", "-USR1", str(p)])
    assert job.wait(60) == 0
    return done - start, used, kb(status, "VmRSS"), kb(status, "VmHWM")


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = Server(c, "s1")
        s.write("etc/mox.conf", conf.mox_conf(
            conf.cluster(api_port=29001, api_timeout=600, trns_port=29002),
            conf.servers(["s1"], lambda n: [(0, "198.18.1.1", None)])))
        s.write("etc/policy/rd.pol",
                "<root><rd><path>bin/moxrd</path><deactto>180</deactto>"
                "<main><waittime>1</waittime><interval>1</interval></main>"
                "<diagnosis><interval>1</interval></diagnosis></rd></root>\n")
        s.start_event()
        os.makedirs(s.path("ha/sra/bin"), exist_ok=True)
        with open(STUB, "rb") as src, open(s.path("ha/sra/bin/moxsrad"), "wb") as dst:
            dst.write(src.read())
        os.chmod(s.path("ha/sra/bin/moxsrad"), 0o755)
        c.start("s1", [AGENT], name="agent")
        print("run  analysis wall s  share of 60 s  daemon CPU s  VmRSS KB  VmHWM KB")
        for run in range(RUNS):
            wall, used, rss, hwm = one_run(c, s, run + 1)
            print(f"{run + 1:3d}  {wall:15.2f}  {100 * wall / 60:12.1f}%  {used:12.2f}"
                  f"  {rss:8d}  {hwm:8d}", flush=True)


if __name__ == "__main__":
    main()
