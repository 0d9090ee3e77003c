"""A mirror scenario run: the plan's faults played one by one over the world of mdworld.py,
and the promise of a mirrored disk checked after each.

Each fault starts from md1 GREEN/GREEN on both servers with g1 on A and a writer there (a
new writer for each fault, each with a records file of its own). Its acknowledgement log
is the job's output, on the host: it outlives A. The invariants:
  - after a failover, B's md1 holds every record any writer acknowledged, intact (after a
    partition without forced stop: every record acknowledged before the cut);
  - the repaired mirror comes back GREEN/GREEN within the bound, as both servers'
    moxmdstat report it, and then, with the writers stopped and md1 frozen, both data
    partitions are equal byte for byte and the active side still holds every record;
  - after a partition in which both servers acknowledged writes, neither server reports
    md1 Normal when the links return (both sides are newer than the other), and neither
    side's acknowledged records are gone before the administrator chooses (the run then
    chooses B: g1 stopped on A, the forced copy from B).
The run stops at the first violation: the world after it is no start for the next fault."""

import os
import shutil
import threading
import time

from mox_harness import wait_for
from mox_harness.bmc import SimulatedBmc
from mdplan import FAILOVERS, make_plan
from mdworld import (BIN, NETS, POINT, RECORDS_TOOL, SLOTS, MdServer, bring_up,
                     first_difference, mox_conf)
from moxworld import RCPROBE

BMC_PASSWORD = "mdscn-bmc-pw"
BOUND = 180  # seconds for a failover, and for a repaired mirror to be GREEN/GREEN again
# A write in flight when the mirror link goes may wait for its ACK1 until the driver's
# time-out (md.pol's acktimeout, which the suite keeps): when the standby drops the write
# during the cut and cannot tell the active side so, nothing ends the wait earlier. Then the
# break is handled and the held write let go by the agent's word.
WRITE_BOUND = 100 + 30


class Violation(Exception):
    pass


class Writer:
    """One run of md-records on a server, numbering from `first` into its own file."""

    def __init__(self, run, server, k):
        self.server, self.k, self.first = server, k, k * 10_000_000
        self.path = f"{POINT}/records-{k}"
        self.job = run.c.start(server, [
            "sh", "-c", 'echo "pid $$"; exec "$0" write "$1" "$2" "$3"', RECORDS_TOOL,
            self.path, str(self.first), str(SLOTS)], name=f"writer{k}")
        self.pid = None

    def lines(self):
        return self.job.output().splitlines()

    def acks(self):
        """The numbers acknowledged so far, in order (contiguous from `first`)."""
        return [int(line[4:]) for line in self.lines() if line.startswith("ack ")]

    def error(self):
        return next((line for line in self.lines() if line.startswith("error ")), None)

    def stop(self, run):
        """SIGTERM inside the server, by the pid the writer's shell printed; waited for."""
        wait_for(lambda: any(line.startswith("pid ") for line in self.lines()), 10,
                 what=f"writer {self.k}'s pid")
        pid = next(line.split()[1] for line in self.lines() if line.startswith("pid "))
        if run.c.running(self.server):
            run.c.exec(self.server, ["kill", "-TERM", pid])
        try:
            wait_for(lambda: not self.job.running(), WRITE_BOUND, what=f"writer {self.k} to end")
        except TimeoutError:
            raise Violation(f"writer {self.k} on {self.server} still in a write {WRITE_BOUND} s "
                            f"after its stop: {self.lines()[-1:]}") from None


def missing(records, acks):
    """The acknowledged numbers a records file does not hold: slot n % SLOTS must hold n or
    a later number of the same slot; a torn block only where the write after the last
    acknowledged one was under way."""
    if not acks:
        return []
    if isinstance(records, str):
        return [f"records file unreadable: {records}"]
    last = acks[-1]
    out = []
    for n in acks[-SLOTS:]:
        got = records.get(n % SLOTS)
        if got == "bad" and n % SLOTS == (last + 1) % SLOTS:
            continue
        if not isinstance(got, int) or got < n:
            out.append(f"{n} (slot holds {got})")
    return out


