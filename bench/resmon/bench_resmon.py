#!/usr/bin/env python3
"""The resident monitors moxosmw and moxbmcw on one simulated server, in one run.

  osmw cycle:  32 registered groups on 32 sleep processes, interval 0: cycles a second
               (counted by a group thread's trace line), so the length of a cycle, and the
               daemon's CPU time per cycle; baseline: a shell loop doing `kill -0` and `readlink /proc/PID/exe`
               on the same 32 processes, its passes a second and CPU time per pass.
  osmw memory: the daemon's resident size (VmRSS, VmHWM) with 16-KiB check-thread stacks
               and with the system's default stacks.
  bmcw:        a BMC that stops answering (the test build's stand-in) with time-out 2 and
               reconfirmation 1: the time between the two "monitor timeout." lines less the
               interval, against time-out x ratio.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/resmon/bench_resmon.py [seconds]
"""

import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["MOX_BUILD_DIR"] = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
os.environ.setdefault("MOX_STAGE", os.path.join(os.environ["MOX_BUILD_DIR"], "stage"))

from mox_harness import INSTALL_PATH, cluster, conf, wait_for  # noqa: E402
from mox_harness.world import TESTBIN, Server  # noqa: E402

RCPROBE = os.path.join(TESTBIN, "rcprobe")
HOST = os.path.join(TESTBIN, "moxapisv_host")
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
GROUPS = 32
S = "s1"
TCK = os.sysconf("SC_CLK_TCK")

SHELL_LOOP = r'''
end=$(( $(date +%s) + $1 )); shift; n=0
while [ "$(date +%s)" -lt "$end" ]; do
  for p in "$@"; do kill -0 "$p" && readlink "/proc/$p/exe" >/dev/null; done
  n=$((n + 1))
done
echo "$n"
'''


def mox_conf(stack, monitors, level=4):
    return conf.mox_conf(
        conf.cluster(api_port=29001, api_timeout=30, trns_port=29002, name="c",
                     extra="<ocw><use>1</use></ocw>"),
        conf.servers([S], lambda n: [(0, "198.18.1.1", None)]),
        conf.heartbeat({"lanhb": ["lanhb1"]}),
        f"<rm><thread><stacksize>{stack}</stacksize></thread></rm>"
        f"<osmw><log><level>{level}</level></log></osmw>",
        conf.monitors(monitors, ("osmw", "bmcw")))


def osmw_monitor(interval):
    return (f'<osmw name="osmw1"><polling><interval>{interval}</interval><timeout>10</timeout>'
            "<reconfirmation>0</reconfirmation></polling></osmw>")


def bmcw_monitor():
    return ('<bmcw name="bmcw1"><polling><interval>1</interval><timeout>2</timeout>'
            "<reconfirmation>1</reconfirmation></polling></bmcw>")


def cpu_seconds(pid):
    """User and system time of a process and all its threads."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TCK


def host_pid(c, pid):
    """The host's id of a process that has `pid` in the server's PID namespace."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                for line in f:
                    if line.startswith("NSpid:"):
                        ids = line.split()[1:]
                        if len(ids) > 1 and ids[-1] == str(pid) and \
                                os.readlink(f"/proc/{entry}/ns/pid") == \
                                os.readlink(f"/proc/{c.pid(S)}/ns/pid"):
                            return int(entry)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    raise RuntimeError(f"no host process for {pid}")


