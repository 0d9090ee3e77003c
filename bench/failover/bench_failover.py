#!/usr/bin/env python3
"""Failover time beyond the heartbeat time-out, status queries per second and idle memory,
on two simulated servers running the real daemons (a third one only watches ic1).

Per heartbeat time-out T (200, 500 and 1000 ms by default, interval T/3), group (g1: one test-type
resource r1; g2: floating address 198.18.1.100 then r2) and fault (kill -9 of the server
running the group; all of its links cut), each run takes time zero just before the fault
and finds on the survivor: the node manager's "status change to OFFLINE" line (detection),
the resource's start script begin and end from its own records, for g2 the address up
("ip monitor") and its gratuitous ARP seen by the observer (tcpdump), and the moment a
client sees the group on the survivor: `moxgrp -n` polled every 50 ms names it and the
resource's start has returned. Overhead = failover (r1 started; g2: address up and
announced) - T. Where the time went comes from the survivor's logs: detection (node
manager), the node-map notice posted to moxrc, moxrc's reaction (its lost-server step),
the agent's start and its return. Each run's logs are kept under --logdir. A run whose
survivor shows nothing within T + --wait seconds counts as "no failover". The victim is
booted and its cluster started; the next run begins once the control daemon of each server's
latest boot has decided the node map and negotiated the groups, and both servers name the
group's holder.
Groups nobody runs are started explicitly (moxgrp -s, or the control daemon's own talk
order where that request is not served).

With --load, everything the bench starts (the servers' daemons included) shares the bench's
cores with 8 CPU burners and a memory hog that rewrites --hog-mib MiB without end: run it
as `taskset -c A,B` for the two-core case. With --soak S, each T's group first runs S
seconds with no fault; every "status change to OFFLINE" a node manager logs in that time,
and every start of the group's resource, is a false failover.

Also: `moxgrp -n` and `moxcl --status` per second (one process per query, sequential), and
RSS/PSS of all cluster daemons of one server 20 s after the cluster settled.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness:tests/scenarios python3 bench/failover/bench_failover.py \\
      [--runs 10] [--timeouts 200,500,1000] [--faults kill,cut] [--groups g1,g2] [--wait 15]
      [--logdir DIR] [--load] [--hog-mib 1024] [--soak SECONDS] [--no-rates] [--vrrp]
"""

import argparse
import ctypes
import datetime
import os
import re
import signal
import statistics
import subprocess
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import log_times
from moxworld import BIN, RECORDS, Group, Server, mox_conf, offline_times, start_group

SERVERS = ["fo1", "fo2"]
OBSERVER = "fo3"
NETS = ["ic1", "ic2"]
FLOAT = "198.18.1.100"
GROUPS = {"g1": Group("g1", ["r1"]), "g2": Group("g2", ["r2"], fips={"fip1": FLOAT})}
STARTED = {"g1": "r1", "g2": "r2"}
# With --vrrp, keepalived's VRRP (version 3) moves this second address between the same two
# servers; the same fault ends both, so each run measures the two side by side.
VRRP_ADDR = "198.18.1.101"
VRRP_CONF = """global_defs {
    vrrp_version 3
    vrrp_garp_master_delay 0
    vrrp_garp_master_repeat 1
}
vrrp_instance bench {
    state BACKUP
    nopreempt
    interface ic1
    virtual_router_id 51
    priority 254
    advert_int %(advert)s
    virtual_ipaddress {
        %(addr)s/24 dev ic1
    }
}
"""
# Inside a server: keepalived in the foreground, each of its lines stamped with the time it
# was read (keepalived's own console lines carry none).
STAMP = r"""
import subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
for line in p.stdout:
    print(time.time_ns(), line.rstrip(), flush=True)
"""

# Inside the survivor: the group's current server by `moxgrp -n`, one process every 50 ms,
# until it names WANT and a start of the resource that returned after "ready" shows in the
# agent's records; prints "shown GROUP NS".
POLL = r"""
import subprocess, sys, time
moxgrp, want, limit, group, rsc, records = sys.argv[1:7]

def returned():
    try:
        lines = open(records).read().splitlines()
    except OSError:
        return 0
    return sum(1 for p in map(str.split, lines) if len(p) == 6 and p[2:5] == ["end", "active", rsc])

before = returned()
print("ready", flush=True)
end = time.monotonic() + float(limit)
while time.monotonic() < end:
    r = subprocess.run([moxgrp, "-n", group], capture_output=True, text=True)
    if r.stdout.strip() == want and returned() > before:
        print("shown", group, time.time_ns(), flush=True)
        break
    time.sleep(0.05)
print("done", flush=True)
"""

