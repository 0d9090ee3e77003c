#!/usr/bin/env python3
"""moxsrad's one-second loop over a stretch of time with one DIRECT entry, the cost of a
trace record of its ring file against a plain O_APPEND write, and the daemon's locked and
resident memory with the plug-in loaded, in one run.

  Inside one simulated server with its event daemon: moxsrad runs the test plug-in's EXEC
  entry (DIRECT, every second) for DURATION seconds; each call records its wall-clock
  time. Drift: how much longer than one second a cycle took on average, and the longest
  gap between two calls. Memory: VmLck, VmRSS and VmHWM of the daemon at the end (its
  future mappings are locked). Ring: srad_ring_bench in the same server, on its tree.

Run as root after building the default preset and staging its install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness:\\
server/monitor/sra/daemon/test python3 bench/srad/bench_srad.py [seconds]
"""

import os
import sys
import time

from mox_harness import INSTALL_PATH, wait_for
from sradworld import bi_block, srad_world

DURATION = int(sys.argv[1]) if len(sys.argv) > 1 else 600
BUILD = os.environ["MOX_BUILD_DIR"]
RING_BENCH = os.path.join(BUILD, "bin", "srad_ring_bench")


def status(s, pid):
    out = {}
    for line in s.run(["cat", f"/proc/{pid}/status"]).stdout.splitlines():
        key, _, value = line.partition(":")
        if key in ("VmLck", "VmRSS", "VmHWM"):
            out[key] = int(value.split()[0])
    return out


def main():
    with srad_world() as s:
        services = bi_block(("EXEC", "exec", "DIRECT", "", "1", "0"))
        assert s.start_agent(services) == 0
        s.wait_calls("exec", 2)
        start = time.monotonic()
        while time.monotonic() - start < DURATION:
            time.sleep(5)
        pid = s.agent_pids()[0]
        mem = status(s, pid)
        times = [float(c["t"]) for c in s.calls("exec")]
        s.stop_agent()
        cycles = len(times) - 1
        span = times[-1] - times[0]
        gaps = [b - a for a, b in zip(times, times[1:])]
        print(f"loop: {cycles} cycles over {span:.3f} s: "
              f"mean cycle {span / cycles * 1000:.3f} ms, drift {(span - cycles) * 1000:.1f} ms "
              f"in all ({(span / cycles - 1) * 1e6:.0f} us a cycle), longest gap "
              f"{max(gaps) * 1000:.1f} ms")
        print(f"memory: VmLck {mem['VmLck']} kB, VmRSS {mem['VmRSS']} kB, "
              f"VmHWM {mem['VmHWM']} kB")
        r = s.run([RING_BENCH, "200000", f"{INSTALL_PATH}/work"])
        print(r.stdout.strip())


if __name__ == "__main__":
    main()
