"""The system-resource agent's test world: one simulated server with its event daemon (its
alert program a stand-in that writes "ID MESSAGE" lines to work/events.log), the test
plug-in lib_bi_test.so in ha/sra/local/lib, and moxsrad started by its full path."""

import contextlib
import os
import shutil

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

BUILD = os.environ["MOX_BUILD_DIR"]
AGENT = f"{INSTALL_PATH}/ha/sra/bin/moxsrad"
PLUGIN = f"{INSTALL_PATH}/ha/sra/local/lib/lib_bi_test.so"
CONF = "ha/sra/local/conf/dovuze.conf"
SERVICES = "ha/sra/local/conf/vudod_event.conf"
REC = "ha/sra/local/lib/bi_test.rec"
TRACE = "log/ha/sra/moxsrad.log"
HEARTBEAT = "ha/sra/local/log/.dovuze_heartbeat"
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/events.log"
"""


def bi_block(*lines, name="_bi_test"):
    """A block of the test plug-in's events: (keyword, entry, mode, timeout, interval,
    args) each."""
    out = [f"{name} {{"]
    for keyword, entry, mode, timeout, interval, args in lines:
        out.append(f"SERVICE_{keyword} DLL:{PLUGIN}:{entry}:{mode}:{timeout}:{interval}:0:{args}")
    out.append("}")
    return "\n".join(out) + "\n"


class Srad(Server):
    def events(self):
        return [line.split(" ", 1)[0] for line in self.read("work/events.log").splitlines()]

    def records(self):
        """The plug-in's calls: (entry, {arg, prev, interval, pid, blk, t}) each."""
        out = []
        for line in self.read(REC).splitlines():
            entry, *fields = line.split()
            out.append((entry, dict(f.split("=", 1) for f in fields)))
        return out

    def calls(self, entry):
        return [r for e, r in self.records() if e == entry]

    def answer(self, entry, value):
        """What the plug-in's entry returns from now on ("hang" or a number; None: 0)."""
        path = f"ha/sra/local/lib/bi_test.{entry}"
        if value is None:
            if os.path.exists(self.path(path)):
                os.unlink(self.path(path))
        else:
            self.write(path, f"{value}\n")

    def agent_pids(self, command=AGENT):
        r = self.run(["pgrep", "-x", "-f", command])
        return [int(p) for p in r.stdout.split()]

    def start_agent(self, services, config="", answers=None):
        """Writes the files (and the plug-in's answers) and starts moxsrad as its start
        script does; the starter's exit status."""
        self.reset()
        for entry, value in (answers or {}).items():
            self.answer(entry, value)
        self.write(CONF, config)
        self.write(SERVICES, services)
        return self.run([AGENT], timeout=60).returncode

    def stop_agent(self, sig="QUIT"):
        for pid in self.agent_pids():
            self.run(["kill", f"-{sig}", str(pid)])
        wait_for(lambda: not self.agent_pids(), 20, what="moxsrad gone")

    def reset(self):
        for pid in self.agent_pids() + self.agent_pids("moxsrad"):
            self.run(["kill", "-9", str(pid)])
        wait_for(lambda: not self.agent_pids(), 10, what="moxsrad gone")
        for rel in ("work/events.log", REC, TRACE, "log/ha/sra/moxsrad.errlog", HEARTBEAT):
            if os.path.exists(self.path(rel)):
                os.unlink(self.path(rel))
        for entry in ("init", "exec", "action", "quit", "background_off", "analyze", "fork",
                      "slow"):
            self.answer(entry, None)

    def wait_events(self, *ids, limit=20):
        wait_for(lambda: all(i in self.events() for i in ids), limit,
                 what=f"events {ids}: {self.events()}")

    def wait_calls(self, entry, count, limit=30):
        wait_for(lambda: len(self.calls(entry)) >= count, limit,
                 what=f"{count} calls of {entry}: {self.records()}")

    def trace(self):
        return self.read(TRACE)

    def wait_trace(self, text, limit=20):
        wait_for(lambda: text in self.trace(), limit, what=text)

    def marker(self, *names):
        for name in names:
            self.write(f"ha/sra/local/.srmadmin_{name}", "")


@contextlib.contextmanager
def srad_world():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = Srad(c, "s1")
        s.write("etc/mox.conf", conf.mox_conf(
            conf.cluster(api_port=29001, api_timeout=600, trns_port=29002),
            conf.servers(["s1"], lambda n: [(0, "198.18.1.1", None)])))
        s.write("bin/moxalert", ALERT, 0o755)
        s.start_event()
        os.makedirs(s.path("ha/sra/local/lib"), exist_ok=True)
        shutil.copy(os.path.join(BUILD, "test-bin", "lib_bi_test.so"), s.path("ha/sra/local/lib"))
        try:
            yield s
        finally:
            s.reset()


def mtime(s, rel):
    try:
        return os.stat(s.path(rel)).st_mtime_ns
    except FileNotFoundError:
        return None
