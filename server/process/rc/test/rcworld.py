"""Simulated servers prepared for the control daemon moxrc under the real process manager:
configuration, test policies, stand-ins in the nm and rm slots, the event daemon first
(the "rc" log needs it), and rcprobe for what the node manager would write."""

import os
import re
import shutil

from mox_harness import INSTALL_PATH, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
STANDIN = os.path.join(BUILD, "test-bin", "mox-pm-standin")
PMPROBE = os.path.join(BUILD, "test-bin", "mox-pm-probe")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
PM = f"{INSTALL_PATH}/bin/moxpm"
RC = f"{INSTALL_PATH}/bin/moxrc"

# Policies of modules that do not exist yet: the interconnect type (talk goes through the
# API client, which needs "useapi") and a resource type.
TEST_POLICIES = {
    "lanhb.pol": "<root><lanhb><useapi>1</useapi></lanhb></root>\n",
    "exec.pol": "<root><exec><type>exec</type></exec>"
                "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n",
}


def group(name, resources=(), policy=(), **attrs):
    fields = {"type": "failover", "start": 1, "failover": 1, "exclusive": 0, "failback": 0}
    fields.update(attrs)
    body = "".join(f"<{k}>{v}</{k}>" for k, v in fields.items())
    body += "".join(f'<resource name="exec@{r}"/>' for r in resources)
    body += "".join(f'<policy name="{s}"><order>{i}</order></policy>' for i, s in enumerate(policy))
    return f'<group name="{name}">{body}</group>'


def nested(key, value):
    """"deact_action" -> <deact><action>value</action></deact>."""
    parts = key.split("_")
    return "".join(f"<{p}>" for p in parts) + str(value) + "".join(f"</{p}>" for p in reversed(parts))


def resource(name, depend=(), **attrs):
    body = "".join(nested(k, v) for k, v in attrs.items())
    body += "".join(f'<depend name="{d}"/>' for d in depend)
    return f'<exec name="{name}">{body}</exec>'


def mox_conf(c, servers, groups="", resources="", extra=""):
    srv = ""
    for i, s in enumerate(servers):
        addr = c.address(s, "ic1") if s in c.servers else f"198.18.1.{100 + i}"
        srv += (f'<server name="{s}"><priority>{i}</priority>'
                f'<device id="0"><type>lan</type><info>{addr}/24</info></device></server>')
    rsc = f'<resource><types name="exec"/>{resources}</resource>' if resources else ""
    return ("<?xml version=\"1.0\"?>\n<root>"
            "<cluster><name>c1</name><api><port>29001</port><timeout>300</timeout></api>"
            "<trns><port>29002</port></trns><heartbeat><timeout>5000</timeout></heartbeat>"
            f"{extra}</cluster>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb></heartbeat>'
            "<rc><log><level>16</level></log></rc>"
            f"{srv}{groups}{rsc}</root>\n")


