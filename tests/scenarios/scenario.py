"""Randomised faults over a running cluster, and the invariant an administrator relies on.

A run draws its faults before the cluster starts (plan.py): the seed alone makes the
sequence, so a seed replays it. Each step injects a fault through the harness (or repairs
one injected before), then waits the step's moment; a step that no longer fits the cluster
(its server halted by itself meanwhile) is passed over and a fault that fits is drawn in
its place, and an operator command the cluster refuses is counted as refused, not as a
fault. A watcher thread turns recorded halts
and reboots into real ones (the stand-ins only record them); a server that halted itself
is booted as the next step. When the faults stop, everything is repaired and
every group must be active somewhere within the bound the configuration implies.

The invariant is read from what the servers did, never from status output: the test-type
agents' own records (a group is active on a server from the begin of a resource start
until that resource's stop succeeds, its start fails, or the server goes down) and, for
floating addresses, each server's interfaces sampled by the watcher."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter

from mox_harness import INSTALL_PATH, HarnessError, Unsupported, wait_for
from mox_harness.bmc import SimulatedBmc
from moxworld import BIN, RCPROBE, Group, Server, mox_conf, start_group
from plan import Account, make_plan, redraw

# Who acts on a daemon's end: the process manager on its three, the node manager on the
# heartbeat process.
WATCHERS = {"moxnm": "moxpm", "moxrc": "moxpm", "moxrm": "moxpm", "moxlanhb": "moxnm"}
ACT_TIMEOUT = 5  # seconds a resource script may run: hangs are cut short
# The raise time inside an alert log line ("...local file:2026/12/31 03:56:39.608,rc,62,...").
ALERT_TIME = re.compile(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}),")
GIVEN_UP_AFTER = 10  # s after a failed start's or stop's alert with nothing since
BMC_PASSWORD = "scn-bmc-pw"


def default_groups(c, networks):
    """Three failover groups; the first one mounts a disk first, the second one brings up
    a floating address first (on the last interconnect)."""
    return [Group("g1", ["r1a", "r1b"], act_timeout=ACT_TIMEOUT, monitor=True, disk="disk1"),
            Group("g2", ["r2"], fips={"fip2": f"198.18.{c.networks.index(networks[-1]) + 1}.100"},
                  act_timeout=ACT_TIMEOUT),
            Group("g3", ["r3"], act_timeout=ACT_TIMEOUT, monitor=True)]


class Watcher(threading.Thread):
    """Polls every running server's recorded final actions about every 100 ms and plays a
    halt or reboot out by killing the server (counted down from the last poll that did
    not show the action); carries out the forced stops the servers' BMCs were asked for
    (down from the request, and the BMC answers once the server is killed); samples which
    servers hold each floating address."""

    def __init__(self, run):
        super().__init__(daemon=True)
        self.run_, self.stop_ = run, threading.Event()
        self.wake = threading.Event()
        self.seen = {s: len(run.c.recorded_actions(s)) for s in run.servers}
        self.last_clean = {}

    def run(self):
        r = self.run_
        sample_at = 0.0
        while not self.stop_.is_set():
            for s in r.servers:
                now = time.time_ns()
                with r.lock:
                    if not r.c.running(s):
                        continue
                    actions = r.c.recorded_actions(s)
                    new = actions[self.seen[s]:]
                    if not new:
                        self.last_clean[s] = now
                        continue
                    self.seen[s] = len(actions)
                    down_at = self.last_clean.get(s, now)
                    r.server_down(s, down_at, "; ".join(new))
                    if any(" -r" in a or "sysrq-trigger b" in a for a in new):
                        r.to_boot.append(s)
                    else:
                        r.halted.append(s)
                self.wake.set()
            for s, bmc in r.bmcs.items():
                if s in r.bmc_held:
                    continue  # a BMC that does not answer: the forced stop waits its time-out
                for req, words, at_ns in bmc.requests():
                    with r.lock:
                        if r.alive(s):
                            r.server_down(s, at_ns, f"forced stop through its BMC: {words}")
                            if not words.startswith("power 0"):
                                r.to_boot.append(s)
                            self.wake.set()
                    bmc.done(req)
                    r.bmc_answered[s] += 1
            if time.monotonic() >= sample_at:
                sample_at = time.monotonic() + 0.5
                r.sample_addresses()
            self.stop_.wait(0.1)


class Run:
    def __init__(self, c, servers, seed, faults, timeout_ms=5000, groups=None, log=print,
                 bmc_network=None, fstop_timeout=10):
        """With bmc_network, every server has a simulated BMC on that network, which no
        fault touches, and a lost server is forced off through it (a forced stop lasts
        its time-out, fstop_timeout seconds)."""
        self.c, self.servers, self.seed, self.faults = c, list(servers), seed, faults
        self.timeout_ms, self.log = timeout_ms, log
        self.plan = []
        self.bmc_network = bmc_network
        self.nets = [n for n in c.networks if n != bmc_network]  # the interconnects
        self.bmcs = {}
        self.fstop_timeout = fstop_timeout
        self.bmc_answered = Counter()  # chassis commands answered, by server
        self.bmc_held = set()  # servers whose BMC leaves its commands unanswered
        self.groups = groups or default_groups(c, self.nets)
        self.group_of = {r: g.name for g in self.groups for r in [*g.resources, *g.fips]}
        self.srv = {s: Server(c, s) for s in self.servers}
        self.lock = threading.RLock()
        self.steps, self.kinds, self.violations = [], Counter(), []
        # Planned faults that did not go in: passed over (they no longer fit the cluster),
        # and operator commands the cluster refused (a group stop of a stopping group, say)
        self.passed_over, self.refused = Counter(), Counter()
        self.halted = []  # servers that halted themselves, booted as the next step
        self.lives = {s: [] for s in self.servers}  # [boot ns, down ns or None]
        self.to_boot = []
        self.cut, self.lossy, self.files = set(), set(), set()  # lossy: loss or delay
        self.delayed = set()  # the links of lossy that hold frames rather than drop them
        self.stopped_cluster, self.stopped_groups = set(), set()
        self.given_up = set()  # groups the cluster gave up on, stopped by the operator
        self.losses = []  # (server, ns) of servers lost with groups on them
        self.address_seen = []  # (ns, address, [servers])
        self.loss_supported = self.delay_supported = True

    # ----- bookkeeping ----------------------------------------------------------------

    def step(self, text):
        line = f"{len(self.steps) + 1:3} {time.strftime('%H:%M:%S')} {text}"
        self.steps.append(line)
        self.log(line)

    def alive(self, s):
        return bool(self.lives[s]) and self.lives[s][-1][1] is None

    def server_down(self, s, at_ns, why):
        """The server counts as down from at_ns: killed, or halted by itself."""
        if not self.alive(s):
            return
        active = self.active_groups(s, at_ns)
        self.lives[s][-1][1] = at_ns
        if active:
            self.losses.append((s, at_ns, active))
        self.c.kill(s)
        self.step(f"{s} down ({why})")

    def healthy(self, s):
        return (self.alive(s) and s not in self.stopped_cluster
                and not any((s, n) in self.cut for n in self.nets))

    def others_healthy(self, s):
        return any(self.healthy(o) for o in self.servers if o != s)

    # ----- cluster ----------------------------------------------------------------------

    def configure(self):
        if self.bmc_network:
            for i, s in enumerate(self.servers):
                bmc = SimulatedBmc(self.c, s, self.bmc_network, 200 + i, BMC_PASSWORD)
                bmc.packed = self.srv[s].run([RCPROBE, "packpwd", BMC_PASSWORD],
                                             check=True).stdout.strip()
                self.bmcs[s] = bmc
            for s, bmc in self.bmcs.items():
                bmc.wait_listening(self.c, self.servers[0])
        for g in self.groups:
            if g.disk:
                devices = self.c.disk(g.disk, 32)
                subprocess.run(["mkfs.ext4", "-q", "-F", next(iter(devices.values()))],
                               check=True, capture_output=True)
                for s in self.servers:
                    os.makedirs(self.srv[s].path(f"work/mnt/{g.disk}"), exist_ok=True)
        conf = mox_conf(self.c, self.servers, self.timeout_ms, self.groups,
                        np_network=self.nets[-1], networks=self.nets, bmcs=self.bmcs,
                        fstop_timeout=self.fstop_timeout)
        for s in self.servers:
            self.srv[s].prepare(conf)

    def boot(self, s, booted=False):
        with self.lock:
            if not booted:
                self.c.boot(s)
                self.step(f"boot {s}")
            self.lives[s].append([time.time_ns(), None])
            # A booted server has new links, up and without loss.
            self.cut = {(x, n) for x, n in self.cut if x != s}
            self.lossy = {(x, n) for x, n in self.lossy if x != s}
            self.delayed = {(x, n) for x, n in self.delayed if x != s}
        self.srv[s].start_cluster()
        self.stopped_cluster.discard(s)

    def ensure_cluster(self, s):
        """Starts whatever of the server's cluster is not running."""
        srv = self.srv[s]
        if not srv.pids("moxevent"):
            srv.run(["rm", "-f", f"{INSTALL_PATH}/tmp/sockevent"])
            srv.run([f"{BIN}/moxmonp", "--event", "-a", "2", "-r", "0", "-w", "30"], timeout=90)
        if not srv.pids("moxtrnsv"):
            srv.run([f"{BIN}/moxmonp", "--trnsv", "-a", "2", "-r", "0", "-w", "30"], timeout=90)
        if not srv.pids("moxpm"):
            srv.run([f"{BIN}/moxpm"], timeout=90)
        self.stopped_cluster.discard(s)

    def settle(self, timeout=120):
        for s in self.servers:
            try:
                if self.alive(s):
                    self.srv[s].wait_ready(timeout)
            except (HarnessError, TimeoutError):
                if self.alive(s):  # a server that went down meanwhile is no failure
                    raise

    def bound(self):
        """Seconds within which a group must be active again: detection, a stop and start
        of every resource with their time-outs, and room for a loaded machine."""
        scripts = max(len(g.resources) + len(g.fips) + bool(g.disk)
                      for g in self.groups) * 2 * ACT_TIMEOUT
        return 3 * self.timeout_ms / 1000 + scripts + 60

    # ----- the invariant ---------------------------------------------------------------

    def intervals(self, now_ns=None):
        """{group: {server: [(from, to)]}} from the agents' records and the servers' lives."""
        now_ns = now_ns or time.time_ns()
        out = {g.name: {} for g in self.groups}
        for s in self.servers:
            lives = self.lives[s]
            recs = self.srv[s].records()
            for begin, end in lives:
                end = end if end is not None else now_ns
                open_ = {}
                for t, _, phase, op, rsc, code in recs:
                    if not begin <= t <= end or rsc not in self.group_of:
                        continue
                    if op == "active" and phase == "begin":
                        open_.setdefault(rsc, t)
                    elif rsc in open_ and phase == "end" and (
                            (op == "active" and code != "0") or (op == "deactive" and code == "0")):
                        out[self.group_of[rsc]].setdefault(s, []).append((open_.pop(rsc), t))
                for rsc, t in open_.items():
                    out[self.group_of[rsc]].setdefault(s, []).append((t, end))
        return {g: {s: merge(iv) for s, iv in per.items()} for g, per in out.items()}

    def active_groups(self, s, at_ns):
        return [g for g, per in self.intervals(at_ns).items()
                if any(a <= at_ns <= b for a, b in per.get(s, []))]

    def check_overlaps(self):
        for g, per in self.intervals().items():
            names = sorted(per)
            for i, a in enumerate(names):
                for b in names[i + 1:]:
                    for x0, x1 in per[a]:
                        for y0, y1 in per[b]:
                            if max(x0, y0) < min(x1, y1):
                                self.violation(f"{g} active on {a} and {b} at once for "
                                               f"{(min(x1, y1) - max(x0, y0)) / 1e6:.0f} ms from "
                                               f"{time.strftime('%H:%M:%S', time.localtime(max(x0, y0) / 1e9))}")
        for t, addr, holders in self.address_seen:
            how = "mounted" if addr.startswith("/") else "up"
            self.violation(f"{addr} {how} on {' and '.join(holders)} at "
                           f"{time.strftime('%H:%M:%S', time.localtime(t / 1e9))}")

    def sample_addresses(self):
        """Floating addresses up and disks mounted, per live server."""
        fips = {ip for g in self.groups for ip in g.fips.values()}
        points = {g.mount_point() for g in self.groups if g.disk}
        if not fips and not points:
            return
        held = {x: [] for x in fips | points}
        now = time.time_ns()
        for s in self.servers:
            if not self.alive(s):
                continue
            try:
                have = (self.srv[s].addresses() if fips else set()) | \
                    (self.srv[s].mounts() if points else set())
            except (HarnessError, OSError):
                continue
            for x in held.keys() & have:
                held[x].append(s)
        for ip, holders in held.items():
            # A server counted down (halted) no longer holds anything.
            holders = [s for s in holders if self.alive(s)]
            if len(holders) > 1:
                self.address_seen.append((now, ip, holders))

    def violation(self, text):
        self.violations.append(text)
        self.log(f"VIOLATION: {text}")

    def where(self):
        """{group: server} of groups active now by the records (several if violated)."""
        now = time.time_ns()
        return {g: [s for s, iv in per.items() if iv and iv[-1][1] >= now - 1]
                for g, per in self.intervals(now).items()}

    def live_everywhere(self):
        try:
            return self.placed()
        except (HarnessError, OSError):  # a server went down meanwhile
            return False

    def placed(self):
        places = self.where()
        return all(len(places[g.name]) == 1 and self.whole(g, places[g.name][0])
                   for g in self.groups)

    def whole(self, g, holder):
        """The group's addresses up and its disk mounted on holder."""
        if any(ip not in self.srv[holder].addresses() for ip in g.fips.values()):
            return False
        return not g.disk or g.mount_point() in self.srv[holder].mounts()

    # ----- faults -----------------------------------------------------------------------

    def repairs(self):
        """Actions that undo one earlier fault."""
        out = [(f"boot {s}", lambda s=s: self.boot(s)) for s in self.servers if not self.alive(s)]
        out += [(f"restore {s} {n}", lambda s=s, n=n: self.restore(s, n)) for s, n in sorted(self.cut)]
        out += [(f"clear loss {s} {n}", lambda s=s, n=n: self.clear_link(s, n))
                for s, n in sorted(self.lossy)]
        out += [(f"remove {s} {f}", lambda s=s, f=f: self.unfile(s, f)) for s, f in sorted(self.files)]
        out += [(f"cluster start {s}", lambda s=s: self.cluster_start(s))
                for s in sorted(self.stopped_cluster) if self.alive(s)]
        return out

    def kill_server(self, s):
        with self.lock:
            self.server_down(s, time.time_ns(), "c.kill")
        return True

    def cut_link(self, s, n):
        self.c.cut(s, n)
        self.cut.add((s, n))
        self.step(f"cut {s} {n}")
        return True

    def partition(self, s):
        for n in self.nets:
            self.c.cut(s, n)
            self.cut.add((s, n))
        self.step(f"partition: every link of {s} cut")
        return True

    def restore(self, s, n):
        self.cut.discard((s, n))
        if self.alive(s):
            self.c.restore(s, n)
        self.step(f"restore {s} {n}")

    def loss(self, s, n, percent):
        if self.alive(s):
            self.c.loss(s, n, percent)
        (self.lossy.add if percent else self.lossy.discard)((s, n))
        self.step(f"loss {percent}% on {s} {n}")
        return True

    def delay(self, s, n, ms):
        if self.alive(s):
            self.c.delay(s, n, ms)
        for links in (self.lossy, self.delayed):
            (links.add if ms else links.discard)((s, n))
        self.step(f"delay {ms} ms each way on {s} {n}")
        return True

    def clear_link(self, s, n):
        if (s, n) in self.delayed:
            self.delay(s, n, 0)
        else:
            self.loss(s, n, 0)

    def kill_daemon(self, s, daemon):
        """True when a process was killed: a daemon that was not running is no fault."""
        pids = self.srv[s].pids(daemon)
        for pid in pids:
            self.c.exec(s, ["kill", "-9", str(pid)])
        self.step(f"kill -9 {daemon} on {s} (pids {pids or 'none'})")
        return bool(pids)

    def kill_in_boot_wait(self, s, daemon):
        """Boots the server and kills the daemon while its node manager's boot wait runs;
        the heartbeat process once it has seen a peer. Counted as a kill in the boot wait
        only when the wait had not posted its notices yet."""
        srv = self.srv[s]
        mark = len(srv.log("nm"))
        self.boot(s)

        def nm():
            text = srv.log("nm")
            return text[mark:] if len(text) >= mark else text

        ended = "set nmdecision semaphore(nm -> rm)"
        # A peer may force the server off while it boots.
        wait_for(lambda: "bootwait thread initialized" in nm() or ended in nm() or
                 not self.alive(s), 60, interval=0.02, what=f"{s}'s boot wait")
        if not self.alive(s):
            self.step(f"{s} went down in its boot: no {daemon} to kill")
            return False
        if daemon == "moxlanhb":
            try:
                wait_for(lambda: "status change to ONLINE" in nm() or ended in nm(), 15,
                         interval=0.02)
            except TimeoutError:
                pass  # no peer seen: the kill still falls in the wait
        inside = ended not in nm()
        if not self.kill_daemon(s, daemon):
            return False
        if not inside:
            self.step(f"the boot wait of {s} was over before the kill")
            return "daemon kill"
        return True

    def script(self, s, op, rsc, how):
        return self.flag(s, f"work/{how}-{op}-{rsc}",
                         f"{rsc}'s {op[:-1]}ation {'fails' if how == 'fail' else 'hangs'}")

    def monitor_fails(self, s, group):
        return self.flag(s, f"work/monfail-mon-{group}", f"the monitor of {group} reports failure")

    def flag(self, s, f, what):
        """A fault file the agents and monitors look for, removed again by a repair."""
        self.srv[s].write(f, "")
        self.files.add((s, f))
        self.step(f"{s}: {what}")
        return True

    def unfile(self, s, f):
        try:
            os.unlink(self.srv[s].path(f))
        except FileNotFoundError:
            pass
        self.files.discard((s, f))
        self.step(f"{s}: {f} removed")

    def operator(self, s, op, group, dest=None):
        argv = [f"{BIN}/moxgrp", op, group] + (["-a", dest] if dest else [])
        r = self.c.exec(s, argv, timeout=180)
        if r.returncode == 0:
            if op == "-t":
                self.stopped_groups.add(group)
            elif op == "-s":
                self.stopped_groups.discard(group)
        self.step(f"on {s}: moxgrp {op} {group}{' -a ' + dest if dest else ''} -> "
                  f"{r.returncode} {one_line(r.stdout)}")
        return r.returncode == 0

    def cluster_stop(self, s):
        before = self.active_groups(s, time.time_ns())
        r = self.c.exec(s, [f"{BIN}/moxcl", "-t", "-w", "60"], timeout=180)
        self.stopped_cluster.add(s)
        # Groups the stop ended without moving them count as stopped by the operator.
        places = self.where()
        self.stopped_groups.update(g for g in before if not places[g])
        self.step(f"on {s}: moxcl -t -> {r.returncode} {one_line(r.stdout)}")
        return r.returncode == 0

    def cluster_start(self, s):
        r = self.c.exec(s, [f"{BIN}/moxcl", "-s"], timeout=180)
        self.step(f"on {s}: moxcl -s -> {r.returncode} {one_line(r.stdout)}")
        self.ensure_cluster(s)

    def probe_loss(self):
        s, n = self.servers[0], self.nets[0]
        skipped = (Unsupported,)
        if "pytest" in sys.modules:
            import pytest
            skipped += (pytest.skip.Exception,)
        try:
            self.c.loss(s, n, 1)
            self.c.loss(s, n, 0)
        except skipped as e:
            self.loss_supported = False
            self.log(f"packet loss left out of the fault table: {e}")
        try:
            self.c.delay(s, n, 1)
            self.c.delay(s, n, 0)
        except skipped as e:
            self.delay_supported = False
            self.log(f"packet delay left out of the fault table: {e}")

    # ----- the run ----------------------------------------------------------------------

    def start(self):
        self.log(f"seed {self.seed} (replay with --seed {self.seed})")
        self.configure()
        for s in self.servers:
            self.boot(s, booted=True)
        self.settle()
        self.probe_loss()
        # Groups start by themselves at cluster start; where nothing starts them, the
        # operator does, on the first server.
        if not wait_quiet(self.live_everywhere, 3 * self.timeout_ms / 1000 + 20):
            for g in self.groups:
                if not self.where()[g.name]:
                    ok = start_group(self.srv[self.servers[0]], g.name)
                    self.step(f"nothing started {g.name}: started on {self.servers[0]} "
                              f"by the operator ({'ok' if ok else 'refused'})")
        wait_for(self.live_everywhere, self.bound(), what="every group active at the start")

    def play(self):
        self.make_plan()
        watcher = Watcher(self)
        watcher.start()
        try:
            for st in self.plan:
                self.boot_rebooted()
                try:
                    self.one_step(st)
                except (HarnessError, subprocess.TimeoutExpired) as e:
                    # The server went down under the step (a halt, say): the run goes on.
                    self.step(f"step cut short: {e}")
                watcher.wake.clear()
                watcher.wake.wait(st.gap)  # the step's moment (a halt ends it)
                self.boot_halted()
            self.repair_all()
            deadline = time.monotonic() + self.bound()
            while not self.live_everywhere():
                if time.monotonic() > deadline:
                    self.violation(f"not every group active within {self.bound():.0f} s after "
                                   f"the faults stopped: {self.where()}")
                    break
                if self.stop_given_up():
                    self.restart_stopped_groups()
                self.boot_rebooted()  # a server may still halt or reboot itself here
                for down in [x for x in self.servers if not self.alive(x)]:
                    # Halted by a fault of before (a partition it resolved against itself):
                    # booted as the faults' repair boots every server.
                    self.attempt(lambda x=down: self.boot(x))
                watcher.wake.wait(0.5)
                watcher.wake.clear()
            # The watcher goes on meanwhile: a server may still halt for a fault of before.
            self.check_commands()
        finally:
            watcher.stop_.set()
            watcher.join()
        # Last, so that a group started twice while the cluster settled is seen too.
        self.check_overlaps()

    def make_plan(self):
        rscs = [r for g in self.groups for r in g.resources]
        self.plan = make_plan(self.seed, self.faults, self.servers, self.nets, rscs,
                              [g.name for g in self.groups],
                              [g.name for g in self.groups if g.monitor])
        self.log(f"plan of seed {self.seed}: {len(self.plan)} steps")
        for i, st in enumerate(self.plan):
            self.log(f"  {i + 1:3} {st.text()}")

    def one_step(self, st):
        """Carries out one planned step; 1 when a fault went in."""
        why = self.unfit(st)
        if why:
            self.step(f"passed over: {st.kind} {' '.join(map(str, st.args))} ({why})")
            if st.kind == "repair":
                return 0
            self.passed_over[st.kind] += 1
            again = self.redraw(st)
            if again is None:
                self.step("  drawn again: nothing fits")
                return 0
            self.step(f"  drawn again: {again.kind} {' '.join(map(str, again.args))}")
            st = again
        done = self.act(st)
        if st.kind == "repair" or not done:
            if st.kind != "repair" and st.kind.startswith("group "):
                self.refused[st.kind] += 1
            elif st.kind != "repair":
                self.passed_over[st.kind] += 1
            return 0
        self.kinds[done if isinstance(done, str) else st.kind] += 1
        return 1

    def redraw(self, st):
        """A fault that fits the cluster now, in place of the planned one that does not."""
        acc = Account(down={s for s in self.servers if not self.alive(s)}, cut=set(self.cut),
                      lossy=set(self.lossy), files=set(self.files),
                      stopped_cluster=set(self.stopped_cluster),
                      stopped_groups=set(self.stopped_groups))
        rscs = [r for g in self.groups for r in g.resources]
        number = self.plan.index(st) + 1 if st in self.plan else len(self.steps)
        return redraw(self.seed, number, acc, self.servers, self.nets, rscs,
                      [g.name for g in self.groups], [g.name for g in self.groups if g.monitor],
                      lambda cand: self.unfit(cand) is None)

    def unfit(self, st):
        """Why the planned step does not fit the cluster now, or None."""
        a, s = st.args, st.args[0] if st.kind != "repair" else st.args[1]
        if st.kind == "repair":
            what = a[0]
            # Only the repair's own test is made: a boot or a cluster start names no third
            # argument.
            fits = {"boot": lambda: not self.alive(s), "restore": lambda: (s, a[2]) in self.cut,
                    "clear loss": lambda: (s, a[2]) in self.lossy,
                    "remove": lambda: (s, a[2]) in self.files,
                    "cluster start": lambda: s in self.stopped_cluster and self.alive(s)}[what]()
            if not fits:
                return "nothing to repair"
            if what == "cluster start" and all((s, n) in self.cut for n in self.nets):
                # Seeing no server, its boot wait times out, and at a cluster start the ping
                # resolution goes on when no ping answers (the shipped pingnpaction 2): it
                # would start the groups beside the servers that run them. It starts once the
                # links are back, at the latest when the faults stop.
                return "every link cut"
            return None
        if st.kind == "daemon kill in boot wait":
            return "up already" if self.alive(s) else None
        if st.kind == "packet loss" and not self.loss_supported:
            return "no packet loss here"
        if st.kind == "packet delay" and not self.delay_supported:
            return "no packet delay here"
        if not self.alive(s):
            return "server down"
        if st.kind in ("server kill", "link cut", "partition", "cluster stop") and \
                not self.others_healthy(s):
            return "no other healthy server"
        if st.kind in ("link cut", "packet loss", "packet delay") and (s, a[1]) in (
                self.cut if st.kind == "link cut" else self.lossy):
            return "already"
        if st.kind == "partition" and any((s, n) in self.cut for n in self.nets):
            return "a link cut already"
        last_link = st.kind == "partition" or st.kind == "link cut" and all(
            (s, n) in self.cut for n in self.nets if n != a[1])
        if last_link and not self.srv[s].boot_wait_over():
            # Cut off from its start, the server sees nobody in its boot wait, as in a cluster
            # start with every link cut (see the repairs above): it would start the groups
            # beside the servers that run them.
            return "in its boot wait"
        if st.kind in ("daemon kill", "group move", "group stop", "group start",
                       "cluster stop") and s in self.stopped_cluster:
            return "cluster stopped there"
        if st.kind == "daemon kill" and (watcher := WATCHERS.get(a[1])) and \
                not self.srv[s].pids(watcher):
            # With its watcher killed before it, nothing acts on the kill: the daemons go
            # one by one while the groups stay started, and a cluster started there later
            # knows nothing of them (the process manager's own monitor is off as shipped).
            return f"no {watcher} there"
        if st.kind == "group stop" and a[1] in self.stopped_groups:
            return "stopped already"
        if st.kind == "group start" and a[1] not in self.stopped_groups:
            return "not stopped"
        return None

    def act(self, st):
        a = st.args
        if st.kind == "repair":
            s = a[1]
            {"boot": lambda: self.boot(s), "restore": lambda: self.restore(s, a[2]),
             "clear loss": lambda: self.clear_link(s, a[2]), "remove": lambda: self.unfile(s, a[2]),
             "cluster start": lambda: self.cluster_start(s)}[a[0]]()
            return True
        return {
            "server kill": lambda: self.kill_server(a[0]),
            "link cut": lambda: self.cut_link(a[0], a[1]),
            "partition": lambda: self.partition(a[0]),
            "packet loss": lambda: self.loss(a[0], a[1], a[2]),
            "packet delay": lambda: self.delay(a[0], a[1], a[2]),
            "daemon kill": lambda: self.kill_daemon(a[0], a[1]),
            "daemon kill in boot wait": lambda: self.kill_in_boot_wait(a[0], a[1]),
            "script fails": lambda: self.script(a[0], a[1], a[2], "fail"),
            "script hangs": lambda: self.script(a[0], a[1], a[2], "hang"),
            "monitor fails": lambda: self.monitor_fails(a[0], a[1]),
            "group move": lambda: self.operator(a[0], "-m", a[1], a[2]),
            "group stop": lambda: self.operator(a[0], "-t", a[1]),
            "group start": lambda: self.operator(a[0], "-s", a[1]),
            "cluster stop": lambda: self.cluster_stop(a[0]),
        }[st.kind]()

    def boot_halted(self):
        """A server that halted itself (its policy's answer to a daemon kill, a partition
        it lost) is booted as the plan's next step: the next faults meet a whole cluster."""
        while self.halted:
            s = self.halted.pop(0)
            if self.alive(s) or s in self.to_boot:
                continue
            self.step(f"{s} halted itself: booted")
            try:
                self.boot(s)
            except (HarnessError, subprocess.TimeoutExpired) as e:
                self.step(f"boot of {s} cut short: {e}")

    def boot_rebooted(self):
        while self.to_boot:
            s = self.to_boot.pop(0)
            if not self.alive(s):
                self.step(f"{s} reboots")
                try:
                    self.boot(s)
                except (HarnessError, subprocess.TimeoutExpired) as e:
                    # Forced down again while it started (a peer fencing it through its
                    # BMC, say): that reset queues it to boot once more.
                    self.step(f"boot of {s} cut short: {e}")

    def repair_all(self):
        self.step("faults stop: everything repaired")
        for label, act in self.repairs():
            if not label.startswith(("boot", "cluster start")):
                self.attempt(act)
        for s in self.servers:
            if not self.alive(s):
                self.attempt(lambda s=s: self.boot(s))
        for s in self.servers:
            if self.alive(s):
                self.attempt(lambda s=s: self.ensure_cluster(s))
        self.settle()
        self.stop_given_up()
        self.restart_stopped_groups()

    def stop_given_up(self):
        """Groups the cluster gave up on: a start or stop failed where the group was and no
        other server could take it, as when a fault file failed a resource on the only live
        server. The last word on the group in the alert log of the server that moxgrp -n
        names (or, for a half-stopped group, the server whose records still hold it without
        its address or disk) tells:
        "Group %s could not fail over." after a failed move; "Group %s could not be
        started." after a failed start, or "Group %s could not be stopped." after a failed
        stop, that nothing followed within GIVEN_UP_AFTER seconds (a failover or a final
        action raises its own alert at once). Nothing starts such a group again by itself,
        so the operator stops it, to start it again with the groups the operator stopped.
        True when one was stopped."""
        places, stopped = self.where(), False
        for g in self.groups:
            if g.name in self.stopped_groups or g.name in self.given_up:
                continue
            live = [s for s in self.servers if self.alive(s)]
            s = None
            for asked in live:  # a server still in its boot wait cannot tell
                try:
                    s = self.srv[asked].grp_current(g.name)
                except HarnessError:
                    continue
                if s:
                    break
            held = places[g.name]
            if not s and len(held) == 1:
                s = held[0]
            if s not in live or held not in ([], [s]) or (held and self.whole(g, s)):
                continue
            # Each alert carries the time it was raised; two daemons' alerts of one moment
            # reach the file in either order ("could not be started" after "could not fail
            # over"), so the last word is the one raised last, and a tie counts.
            about = []
            for line in self.srv[s].read("log/alert.log.cur").splitlines():
                raised = ALERT_TIME.search(line)
                if raised and f"Group {g.name} " in line:
                    about.append((raised.group(1), line))
            last = max((t for t, _ in about), default=None)
            if not last:
                continue
            done_with = [] if held else [f"Group {g.name} could not fail over."]
            if time.time() - time.mktime(time.strptime(last[:19], "%Y/%m/%d %H:%M:%S")) > \
                    GIVEN_UP_AFTER:
                done_with.append(f"Group {g.name} could not be stopped." if held else
                                 f"Group {g.name} could not be started.")
            if any(t == last and any(w in line for w in done_with) for t, line in about):
                self.given_up.add(g.name)
                self.step(f"{g.name} given up on {s}, as its alert log says")
                self.attempt(lambda s=s, g=g: self.operator(s, "-t", g.name))
                self.stopped_groups.add(g.name)
                stopped = True
        return stopped

    def restart_stopped_groups(self):
        """Starts the operator-stopped groups again. A server still in its boot wait refuses
        the request: it is asked again until the boot wait is over, within the bound of a
        start; a group some server runs meanwhile needs nothing more."""
        deadline = time.monotonic() + self.bound()
        for g in sorted(self.stopped_groups):
            while g in self.stopped_groups:
                live = [s for s in self.servers if self.alive(s)]
                if live:
                    self.attempt(lambda g=g, s=live[0]: self.operator(s, "-s", g))
                if g not in self.stopped_groups:
                    break
                if self.where()[g]:
                    self.stopped_groups.discard(g)
                    break
                if time.monotonic() > deadline:
                    self.step(f"{g} refused its start until the bound of {self.bound():.0f} s")
                    break
                time.sleep(1)

    def attempt(self, act):
        try:
            act()
        except (HarnessError, subprocess.TimeoutExpired) as e:
            self.step(f"repair cut short: {e}")

    def check_commands(self):
        """moxgrp -n on every live server names the server that runs each group by the
        records at that moment, asked again until the bound of a start has passed: a
        cluster the repairs started may still be in its boot wait (the command then fails
        with "server offline"), and a server may still carry out a halt ordered before the
        repairs, its groups then moving elsewhere."""
        deadline = time.monotonic() + 3 * self.timeout_ms / 1000 + 60
        for s in self.servers:
            for g in self.groups:
                while self.alive(s):
                    holders = self.where()[g.name]
                    try:
                        shown = self.srv[s].grp_current(g.name)
                    except HarnessError:  # gone at the last moment: nothing to ask
                        break
                    if shown in holders:
                        break
                    if time.monotonic() > deadline:
                        if self.alive(s):
                            self.violation(f"moxgrp -n {g.name} on {s} shows {shown!r}, the "
                                           f"records say {holders}")
                        break
                    time.sleep(0.5)

    def failover_times(self):
        """Seconds from each loss of a server to its groups' resources started elsewhere."""
        out = []
        for s, at, groups in self.losses:
            for g in groups:
                group = next(x for x in self.groups if x.name == g)
                last = group.resources[-1]
                starts = [t for o in self.servers if o != s
                          for t, _, phase, op, rsc, code in self.srv[o].records()
                          if t > at and rsc == last and op == "active" and phase == "end"
                          and code == "0"]
                if starts:
                    out.append((min(starts) - at) / 1e9)
        return out

    def report(self):
        fo = self.failover_times()
        planned = sum(1 for st in self.plan if st.kind != "repair")
        lines = [f"seed {self.seed}: {len(self.steps)} steps, {len(self.violations)} invariant "
                 f"violations; faults planned {planned}, injected {sum(self.kinds.values())}, "
                 f"refused {sum(self.refused.values())}, passed over "
                 f"{sum(self.passed_over.values())}"]
        lines += [f"  {k:14} {n}" for k, n in sorted(self.kinds.items())]
        lines += [f"  refused: {k} {n}" for k, n in sorted(self.refused.items())]
        lines += [f"  passed over: {k} {n}" for k, n in sorted(self.passed_over.items())]
        if fo:
            lines.append(f"  failover per server loss: median {statistics.median(fo):.2f} s, "
                         f"max {max(fo):.2f} s over {len(fo)} ({len(self.losses)} losses with "
                         "groups)")
        else:
            lines.append(f"  failover per server loss: none seen ({len(self.losses)} losses with "
                         "groups)")
        lost, back = self.overlapping_forced_stops()
        lines.append(f"  forced stops of a server lost while a node map was handled: {lost}, "
                     f"of it back before that stop ended: {back}")
        return "\n".join(lines)

    def overlapping_forced_stops(self):
        """From the control daemons' logs: forced stops of a server lost while another
        loss was handled (a forced stop in progress, say), and of those the ones that
        ended with the server online again, so that its next loss must be forced anew. A
        stop's outcome is the first one traced for that server after its start; only one
        that went through says whether the server was back."""
        lost = back = 0
        for s in self.servers:
            try:
                text = self.srv[s].log("rc")
            except OSError:
                continue
            pending = {}  # server -> "started", or "done" once its BMC or VM call went through
            for line in text.splitlines():
                m = LOST_WHILE_HANDLED.search(line)
                if m:
                    lost += 1
                    pending[m.group(1)] = "started"
                    continue
                for name, st in list(pending.items()):
                    if f"{name} is online again after its forced stop" in line:
                        back += 1
                        del pending[name]
                    elif st == "done" and name in line:
                        del pending[name]
                    elif re.search(rf"FORCESTOP(?:\(VM\))?: sv={re.escape(name)}\b.* OK\.", line):
                        pending[name] = "done"
                    elif f"send({name}):" in line or f"_main({name}" in line:
                        del pending[name]
        return lost, back

    def copy_logs(self, dest):
        for s in self.servers:
            for rel in ("log", "work/records.log"):
                src = self.srv[s].path(rel)
                if os.path.isdir(src):
                    shutil.copytree(src, os.path.join(dest, s, rel), dirs_exist_ok=True)
                elif os.path.exists(src):
                    os.makedirs(os.path.join(dest, s, os.path.dirname(rel)), exist_ok=True)
                    shutil.copy(src, os.path.join(dest, s, rel))
            actions = self.c.recorded_actions(s)
            os.makedirs(os.path.join(dest, s), exist_ok=True)
            with open(os.path.join(dest, s, "actions.log"), "w") as f:
                f.write("\n".join(actions) + "\n")


# The start of a forced stop of a server lost while a node map was handled.
LOST_WHILE_HANDLED = re.compile(r"(\S+) (?:was online again and )?went down while the node map "
                                r"was handled: forced stop\.")


def one_line(text):
    return " ".join(text.split())[:100]


def merge(intervals):
    out = []
    for a, b in sorted(intervals):
        if out and a <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def wait_quiet(predicate, timeout):
    try:
        wait_for(predicate, timeout, interval=0.5)
        return True
    except TimeoutError:
        return False
