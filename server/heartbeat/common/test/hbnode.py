"""One server's node-manager stand-in and heartbeat daemon in a cluster test: start with
the stand-in's flags, stop (SIGTERM to the stand-in) and read the exit, the statuses of
a heartbeat resource in the node-manager segment, and the daemon's log file; a serial
line between two servers."""

import os
import re
import subprocess

from mox_harness import INSTALL_PATH, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
CLI = f"{BUILD}/test-bin/moxapicl_cli"
STANDIN = f"{BUILD}/test-bin/mox-nm-standin"
EVENTD = f"{INSTALL_PATH}/bin/moxevent"
ONLINE, OFFLINE, UNUSED = 1, 2, 15
NORMAL, CAUTION, ERROR, RSC_UNUSED = 0, 3, 4, 15


class Node:
    def __init__(self, c, name, hbtype):
        self.c, self.name, self.type = c, name, hbtype
        self.job = None
        self.event_started = False

    def start(self, *flags):
        args = [STANDIN, "-c", CLI]
        if not self.event_started:  # one event daemon per server, left running
            args += ["-e", EVENTD]
            self.event_started = True
        self.job = self.c.start(self.name, args + list(flags) + [f"{INSTALL_PATH}/bin/mox{self.type}"])
        wait_for(lambda: "ready" in self.job.output(), 20, what=f"mox{self.type} on {self.name}")

    def pid(self):
        return int(re.search(r"daemon (\d+)", self.job.output()).group(1))

    def stop(self):
        pid = re.search(r"standin (\d+)", self.job.output()).group(1)
        self.c.exec(self.name, ["kill", "-TERM", pid], check=True)
        wait_for(lambda: re.search(r"(exit|signal) \d+", self.job.output()), 30,
                 what=f"mox{self.type} on {self.name} to end")
        return re.search(r"(exit|signal) (\d+)", self.job.output()).group(0)

    def status(self, rsc):
        r = self.c.exec(self.name, [CLI, "nm-get", self.type, rsc])
        return {k: int(v) for k, v in (l.split() for l in r.stdout.splitlines() if " " in l)}

    def log(self):
        path = os.path.join(self.c.dir, "servers", self.name, "tree", "log",
                            f"{self.type}.log.cur")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Line:
    """A socat pair of pseudo-terminals with a link in each of two servers' trees."""

    def __init__(self, c, a, b, rel="dev/line1"):
        self.links = [os.path.join(c.dir, "servers", s, "tree", rel) for s in (a, b)]
        for link in self.links:
            os.makedirs(os.path.dirname(link), exist_ok=True)
        self.proc = subprocess.Popen(
            ["socat"] + [f"pty,raw,echo=0,link={link}" for link in self.links],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: all(os.path.exists(l) for l in self.links), 10, what="socat links")

    def inject(self, end, data):
        """Writes bytes into the line at one end: the other end's reader gets them."""
        fd = os.open(self.links[end], os.O_WRONLY | os.O_NOCTTY)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
