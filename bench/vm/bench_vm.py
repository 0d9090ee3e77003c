#!/usr/bin/env python3
"""The VM agent and monitor against libvirt's test driver inside a simulated server.

  moxvm --active and --deactive of a guest on a test-driver node file, against
  "virsh -c test:///FILE start" and "destroy" on the same file in the same run;
  moxvm --active whose create call hangs (the stand-in library), reqtimeout 2 and
  starttimeout 0: the agent's wall time against the request time-out;
  moxvmw on a running guest, interval 5, for 120 s in its steady state: CPU seconds of
  the daemon and the writes into its monitor record, both per hour.

Run as root after building and staging the install tree, for example:
  cmake --install build/ci --prefix build/ci/stage
  MOX_BUILD_DIR=build/ci MOX_STAGE=build/ci/stage \\
      PYTHONPATH=tests/harness:server/resource/vm/test:server/monitor/vmw/test \\
      python3 bench/vm/bench_vm.py [runs]
"""

import os
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from test_vm_cluster import NODE, STANDIN, VmServer, node_file
from test_vmw_cluster import VMW, VmwServer

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
STEADY = 120


def summary(name, values, unit="ms"):
    print(f"{name:<52} median {statistics.median(values):8.1f} {unit}"
          f"   min {min(values):8.1f}   max {max(values):8.1f}")


def timed(s, argv, want=0):
    t0 = time.monotonic()
    r = s.run(argv, timeout=120)
    took = (time.monotonic() - t0) * 1000
    assert r.returncode == want, (argv, r)
    return took


def agent_against_virsh(s):
    s.write("work/node.xml", node_file({"vm1": 5, "vm2": 1}))
    env = ["env", f"LIBVIRT_DEFAULT_URI=test://{NODE}"]
    words = ["-r", "vm1", "-g", "g1"]
    virsh = ["virsh", "-q", "-c", f"test://{NODE}"]
    runs = {"moxvm --active (vm1 shut off)": env + [f"{INSTALL_PATH}/bin/moxvm", "--active", *words],
            "virsh start vm1": [*virsh, "start", "vm1"]}
    s.configure({"vmname": "vm2"})
    runs2 = {"moxvm --deactive (vm2 running)": env + [f"{INSTALL_PATH}/bin/moxvm", "--deactive",
                                                     *words],
             "virsh destroy vm2": [*virsh, "destroy", "vm2"]}
    s.configure({})
    for table, params in ((runs, {}), (runs2, {"vmname": "vm2"})):
        s.configure(params)
        for argv in table.values():
            timed(s, argv)  # warm the page cache once
        times = {k: [] for k in table}
        for _ in range(RUNS):
            for k, argv in table.items():
                times[k].append(timed(s, argv))
        for k, v in times.items():
            summary(k, v)
    s.configure({})


def hung_call(s):
    s.configure({"libpath": STANDIN, "reqtimeout": 2, "starttimeout": 0})
    s.script("state 5\nhang virDomainCreate\n")
    took = [timed(s, ["env", f"VIRT_STANDIN={INSTALL_PATH}/work/virt.script",
                      f"{INSTALL_PATH}/bin/moxvm", "--active", "-r", "vm1", "-g", "g1"], want=9)
            for _ in range(5)]
    summary("moxvm --active, create hangs, reqtimeout 2 s", took)
    s.configure({})


def monitor_idle(c):
    m = VmwServer(c, "s1")
    m.prepare()
    m.configure(interval=5)
    m.write("work/node.xml", node_file({"vm1": 1}))
    r = m.start("--monitor", "-n", "vmw1")
    assert r.returncode == 0, r
    wait_for(lambda: m.record()[0] == 10, 20, what="result 10")
    pid = m.record()[1]
    tck = os.sysconf("SC_CLK_TCK")

    def cpu():
        out = m.run(["cat", f"/proc/{pid}/stat"], check=True).stdout
        f = out.rsplit(")", 1)[1].split()
        return (int(f[11]) + int(f[12])) / tck

    def writes():
        return m.log_changes()

    c0, w0, t0 = cpu(), writes(), time.monotonic()
    time.sleep(STEADY)
    c1, w1, t1 = cpu(), writes(), time.monotonic()
    hours = (t1 - t0) / 3600
    print(f"{'moxvmw idle, interval 5 s: CPU seconds per hour':<52} {(c1 - c0) / hours:8.1f} s")
    print(f"{'moxvmw idle: record writes per hour':<52} {(w1 - w0) / hours:8.1f}")
    m.stop()


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        s = VmServer(c, "s1")
        s.prepare()
        s.shm("setup", "g1", "vm1", "vmw1")
        agent_against_virsh(s)
        hung_call(s)
        monitor_idle(c)


if __name__ == "__main__":
    main()