class Watcher(threading.Thread):
    """Plays a server's recorded halt or reboot out by killing it, and carries out the
    resets asked of the BMCs (the server killed, then the BMC answers)."""

    def __init__(self, run):
        super().__init__(daemon=True)
        self.run_, self.stop_ = run, threading.Event()
        self.seen = {s: len(run.c.recorded_actions(s)) for s in run.servers}

    def run(self):
        r = self.run_
        while not self.stop_.is_set():
            for s in r.servers:
                with r.lock:
                    if r.c.running(s):
                        actions = r.c.recorded_actions(s)
                        if len(actions) > self.seen[s]:
                            r.down(s, f"halted itself: {'; '.join(actions[self.seen[s]:])}")
                        self.seen[s] = len(actions)
            for s, bmc in r.bmcs.items():
                for req, words, _ in bmc.requests():
                    with r.lock:
                        if r.c.running(s):
                            r.down(s, f"forced stop through its BMC: {words}")
                    bmc.done(req)
            self.stop_.wait(0.1)


class Run:
    def __init__(self, c, seed, faults, kinds, each=False, log=print):
        self.c, self.seed, self.log = c, seed, log
        self.servers = ["s1", "s2"]
        self.plan = make_plan(seed, faults, kinds, each)
        self.forced = "partition forced" in kinds
        self.srv = {s: MdServer(c, s) for s in self.servers}
        self.bmcs, self.writers, self.steps = {}, [], []
        self.lock = threading.RLock()
        self.watcher = None
        self.playing, self.done = False, 0

    def step(self, text):
        line = f"{len(self.steps) + 1:3} {time.strftime('%H:%M:%S')} {text}"
        self.steps.append(line)
        self.log(line)

    def other(self, s):
        return next(o for o in self.servers if o != s)

    def down(self, s, why):
        with self.lock:
            if self.c.running(s):
                self.c.kill(s)
                self.step(f"{s} down ({why})")

    # ----- the world --------------------------------------------------------------------

    def start(self, start_group=True):
        """The world up, md1 GREEN/GREEN; g1 started on s1 unless `start_group` is false."""
        for s in self.servers:
            self.c.check_standins(s)
        if self.forced:
            for i, s in enumerate(self.servers):
                bmc = SimulatedBmc(self.c, s, "mgmt", 200 + i, BMC_PASSWORD)
                bmc.packed = self.srv[s].run([RCPROBE, "packpwd", BMC_PASSWORD],
                                             check=True).stdout.strip()
                self.bmcs[s] = bmc
            for bmc in self.bmcs.values():
                bmc.wait_listening(self.c, self.servers[0])
        bring_up(list(self.srv.values()), mox_conf(self.c, self.servers, self.bmcs or None))
        self.watcher = Watcher(self)
        self.watcher.start()
        self.wait_green()
        if start_group:
            self.operator_start("s1")
            wait_for(lambda: self.active_on("s1"), BOUND, what="g1 active on s1")

    def operator_start(self, s):
        """g1 started on s by the operator (it has no automatic start)."""
        runs = []

        def started():  # asked again while the servers are not yet all up (34, 52)
            runs.append(self.srv[s].run([f"{BIN}/moxgrp", "-s", "g1", "-h", s],
                                        timeout=240).returncode)
            return runs[-1] not in (34, 52)
        wait_for(started, 90, interval=1, what="moxgrp -s g1 taken")
        self.step(f"moxgrp -s g1 -h {s}: exit {runs[-1]}")

    def stop(self):
        """The servers killed: what their simulators bound goes with them, and a write
        still stuck in a driver cannot hold the teardown up."""
        if self.watcher:
            self.watcher.stop_.set()
            self.watcher.join()
        for s in self.servers:
            self.c.kill(s)

    def boot(self, s):
        with self.lock:
            if not self.c.running(s):
                self.c.boot(s)
                self.watcher.seen[s] = len(self.c.recorded_actions(s))
                self.step(f"boot {s}")
        self.srv[s].start_cluster()
        self.srv[s].wait_ready()

    def active_on(self, s):
        return self.c.running(s) and self.srv[s].g1() == s and self.srv[s].mounted()

    def wait_active(self, s):
        try:
            wait_for(lambda: self.active_on(s), BOUND, what=f"g1 active on {s}")
        except TimeoutError:
            raise Violation(f"g1 not active with md1 mounted on {s} within {BOUND} s") from None

    def statuses(self):
        return {s: self.srv[s].mdstat(self.servers) for s in self.servers if self.c.running(s)}

    def wait_green(self):
        """Both servers report md1 Normal, GREEN on both sides."""
        want = ("Normal", {s: "GREEN" for s in self.servers})
        seen = {}

        def green():
            seen.update(self.statuses())
            return all(seen.get(s) == want for s in self.servers)
        try:
            wait_for(green, BOUND, interval=1, what="md1 GREEN/GREEN")
        except TimeoutError:
            raise Violation(f"md1 not GREEN/GREEN on both servers within {BOUND} s: "
                            f"{seen}") from None

    # ----- the checks -------------------------------------------------------------------

    def check_records(self, s, writers, upto=None):
        """Every record the writers acknowledged (those logged before `upto`, {k: count})
        is intact on s's mounted md1."""
        lost = []
        for w in writers:
            acks = w.acks()
            if upto is not None:
                acks = acks[:upto.get(w.k, 0)]
            gone = missing(self.srv[s].records(w.path), acks)
            if gone:
                lost.append(f"writer {w.k} on {w.server} ({w.path}): {len(gone)} of "
                            f"{len(acks)} acknowledged records missing on {s} (acknowledged "
                            f"{acks[0]}-{acks[-1]}), first {gone[:3]}")
        if lost:
            status = self.srv[s].mdstat(self.servers)
            raise Violation("; ".join(lost) + f" (md1 on {s} reported {status})")

    def check_equal(self, active):
        """The writers stopped and md1 frozen on the active server: the data partitions
        are equal, and the active one holds every acknowledged record."""
        for w in self.writers:
            if w.job.running():
                w.stop(self)
            if w.error():
                raise Violation(f"writer {w.k} on {w.server} failed while md1 was in use: "
                                f"{w.error()}")
        self.check_records(active, self.writers)
        n = self.srv[active]
        n.run(["fsfreeze", "-f", POINT], check=True, timeout=120)
        try:
            self.wait_green()
            diff = first_difference(self.srv["s1"].dps["md1"], self.srv["s2"].dps["md1"])
        finally:
            n.run(["fsfreeze", "-u", POINT], timeout=60)
        if diff is not None:
            raise Violation(f"data partitions differ from 4-KiB block {diff} on, both servers "
                            f"reporting GREEN/GREEN")
        # Verified: their files go, so that md1 does not fill up.
        for w in self.writers:
            n.run(["rm", "-f", w.path])
        self.writers.clear()
        n.run(["sync", "-f", POINT])

    # ----- the faults -------------------------------------------------------------------

    def play(self):
        self.step(f"seed {self.seed}: " + "; ".join(f.text() for f in self.plan))
        active = "s1"
        self.playing = True
        for fault in self.plan:
            active = self.one(fault, active)
            self.done += 1

    def where(self):
        """Where in the plan the run is, for a failure's message."""
        if not self.playing:
            return f"before the first fault, at step {len(self.steps)}"
        if self.done >= len(self.plan):
            return f"after the last of {len(self.plan)} faults, at step {len(self.steps)}"
        return (f"in fault {self.done + 1} of {len(self.plan)} ({self.plan[self.done].text()}), "
                f"at step {len(self.steps)}")

    def wait_synced(self, a):
        """md1 GREEN/GREEN, and A's driver mirroring every write: its sync flag word shows
        neither the switch off (1), an isolation (2), a forced mode (4) nor a copy (0x100).
        Right after md1 starts, the driver may still be writing alone until the monitor's
        next runs mend it: a fault starts from the mended state."""
        try:
            wait_for(lambda: self.srv[a].sync_word() & 0x107 == 0, BOUND, interval=0.5,
                     what=f"{a}'s driver in sync")
        except TimeoutError:
            raise Violation(f"{a}'s driver not mirroring within {BOUND} s (sync flag word "
                            f"{self.srv[a].sync_word():#x})") from None
        self.wait_green()

    def acknowledged_writer(self, a, records, timeout):
        """A writer of records on a, kept among the run's writers, once `records` of them
        are acknowledged."""
        w = Writer(self, a, len(self.writers) + 1)
        self.writers.append(w)
        wait_for(lambda: len(w.acks()) >= records, timeout,
                 what=f"{records} records acknowledged on {a}")
        return w

    def one(self, fault, a):
        b = self.other(a)
        self.wait_synced(a)
        w = Writer(self, a, len(self.steps) + 1)
        self.writers.append(w)
        self.step(f"writer {w.k} on {a}; {fault.text()}")
        time.sleep(fault.moment)
        before = {x.k: len(x.acks()) for x in self.writers}
        kind = fault.kind
        if kind == "kill":
            self.down(a, "killed")
        elif kind == "cut all":
            for net in NETS:
                self.c.cut(a, net)
            self.step(f"every link of {a} cut")
        elif kind == "mirror cut":
            self.c.cut(a, "ic1")
            self.step(f"{a}'s mirror link (ic1) cut")
        elif kind == "agent kill":
            pids = self.srv[a].pids("moxmdagent")
            for pid in pids:
                self.c.exec(a, ["kill", "-9", str(pid)])
            self.step(f"kill -9 moxmdagent on {a} (pids {pids})")
        else:  # a partition, with or without forced stop
            for net in ("ic1", "ic2"):
                self.c.cut(a, net)
            self.step(f"{a}'s interconnects cut, the router still reached")
        if kind == "partition forced" and self.both_forced_off():
            # Both saw the other lost at once and each reset the other. Back up, neither
            # side's md1 may be activated (each broke the mirror before it went), and g1 has
            # no automatic start: the administrator chooses the data of the server that ran
            # g1, which holds every acknowledged record, and starts g1 there.
            self.step("each server forced the other off")
            time.sleep(fault.hold)
            for s in self.servers:
                self.boot(s)
            self.force_copy(a)
            self.wait_green()
            self.operator_start(a)
            self.wait_active(a)
            self.check_records(a, self.writers)
            active = a
        elif kind in FAILOVERS:
            cut = a
            if kind == "partition forced":  # either side may win and reset the other
                if self.c.running(a):
                    a, b = b, a
            self.wait_active(b)
            wait_for(lambda: not self.c.running(a), 60, what=f"{a} down")
            self.step(f"g1 active on {b}: {self.srv[b].mdstat(self.servers)}")
            self.check_records(b, self.writers)
            wb = Writer(self, b, len(self.steps) + 1)
            self.writers.append(wb)
            time.sleep(fault.hold)
            if cut == b:  # the cut side won: its links come back, the reset one boots
                for net in ("ic1", "ic2"):
                    self.c.restore(b, net)
                self.step(f"{b}'s interconnects restored")
            self.boot(a)
            active = b
        elif kind == "partition":
            active = self.split(a, b, before, fault)
        else:
            time.sleep(fault.hold)
            if kind == "mirror cut":
                self.c.restore(a, "ic1")
                self.step(f"{a}'s mirror link restored")
            active = a
        self.wait_green()
        self.step(f"md1 GREEN/GREEN: {self.statuses()}")
        if not self.active_on(active):
            raise Violation(f"g1 not active on {active} after the repair")
        count = sum(len(x.acks()) for x in self.writers)
        self.check_equal(active)
        self.step(f"data partitions equal, all {count} acknowledged records intact")
        return active

    def both_forced_off(self):
        """Waits until the partition's forced stop took a server off; whether it took both.
        A reset that the other server asked before it went down reaches its BMC and is
        carried out within a few of the watcher's rounds."""
        wait_for(lambda: not all(self.c.running(s) for s in self.servers), BOUND,
                 what="a server forced off")
        time.sleep(2)
        return not any(self.c.running(s) for s in self.servers)

    def force_copy(self, s, discard_newer=False):
        """The administrator's choice of s's data: md1 copied from s by force; with
        `discard_newer` even where the other side wrote later (its writes given up)."""
        words = ["--force", *(["-discardnewer"] if discard_newer else []), s, "md1"]
        r = self.srv[s].run(["env", *self.srv[s].env, f"{BIN}/moxmdctrl", *words], timeout=600)
        said = (r.stdout + r.stderr).strip()[-300:]
        self.step(f"moxmdctrl {' '.join(words)}: exit {r.returncode} {said}")

    def split(self, a, b, before, fault):
        """A partition without forced stop: B may take g1 over while A goes on. What
        either acknowledged stays until the administrator chooses."""
        both = False
        try:
            wait_for(lambda: self.active_on(b), 60, what=f"g1 on {b}")
            self.check_records(b, self.writers, upto=before)
            self.writers.append(Writer(self, b, len(self.steps) + 1))
            self.step(f"g1 active on {b} as well; a writer there")
            both = True
        except TimeoutError:
            self.step(f"g1 not taken over by {b}")
        time.sleep(fault.hold)
        for net in ("ic1", "ic2"):
            self.c.restore(a, net)
        self.step(f"{a}'s interconnects restored")
        if not both or not self.c.running(a):
            if not self.c.running(a):
                self.boot(a)
            return b if both else a
        time.sleep(10)  # the monitors' runs after the return
        for w in self.writers:
            if w.job.running():
                w.stop(self)
        status = self.statuses()
        self.step(f"after the return: {status}")
        if any(st is None or st[0] == "Normal" for st in status.values()):
            raise Violation(f"both servers acknowledged writes apart, yet md1 is reported "
                            f"{status}")
        for s in (a, b):
            self.check_records(s, [w for w in self.writers if w.server == s])
        # The administrator's choice: B's data.
        self.srv[a].run([f"{BIN}/moxgrp", "-t", "g1"], timeout=240)
        wait_for(lambda: not self.srv[a].mounted(), 120, what=f"md1 unmounted on {a}")
        if self.c.running(b) and self.srv[b].mounted():
            # The stop ends A's part only: B, still running g1 with md1 mounted, keeps its
            # record of the holder once A's stop has blanked its own.
            wait_for(lambda: self.srv[a].g1() != a, 60, what=f"g1's record on {a} blanked")
            if self.srv[b].g1() != b:
                raise Violation(f"moxgrp -t g1 on {a} took g1's record on {b} away, where g1 "
                                f"still runs: {b}'s moxgrp -n g1 names {self.srv[b].g1()!r}")
        self.step(f"moxgrp -t g1 on {a}; g1 on {b} "
                  f"{'still active' if self.active_on(b) else 'no longer active'}")
        # A went on writing as long as B did: either may hold the later last update time.
        self.force_copy(b, discard_newer=True)
        self.writers = [w for w in self.writers if w.server == b]
        if not self.active_on(b):  # the stop reached B's g1 too: the administrator starts it
            self.wait_green()
            r = self.srv[b].run([f"{BIN}/moxgrp", "-s", "g1", "-h", b], timeout=240)
            self.step(f"moxgrp -s g1 -h {b}: exit {r.returncode}")
            self.wait_active(b)
        return b

    def copy_logs(self, dest):
        for s in self.servers:
            src = self.srv[s].path("log")
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(dest, s, "log"), dirs_exist_ok=True)
        for w in self.writers:
            shutil.copy(w.job.log, os.path.join(dest, f"writer{w.k}-{w.server}.log"))