# Inside a server: sequential runs of one command for at most SECONDS or COUNT runs.
RATE = r"""
import subprocess, sys, time
seconds, count, argv = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
n, start = 0, time.monotonic()
while n < count and time.monotonic() - start < seconds:
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    n += 1
print(n / (time.monotonic() - start))
"""

# Inside a server: RSS and PSS (KiB) of every process running an installed program, and
# its three largest mappings by RSS.
MEMORY = r"""
import os, sys
inst = sys.argv[1] + "/bin/"

def largest(pid):
    maps, name = [], None
    try:
        for l in open(f"/proc/{pid}/smaps"):
            f = l.split()
            if f and "-" in f[0] and not f[0].endswith(":"):
                name = f[5] if len(f) > 5 else "[anon]"
            elif f and f[0] == "Rss:":
                maps.append((int(f[1]), name))
    except OSError:
        pass
    return ",".join(f"{os.path.basename(n)}={r}" for r, n in sorted(maps, reverse=True)[:3])

for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
    except (OSError, StopIteration):
        continue
    if not exe.startswith(inst):
        continue
    try:
        pss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/smaps_rollup") if l.startswith("Pss:"))
    except (OSError, StopIteration):
        pss = -1
    print(exe[len(inst):], pid, rss, pss, largest(pid))
"""


PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None)


def die_with_bench():
    """Run in a load process before it starts: a bench killed outright must not leave its
    load burning the cores."""
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# The load: one process burning CPU, and one keeping MIB MiB written page by page.
BURNER = "while True: pass"
HOG = r"""
import sys
buf = bytearray(int(sys.argv[1]) << 20)
while True:
    for i in range(0, len(buf), 4096):
        buf[i] = (buf[i] + 1) & 255
"""


class Load:
    """8 CPU burners and a memory hog on the bench's own cores, ended with the bench."""

    def __init__(self, hog_mib):
        self.procs = [self.spawn(BURNER) for _ in range(8)]
        self.procs.append(self.spawn(HOG, str(hog_mib)))

    @staticmethod
    def spawn(code, *argv):
        return subprocess.Popen([sys.executable, "-c", code, *argv], preexec_fn=die_with_bench)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def ns(seconds):
    return int(seconds * 1e9)


