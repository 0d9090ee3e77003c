"""moxtrap in a simulated server with its event daemon: a real snmptrapd reads the version 1
trap of an event; a socket of the test's own receives the exact bytes of both versions, the
time stamp from a boot record the test writes, the agent address from the configuration or
this server's devices; refused runs end with their exit status and log line, and a manager
that fails does not hold back the others."""

import json
import os
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import Server

TRAP = f"{INSTALL_PATH}/bin/moxtrap"
CATCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trap_catch.py")
EVENT = ["--event", "-t", "rm", "-s", "server1", "-i", "10", "-l", "1", "-d", "12:00:00",
         "-m", "disk full"]
TRAPD_PORT = 11162
V4, V6 = "127.0.0.1", "::1"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from trap_bytes import V1_EXAMPLE, V2_EXAMPLE, mask_request_id, read_ticks  # noqa: E402


def manager(name, host, port, ver, community="public"):
    return (f'<snmpsrv name="{name}"><srvname>{host}</srvname><port>{port}</port>'
            f"<snmpver>{ver}</snmpver><snmpcom>{community}</snmpcom></snmpsrv>")


def mox_conf(managers, agentaddr="10.0.0.1", devices=()):
    """Managers under the cluster; the agent address in the trap block (None: the policy's);
    devices of this server as (id, info)."""
    trap = f"<trap>{''.join(managers)}</trap>" if managers else ""
    own = f"<trap><agentaddr>{agentaddr}</agentaddr></trap>" if agentaddr is not None else ""
    devs = "".join(f'<device id="{i}"><type>lan</type><info>{info}</info></device>'
                   for i, info in devices)
    return (f'<?xml version="1.0"?>\n<root><cluster><name>cluster1</name>{trap}</cluster>'
            f'<server name="s1"><priority>0</priority>{devs}</server>{own}</root>\n')


@pytest.fixture(scope="module")
def world():
    with cluster(["s1"]) as c:
        s = Server(c, "s1")
        c.check_standins("s1")
        s.write("etc/mox.conf", mox_conf([]))
        s.start_event()
        s.write("tmp/snmptrapd.conf", "authCommunity log public\n")
        trapd = c.start("s1", ["env", "SNMP_PERSISTENT_DIR=/tmp/snmptrapd", "snmptrapd", "-f",
                               "-Lo", "-On", "-C", "-c", f"{INSTALL_PATH}/tmp/snmptrapd.conf",
                               "-n", f"udp:{V4}:{TRAPD_PORT}", f"udp6:[{V6}]:{TRAPD_PORT}"])
        wait_for(lambda: "NET-SNMP version" in trapd.output(), 20, what="snmptrapd ready")
        yield s, trapd


def run(s, conf, args=EVENT, listen=(), expect=0, boot_age=None, no_boot=False, uid=None):
    s.write("etc/mox.conf", conf)
    s.clear_logs("trap")
    argv = [sys.executable, CATCH, "--expect", str(expect)]
    for spec in listen:
        argv += ["--listen", spec]
    if boot_age is not None:
        argv += ["--boot-age", str(boot_age)]
    if no_boot:
        argv.append("--no-boot")
    if uid is not None:
        argv += ["--uid", str(uid)]
    r = s.run(argv + ["--", TRAP, *args], timeout=90)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def in_order(text, words):
    at = 0
    for w in words:
        at = text.find(w, at)
        if at < 0:
            return False
        at += len(w)
    return True


def test_v1_trap_reaches_snmptrapd(world):
    s, trapd = world
    before = len(trapd.output())
    out = run(s, mox_conf([manager("m1", V4, TRAPD_PORT, "v1")]))
    assert out["rc"] == 0, out
    words = [".1.3.6.1.4.1.58317", "Enterprise Specific Trap (3)", '"disk full"', "10",
             '"12:00:00"', '"server1"', '"rm"']
    wait_for(lambda: in_order(trapd.output()[before:], words), 10, what="trap in snmptrapd")


