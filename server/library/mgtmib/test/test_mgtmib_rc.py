"""The cluster MIB module in snmpd, in the background as its service runs it, answering
from the real control daemon: the configuration as a cluster built with the defaults
leaves it (no cluster comment), a server's record with its devices, a group, and the end
on SIGTERM."""

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import TESTBIN, Server
from test_mgtmib_cluster import AGENT, MISSING_POLICIES, ROOT, snmpd_env

RCPROBE = f"{TESTBIN}/rcprobe"


@pytest.fixture(scope="module")
def s1():
    with cluster(["s1"]) as c:
        c.check_standins("s1")
        srv = Server(c, "s1")
        srv.write("etc/mox.conf", conf.mox_conf(
            conf.cluster(name="c1", api_port=29001, api_timeout=300, trns_port=29002,
                         hbto=5000),
            conf.heartbeat({"lanhb": ["lanhb1"]}),
            conf.servers(["s1"], conf.lan_devices(c, ["s1"])),
            conf.group("g1", policy=["s1"])))
        for name, body in MISSING_POLICIES.items():
            srv.write(f"etc/policy/{name}.pol", body)
        srv.standins({"moxnm": {"notice": 1, "ready_ms": 100, "stop_delay_ms": 0},
                      "moxrm": {"notice": 3, "ready_ms": 100, "stop_delay_ms": 0}},
                     daemons=("moxnm", "moxrm"))
        srv.start_event()
        srv.start_pm()
        wait_for(lambda: "initialize complete" in srv.log("rc"), 30, what="moxrc")
        for args in (["nm-up"], ["map", "s1=1"]):
            assert srv.run([RCPROBE, *args]).returncode == 0
        yield srv
        srv.stop_cluster()


def snmp(srv, tool, oid):
    r = srv.run([tool, "-v2c", "-c", "public", "-On", "-t", "5", "-r", "0", AGENT, oid],
                timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return {line.split(" = ", 1)[0][len(ROOT) + 1:]: line.split(" = ", 1)[1]
            for line in r.stdout.splitlines() if " = " in line}


def test_daemonized_agent_against_the_control_daemon(s1):
    s1.write("tmp/snmpd.conf", "rocommunity public 127.0.0.1\n"
             f"dlmod clusterManagementMIB {INSTALL_PATH}/lib/libmoxmgtmib2.so\n")
    s1.run(["sh", "-c", "rm -f /tmp/snmpd-rc.pid /tmp/snmpd-rc.asan*"])
    started = True
    try:
        r = s1.run(["sh", "-c", "exec env " + " ".join(snmpd_env("/tmp/snmpd-rc.asan")) +
                    " snmpd -Lf /tmp/snmpd-rc.log -p /tmp/snmpd-rc.pid -C -c "
                    f"{INSTALL_PATH}/tmp/snmpd.conf udp:{AGENT} </dev/null >/dev/null 2>&1"])
        assert r.returncode == 0
        wait_for(lambda: s1.run(["test", "-s", "/tmp/snmpd-rc.pid"]).returncode == 0, 30,
                 what="snmpd in the background")
        pid = int(s1.run(["cat", "/tmp/snmpd-rc.pid"], check=True).stdout)
        general = snmp(s1, "snmpget", f"{ROOT}.1.2.0")
        assert general == {"1.2.0": '""'}, s1.log("mgtmib")[-3000:]
        wait_for(lambda: snmp(s1, "snmpwalk", f"{ROOT}.3.1").get("3.1.1.4.1") == "INTEGER: 1",
                 60, what="g1 online in the group table")
        servers = snmp(s1, "snmpwalk", f"{ROOT}.2.2")
        assert servers.get("2.2.1.2.1") == 'STRING: "s1"', s1.log("mgtmib")[-3000:]
        s1.run(["kill", "-TERM", str(pid)], check=True)
        wait_for(lambda: s1.run(["pgrep", "-x", "snmpd"]).returncode != 0, 30,
                 what="every snmpd process ended")
        started = False
        asan = s1.run(["sh", "-c", "cat /tmp/snmpd-rc.asan* 2>/dev/null; true"]).stdout
        assert asan == "", asan[-4000:]
    finally:
        if started:  # the server's own snmpd processes, by their ids
            for p in s1.run(["pgrep", "-x", "snmpd"]).stdout.split():
                s1.run(["kill", "-KILL", p])
