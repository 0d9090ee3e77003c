"""A simulated server as cluster tests drive it: its event daemon, moxpm started and
stopped with compiled stand-ins in the slots a test does not exercise, the daemons' logs
and the times of their lines. Module-scoped worlds keep one server running across cases;
each case leaves it as it found it (stop what it started, restore what it changed)."""

import contextlib
import os
import re
import shutil
import time

from .cluster import INSTALL_PATH, wait_for
from .tree import ServerTree

BUILD = os.environ.get("MOX_BUILD_DIR", "")
TESTBIN = os.path.join(BUILD, "test-bin")
STANDIN = os.path.join(TESTBIN, "mox-pm-standin")
PMPROBE = os.path.join(TESTBIN, "mox-pm-probe")
PM = f"{INSTALL_PATH}/bin/moxpm"
DAEMONS = ("moxpm", "moxnm", "moxrc", "moxrm")

# "I 26/12/17 11:19:38.056[..." with the year shown, "I 12/17 11:19:38.056[..." without.
_STAMP = re.compile(r"\w (?:(\d\d)/)?(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d\d\d)\[")


def log_time(line):
    """Epoch seconds of a daemon log line (local time, as time.time() counts), or None.
    Without a year in the line, the year that puts it closest to now."""
    m = _STAMP.match(line)
    if not m:
        return None
    yy, mo, dd, hh, mi, ss, ms = m.groups()
    years = [2000 + int(yy)] if yy else [time.localtime().tm_year + d for d in (-1, 0, 1)]
    stamps = [time.mktime((y, int(mo), int(dd), int(hh), int(mi), int(ss), 0, 0, -1))
              + int(ms) / 1000 for y in years]
    return min(stamps, key=lambda t: abs(t - time.time()))


def held_script(name, limit_s):
    """A shell script that leaves work/<name>.started, runs until work/<name>.go exists
    (`limit_s` seconds at most), then leaves work/<name>.done: for a test that looks at
    what happens while a program still runs, then lets it go."""
    work = f"{INSTALL_PATH}/work/{name}"
    return ("#!/bin/sh\n"
            f"touch {work}.started\n"
            "i=0\n"
            f"while [ ! -e {work}.go ] && [ $i -lt {limit_s * 10} ]; do\n"
            "  sleep 0.1; i=$((i+1))\n"
            "done\n"
            f"touch {work}.done\n")


def log_times(text, marker):
    """Epoch seconds of every line of a log text holding marker, in order."""
    return [t for t in (log_time(line) for line in text.splitlines() if marker in line)
            if t is not None]


class Server(ServerTree):
    """One simulated server's install tree with the cluster's daemons run in it."""

    def log(self, module):
        """The current log file of a module ("nm", "rc", "pm", ...); "" before it exists."""
        return self.read(f"log/{module}.log.cur")

    def clear_logs(self, *modules):
        for m in modules:
            p = self.path("log", f"{m}.log.cur")
            if os.path.exists(p):
                open(p, "w").close()

    def standins(self, settings, daemons=("moxnm", "moxrc", "moxrm")):
        """The stand-in program in each daemon's place; `settings` maps a daemon to its
        stand-in's settings (notice, ready_ms, stop_delay_ms, ...). Earlier settings and
        recorded events go."""
        shutil.rmtree(self.path("work/standin"), ignore_errors=True)
        os.makedirs(self.path("work/standin"))
        for daemon in daemons:
            shutil.copy(STANDIN, self.path("bin", daemon))
        for daemon, values in settings.items():
            self.write(f"work/standin/{daemon}", "".join(f"{k}={v}\n" for k, v in values.items()))

    @contextlib.contextmanager
    def standin_end_held(self, daemon):
        """Within the block, the stand-in in `daemon`'s place does not end on its notice
        (for a minute at most): what the others leave behind stays there for a look."""
        hold = self.path("work/standin", f"{daemon}.hold")
        self.write(f"work/standin/{daemon}.hold", "")
        try:
            yield
        finally:
            os.unlink(hold)

    def standin_events(self):
        """What the stand-ins recorded, one [daemon, step, ...] per line."""
        return [line.split() for line in self.read("work/standin/events.log").splitlines()
                if line.strip()]

    def standin_steps(self, step):
        """The daemons that recorded `step` ("start", "ready", "notice", "exit"), in order."""
        return [e[0] for e in self.standin_events() if e[1] == step]

    def ipc_gone(self):
        """Whether the server holds no System V semaphore set or shared segment."""
        r = self.run(["sh", "-c", "ipcs -s | grep -c '^0x' ; ipcs -m | grep -c '^0x'; true"])
        return all(n == "0" for n in r.stdout.split())

    def start_event(self):
        """The event daemon, left running across cases (other daemons log through it)."""
        if self.pids("moxevent"):
            return
        if os.path.exists(self.path("tmp/sockevent")):
            os.unlink(self.path("tmp/sockevent"))
        self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent socket")

    def pm_probe(self, *args, **kw):
        return self.run([PMPROBE, *args], **kw)

    def actstat(self):
        r = self.pm_probe("actstat")
        return int(r.stdout) if r.returncode == 0 else None

    def start_pm(self, env=(), wait_state=None, timeout=30):
        """moxpm started (it daemonises); with `wait_state`, until its action state is it."""
        r = self.run(["env", *env, PM] if env else [PM])
        assert r.returncode == 0, r.stdout + r.stderr
        if wait_state is not None:
            wait_for(lambda: self.actstat() == wait_state, timeout, what=f"actstat {wait_state}")

    def pm_gone(self):
        return not self.pids("moxpm")

    def wait_pm_gone(self, timeout=60):
        wait_for(self.pm_gone, timeout, what=f"moxpm on {self.name} ended")

    def stop_cluster(self, code="0x1000001", timeout=60):
        """The cluster stopped through moxpm (a stop by command), if it runs. The end of
        moxpm is what is waited for, not the command notice: moxpm may be ending on its own
        (a halt after a daemon used up its retries) and then never answers."""
        if self.pm_gone():
            return
        self.pm_probe("post", code, "all", "cl")
        try:
            wait_for(self.pm_gone, timeout, what=f"moxpm on {self.name} ended")
        except TimeoutError as e:
            # What the stop was waiting for is in the managers' last lines.
            tail = {m: self.log(m).splitlines()[-15:] for m in ("pm", "rc", "nm", "rm")}
            raise AssertionError(f"cluster stop on {self.name} did not end: {e}\n" +
                                 "\n".join(f"--- {m}.log\n" + "\n".join(lines)
                                           for m, lines in tail.items())) from e

    def kill_all(self, programs=DAEMONS):
        """Every daemon killed and the server's IPC objects removed: the state a case that
        failed half-way leaves is gone before the next one starts."""
        self.kill_programs(programs, clear_ipc=True)