@pytest.mark.parametrize("boot", [3, None], ids=["boot-3s", "no-boot"])
def test_exact_bytes_of_both_versions(world, boot):
    s, _ = world
    conf = mox_conf([manager("a", V4, 11170, "v1"), manager("b", V6, 11171, "v2c")])
    kw = {"boot_age": boot} if boot is not None else {"no_boot": True}
    out = run(s, conf, listen=[f"{V4}:11170", f"[{V6}]:11171"], expect=2, **kw)
    assert out["rc"] == 0, out
    got = sorted((bytes.fromhex(d) for d in out["datagrams"]), key=lambda d: d[14])
    assert len(got) == 2, out
    v1, v2 = got
    ticks_v1, v1 = read_ticks(v1, 39)
    ticks_v2, v2 = read_ticks(mask_request_id(v2)[1], 41)
    if boot is None:
        assert ticks_v1 == ticks_v2 == 0
    else:
        # 300 at the start of the run, and what the run itself took on top.
        low, high = out["uptime"]
        assert low >= 300
        assert low <= ticks_v1 <= high and low <= ticks_v2 <= high, (ticks_v1, ticks_v2, low, high)
    assert v1 == V1_EXAMPLE
    assert v2 == V2_EXAMPLE


def test_failed_manager_does_not_hold_back_the_others(world):
    s, _ = world
    conf = mox_conf([manager("a", V4, 11170, "v2c", "s3cret-comm"),
                     manager("b", V4, 11170, "v2c", "s3cret-comm"),
                     manager("c", V4, 11170, "v3", "s3cret-comm")])
    out = run(s, conf, listen=[f"{V4}:11170"], expect=2)
    assert out["rc"] == 13, out
    assert len(out["datagrams"]) == 2, out
    ids = [mask_request_id(bytes.fromhex(d))[0] for d in out["datagrams"]]
    assert ids[0] != ids[1]
    log = s.log("trap")
    assert "<M:Wrong SNMP-version(0).>" in log
    assert "create_data() error(i=2,ret=15)." in log
    assert "s3cret-comm" not in log


@pytest.mark.parametrize("agentaddr,devices,expected", [
    ("10.0.0.1", [(0, "192.0.2.7")], "10.0.0.1"),
    ("", [(0, "192.0.2.7"), (1, "192.0.2.8")], "192.0.2.7"),
    ("255.255.255.255", [(0, "192.0.2.7")], "192.0.2.7"),
    ("no address", [(401, "192.0.2.9"), (0, "192.0.2.7")], "192.0.2.9"),
    ("", [(200, "192.0.2.7"), (0, "192.0.2.8")], "0.0.0.0"),
    ("", [(0, "192.0.2.7/24")], "0.0.0.0"),
    ("", [("x1", "192.0.2.7")], "0.0.0.0"),
], ids=["configured", "first-device", "all-ones", "mirror-device", "first-not-addressed",
        "device-not-an-address", "id-not-a-number"])
def test_agent_address(world, agentaddr, devices, expected):
    s, _ = world
    conf = mox_conf([manager("a", V4, 11170, "v1")], agentaddr=agentaddr, devices=devices)
    out = run(s, conf, listen=[f"{V4}:11170"], expect=1)
    assert out["rc"] == 0, out
    msg = bytes.fromhex(out["datagrams"][0])
    at = msg.index(bytes([0x40, 0x04]))
    assert ".".join(str(b) for b in msg[at + 2:at + 6]) == expected
    assert f"agentaddr[{expected}]." in s.log("trap")


@pytest.mark.parametrize("case", [
    dict(id="no-message", args=EVENT[:-2], status=10, line="missing some args"),
    dict(id="level-3", args=EVENT[:8] + ["3"] + EVENT[9:], status=10, line="missing some args"),
    dict(id="not-root", uid=65534, status=1, line=None),
    dict(id="no-snmpsrv", managers=[], status=9,
         line="xmllib_enum_value() error(ret=4)."),
    dict(id="host-name", managers=[manager("a", "localhost", 11170, "v1")], status=13,
         line="getaddrinfo() error("),
], ids=lambda c: c["id"])
def test_refused_runs(world, case):
    s, _ = world
    managers = case.get("managers", [manager("a", V4, 11170, "v1")])
    out = run(s, mox_conf(managers), args=case.get("args", EVENT), listen=[f"{V4}:11170"],
              uid=case.get("uid"))
    assert out["rc"] == case["status"], out
    assert out["datagrams"] == []
    if case["line"]:
        assert case["line"] in s.log("trap")