class RcServer:
    def __init__(self, c, name):
        self.c, self.name = c, name
        self.tree = os.path.join(c.dir, "servers", name, "tree")

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def write(self, rel, text):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)

    def read(self, rel):
        try:
            with open(self.path(rel), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def prepare(self, conf):
        self.write("etc/mox.conf", conf)
        # The rc slot restarts its daemon (recovery 4), so a test can restart it by a kill.
        pm = re.sub(r"(<exec1><type>rc</type>.*?<recover>)\d+(</recover>)", r"\g<1>4\2",
                    self.read("etc/policy/pm.pol"))
        self.write("etc/policy/pm.pol", pm)
        for name, text in TEST_POLICIES.items():
            self.write(f"etc/policy/{name}", text)
        shutil.rmtree(self.path("work/standin"), ignore_errors=True)
        os.makedirs(self.path("work/standin"))
        for daemon, notice in (("moxnm", 1), ("moxrm", 3)):
            shutil.copy(STANDIN, self.path("bin", daemon))
            # The node manager leaves last; its delay keeps the segments for a look.
            delay = 3000 if daemon == "moxnm" else 0
            self.write(f"work/standin/{daemon}",
                       f"notice={notice}\nready_ms=100\nstop_delay_ms={delay}\n")

    def run(self, argv, **kw):
        return self.c.exec(self.name, argv, **kw)

    def rcprobe(self, *args, check=True):
        r = self.run([RCPROBE, *args])
        if check:
            assert r.returncode == 0, f"rcprobe {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def start_event(self):
        if not self.c.program_pids(self.name, "moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")

    def rc_log(self):
        return self.read("log/rc.log.cur")

    def pm_log(self):
        return self.read("log/pm.log.cur")

    def start_pm(self):
        assert self.run([PM]).returncode == 0

    def rc_pids(self):
        return self.c.program_pids(self.name, "moxrc")

    def wait_running(self):
        wait_for(lambda: "initialize complete" in self.rc_log(), 30, what=f"moxrc on {self.name}")
        self.rcprobe("nm-up")

    def ic_seen(self, svid, stat):
        """Sets the status of the interconnect to server id `svid` and waits until the API
        client of this server's control daemon has taken it in (its trace at level 4)."""
        rc = self.rc_pids()[0]
        self.rcprobe("nm-set", "lanhb", "lanhb1", str(svid), str(stat))
        wait_for(lambda: re.search(rf"\[{rc:05d}:.*sv\({svid},\d+\) stat\(\d+->{stat}\)",
                                   self.read("log/apicl.log.cur")), 20,
                 what=f"{self.name}'s API client sees interconnect {svid} at {stat}")

    def kill_rc(self):
        for pid in self.rc_pids():
            self.run(["kill", "-KILL", str(pid)])

    def wait_pm_gone(self, timeout=60):
        wait_for(lambda: not self.c.program_pids(self.name, "moxpm"), timeout, what="moxpm ended")

    def stop_cluster(self):
        if self.c.program_pids(self.name, "moxpm"):
            self.run([PMPROBE, "post", "0x1000001", "all", "cl", "--wait", "60"], timeout=90)
            self.wait_pm_gone()

    def clear_logs(self):
        for f in ("rc.log.cur", "rc_ex.log.cur", "pm.log.cur"):
            p = self.path("log", f)
            if os.path.exists(p):
                open(p, "w").close()

    # ----- what the groups look like from this server -------------------------------

    def agent_log(self):
        return self.read("work/agent.log").splitlines()

    def talk(self, *args):
        out = self.rcprobe("talk", *args, check=False)
        assert re.search(r"talk (0x[0-9a-f]+|0)", out), out
        return out

    def current(self, grp):
        """The group's current server as this server's daemon answers it (talk 8)."""
        return re.search(r'text "([^"]*)"', self.talk(self.name, "8", grp)).group(1)

    def grp_stat(self, grp):
        """The group's status on this server (talk 2)."""
        return int(re.search(r"int\[0\] (-?\d+)", self.talk(self.name, "2", grp)).group(1))


AGENT_POLICY = ("<root><exec><type>exec</type><path>bin/agent.sh</path></exec>"
                "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")


def start_servers(c, servers, conf, agent, hbinfo=("3000", "1000"), up=True):
    """Every server prepared with `conf` and the shell agent `agent` for the test resource
    type, its cluster started, the heartbeat time-out set and (`up`) every server reported
    up."""
    for s in servers:
        c.check_standins(s)
        srv = RcServer(c, s)
        srv.prepare(conf)
        srv.write("etc/policy/exec.pol", AGENT_POLICY)
        srv.write("bin/agent.sh", agent)
        c.exec(s, ["chmod", "755", f"{INSTALL_PATH}/bin/agent.sh"])
        srv.start_event()
    for s in servers:
        RcServer(c, s).start_pm()
    for s in servers:
        srv = RcServer(c, s)
        srv.wait_running()
        srv.rcprobe("hbinfo", *hbinfo)
        if up:
            srv.rcprobe("map", *(f"{n}=1" for n in servers))
    return [RcServer(c, s) for s in servers]