def memory(hpid):
    out = {}
    with open(f"/proc/{hpid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = line.split(":")[1].strip()
    return out


def start(s, program, name):
    assert s.run([RCPROBE, "mon-preset", program[3:], name]).returncode == 0
    assert s.run([f"{INSTALL_PATH}/bin/{program}", "--monitor", "-n", name],
                 timeout=60).returncode == 0
    out = s.run([RCPROBE, "mon-show", program[3:], name]).stdout
    return int(re.search(r"monpid=(\d+)", out).group(1))


def stop(s, program, pid):
    s.c.exec(S, ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in s.pids(program), 20, what=f"{program} ended")


def osmw_run(s, c, level):
    """moxosmw with interval 0 at a log level: (cycles counted, seconds, CPU seconds)."""
    s.write("etc/mox.conf", mox_conf(16384, osmw_monitor(0), level))
    s.clear_logs("osmw")
    pid = start(s, "moxosmw", "osmw1")
    hpid = host_pid(c, pid)
    time.sleep(2)
    done0 = s.log("osmw").count("gid: 0 | monitor completion.")
    cpu0, t0 = cpu_seconds(hpid), time.monotonic()
    time.sleep(SECONDS)
    cpu1, t1 = cpu_seconds(hpid), time.monotonic()
    done1 = s.log("osmw").count("gid: 0 | monitor completion.")
    stop(s, "moxosmw", pid)
    return done1 - done0, t1 - t0, cpu1 - cpu0


def bench_osmw(s, c, pids):
    # Cycles are counted by the group threads' trace lines (level 8); the CPU figure of
    # the daemon without them comes from a run at level 4 over the same cycle rate.
    cycles, secs, cpu8 = osmw_run(s, c, 8)
    _, secs4, cpu4 = osmw_run(s, c, 4)
    rate = cycles / secs
    print(f"osmw cycle ({GROUPS} groups, interval 0): {rate:.1f} cycles/s, "
          f"{1000 / rate:.0f} ms a cycle; CPU {cpu4 / secs4 / rate * 1000:.2f} ms a cycle "
          f"({cpu8 / cycles * 1000:.2f} ms with the trace lines)")
    args = " ".join(str(p) for p in pids)
    t0 = time.monotonic()
    r = s.run(["sh", "-c", f"time -p sh -c '{SHELL_LOOP}' loop {int(SECONDS)} {args}"],
              timeout=SECONDS + 60)
    passes = int(r.stdout.split()[0])
    cpu = sum(float(v) for k, v in re.findall(r"^(user|sys) (\S+)", r.stderr, re.M))
    print(f"shell loop (kill -0, readlink): {passes / (time.monotonic() - t0):.1f} passes/s, "
          f"{cpu / max(passes, 1) * 1000:.2f} ms CPU per pass")


def bench_memory(s, c):
    for stack, label in ((16384, "16-KiB stacks"), (0, "default stacks")):
        s.write("etc/mox.conf", mox_conf(stack, osmw_monitor(1)))
        pid = start(s, "moxosmw", "osmw1")
        time.sleep(3)
        print(f"osmw memory, {label}: {memory(host_pid(c, pid))}")
        stop(s, "moxosmw", pid)


def bench_bmcw(s):
    s.write("etc/mox.conf", mox_conf(16384, bmcw_monitor()))
    s.write("work/bmc-standin", "answer 00 01\n")
    s.clear_logs("bmcw")
    pid = start(s, "moxbmcw", "bmcw1")
    time.sleep(2)
    s.write("work/bmc-standin", "hang\n")
    wait_for(lambda: s.log("bmcw").count("monitor timeout.") >= 2, 30, what="two time-outs")
    stamps = [line for line in s.log("bmcw").splitlines() if "monitor timeout." in line]

    def secs(line):
        h, m, sec = re.search(r" (\d\d):(\d\d):(\d\d\.\d+)\[", line).groups()
        return int(h) * 3600 + int(m) * 60 + float(sec)
    gap = secs(stamps[1]) - secs(stamps[0]) - 1
    print(f"bmcw: reported time-out {gap:.2f} s after the cycle's start, time-out x ratio 2 s")
    stop(s, "moxbmcw", pid)


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        s = Server(c, S)
        shutil.copy(os.path.join(TESTBIN, "moxbmcw-standin"), s.path("bin", "moxbmcw"))
        s.write("etc/mox.conf", mox_conf(16384, osmw_monitor(0) + bmcw_monitor()))
        s.start_event()
        for argv in (["nm-up"], ["rm-grp", "g0", "-"], ["mon", "osmw", "osmw1", "1"],
                     ["mon", "bmcw", "bmcw1", "1"], ["cm-action", "0"], ["osm-reset"]):
            assert s.run([RCPROBE, *argv]).returncode == 0, argv
        s.write("work/api.script", "11 0 names s1\n78 0\n")
        host = c.start(S, [HOST, "--script", f"{INSTALL_PATH}/work/api.script"])
        wait_for(lambda: "ready" in host.output(), 10, what="API host")
        pids = []
        for i in range(GROUPS):
            pid = int(c.exec(S, "sleep 100000 >/dev/null 2>&1 & echo $!", check=True).stdout)
            exe = c.exec(S, ["readlink", f"/proc/{pid}/exe"], check=True).stdout.strip()
            assert s.run([RCPROBE, "osm-grp", f"G{i}", str(pid), exe]).returncode == 0
            pids.append(pid)
        bench_osmw(s, c, pids)
        bench_memory(s, c)
        bench_bmcw(s)


if __name__ == "__main__":
    main()
