#!/usr/bin/env python3
"""The stall monitor's cycle under load, and each method's stop against the resource
monitor's 3 s, in one simulated server and one run.

  1. Cycle length and jitter at interval 1 s (method "none", its level-8 lines, whose
     millisecond stamps mark the end of every cycle): idle, then beside 8 CPU burners and a
     memory hog, first under SCHED_FIFO 1 with mlockall (the shipped policy), then under
     policy 0 without the lock.
  2. Stop sequences, under the same load and the shipped policy: from SIGUSR1 (sent from
     the host straight to the monitor) to the end of the process, for "none" (the installed
     program) and "softdog", "ipmi", "ipmi(Tallmast Option)" and "keepalive" (the test form,
     whose devices are recorded, whose module commands and IPMI tool are recording scripts of
     the tree and whose BMC is the scripted stand-in).

Run as root after building the default preset and staging its install tree, with the
server's processes on two cores so that the burners compete with the monitor:
  cmake --build --preset default && cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage PYTHONPATH=tests/harness \\
      taskset -c 13,14 python3 bench/userw/bench_userw.py [cycles]
"""

import os
import shutil
import signal
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import Server, log_times

USERW = f"{INSTALL_PATH}/bin/moxuserw"
REC = f"{INSTALL_PATH}/bin/moxuserw-rec"
RECORDING = os.path.join(os.path.abspath(os.environ["MOX_BUILD_DIR"]), "test-bin",
                         "moxuserw-rec")
STUBS = f"{INSTALL_PATH}/work/stubs"
STUB = r"""#!/bin/sh
echo "${0##*/} $*" >> "${0%/work/stubs/*}/work/stub.log"
[ "${0##*/}" = mknod ] && : > "$1"
exit 0
"""
TOOL = r"""#!/bin/sh
echo "$*" >> "${0%/work/stubs/*}/work/ipmi.log"
"""
HOG = r"""
import time
while True:
    b = bytearray(2 << 30)
    for i in range(0, len(b), 4096):
        b[i] = 1
    del b
    time.sleep(0.05)
"""


def conf(name, method, schedule, mlock, extra=""):
    return ("<root><userw><log><level>8</level><size>50000000</size></log></userw>"
            f'<monitor><types name="userw"/><userw name="{name}"><polling>'
            "<interval>1</interval><timeout>90</timeout></polling><parameters>"
            f"<method>{method}</method><usehb>0</usehb><execact>0</execact>"
            f"<mlock>{mlock}</mlock><sched><schedule>{schedule}</schedule>"
            f"<priority>1</priority></sched>{extra}</parameters></userw></monitor></root>")


def host_pid(job):
    """The host's pid of the monitor that nsenter started for the job."""
    def child():
        for task in os.listdir(f"/proc/{job.popen.pid}/task"):
            kids = open(f"/proc/{job.popen.pid}/task/{task}/children").read().split()
            if kids:
                return int(kids[0])
        return None
    return wait_for(child, 20, what="the monitor's pid")


def cycles(s, name, method, schedule, mlock, count):
    s.write("etc/mox.conf", conf(name, method, schedule, mlock))
    s.clear_logs("userw")
    job = s.c.start(s.name, [USERW, "--monitor", "-n", name])
    wait_for(lambda: len(log_times(s.log("userw"), "Current time ")) >= count + 1,
             count * 3 + 30, interval=1, what=f"{count} cycles")
    os.kill(host_pid(job), signal.SIGUSR1)
    assert job.wait(20) == 0
    wait_for(lambda: "log_term(" in s.log("userw"), 20, what="the monitor's last line")
    log = s.log("userw")
    assert ("mlockall(MCL_FUTURE) succeeded." in log) == (mlock == "yes"), log[-3000:]
    assert ("sched_setscheduler(" in log) == (schedule != 0)
    assert "sched_setscheduler(" not in log or ") succeeded." in log.split("sched_setscheduler(")[1]
    ends = log_times(log, "Current time ")
    periods = [(b - a) * 1000 for a, b in zip(ends, ends[1:])][:count]
    ticks = []
    before = None
    for line in log.splitlines():
        if "Before time " in line:
            before = int(line.rsplit(" ", 1)[1])
        elif "Current time " in line and before is not None:
            ticks.append(int(line.rsplit(" ", 1)[1]) - before)
    return periods, ticks[:count]


def show(label, periods, ticks):
    p = sorted(periods)
    q = lambda f: p[min(len(p) - 1, int(f * len(p)))]  # noqa: E731
    print(f"{label:<34} {len(p):4d} {statistics.mean(p):8.1f} {statistics.pstdev(p):7.1f} "
          f"{q(0.5):8.1f} {q(0.99):8.1f} {p[-1]:8.1f} {max(ticks):6d}")