class Bench:
    def __init__(self, c, args):
        self.c, self.args = c, args
        self.srv = {s: Server(c, s) for s in SERVERS}
        self.monitors, self.booted = {}, {}
        self.arp = None
        self.vrrp = {}

    # ----- cluster --------------------------------------------------------------------

    def configure(self, timeout_ms, group):
        """Both servers started afresh with one group at heartbeat time-out T."""
        conf = mox_conf(self.c, SERVERS, timeout_ms, [GROUPS[group]])
        self.timeout_ms = timeout_ms
        self.vrrp = {}
        for s in SERVERS:
            self.c.kill(s)
            self.c.boot(s)
            self.srv[s].prepare(conf)
        for s in SERVERS:
            self.boot_cluster(s, booted=True)
        self.settle()

    def boot_cluster(self, s, booted=False):
        if not booted:
            self.c.boot(s)
        self.booted[s] = time.time_ns()
        self.srv[s].start_cluster()
        self.monitors[s] = self.c.start(s, ["ip", "-ts", "-4", "monitor", "address"],
                                        name="ipmon")

    def start_vrrp(self, s, timeout_ms):
        """keepalived at the same detection as the heartbeats, whose interval is T/3: one
        advert every T/3, so that its master-down interval (3 adverts and a skew that
        priority 254 makes 1/256 of one) is T. VRRP counts adverts in centiseconds: T = 150
        and 300 match exactly, 200 gives 210."""
        advert = max(round(timeout_ms / 3 / 10), 1) / 100
        d = "keepalived"
        self.srv[s].write(f"{d}/keepalived.conf", VRRP_CONF % {"advert": f"{advert:.2f}",
                                                                "addr": VRRP_ADDR})
        base = f"{INSTALL_PATH}/{d}"
        # A pid file left by a killed server may name a process of its next boot.
        for f in ("k.pid", "vrrp.pid"):
            if os.path.exists(self.srv[s].path(d, f)):
                os.unlink(self.srv[s].path(d, f))
        self.vrrp[s] = self.c.start(s, ["python3", "-c", STAMP, "keepalived", "-n", "-l", "-P",
                                        "-f", f"{base}/keepalived.conf", "-p", f"{base}/k.pid",
                                        "-r", f"{base}/vrrp.pid"], name="keepalived")

    def align_vrrp(self, holder):
        """keepalived's master on the group's holder, the other server its backup, so the
        fault that ends one ends both."""
        if not self.args.vrrp:
            return
        held = self.vrrp_holder()
        if held not in (None, holder):
            self.c.exec(held, ["pkill", "-x", "keepalived"])
        if holder not in self.vrrp or not self.vrrp[holder].running():
            self.start_vrrp(holder, self.timeout_ms)
        wait_for(lambda: self.vrrp_holder() == holder, 20, interval=0.1,
                 what=f"VRRP address on {holder}")
        for s in SERVERS:
            if s != holder and (s not in self.vrrp or not self.vrrp[s].running()):
                self.start_vrrp(s, self.timeout_ms)
        # The backup has heard the master once it has left its own start.
        time.sleep(1)

    def vrrp_holder(self):
        for s in SERVERS:
            if s in self.vrrp and self.c.running(s):
                r = self.c.exec(s, ["ip", "-4", "-o", "addr", "show", "dev", "ic1"])
                if f" {VRRP_ADDR}/" in r.stdout:
                    return s
        return None

    def settle(self):
        """Every server's control daemon started by its last boot has decided the node map
        and negotiated the groups: a fault before that is a fault during start-up, whose
        memory synchronisation waits out its own time-out."""
        for s in SERVERS:
            self.srv[s].wait_ready()
        for s in SERVERS:
            for marker in ("initialize complete", "nodemap was decided", "groups are starting"):
                wait_for(lambda: marker in self.srv[s].rc_log_since_start(), 90,
                         what=f"moxrc on {s}: {marker}")

    def holder(self, group):
        """The live server running the group (the cluster may be starting it by itself),
        started explicitly where nobody runs it."""
        def running():
            # Every server names the same one: the survivor must know whose group it takes.
            names = {self.srv[s].grp_current(group) for s in SERVERS}
            s = names.pop() if len(names) == 1 else None
            return s if s in SERVERS and self.active_by_records(s, group) else None
        try:
            wait_for(running, 20, interval=0.2)
        except TimeoutError:
            if not start_group(self.srv[SERVERS[0]], group):
                print(f"explicit start of {group} on {SERVERS[0]} refused", flush=True)
        wait_for(running, 60, interval=0.2, what=f"{group} running somewhere")
        return running()

    def active_by_records(self, s, group):
        """The group's last resource started since the server's boot, and not stopped."""
        state = None
        for t, _, phase, op, rsc, code in self.srv[s].records():
            if t >= self.booted[s] and rsc == STARTED[group] and phase == "end":
                state = op == "active" and code == "0"
        return bool(state)

    def soak(self, group, seconds):
        """Seconds of the group running with no fault: the node managers' OFFLINE lines and
        the resource's starts in that time are false failovers."""
        self.holder(group)
        t0 = time.time_ns()
        before = {s: len(self.starts(s, group, t0)) for s in SERVERS}
        time.sleep(seconds)  # the time is the measure: nothing to wait for
        offline = sum(1 for s in SERVERS for peer in SERVERS if peer != s
                      for t in offline_times(self.srv[s], peer) if ns(t) >= t0)
        moved = sum(len(self.starts(s, group, t0)) - before[s] for s in SERVERS)
        return offline, moved

    def starts(self, s, group, t0):
        return [t for t, phase in self.started_at(s, group, t0) if phase == "begin"]

    # ----- one run --------------------------------------------------------------------

    def run(self, timeout_ms, group, fault):
        victim = self.holder(group)
        survivor = next(s for s in SERVERS if s != victim)
        if group == "g2":
            self.align_vrrp(victim)
        limit = timeout_ms / 1000 + self.args.wait
        poll = self.c.start(survivor, ["python3", "-c", POLL, f"{BIN}/moxgrp", survivor,
                                       str(limit), group, STARTED[group],
                                       f"{INSTALL_PATH}/{RECORDS}"], name="grppoll")
        wait_for(lambda: "ready" in poll.output(), 15, what="moxgrp poller")
        t0 = time.time_ns()
        if fault == "kill":
            self.c.kill(victim)
        else:
            for net in NETS:
                self.c.cut(victim, net)
        wait_for(lambda: "done" in poll.output(), limit + 15, what="moxgrp poller end")
        # The resource's own record may follow the group's state by a moment.
        if "shown" in poll.output():
            end = time.monotonic() + 10
            while time.monotonic() < end and not any(
                    phase == "end" for _, phase in self.started_at(survivor, group, t0)):
                time.sleep(0.1)
        if group == "g2":
            # The capture's line may come after the client saw the group: wait for it
            # rather than count an announcement still on its way to the file as lost.
            try:
                wait_for(lambda: self.arp_seen(survivor, t0) is not None and (
                    not self.args.vrrp or self.arp_seen(survivor, t0, VRRP_ADDR) is not None),
                    3, interval=0.05)
            except TimeoutError:
                pass
        m = self.measures(survivor, victim, group, t0, poll.output())
        self.keep_logs(survivor, timeout_ms, group, fault, t0, poll.output(), m)
        self.c.kill(victim)
        self.boot_cluster(victim)
        self.settle()
        return m

    def keep_logs(self, survivor, timeout_ms, group, fault, t0, poll_out, m):
        self.runs_kept = getattr(self, "runs_kept", 0) + 1
        d = os.path.join(self.args.logdir, f"{self.runs_kept:03d}-T{timeout_ms}-{fault}-{group}")
        os.makedirs(d, exist_ok=True)
        files = {f"{survivor}-{mod}.log": self.srv[survivor].log(mod)
                 for mod in ("nm", "rc", "lanhb", "pm", "fip")}
        files["records.log"] = self.srv[survivor].read(RECORDS)
        files["poll.out"] = poll_out
        files["arp.out"] = self.arp.output()
        files["ipmon.out"] = self.monitors[survivor].output()
        if survivor in self.vrrp:
            files["keepalived.out"] = self.vrrp[survivor].output()
        files["measures.txt"] = f"t0 {t0}\n" + "".join(f"{k} {v:.1f}\n" for k, v in m.items())
        for name, text in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)

    def started_at(self, s, group, t0):
        return [(t, phase) for t, _, phase, op, rsc, code in self.srv[s].records()
                if t >= t0 and op == "active" and rsc == STARTED[group]
                and (phase == "begin" or code == "0")]

    def measures(self, survivor, victim, group, t0, poll_out):
        m = {}
        detect = [ns(t) for t in offline_times(self.srv[survivor], victim) if ns(t) >= t0 - ns(0.001)]
        if detect:
            m["detect"] = detect[0]
            # Log lines carry milliseconds: the later steps are looked for from detection on.
            steps = (("notice", "nm", "set nmchange semaphore(nm -> rc)"),
                     ("rc reacts", "rc", f">> discon({victim})"))
            for key, mod, marker in steps:
                hits = [ns(t) for t in log_times(self.srv[survivor].log(mod), marker)
                        if ns(t) >= detect[0]]
                if hits:
                    m[key] = hits[0]
        for t, phase in self.started_at(survivor, group, t0):
            m.setdefault(f"script {phase}", t)
        shown = re.search(rf"shown {group} (\d+)", poll_out)
        if shown:
            m["moxgrp"] = int(shown.group(1))
        if group == "g2":
            up = self.address_up(survivor, t0, FLOAT)
            if up is not None:
                m["address up"] = up
            seen = self.arp_seen(survivor, t0)
            if seen is not None:
                m["ARP seen"] = seen
        if group == "g2" and self.args.vrrp:
            up = self.address_up(survivor, t0, VRRP_ADDR)
            if up is not None:
                m["vrrp address up"] = up
            for line in self.vrrp[survivor].output().splitlines():
                stamp, _, text = line.partition(" ")
                if stamp.isdigit() and int(stamp) >= t0 and "Entering MASTER STATE" in text:
                    m.setdefault("vrrp detect", int(stamp))
            seen = self.arp_seen(survivor, t0, VRRP_ADDR)
            if seen is not None:
                m["vrrp ARP seen"] = seen
        return {k: (v - t0) / 1e6 for k, v in m.items()}

    def address_up(self, survivor, t0, addr):
        """When the survivor's `ip monitor` first showed `addr` added since t0, or None."""
        for line in self.monitors[survivor].output().splitlines():
            hit = re.match(r"\[([\d\-T:.]+)\] \d+: \w+\s+inet " + re.escape(addr) + "/", line)
            if hit:
                t = ns(datetime.datetime.fromisoformat(hit.group(1)).timestamp())
                if t >= t0:
                    return t
        return None

    def arp_seen(self, survivor, t0, addr=FLOAT):
        """When the observer captured the survivor's first ARP frame for the address since
        t0 (the kernel's time of capture), or None."""
        mac = f"02:00:c6:12:01:{SERVERS.index(survivor) + 1:02x}"
        for line in self.arp.output().splitlines():
            parts = line.split()
            if len(parts) > 2 and parts[1] == mac and addr in line:
                t = ns(float(parts[0]))
                if t >= t0:
                    return t
        return None

    # ----- status queries and memory --------------------------------------------------

    def rates(self, s, group):
        out = {}
        for label, argv in ((f"moxgrp -n {group}", [f"{BIN}/moxgrp", "-n", group]),
                            ("moxcl --status", [f"{BIN}/moxcl", "--status"]),
                            ("bare process start", ["/bin/true"])):
            r = self.c.exec(s, ["python3", "-c", RATE, "10", "2000", *argv], timeout=120,
                            check=True)
            out[label] = float(r.stdout)
        return out

    def memory(self, s):
        r = self.c.exec(s, ["python3", "-c", MEMORY, INSTALL_PATH], check=True)
        rows = [line.split() for line in r.stdout.splitlines()]
        return [(name, int(pid), int(rss), int(pss), maps) for name, pid, rss, pss, maps in rows]


