#!/usr/bin/env python3
"""The hybrid-disk heartbeat and current-server election on simulated servers (hybrid disk
hd1, each server group sharing its CP through one loop device per server; interval 1 s,
time-out 3 s):

- heartbeat cost per cycle on s1 (its agent's read and write bytes and its threads' CPU
  time over 20 cycles, from /proc): with groups {s1, s2} and {s3, s4}, and with a group of 30
  members of which s1 and s2 run, beside {s3, s4} (32 servers, the cluster's most; the
  other 28 are configured only: 32 simulated servers with their agents do not fit a shared
  machine), and with the largest group, 32 members beside {s3, s4}: a hybrid disk needs two
  groups, so that takes 34 servers, and "/root/all/num/server" (the node-manager segment's
  size, 32 by default and the cluster's most) is raised to 34 for it;
- dead-member detection: s2's agent stopped (SIGSTOP) until s1 publishes it offline,
  against time-out x ratio + interval;
- election: the reserve s2 made current (DmSetLocalToCurSrv, s1 hands over), and with two
  applicants, s2 and s3 of the group {s1, s2, s3} asking at once (each call's time and
  answer). Calls are timed from the host around mdadmn-probe, whose own start is shown.

Run as root after building the default preset and staging its install tree:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness:bench/mdadmn taskset -c 0-12 \\
      python3 bench/mdadmn/bench_diskhb.py
"""

import contextlib
import threading
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

import mdbench as b
from mdnode import RCPROBE, MdNode, hybrid_conf, hybrid_disks

INTERVAL_S, TIMEOUT_S = 1, 3
CYCLES = 20
ONLINE, OFFLINE = 1, 2
AGENT = f"{INSTALL_PATH}/bin/moxmdagent"
HB = (f"<heartbeat><interval>{INTERVAL_S * 1000}</interval><timeout>{TIMEOUT_S * 1000}"
      "</timeout></heartbeat>")


class Addresses:
    """The cluster's addresses, and free ones of the same networks for servers that are
    only configured."""

    def __init__(self, c):
        self.c = c

    def address(self, server, net):
        if server in self.c.servers:
            return self.c.address(server, net)
        return f"198.18.{1 + ['ic1', 'ic2'].index(net)}.{200 + int(server[1:]) % 50}"


def start_unkept_agent(n):
    """The agent without its keeper, which would take a stopped agent for a dead one."""
    n.c.start(n.name, ["env", *n.env, "sh", "-c", f"trap '' USR1; {AGENT}"], name="mdagent")
    wait_for(lambda: n.agent_pid() is not None and
             n.probe("JupGetAgentStatus")["status"] == "2", 60, what=f"agent on {n.name}")


@contextlib.contextmanager
def hybrid(groups, running, unkept=(), max_servers=None):
    """The cluster of the running servers with hd1 over the groups: its nodes by name,
    agents started in list order (those in `unkept` without their keeper); `max_servers`
    replaces the default size of the node-manager segment."""
    with cluster(running, networks=["ic1", "ic2"]) as c:
        for s in running:
            c.check_standins(s)
        hybrid_disks(c, {g: [s for s in m if s in running] for g, m in groups.items()},
                     {"hd1": 1})
        conf = hybrid_conf(Addresses(c), groups, {"hd1": 1}, cluster=HB)
        if max_servers:
            conf = conf.replace("<all>", f"<all><num><server>{max_servers}</server></num>", 1)
        nodes = {s: MdNode(c, s, {}) for s in running}
        for n in nodes.values():
            n.write("etc/mox.conf", conf)
            n.start_base()
            n.run([RCPROBE, "map", *[f"{s}=1" for s in running]], check=True)
        try:
            for s in running:
                if s in unkept:
                    start_unkept_agent(nodes[s])
                else:
                    nodes[s].start_agent()
            yield nodes
        finally:
            for n in nodes.values():
                pid = n.agent_pid()
                if pid:
                    n.run(["kill", "-CONT", str(pid)])
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def agent_counters(n):
    pid = n.agent_pid()
    io = dict(line.split(": ") for line in n.run(["cat", f"/proc/{pid}/io"], check=True)
              .stdout.splitlines())
    # Time on a CPU in ns, summed over the agent's threads (finer than the stat ticks).
    sched = n.run(["sh", "-c", f"cat /proc/{pid}/task/*/schedstat"], check=True).stdout
    ns = sum(int(line.split()[0]) for line in sched.splitlines())
    return {k: int(io[k]) for k in ("rchar", "wchar", "read_bytes", "write_bytes")}, ns


