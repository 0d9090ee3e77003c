"""The cluster MIB module inside a real snmpd in a simulated server, answering from the API of
a test host that plays the control daemon (cluster1; servers s1 and s2; g1 online on s2, g2
a virtual-machine group offline): scalars, both tables column by column, the refusals of
columns and rows, a cluster that counts as down, the 5.5 variant that binds nothing, a
change notice that a polling manager sees within the lifetime, and the API attempts made
per operation."""

import os
import re
import signal
import struct
import subprocess
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

BUILD = os.environ["MOX_BUILD_DIR"]
HOST = f"{BUILD}/test-bin/moxapisv_host"
RCPROBE = f"{BUILD}/test-bin/rcprobe"
ROOT = ".1.3.6.1.4.1.58317.2.3.207.1.2"
PORT = 29401
AGENT = "127.0.0.1:11161"
SERVERS = ["s1", "s2"]

MISSING_POLICIES = {
    "lanhb": "<root><lanhb><useapi>1</useapi></lanhb></root>\n",
    "trnsv": "<root><trnsv><log><level>4</level></log></trnsv></root>\n",
    "reg": "<root><reg><evttime>1</evttime></reg></root>\n",
}


def mox_conf(c, mgtmib):
    """Two servers on one interconnect, the API port of the test host, the module's keys."""
    servers = "".join(f'<server name="{s}"><priority>{i}</priority>'
                      f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
                      for i, s in enumerate(SERVERS))
    body = conf.fields(mgtmib, sep="/")
    return ('<?xml version="1.0"?>\n<root><all><edition>X</edition><version>1.0.0</version></all>'
            f"<cluster><name>cluster1</name><comment>the test cluster</comment>"
            f"<api><port>{PORT}</port><timeout>2</timeout></api><trns><port>29402</port></trns>"
            "<heartbeat><timeout>30000</timeout></heartbeat></cluster>"
            '<heartbeat><types name="lanhb"/><lanhb name="lanhb1"><priority>0</priority>'
            f"<device>0</device></lanhb></heartbeat>{servers}<mgtmib>{body}</mgtmib></root>\n")


def text(size, value):
    raw = value.encode()
    return raw + bytes(size - len(raw))


def srvinfo(name, index):
    """MOX_SRV_INFO_EX in host order (the control daemon's records are)."""
    rec = struct.pack("<ii", 0, 2108) + text(256, name) + text(256, f"{name} comment")
    rec += bytes(8) + struct.pack("<ii", 0, 0) + text(16, "5.1.0") + text(16, "X")
    rec += text(1024, "/opt/vek/kestravion") + text(256, "Linux") + struct.pack("<I", index)
    rec += text(256, "Kestravion")
    assert len(rec) == 2108
    return rec


def grpinfo(name, kind):
    rec = text(256, name) + text(32, kind) + text(256, f"{name} comment") + bytes(28)
    assert len(rec) == 572
    return rec + bytes(4 * len(SERVERS))  # one policy entry per server


GROUPS = [("g1", "failover", "s1:2 s2:1"), ("g2", "virtualmachine", "s1:2 s2:2")]


def script(groups=GROUPS, fail_code=None, servers=SERVERS):
    """The test host's rules: the servers and groups as the control daemon reports them,
    and with fail_code every call of that callback failing."""
    lines = [f"{fail_code} 0x55"] if fail_code else []
    lines += ["11 0 names " + " ".join(servers),
              "12 0 names " + " ".join(g for g, _, _ in groups),
              "14 0 names", "15 0 names", "40 0 names",  # no monitors, interconnects, pings
              "44 0 srvstat_ex " + " ".join(f"{s}:1:1" for s in servers)]
    lines += [f"35 0 name={s} hex {srvinfo(s, i).hex()}" for i, s in enumerate(servers)]
    for g, kind, states in groups:
        lines.append(f"19 0 name={g} hex {grpinfo(g, kind).hex()}")
        lines.append(f"24 0 name={g} objstat {g} {states}")
    return "\n".join(lines) + "\n"


