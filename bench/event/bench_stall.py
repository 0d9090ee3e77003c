#!/usr/bin/env python3
"""Commands while moxevent takes no records.

On two simulated servers with moxevent and moxtrnsv running, "moxcl --status" on s1 is
timed ROUNDS times with moxevent running; then moxevent on s1 is stopped (SIGSTOP) for
10 s and the command is run in turn for as long as it stays stopped (each run also makes
moxtrnsv, a daemon, trace on both servers). Reported: the median and the longest run of
each phase, the runs done while moxevent was stopped, and the lines of the logs that tell
how many records moxevent could not be given.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/event/bench_stall.py [rounds]
"""

import statistics
import sys
import threading
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
SERVERS = ["s1", "s2"]
PORT = 29440
CL = f"{INSTALL_PATH}/bin/moxcl"
STOP_S = 10


def conf(c):
    servers = "".join(f'<server name="{s}"><priority>{i}</priority><device id="0"><info>'
                      f'{c.address(s, "ic1")}/24</info></device></server>'
                      for i, s in enumerate(SERVERS))
    return (f"<root><cluster><name>b</name><trns><port>{PORT}</port></trns></cluster>"
            f"{servers}</root>\n")


def timed(c):
    t = time.monotonic()
    c.exec("s1", [CL, "--status"], check=True, timeout=120)
    return time.monotonic() - t


def line(name, runs):
    print(f"{name}: {len(runs)} runs, median {statistics.median(runs) * 1000:.1f} ms, "
          f"longest {max(runs) * 1000:.1f} ms")


def main():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(c), check=True)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            # moxevent on its own: its keeper would end it once stopped.
            c.start(s, [f"{INSTALL_PATH}/bin/moxevent"])
            wait_for(lambda: c.program_pids(s, "moxevent"), 15, what="moxevent")
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w",
                       "30"], check=True)
            wait_for(lambda: c.program_pids(s, "moxtrnsv"), 15, what="moxtrnsv")
        event = c.program_pids("s1", "moxevent")[0]
        running = [timed(c) for _ in range(ROUNDS)]
        # Resumed on time whatever the commands do: a command that waits on moxevent
        # takes until then.
        resume = threading.Timer(STOP_S, c.exec, ("s1", ["kill", "-CONT", str(event)]),
                                 {"check": True})
        c.exec("s1", ["kill", "-STOP", str(event)], check=True)
        stopped_at = time.monotonic()
        resume.start()
        stopped = []
        while time.monotonic() - stopped_at < STOP_S:
            stopped.append(timed(c))
        resume.join()
        after = [timed(c) for _ in range(ROUNDS)]
        line("moxcl --status, moxevent running", running)
        line(f"moxcl --status, moxevent stopped for {STOP_S} s", stopped)
        line("moxcl --status, moxevent running again", after)
        time.sleep(2)
        r = c.exec("s1", f"grep -h 'could not be given' {INSTALL_PATH}/log/*.log.cur | tail -5")
        print("loss lines:\n" + (r.stdout or "(none)\n"), end="")


if __name__ == "__main__":
    main()