def cost_per_cycle(n):
    io0, t0 = agent_counters(n)
    start = time.monotonic()
    time.sleep(CYCLES * INTERVAL_S)
    io1, t1 = agent_counters(n)
    cycles = (time.monotonic() - start) / INTERVAL_S
    out = {k: round((io1[k] - io0[k]) / cycles) for k in io0}
    out["cpu_ms"] = round((t1 - t0) / 1e6 / cycles, 3)
    out["cycles"] = round(cycles, 1)
    return out


def status_seen(n, of):
    return int(n.probe("DiskHbGetSrvStatByIndex", "0", of)["status"])


def timed_probe(n, *args):
    start = time.monotonic()
    out = n.probe(*args)
    return round((time.monotonic() - start) * 1000, 1), out


def two_members():
    groups = {"sgA": ["s1", "s2"], "sgB": ["s3", "s4"]}
    with hybrid(groups, ["s1", "s2", "s3", "s4"], unkept=["s2"]) as nodes:
        s1, s2 = nodes["s1"], nodes["s2"]
        wait_for(lambda: status_seen(s1, "s2") == ONLINE, 30, what="s2 online for s1")
        cost = cost_per_cycle(s1)
        ratio = int(s1.probe("TarvosGetShmRatio")["ratio"])
        pid = str(s2.agent_pid())
        s2.run(["kill", "-STOP", pid], check=True)
        stopped = time.monotonic()
        try:
            wait_for(lambda: status_seen(s1, "s2") == OFFLINE, 120, interval=0.1,
                     what="s2 offline")
            detected = time.monotonic() - stopped
        finally:
            s2.run(["kill", "-CONT", pid])
        wait_for(lambda: status_seen(s1, "s2") == ONLINE, 60, what="s2 back")
        alone, made = timed_probe(s2, "DmSetLocalToCurSrv", "hd1")
        base, _ = timed_probe(s2, "JupGetHostName")
        return {"cost_per_cycle_s1": cost,
                "detection_s": round(detected, 2),
                "timeout_x_ratio_plus_interval_s": TIMEOUT_S * ratio + INTERVAL_S,
                "ratio": ratio,
                "election_alone_ms": alone, "election_alone_answer": made,
                "mdadmn_probe_start_ms": base}


def thirty_members():
    groups = {"sgA": ["s1", "s2"] + [f"p{i}" for i in range(5, 33)], "sgB": ["s3", "s4"]}
    with hybrid(groups, ["s1", "s2", "s3", "s4"]) as nodes:
        s1 = nodes["s1"]
        wait_for(lambda: status_seen(s1, "s2") == ONLINE, 60, what="s2 online for s1")
        return {"cost_per_cycle_s1": cost_per_cycle(s1), "group_members": 30, "running": 2}


def thirty_two_members():
    groups = {"sgA": ["s1", "s2"] + [f"p{i}" for i in range(5, 35)], "sgB": ["s3", "s4"]}
    with hybrid(groups, ["s1", "s2", "s3", "s4"], max_servers=34) as nodes:
        s1 = nodes["s1"]
        wait_for(lambda: status_seen(s1, "s2") == ONLINE, 60, what="s2 online for s1")
        return {"cost_per_cycle_s1": cost_per_cycle(s1), "group_members": 32, "running": 2}


def two_applicants():
    groups = {"sgA": ["s1", "s2", "s3"], "sgB": ["s4", "s5"]}
    with hybrid(groups, ["s1", "s2", "s3", "s4", "s5"]) as nodes:
        s1 = nodes["s1"]
        for s in ("s2", "s3"):
            wait_for(lambda s=s: status_seen(s1, s) == ONLINE, 30, what=f"{s} online")
        answers = {}

        def ask(s):
            answers[s] = timed_probe(nodes[s], "DmSetLocalToCurSrv", "hd1")

        threads = [threading.Thread(target=ask, args=(s,)) for s in ("s2", "s3")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return {s: {"ms": ms, "result": out.get("result"), "code": out.get("code")}
                for s, (ms, out) in answers.items()}


def main():
    b.show({"two_members": two_members()})
    b.show({"thirty_members": thirty_members()})
    b.show({"thirty_two_members": thirty_two_members()})
    b.show({"two_applicants": two_applicants()})


if __name__ == "__main__":
    main()
