#!/usr/bin/env python3
"""Costs of the custom script monitor moxgenw on one simulated server.

  command:  wall time per run of "moxgenw --monitor -n genw1" in command mode with a script
            that exits 0, against "sh -c script" alone (the monitor's own overhead: settings,
            environment, segment writes, its one-second settle before the wait);
  resident: CPU time the background process uses per one-second cycle while its script
            keeps running.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/genw/bench_genw.py [rounds]
"""

import json
import os
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
S = "b1"
MON = "genw1"
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
SCRIPTS = f"{INSTALL_PATH}/scripts/monitor.s/{MON}"

# Runs inside the server: ROUNDS runs of a command, their median wall time in seconds.
MEASURE = r'''
import json, subprocess, sys, time
rounds, argv = int(sys.argv[1]), sys.argv[2:]
times = []
for _ in range(rounds):
    t = time.monotonic()
    subprocess.run(argv, check=True, capture_output=True)
    times.append(time.monotonic() - t)
times.sort()
print(json.dumps(times[len(times) // 2]))
'''


def conf(way, script):
    polling = "<interval>1</interval><reconfirmation>0</reconfirmation>" if way else ""
    return ("<?xml version=\"1.0\"?>\n<root><cluster><name>b</name></cluster>"
            f'<server name="{S}"><priority>0</priority></server>'
            f'<monitor><types name="genw"/><genw name="{MON}"><parameters><path>{script}</path>'
            f"<sync>{0 if way else 1}</sync></parameters><way><start>{way}</start></way>"
            f"<polling>{polling}</polling></genw></monitor></root>\n")


def cpu_ticks(c, pid):
    fields = c.exec(S, ["cat", f"/proc/{pid}/stat"], check=True).stdout.rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        c.exec(S, f"mkdir -p {SCRIPTS} && printf '#!/bin/sh\\nexit 0\\n' > {SCRIPTS}/ok.sh && "
                  f"printf '#!/bin/sh\\nexec sleep 1000\\n' > {SCRIPTS}/stay.sh && "
                  f"chmod 755 {SCRIPTS}/ok.sh {SCRIPTS}/stay.sh", check=True)
        c.exec(S, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(0, "ok.sh"), check=True)
        c.exec(S, [RCPROBE, "rm-grp", "g0", "-"], check=True)
        c.exec(S, [RCPROBE, "mon", "genw", MON, "1"], check=True)
        genw = json.loads(c.exec(S, ["python3", "-c", MEASURE, str(ROUNDS), f"{INSTALL_PATH}/bin/moxgenw",
                                     "--monitor", "-n", MON], timeout=600, check=True).stdout)
        shell = json.loads(c.exec(S, ["python3", "-c", MEASURE, str(ROUNDS), "/bin/sh", "-c",
                                      f"{SCRIPTS}/ok.sh"], timeout=600, check=True).stdout)
        print(f"command:  moxgenw {genw * 1000:.0f} ms median, sh -c script {shell * 1000:.1f} ms "
              f"median, overhead {(genw - shell) * 1000:.0f} ms per run ({ROUNDS} runs)")

        c.exec(S, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf(1, "stay.sh"), check=True)
        c.exec(S, [RCPROBE, "mon-preset", "genw", MON], check=True)
        c.exec(S, [f"{INSTALL_PATH}/bin/moxgenw", "--monitor", "-n", MON], check=True)
        out = c.exec(S, [RCPROBE, "mon-show", "genw", MON], check=True).stdout
        pid = out.split("monpid=")[1].split()[0]
        hz = int(c.exec(S, ["getconf", "CLK_TCK"], check=True).stdout)
        before, t = cpu_ticks(c, pid), time.monotonic()
        time.sleep(ROUNDS)
        used, cycles = cpu_ticks(c, pid) - before, time.monotonic() - t
        print(f"resident: {used / hz / cycles * 1000:.2f} ms CPU per 1 s cycle over {cycles:.0f} "
              "cycles")
        c.exec(S, ["kill", "-USR1", pid])
        wait_for(lambda: c.exec(S, ["kill", "-0", pid]).returncode != 0, 30, what="moxgenw ended")


if __name__ == "__main__":
    main()
