"""The cloud agents and monitors inside simulated servers s1 and s2 on ic1, against the
helper stand-in (moxaws.py beside this file) installed where the programs run the helper:
the argument vectors it receives, the statuses and messages of the agents' and monitors'
tables, the alias of the virtual IP and its free-area record, the time-out that ends the
helper's whole process group, and the address lock shared with moxfip."""

import json
import os
import threading
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
SHM = os.path.join(BUILD, "test-bin", "cloud-shm")
VIP = "198.19.200.5"
FLOAT = "198.18.1.100"
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def mox_conf(servers, vip=None, eip=None, vipw=None, eipw=None, azw=None, top="", margin=None):
    e = lambda d: conf.fields(d, sep="/")
    vip = dict({"ip": VIP, "vpcid": "vpc-1", "eniid": "eni-1", "awsclitimeout": 10}, **(vip or {}))
    eip = dict({"allocid": "eipalloc-1", "eniid": "eni-1", "awsclitimeout": 10}, **(eip or {}))
    mon = {"parameters/mode": 1, "polling/timeout": 10}
    vipw = dict(mon, target="avip", **(vipw or {}))
    eipw = dict(mon, target="aeip", **(eipw or {}))
    azw = dict(mon, **{"parameters/availabilityzone": "ap-1a"}, **(azw or {}))
    srv = "".join(f'<server name="{s}"><priority>{i}</priority></server>'
                  for i, s in enumerate(servers))
    return ('<?xml version="1.0"?>\n<root><cluster><name>c1</name></cluster>'
            f"{srv}{top}<resource><types name=\"awsvip\"/><types name=\"awseip\"/>"
            f'<types name="fip"/>'
            f'<awsvip name="avip"><parameters>{e(vip)}</parameters></awsvip>'
            f'<awseip name="aeip"><parameters>{e(eip)}</parameters></awseip>'
            f'<fip name="fip1"><parameters><ip>{FLOAT}</ip></parameters></fip></resource>'
            '<monitor><types name="awsvipw"/><types name="awseipw"/><types name="awsazw"/>'
            + (f"<awsvipw><margin>{margin}</margin></awsvipw>" if margin is not None else "") +
            f'<awsvipw name="avipw">{e(vipw)}</awsvipw>'
            f'<awseipw name="aeipw">{e(eipw)}</awseipw>'
            f'<awsazw name="aazw">{e(azw)}</awsazw></monitor></root>\n')