def libasan():
    """The sanitizer runtime a sanitized module needs loaded first; None for a plain build."""
    r = subprocess.run(["ldd", f"{BUILD}/lib/libmoxmgtmib2.so"], capture_output=True, text=True)
    m = re.search(r"libasan\.so\S* => (\S+)", r.stdout)
    return m.group(1) if m else None


def snmpd_env(asan_log=None):
    env = ["SNMP_PERSISTENT_DIR=/tmp/snmpd-state",
           "ASAN_OPTIONS=detect_leaks=0" + (f":log_path={asan_log}" if asan_log else "")]
    asan = libasan()
    return env + ([f"LD_PRELOAD={asan}"] if asan else [])


class World:
    def __init__(self, c):
        self.c, self.s = c, Server(c, "s1")
        self.snmpd = None

    def pid_of(self, name):
        return int(self.s.run(["cat", f"/tmp/{name}.pid"], check=True).stdout)

    def start_host(self, text_):
        self.s.write("tmp/api.script", text_)
        job = self.c.start("s1", ["sh", "-c", f"echo $$ > /tmp/host.pid; exec {HOST} --script "
                                  f"{INSTALL_PATH}/tmp/api.script --port {PORT} --maxsv 2 "
                                  "--myindex 0 --allow 198.18.0.0/15 --calls /tmp/host.calls"])
        wait_for(lambda: "ready" in job.output(), 10, what="API test host")
        self.host = job

    def stop_host(self):
        self.s.run(["kill", str(self.pid_of("host"))])
        self.host.wait(10)

    def reload_host(self, text_):
        self.s.write("tmp/api.script", text_)
        self.s.run(["kill", "-HUP", str(self.pid_of("host"))], check=True)

    def host_calls(self, code):
        r = self.s.run(["sh", "-c", "cat /tmp/host.calls 2>/dev/null; true"])
        return sum(1 for line in r.stdout.splitlines() if line.split()[:1] == [str(code)])

    def start_snmpd(self, module="libmoxmgtmib2.so", **mgtmib):
        self.stop_snmpd()
        self.s.write("etc/mox.conf", mox_conf(self.c, {"ttl": 0, **mgtmib}))
        self.s.clear_logs("mgtmib")
        self.s.write("tmp/snmpd.conf", "rocommunity public 127.0.0.1\n"
                     f"dlmod clusterManagementMIB {INSTALL_PATH}/lib/{module}\n")
        self.snmpd = self.c.start("s1", [
            "sh", "-c", "echo $$ > /tmp/snmpd.pid; exec env " + " ".join(snmpd_env()) +
            f" snmpd -f -Lo -C -c {INSTALL_PATH}/tmp/snmpd.conf udp:{AGENT}"])
        wait_for(lambda: "NET-SNMP version" in self.snmpd.output(), 30, what="snmpd ready")

    def stop_snmpd(self):
        if self.snmpd is None or not self.snmpd.running():
            return
        self.s.run(["kill", str(self.pid_of("snmpd"))])
        self.snmpd.wait(30)
        out, self.snmpd = self.snmpd.output(), None
        # The module carries the sanitizers: what they found ends up in snmpd's output.
        assert "AddressSanitizer" not in out and "runtime error" not in out, out[-4000:]

    def snmp(self, tool, *oids):
        r = self.s.run([tool, "-v2c", "-c", "public", "-On", "-t", "5", "-r", "0", AGENT,
                        *oids], timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return [line for line in r.stdout.splitlines() if line.strip()]

    def get(self, suffix):
        (line,) = self.snmp("snmpget", f"{ROOT}.{suffix}")
        return line.split(" = ", 1)[1]

    def walk(self, suffix):
        return [(line.split(" = ", 1)[0][len(ROOT) + 1:], line.split(" = ", 1)[1])
                for line in self.snmp("snmpwalk", f"{ROOT}.{suffix}" if suffix else ROOT)
                if line.startswith(ROOT + ".") and " = No " not in line]


def make_world(c):
    """The server s1 with its event daemon, interconnects up, the semaphore set, the API
    test host and snmpd with libmoxmgtmib2."""
    world = World(c)
    s = world.s
    c.check_standins("s1")
    s.write("etc/mox.conf", mox_conf(c, {"ttl": 0}))
    for name, body in MISSING_POLICIES.items():
        if not os.path.exists(s.path(f"etc/policy/{name}.pol")):
            s.write(f"etc/policy/{name}.pol", body)
    s.start_event()
    s.run([RCPROBE, "nm-up"], check=True)
    s.run([RCPROBE, "mibchg"], check=True)  # the semaphore set the module polls
    world.start_host(script())
    world.start_snmpd()
    return world


@pytest.fixture(scope="module")
def w():
    with cluster(SERVERS) as c:
        world = make_world(c)
        yield world
        world.stop_snmpd()


NO_OBJECT = "No Such Object available on this agent at this OID"
NO_INSTANCE = "No Such Instance currently exists at this OID"


def test_scalars_and_tables(w):
    assert w.get("1.1.0") == 'STRING: "cluster1"'
    assert w.get("1.2.0") == 'STRING: "the test cluster"'
    assert w.get("1.3.0") == "INTEGER: 1"
    assert w.get("2.1.0") == "INTEGER: 1"  # s1, the module's own server

    servers = w.walk("2.2")
    assert len(servers) == 18
    assert [oid for oid, _ in servers] == [f"2.2.1.{col}.{row}" for col in range(1, 10)
                                           for row in (1, 2)]
    values = dict(servers)
    assert values["2.2.1.2.2"] == 'STRING: "s2"'
    assert values["2.2.1.3.1"] == 'STRING: "s1 comment"'
    assert values["2.2.1.4.1"] == "INTEGER: 2"  # online
    assert values["2.2.1.5.2"] == "INTEGER: 1"  # priority: the index from 0
    assert values["2.2.1.6.1"] == 'STRING: "Kestravion"'
    assert values["2.2.1.7.1"] == 'STRING: "5.1.0"'
    assert values["2.2.1.8.2"] == 'STRING: "/opt/vek/kestravion"'
    assert values["2.2.1.9.2"] == 'STRING: "Linux"'

    groups = dict(w.walk("3.1"))
    assert len(groups) == 12
    assert groups["3.1.1.2.1"] == 'STRING: "g1"'
    assert groups["3.1.1.4.1"] == "INTEGER: 1" and groups["3.1.1.4.2"] == "INTEGER: 3"
    assert groups["3.1.1.5.1"] == "INTEGER: 2" and groups["3.1.1.5.2"] == "INTEGER: 3"
    assert groups["3.1.1.6.1"] == "INTEGER: 2" and groups["3.1.1.6.2"] == "INTEGER: -1"


@pytest.mark.parametrize("suffix,answer", [
    ("2.2.1.0.1", NO_OBJECT), ("2.2.1.10.1", NO_OBJECT), ("3.1.1.7.1", NO_OBJECT),
    ("2.2.1.2.9", NO_INSTANCE), ("3.1.1.2.3", NO_INSTANCE),
])
def test_refused_columns_and_rows(w, suffix, answer):
    assert w.get(suffix) == answer


def test_cluster_down(w):
    w.stop_host()
    try:
        assert w.get("1.3.0") == "INTEGER: 3"  # offline, from the local requested action
        assert w.walk("2.2") == [] and w.walk("3.1") == []
        assert w.get("2.1.0") == NO_INSTANCE
        assert w.get("1.1.0") == 'STRING: "cluster1"'
    finally:
        w.start_host(script())
    wait_for(lambda: len(w.walk("3.1")) == 12, 20, what="groups back")


@pytest.mark.timed
def test_change_notice_within_the_lifetime(w):
    w.start_snmpd(ttl=100)
    try:
        assert len(w.walk("3.1")) == 12
        w.reload_host(script(GROUPS + [("g3", "cluster", "s1:1 s2:2")]))
        w.s.run([RCPROBE, "mibchg"], check=True)
        posted = time.monotonic()
        # Walks keep coming faster than the lifetime: the change still shows within it.
        while True:
            rows = {oid.split(".")[-1] for oid, _ in w.walk("3.1")}
            if rows == {"1", "2", "3"}:
                break
            assert time.monotonic() - posted < 2.0, rows
            time.sleep(0.5)  # the manager's polling interval, half the lifetime
        assert w.get("3.1.1.4.3") == "INTEGER: 2"
    finally:
        w.reload_host(script())
        w.start_snmpd()


@pytest.mark.parametrize("retry,calls", [(0, 2), (2, 4)])
def test_attempts_per_operation(w, retry, calls):
    w.reload_host(script(fail_code=11))
    try:
        w.start_snmpd(**{"api/retry": retry})
        # The API client starts with the first request; its first connection is not counted.
        assert w.get("1.1.0") == 'STRING: "cluster1"'
        before = w.host_calls(11)
        connects = w.s.log("mgtmib").count("OK : connect server(s1).")
        assert w.get("2.1.0") == NO_INSTANCE
        assert w.host_calls(11) - before == calls
        log = w.s.log("mgtmib")
        assert log.count("OK : connect server(s1).") - connects == calls
        assert "NG : exec [apicl_srv_enum] ret = 0x55" in log
    finally:
        w.reload_host(script())
        w.start_snmpd()


def test_the_55_variant_binds_nothing(w):
    try:
        w.start_snmpd(module="libmoxmgtmib.so")
        assert w.walk("") == []
        sysname = w.snmp("snmpget", ".1.3.6.1.2.1.1.5.0")
        assert 'STRING: "s1"' in sysname[0]
        w.stop_snmpd()
        log = w.s.log("mgtmib")
        assert re.search(r"NG : dlsym\(netsnmp_register_scalar\) msg = \S", log), log[-2000:]
        assert "OK : register_scalar_handler()" not in log
        # Unloading a module that bound nothing still runs every step without error.
        assert "OK : term_oids()" in log and "OK : term_xml()" in log, log[-2000:]
    finally:
        w.start_snmpd()
    assert w.get("1.1.0") == 'STRING: "cluster1"'


def test_daemonized_agent_ends_on_sigterm(w):
    """snmpd loads the module before it forks into the background: the child serves the
    cluster through the module and ends on SIGTERM with the module unloaded."""
    w.stop_snmpd()
    w.s.clear_logs("mgtmib")
    w.s.run(["sh", "-c", "rm -f /tmp/snmpd-bg.pid /tmp/snmpd-bg.asan*"])
    left = True
    try:
        r = w.s.run(["sh", "-c", "exec env " + " ".join(snmpd_env("/tmp/snmpd-bg.asan")) +
                     " snmpd -Lf /tmp/snmpd-bg.log -p /tmp/snmpd-bg.pid -C -c "
                     f"{INSTALL_PATH}/tmp/snmpd.conf udp:{AGENT} </dev/null >/dev/null 2>&1"])
        assert r.returncode == 0
        wait_for(lambda: w.s.run(["test", "-s", "/tmp/snmpd-bg.pid"]).returncode == 0, 30,
                 what="snmpd in the background")
        pid = int(w.s.run(["cat", "/tmp/snmpd-bg.pid"], check=True).stdout)
        assert w.get("1.1.0") == 'STRING: "cluster1"'
        assert len(w.walk("3.1")) == 12
        w.s.run(["kill", "-TERM", str(pid)], check=True)
        wait_for(lambda: w.s.run(["pgrep", "-x", "snmpd"]).returncode != 0, 30,
                 what="every snmpd process ended")
        left = False
        log = w.s.log("mgtmib")
        assert "OK : term_acapicl()" in log and "OK : term_xml()" in log, log[-2000:]
        asan = w.s.run(["sh", "-c", "cat /tmp/snmpd-bg.asan* 2>/dev/null; true"]).stdout
        assert asan == "", asan[-4000:]
    finally:
        if left:  # the server's own snmpd processes, by their ids
            for p in w.s.run(["pgrep", "-x", "snmpd"]).stdout.split():
                w.s.run(["kill", "-KILL", p])
        w.start_snmpd()
