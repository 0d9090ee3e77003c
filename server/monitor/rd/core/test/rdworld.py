"""The prediction daemon's test world: one simulated server with its event daemon and a
stand-in of the system-resource agent (a process whose command line is exactly
"<install>/ha/sra/bin/moxsrad"), moxrd started as the resource monitor starts it, and the
tools that write samples and read the shared record."""

import calendar
import contextlib
import os
import time

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

BUILD = os.environ["MOX_BUILD_DIR"]
SEND = os.path.join(BUILD, "test-bin", "rdcomu_send")
PROBE = os.path.join(BUILD, "test-bin", "rdl_probe")
STUB = os.path.join(BUILD, "test-bin", "rdagent-stub")
AGENT = f"{INSTALL_PATH}/ha/sra/bin/moxsrad"
PIPE = "tmp/moxrd_pipe"
HIST = "perf/system"
# The resource monitor starts the daemon with its base name as the only argument.
LAUNCH = ("import os; os.environ['TZ'] = 'UTC'; "
          f"os.execv('{INSTALL_PATH}/bin/moxrd', ['moxrd'])")


def epoch(y, mo, d, h=0, mi=0):
    return calendar.timegm((y, mo, d, h, mi, 0))


def rd_policy(s, waittime=1, interval=2):
    s.write("etc/policy/rd.pol",
            "<root><rd><path>bin/moxrd</path><deactto>180</deactto>"
            "<log><level>4</level><size>4000000</size></log>"
            f"<main><waittime>{waittime}</waittime><interval>1</interval></main>"
            f"<diagnosis><interval>{interval}</interval></diagnosis></rd></root>\n")


def dump(s):
    r = s.run([PROBE, "dump"])
    return dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)


def send(s, samples):
    """samples: (time, cpu, total, free) each, one record per sample."""
    text = "".join(f"{t} {cpu} {total} {free}\n" for t, cpu, total, free in samples)
    r = s.run([SEND, "-"], input=text)
    assert r.returncode == 0, r.stdout + r.stderr


def segments(s):
    """(bytes) of every shared segment of the server."""
    out = s.run(["ipcs", "-m"]).stdout
    return [int(line.split()[4]) for line in out.splitlines() if line.startswith("0x")]


def kill_inside(s, pattern):
    """Ends the server's processes whose command line is `pattern`, one by one by id."""
    for pid in s.run(["pgrep", "-x", "-f", pattern]).stdout.split():
        s.run(["kill", "-9", pid])
    wait_for(lambda: s.run(["pgrep", "-x", "-f", pattern]).returncode == 1, 10, what=pattern)


def rd_ipc(s):
    """The server's semaphore sets and segments under the record's key."""
    st = os.stat(s.path("work/ipc/shmrd.key"))
    key = f"0x{(99 << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff):08x}"
    out = s.run(["sh", "-c", "ipcs -s; ipcs -m"]).stdout
    return [line for line in out.splitlines() if line.startswith(key)]


class Rd:
    def __init__(self, c, s):
        self.c, self.s = c, s
        self.job = None

    def start(self):
        self.s.clear_logs("rd")
        self.job = self.c.start(self.s.name, ["python3", "-c", LAUNCH], name="moxrd")
        wait_for(lambda: os.path.exists(self.s.path(PIPE)), 5, what="sample pipe")

    def stop(self, limit=20):
        """SIGUSR1; the exit status once it has ended within `limit` seconds."""
        for pid in self.s.pids("moxrd"):
            self.s.run(["kill", "-USR1", str(pid)])
        started = time.monotonic()
        status = self.job.wait(limit)
        return status, time.monotonic() - started

    def log(self):
        return self.s.log("rd")

    def wait_line(self, text, limit=30, after=0):
        wait_for(lambda: text in self.log()[after:], limit, what=text)


@contextlib.contextmanager
def rd_world(with_agent=True):
    """One server with its event daemon, the agent stand-in in place (running when
    `with_agent`) and the test timings; yields (cluster, server, Rd)."""
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = Server(c, "s1")
        s.write("etc/mox.conf", conf.mox_conf(
            conf.cluster(api_port=29001, api_timeout=600, trns_port=29002),
            conf.servers(["s1"], lambda n: [(0, "198.18.1.1", None)])))
        s.start_event()
        os.makedirs(s.path("ha/sra/bin"), exist_ok=True)
        with open(STUB, "rb") as src, open(s.path("ha/sra/bin/moxsrad"), "wb") as dst:
            dst.write(src.read())
        os.chmod(s.path("ha/sra/bin/moxsrad"), 0o755)
        rd_policy(s)
        if with_agent:
            c.start("s1", [AGENT], name="agent")
        rd = Rd(c, s)
        try:
            yield c, s, rd
        finally:
            if rd.job is not None and rd.job.running():
                rd.stop()
            for pid in s.pids("moxrd"):
                s.run(["kill", "-9", str(pid)])
