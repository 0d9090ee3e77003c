#!/usr/bin/env python3
"""moxmdstat --mirror md1 against the status requests it is made of, on two simulated
servers over mirkern-sim with both agents up (md1 GREEN on both):

  the command's wall time (library opened, agent check, connector, two usability requests,
  the two status requests, the table) against the same two status requests (request 1 to
  s1's and to s2's agent) sent with mdagt-client, and against mdagt-client's start alone
  (request 69 to s1). Each is run N times inside s1 (no nsenter in the measurement);
  medians and 90th percentiles in milliseconds.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness python3 bench/mdcmd/bench_mdstat.py [runs]
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "mirror", "c", "common",
                                "test"))

from mox_harness import INSTALL_PATH  # noqa: E402
from mdnode import AGT_CLIENT, mirror_cluster  # noqa: E402

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
PORT = "29004"
MDSTAT = f"{INSTALL_PATH}/bin/moxmdstat"

# Inside the server: each command line run RUNS times, its wall times in ms.
TIMER = r"""
import json, subprocess, sys, time
runs, lines = int(sys.argv[1]), json.loads(sys.argv[2])
out = {}
for name, cmds in lines.items():
    times = []
    for _ in range(runs):
        t = time.monotonic()
        for cmd in cmds:
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.monotonic() - t) * 1000)
    times.sort()
    out[name] = (times[len(times) // 2], times[len(times) * 9 // 10])
print(json.dumps(out))
"""


def main():
    with mirror_cluster(["s1", "s2"], {"md1": 1}) as nodes:
        for n in nodes:
            n.start_agent()
        s1 = nodes[0]
        c = s1.c
        status = [AGT_CLIENT, "--index", "0", "--result-size", "168"]
        lines = {
            "moxmdstat --mirror md1": [[MDSTAT, "--mirror", "md1"]],
            "request 1 to s1 and s2": [status + [c.address("s1", "ic1"), PORT, "1"],
                                       status + [c.address("s2", "ic1"), PORT, "1"]],
            "mdagt-client alone (request 69)": [[AGT_CLIENT, "--index", "0", "--result-size",
                                                 "12", "127.0.0.1", PORT, "69"]],
        }
        check = s1.run(["env", *s1.env, MDSTAT, "--mirror", "md1"])
        assert check.returncode == 17, (check.returncode, check.stdout, check.stderr)
        r = s1.run(["env", *s1.env, "python3", "-c", TIMER, str(RUNS), json.dumps(lines)],
                   timeout=600, check=True)
        result = json.loads(r.stdout)
        print(f"{RUNS} runs each, inside s1 (ms):")
        for name, (p50, p90) in result.items():
            print(f"  {name:36} p50 {p50:8.1f}  p90 {p90:8.1f}")


if __name__ == "__main__":
    main()