class CloudServer(ServerTree):
    def prepare(self, servers):
        self.servers = servers
        with open(os.path.join(HERE, "moxaws.py")) as f:
            self.write("cloud/aws/moxaws.py", f.read(), 0o755)
        self.configure()
        # The programs' logs are written by the event daemon.
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.shm("setup", "g1", "awsvip:avip", "awseip:aeip", "fip:fip1",
                 "-m", "awsvipw:avipw", "awseipw:aeipw", "awsazw:aazw")

    def configure(self, **kw):
        self.write("etc/mox.conf", mox_conf(self.servers, **kw))

    def scenario(self, steps):
        self.write("work/moxaws/scenario.json", json.dumps(steps))

    def calls(self):
        """The argument vectors the helper received (script words left out)."""
        lines = [json.loads(x) for x in self.read("work/moxaws/calls.log").splitlines()]
        assert not [x for x in lines if "refused" in x], lines
        return [x["argv"] for x in lines]

    def shm(self, *args):
        r = self.run([SHM, *args])
        assert r.returncode == 0, f"cloud-shm {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def show(self, typ="awsvip", rsc="avip"):
        out = dict(line.split("=", 1) for line in self.shm("show", "g1", typ, rsc).splitlines())
        return out["descript"], out["free"]

    def mon(self, typ, name):
        return self.shm("mon", typ, name).strip().split("=", 1)[1]

    def agent(self, typ, mode, rsc, grp="g1"):
        return self.run(["env", PATH, f"{INSTALL_PATH}/bin/mox{typ}", mode, "-r", rsc, "-g", grp],
                        timeout=120)

    def monitor(self, typ, name):
        return self.run(["env", PATH, f"{INSTALL_PATH}/bin/mox{typ}", "--monitor", "-n", name],
                        timeout=120)

    def labels(self):
        """{address: label} of ic1's IPv4 addresses."""
        r = self.run(["ip", "-j", "-4", "addr", "show", "dev", "ic1"], check=True)
        return {i["local"]: i.get("label", "ic1")
                for link in json.loads(r.stdout or "[]") for i in link.get("addr_info", [])}

    def log(self, module, text=None):
        """The program's log; with `text`, once it holds that text (lines arrive through the
        event daemon), else the assertion fails."""
        if text is not None:
            assert wait_for(lambda: text in self.read(f"log/{module}.log.cur"), 10), text
        return self.read(f"log/{module}.log.cur")

    def reset(self, base):
        for addr, _ in self.labels().items():
            if addr != base:
                self.run(["ip", "addr", "del", f"{addr}/32", "dev", "ic1"])
                self.run(["ip", "addr", "del", f"{addr}/24", "dev", "ic1"])
        for f in ("work/moxaws/scenario.json", "work/moxaws/calls.log", "work/moxaws/child"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        for log in ("awsvip", "awseip", "awsvipw", "awseipw", "awsazw"):
            self.write(f"log/{log}.log.cur", "")
        self.configure()
        self.shm("setfree", "awsvip", "avip", "")
        self.shm("ratio", "1")


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        yield c


@pytest.fixture(scope="module")
def servers(c):
    s1, s2 = CloudServer(c, "s1"), CloudServer(c, "s2")
    for s in (s1, s2):
        s.prepare(["s1", "s2"])
    r = s1.run(["env", PATH, "sh", "-c", "command -v python"])
    assert r.stdout.strip(), "python along PATH (scripts/setup installs python-is-python3)"
    return s1, s2


@pytest.fixture
def s(c, servers):
    s1, s2 = servers
    s1.reset(c.address("s1", "ic1"))
    s1.scenario({"enichk --get-private-ip": {"workfile": c.address("s1", "ic1")}})
    yield s1
    s1.reset(c.address("s1", "ic1"))


def words(*text):
    return [w for t in text for w in t.split()]


def test_activation_puts_the_vip_on_an_alias_and_deactivation_takes_it_down(c, s):
    r = s.agent("awsvip", "--active", "avip")
    assert r.returncode == 0, r
    assert s.labels()[VIP] == "ic1:0"
    assert s.show() == ("Success.", "ic1:0")
    calls = s.calls()
    assert calls[0] == words("vipctl --check-subnet -v vpc-1 -i", VIP, "-t 8")
    assert calls[1] == words("vipctl --replace-route -v vpc-1 -i", VIP, "-n eni-1 -t 8")
    work = f"{INSTALL_PATH}/work/awsvip/avip"
    assert calls[2] == ["enichk", "--get-private-ip", "-n", "eni-1", "-o", work, "-t", "8"]
    assert not os.path.exists(s.path("work/awsvip/avip"))  # the work file never stays
    s.log("awsvip", f'command line:python -B "{INSTALL_PATH}/cloud/aws/moxaws.py" vipctl')

    r = s.agent("awsvip", "--active", "avip")  # a second time: the address is here already
    assert r.returncode == 10, r
    assert s.show()[0] == f"The VIP address {VIP} is already used."

    r = s.agent("awsvip", "--deactive", "avip")
    assert r.returncode == 0, r
    assert VIP not in s.labels()
    assert len(s.calls()) == 6  # deactivation calls no helper

    r = s.agent("awsvip", "--deactive", "avip")  # already gone
    assert r.returncode == 0, r
    s.log("awsvip", f"VIP {VIP} has already deleted.")

    s.shm("setfree", "awsvip", "avip", "")
    r = s.agent("awsvip", "--deactive", "avip")
    assert r.returncode == 99, r
    assert s.show()[0] == "Internal error. (status=2)"


def test_log_level_32_adds_debug(c, s):
    s.configure(top="<awsvip><log><level>32</level></log></awsvip>")
    assert s.agent("awsvip", "--active", "avip").returncode == 0
    assert all(call[-1] == "--debug" for call in s.calls())
    assert len(s.calls()) == 3


AGENT_CASES = [
    # name, scenario, conf, before, status, message, helper calls
    ("inside a subnet", {"vipctl --check-subnet": {"exit": 3}}, {}, None, 7,
     f"The VIP address {VIP} belongs to a VPC subnet.", 1),
    ("address already here", {}, {}, ["ip", "addr", "add", f"{VIP}/32", "dev", "ic1"], 10,
     f"The VIP address {VIP} is already used.", 3),
    ("ENI of the other server", {"enichk --get-private-ip": {"workfile": "198.18.1.2"}}, {},
     None, 11, "ENI ID is invalid.(ENI ID=eni-1)", 3),
    ("tool failure with cause",
     {"vipctl --replace-route": {"exit": 1, "cause": "throttled", "out": 500}}, {}, None, 5,
     "throttled", 2),
    ("tool failure without cause", {"vipctl --replace-route": {"exit": 1}}, {}, None, 5,
     "Failed in the AWS CLI command.", 2),
    ("helper's own time-out", {"vipctl --check-subnet": {"exit": 98}}, {}, None, 6,
     "Timeout occurred.", 1),
    ("exit 3 on the route", {"vipctl --replace-route": {"exit": 3}}, {}, None, 7,
     "Internal error. (status=2)", 2),
    ("unknown exit status", {"vipctl --replace-route": {"exit": 42}}, {}, None, 99,
     "Internal error. (status=2)", 2),
    # Two megabytes through the helper's pipes take seconds on a loaded machine: the case is
    # about draining both streams, not about the time-out.
    ("1 MB on each stream", {"vipctl --check-subnet": {"err": 1 << 20, "out": 1 << 20}},
     {"awsclitimeout": 40}, None, 0, "Success.", 3),
    ("CR LF work file", {"enichk --get-private-ip": {"workfile": "198.18.1.1", "crlf": True}},
     {}, None, 0, "Success.", 3),
    ("shell text in an id", {}, {"vpcid": "vpc-1;touch /tmp/x"}, None, 99,
     "Internal error. (status=99)", 0),
    ("an address that is no address", {}, {"ip": "198.19.200.5 -x"}, None, 99,
     "Internal error. (status=99)", 0),
]


@pytest.mark.parametrize("name,steps,params,before,status,message,ncalls", AGENT_CASES,
                         ids=[x[0] for x in AGENT_CASES])
def test_activation_table(c, s, name, steps, params, before, status, message, ncalls):
    if "enichk --get-private-ip" not in steps:
        steps = dict(steps, **{"enichk --get-private-ip": {"workfile": c.address("s1", "ic1")}})
    s.scenario(steps)
    s.configure(vip=params)
    if before:
        s.run(before, check=True)
    r = s.agent("awsvip", "--active", "avip")
    assert r.returncode == status, r
    assert s.show()[0] == message
    assert len(s.calls()) == ncalls
    if status == 0:
        assert s.labels()[VIP] == "ic1:0"
    elif name != "address already here":
        assert VIP not in s.labels()
    assert s.run(["test", "-e", "/tmp/x"]).returncode != 0
    log = s.log("awsvip", f"ret({status})")
    assert "cause: " not in log
    if any("out" in step for step in steps.values()):  # the rest of the output is logged
        assert "msg:" + "x" * 98 in log


@pytest.mark.parametrize("argv", [
    ["--active", "-r", "../x", "-g", "g1"],
    ["--active", "-r", "x/y", "-g", "g1"],
    ["--active", "-r", "..", "-g", "g1"],
    ["--active", "-r", "a" * 32, "-g", "g1"],
    ["--active", "-r", "avip", "-g"],
    ["--active", "-r", "avip", "-g", "-x", "y"],
    ["--start", "-r", "avip", "-g", "g1"],
])
def test_refused_command_lines(c, s, argv):
    for typ in ("awsvip", "awseip"):
        r = s.run(["env", PATH, f"{INSTALL_PATH}/bin/mox{typ}", *argv])
        assert r.returncode == 1, (typ, r)
    assert s.calls() == []


@pytest.mark.timed
def test_time_out_ends_the_helper_and_its_children(c, s):
    s.scenario({"vipctl --check-subnet": {"sleep": 60, "child": 60}})
    s.configure(vip={"awsclitimeout": 3})
    start = time.monotonic()
    r = s.agent("awsvip", "--active", "avip")
    took = time.monotonic() - start
    assert r.returncode == 6, r
    assert s.show()[0] == "Timeout occurred."
    assert 2.5 < took < 8, took
    child = s.read("work/moxaws/child").strip()
    assert child
    assert s.run(["kill", "-0", child]).returncode != 0  # the tool's child went with it
    r = s.run(["sh", "-c", "ps -eo args | grep '[m]oxaws.py' || true"])
    assert r.stdout == ""


def test_helper_child_outliving_it_does_not_hold_the_agent(c, s):
    s.scenario({"vipctl --check-subnet": {"child": 30},
                "enichk --get-private-ip": {"workfile": c.address("s1", "ic1")}})
    r = s.agent("awsvip", "--active", "avip")
    assert r.returncode == 0, r
    s.run(["kill", s.read("work/moxaws/child").strip()])


def test_vip_and_floating_ip_at_once_take_different_aliases(c, s):
    results = {}

    def fip():
        results["fip"] = s.run(["env", PATH, f"{INSTALL_PATH}/bin/moxfip", "--active", "-r",
                                "fip1", "-g", "g1"], timeout=120)

    t = threading.Thread(target=fip)
    t.start()
    results["vip"] = s.agent("awsvip", "--active", "avip")
    t.join()
    assert results["vip"].returncode == 0, results["vip"]
    assert results["fip"].returncode == 0, results["fip"]
    labels = s.labels()
    assert {labels[VIP], labels[FLOAT]} == {"ic1:0", "ic1:1"}
    assert s.show()[1] == labels[VIP]


EIP_CASES = [
    # name, scenario, mode, status, message, calls after the work-file call
    ("associated", {}, "--active", 0, "Success.",
     [words("eipctl --associate -a eipalloc-1 -n eni-1 -t 8")]),
    ("ENI of the other server", {"enichk --get-private-ip": {"workfile": "198.18.1.2"}},
     "--active", 7, "ENI ID is invalid.(ENI ID=eni-1)", []),
    ("associate exit 3", {"eipctl --associate": {"exit": 3}}, "--active", 99,
     "Internal error. (status=2)", [words("eipctl --associate -a eipalloc-1 -n eni-1 -t 8")]),
    ("associate cause", {"eipctl --associate": {"exit": 1, "cause": "denied"}}, "--active", 5,
     "denied", [words("eipctl --associate -a eipalloc-1 -n eni-1 -t 8")]),
    ("disassociated", {}, "--deactive", 0, "Success.",
     [words("eipctl --disassociate -a eipalloc-1 -n eni-1 -t 8")]),
    ("disassociate exit 98", {"eipctl --disassociate": {"exit": 98}}, "--deactive", 6,
     "Timeout occurred.", [words("eipctl --disassociate -a eipalloc-1 -n eni-1 -t 8")]),
]


@pytest.mark.parametrize("name,steps,mode,status,message,after", EIP_CASES,
                         ids=[x[0] for x in EIP_CASES])
def test_elastic_ip_table(c, s, name, steps, mode, status, message, after):
    if "enichk --get-private-ip" not in steps:
        steps = dict(steps, **{"enichk --get-private-ip": {"workfile": c.address("s1", "ic1")}})
    s.scenario(steps)
    r = s.agent("awseip", mode, "aeip")
    assert r.returncode == status, r
    assert s.show("awseip", "aeip")[0] == message
    calls = s.calls()
    if mode == "--active":
        assert calls[0][:4] == ["enichk", "--get-private-ip", "-n", "eni-1"]
        calls = calls[1:]
    assert calls == after
    s.log("awseip", f'command line:python -B "{INSTALL_PATH}/cloud/aws/moxaws.py" e')
    if name == "associated":  # the log keeps the command lines' own forms
        s.log("awseip", "eipctl --associate -a eipalloc-1 -n eni-1  -t 8")
        s.log("awseip", f'-n eni-1 -o "{INSTALL_PATH}/work/awseip/aeip" -t 8')


def activate(c, s):
    r = s.agent("awsvip", "--active", "avip")
    assert r.returncode == 0, r
    os.unlink(s.path("work/moxaws/calls.log"))


MONITOR_CASES = [
    # name, program, scenario, monitor settings, status, message
    ("vipw normal", "awsvipw", {}, {}, 0, "Success."),
    ("vipw route changed, mode 0", "awsvipw", {"vipctl --check-route": {"exit": 5}},
     {"parameters/mode": 0}, 8, f"The routing for VIP {VIP} was changed."),
    ("vipw route changed, mode 1", "awsvipw", {"vipctl --check-route": {"exit": 5}},
     {"parameters/mode": 1}, 8, f"The routing for VIP {VIP} was changed."),
    ("vipw route changed, mode 2", "awsvipw", {"vipctl --check-route": {"exit": 5}},
     {"parameters/mode": 2}, 8, f"The routing for VIP {VIP} was changed."),
    ("vipw tool failure, mode 0", "awsvipw", {"vipctl --check-route": {"exit": 1, "cause": "c0"}},
     {"parameters/mode": 0}, 0, "c0"),
    ("vipw tool failure, mode 1", "awsvipw", {"vipctl --check-route": {"exit": 1, "cause": "c1"}},
     {"parameters/mode": 1}, 105, "c1"),
    ("vipw tool failure, mode 2", "awsvipw", {"vipctl --check-route": {"exit": 1}},
     {"parameters/mode": 2}, 5, "Failed in the AWS CLI command."),
    ("vipw helper time-out, mode 0", "awsvipw", {"vipctl --check-route": {"exit": 98}},
     {"parameters/mode": 0}, 0, "Timeout occurred."),
    ("vipw exit 4 means nothing here", "awsvipw", {"vipctl --check-route": {"exit": 4}}, {}, 99,
     "Internal error. (status=99)"),
    ("vipw runner time-out, mode 1", "awsvipw", {"vipctl --check-route": {"sleep": 12}},
     {"polling/timeout": 8, "parameters/mode": 1}, 106, "Timeout occurred."),
    ("vipw margin beyond timeout, mode 0", "awsvipw", {}, {"polling/timeout": 5}, 0,
     "Timeout occurred."),
    ("eipw not associated", "awseipw", {"eipctl --check-eip": {"exit": 4}}, {}, 7,
     "The EIP address does not exist. (EIP ALLOCATION ID=eipalloc-1)"),
    ("eipw tool failure, mode 1", "awseipw", {"eipctl --check-eip": {"exit": 1, "cause": "x"}},
     {}, 105, "x"),
    ("azw zone unavailable", "awsazw", {"azmon --check-az": {"exit": 6}}, {}, 4,
     "Failed to monitor the availability zone ap-1a."),
    ("azw normal", "awsazw", {}, {}, 0, "Success."),
]

MON_NAMES = {"awsvipw": "avipw", "awseipw": "aeipw", "awsazw": "aazw"}


@pytest.mark.parametrize("name,prog,steps,settings,status,message", MONITOR_CASES,
                         ids=[x[0] for x in MONITOR_CASES])
def test_monitor_table(c, s, name, prog, steps, settings, status, message):
    if prog == "awsvipw":
        activate(c, s)
    if "time-out" in name and "runner" in name:
        # (8 - 4) x 1: four seconds, time for the helper to log its call on a loaded machine
        s.configure(margin=4, vipw=settings)
    elif "margin beyond" in name:
        s.configure(margin=6, vipw=dict(settings, **{"parameters/mode": 0}))  # expired at once
    else:
        s.configure(**{prog[3:]: settings})
    s.scenario(steps)
    r = s.monitor(prog, MON_NAMES[prog])
    assert r.returncode == status, r
    assert s.mon(prog, MON_NAMES[prog]) == message
    if "margin beyond" not in name:  # a helper killed at once may not come as far as its log
        assert len(s.calls()) == 1
    assert "cause: " not in s.log(prog, f"ret({status})")


def test_vip_monitor_without_the_alias_calls_no_helper(c, s):
    activate(c, s)
    s.run(["ip", "addr", "del", f"{VIP}/32", "dev", "ic1"], check=True)
    r = s.monitor("awsvipw", "avipw")
    assert r.returncode == 7, r
    assert s.mon("awsvipw", "avipw") == f"The VIP address {VIP} does not exist."
    assert s.calls() == []


def test_monitor_time_out_from_polling_margin_and_ratio(c, s):
    s.shm("ratio", "2")
    s.configure(azw={"polling/timeout": 3})
    r = s.monitor("awsazw", "aazw")
    assert r.returncode == 0, r
    assert s.calls() == [words("azmon --check-az -a ap-1a -t 6")]


def test_run_by_another_user_changes_nothing(c, s):
    assert s.agent("awsvip", "--active", "avip").returncode == 0
    os.unlink(s.path("work/moxaws/calls.log"))
    for argv in (["--deactive", "-r", "avip", "-g", "g1"], ["--monitor", "-n", "avipw"]):
        prog = "awsvip" if argv[0] == "--deactive" else "awsvipw"
        r = s.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", PATH,
                   f"{INSTALL_PATH}/bin/mox{prog}", *argv])
        assert r.returncode == 99, r
    assert s.labels()[VIP] == "ic1:0"
    assert s.show() == ("Success.", "ic1:0")
    assert s.read("work/moxaws/calls.log") == ""