def spread(values):
    return (f"{min(values):8.0f} {statistics.median(values):8.0f} {max(values):8.0f}"
            if values else f"{'-':>8} {'-':>8} {'-':>8}")


def table(results, idle, rates, soaks):
    print()
    for (tms, group), (seconds, offline, moved) in soaks.items():
        print(f"T={tms} {group}: {seconds:.0f} s without a fault: {offline} OFFLINE lines, "
              f"{moved} resource starts (false failovers)")
    print(f"{'T ms':>5} {'fault':5} {'group':5} {'measure (ms)':34} {'min':>8} {'median':>8} "
          f"{'max':>8}  runs")
    for (tms, fault, group), runs in results.items():
        ok = [r for r in runs if "moxgrp" in r]
        failed = len(runs) - len(ok)
        silent = sum(1 for r in runs if "address up" in r and "ARP seen" not in r)
        # Detection happens with or without a failover; every run counts for each measure.
        key = "ARP seen" if group == "g2" else "script end"

        def col(f):
            return [v for r in runs if (v := f(r)) is not None]

        def minus(a, b=None, off=0):
            return lambda r: (r[a] - (r[b] if b else 0) - off) if a in r and (b is None or b in r) else None

        rows = [("detection - fault", minus("detect")),
                ("detection - T", minus("detect", off=tms)),
                ("failover - detection", minus(key, "detect")),
                ("overhead: failover - T", minus(key, off=tms)),
                ("start script begin - T", minus("script begin", off=tms)),
                ("client sees it - T", minus("moxgrp", off=tms)),
                ("  node-map notice - detection", minus("notice", "detect")),
                ("  moxrc reacts - notice", minus("rc reacts", "notice")),
                ("  agent start - moxrc reacts", minus("script begin", "rc reacts")),
                ("  agent returns - agent start", minus("script end", "script begin")),
                ("  online - agent returns", minus(key, "script end"))]
        if group == "g2":
            rows.insert(4, ("address up - T", minus("address up", off=tms)))
            rows.insert(3, ("address up - detection", minus("address up", "detect")))
            rows.insert(0, ("address answers - fault (ARP)", minus("ARP seen")))
            if any("vrrp detect" in r for r in runs):
                rows += [("VRRP: address answers - fault (ARP)", minus("vrrp ARP seen")),
                         ("VRRP: detection - fault", minus("vrrp detect")),
                         ("VRRP: address up - detection", minus("vrrp address up", "vrrp detect")),
                         ("ours / VRRP: address answers", lambda r: (
                             100 * r["ARP seen"] / r["vrrp ARP seen"]
                             if "ARP seen" in r and "vrrp ARP seen" in r else None))]
        for i, (label, f) in enumerate(rows):
            head = f"{tms:5} {fault:5} {group:5}" if i == 0 else " " * 17
            note = (f"  {len(ok)}/{len(runs)} failed over" + (f", {failed} no failover" if failed else "")
                    + (f", {silent} address up without ARP seen" if silent else "")
                    if i == 0 else "")
            print(f"{head} {label:34} {spread(col(f))}{note}")
    print()
    for label, qps in rates.items():
        print(f"status queries: {label:30} {qps:8.1f} per second (one process each)")
    if not idle:
        return
    total_rss = sum(r[2] for r in idle)
    total_pss = sum(r[3] for r in idle if r[3] >= 0)
    print(f"idle memory of {len(idle)} daemon processes on {SERVERS[0]}: RSS {total_rss / 1024:.1f} MiB,"
          f" PSS {total_pss / 1024:.1f} MiB")
    for name, pid, rss, pss, maps in sorted(idle):
        print(f"    {name:10} pid {pid:5}  RSS {rss / 1024:6.1f} MiB  PSS {pss / 1024:6.1f} MiB"
              f"  largest (KiB): {maps}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--timeouts", default="200,500,1000")
    p.add_argument("--faults", default="kill,cut")
    p.add_argument("--groups", default="g1,g2")
    p.add_argument("--wait", type=float, default=15, help="seconds beyond T per run")
    p.add_argument("--logdir", default=time.strftime("/tmp/bench-failover-%Y%m%d-%H%M%S"),
                   help="one directory of logs per run below this one")
    p.add_argument("--load", action="store_true", help="8 CPU burners and a memory hog")
    p.add_argument("--hog-mib", type=int, default=1024)
    p.add_argument("--soak", type=float, default=0, help="seconds per T without a fault")
    p.add_argument("--no-rates", action="store_true", help="no status rates, no idle memory")
    p.add_argument("--vrrp", action="store_true",
                   help="keepalived's VRRP moving a second address beside g2, same fault")
    args = p.parse_args()
    # A stopped bench ends its load and its servers as it does at the end.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    timeouts = [int(x) for x in args.timeouts.split(",")]
    results, idle, rates, soaks = {}, [], {}, {}
    if args.load:
        print(f"load: 8 CPU burners and a {args.hog_mib} MiB hog on cores "
              f"{sorted(os.sched_getaffinity(0))}", flush=True)
    with Load(args.hog_mib) if args.load else open(os.devnull) as _, \
            cluster(SERVERS + [OBSERVER], networks=NETS) as c:
        b = Bench(c, args)
        # Without immediate mode the capture hands frames over in blocks, tens of ms late.
        b.arp = c.start(OBSERVER, ["tcpdump", "--immediate-mode", "-l", "-n", "-tt", "-e", "-i",
                                   "ic1", "arp"], name="tcpdump")
        for tms in timeouts:
            for group in args.groups.split(","):
                b.configure(tms, group)
                if args.soak > 0:
                    offline, moved = b.soak(group, args.soak)
                    soaks[(tms, group)] = (args.soak, offline, moved)
                    print(f"T={tms} {group} soak {args.soak:.0f} s: {offline} OFFLINE, "
                          f"{moved} starts", flush=True)
                    if offline or moved:
                        # Each side may have taken the other for lost: start afresh.
                        b.configure(tms, group)
                if not idle and not args.no_rates:
                    s = b.holder(group)
                    time.sleep(20)  # idle means idle: nothing to wait for but time
                    idle, rates = b.memory(s), b.rates(s, group)
                for fault in args.faults.split(","):
                    runs = results.setdefault((tms, fault, group), [])
                    for i in range(args.runs):
                        m = b.run(tms, group, fault)
                        runs.append(m)
                        print(f"T={tms} {fault} {group} run {i + 1}: "
                              + (", ".join(f"{k} {v:.0f}" for k, v in m.items()) or "nothing"),
                              flush=True)
    table(results, idle, rates, soaks)


if __name__ == "__main__":
    main()