def prepare_methods(s):
    shutil.copy(RECORDING, s.path("bin", "moxuserw-rec"))
    for name in ("insmod", "rmmod", "mknod"):
        s.write(f"work/stubs/{name}", STUB, 0o755)
    s.write("work/stubs/wdt", TOOL, 0o755)
    release = s.run(["uname", "-r"]).stdout.strip()
    s.write(f"work/mods/{release}/softdog.ko", "")
    for mod in (f"khb/distribution/current/moxkhb-{release}.ko",
                f"ka/distribution/current/moxka-{release}.ko"):
        s.write(f"drivers/{mod}", "")
    s.write("work/bmc-script", "cmd=0x25 always 00 04 01 00 00 84 03 84 03\n")
    commands = (f"<insmod>{STUBS}/insmod</insmod><rmmod>{STUBS}/rmmod</rmmod>"
                f"<mknod>{STUBS}/mknod</mknod>")
    return [
        ("none", USERW, "", None),
        ("softdog", REC, commands
         + f"<driverpath>{INSTALL_PATH}/work/mods/%s/softdog.ko</driverpath>", "userw-dev"),
        ("ipmi", REC, f"<ipmipath>{STUBS}/wdt</ipmipath>", "ipmi"),
        ("ipmi(Tallmast Option)", REC, "<iofencingaction>RESET</iofencingaction>", "bmc"),
        ("keepalive", REC, commands, "userw-dev"),
    ]


def stops(s, methods, repeats):
    rows = []
    for method, program, extra, record in methods:
        took = []
        inside = []
        for _ in range(repeats):
            s.write("etc/mox.conf", conf("ust", method, 1, "yes", extra))
            s.c.exec(s.name, "rm -f /dev/moxkhb /dev/moxka")
            for f in ("userw-dev.log", "stub.log", "ipmi.log", "bmc.log"):
                if os.path.exists(s.path("work", f)):
                    os.unlink(s.path("work", f))
            s.clear_logs("userw")
            job = s.c.start(s.name, [program, "--monitor", "-n", "ust"])
            # Armed and fed once: the first cycle has begun its wait.
            wait_for(lambda: "Maxprogress time" in s.log("userw"), 30, what=f"{method} cycling")
            pid = host_pid(job)
            start = time.monotonic()
            os.kill(pid, signal.SIGUSR1)
            assert job.wait(20) == 0, (method, s.log("userw")[-2000:])
            took.append((time.monotonic() - start) * 1000)
            # The event daemon writes the lines after the fact: its last one may lag.
            wait_for(lambda: "log_term(" in s.log("userw"), 20, what="the monitor's last line")
            log = s.log("userw")
            received = log_times(log, "Receive signal.")
            ended = log_times(log, "log_term(")
            inside.append((ended[-1] - received[-1]) * 1000)
            if record is not None:
                assert s.read(f"work/{record}.log"), method
        rows.append((method, took, inside))
    return rows


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 60
    with cluster(["b1"], networks=["ic1"]) as c:
        s = Server(c, "b1")
        s.write("etc/mox.conf", conf("bidle", "none", 1, "yes"))
        s.start_event()  # the log settings segment
        print(f"cycles at interval 1 s: count, period mean, stddev, p50, p99, max (ms); "
              f"longest cycle (ticks of {os.sysconf('SC_CLK_TCK')} Hz)")
        show("idle, SCHED_FIFO 1 + mlockall", *cycles(s, "bidle", "none", 1, "yes", count))
        load = [c.start("b1", ["sh", "-c", "while :; do :; done"], name=f"burn{i}")
                for i in range(8)]
        load.append(c.start("b1", ["python3", "-c", HOG], name="hog"))
        try:
            time.sleep(5)
            show("loaded, SCHED_FIFO 1 + mlockall", *cycles(s, "bfifo", "none", 1, "yes", count))
            show("loaded, policy 0, no lock", *cycles(s, "bzero", "none", 0, "no", count))
            rows = stops(s, prepare_methods(s), 5)
        finally:
            # Each load job is its own session: nsenter and what it runs in the server.
            for job in load:
                os.killpg(job.popen.pid, signal.SIGKILL)
        print("\nstop under load, SCHED_FIFO 1 (5 runs): SIGUSR1 to the process's end, "
              "median / max ms; in the log, 'Receive signal.' to its last line")
        for method, took, inside in rows:
                print(f"{method:<24} {statistics.median(took):8.1f} {max(took):8.1f}   "
                  f"log {statistics.median(inside):7.1f} {max(inside):7.1f}   allowed 3000")


if __name__ == "__main__":
    main()
