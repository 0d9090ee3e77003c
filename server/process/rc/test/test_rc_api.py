"""Requests to the control daemon over TCP: the server and group lists, a server's record
with the version and OS its own daemon reports through the talk channel (one server
finding its OS through lsb_release, the other through /etc/os-release), the talk channel
before synchronisation, the codes a client admitted only by the allow-list is refused, and
local users other than root refused outright."""

import os
import re
import struct

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (PM, Server, clear_rc_logs, group, mox_conf, prepare, rcprobe, stop_clusters,
                     wait_running)

SERVERS = ["s1", "s2"]
GROUPS = group("b") + group("a") + group("C")
CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
CLIENT = "198.18.1.150"  # an address of s1 that is no server's: a client-only peer
OS_RELEASE = "NAME=Foo\nPRETTY_NAME=Foo Linux\nID=foo\n"
RC_ERROR_PARAM = 0x8000011


def payload(out):
    """The reply bytes of a raw request's dump."""
    data = bytearray()
    for line in out.splitlines():
        m = re.match(r"[0-9a-f]{8} ((?: [0-9a-f]{2})+)  ", line)
        if m:
            data += bytes(int(x, 16) for x in m.group(1).split())
    return bytes(data)


def text(data, offset, width):
    return data[offset:offset + width].split(b"\0")[0].decode()


def raw(srv, host, *fields, source=None):
    argv = [CLI] + (["-b", source] if source else []) + [host, "raw", *fields]
    r = srv.run(argv)
    m = re.search(r"code (0x[0-9a-f]+) status (0x[0-9a-f]+|0) size (\d+)", r.stdout)
    assert m, f"{argv}: {r.stdout}{r.stderr}"
    return int(m.group(2), 16), int(m.group(3)), payload(r.stdout)


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            conf = mox_conf(c, SERVERS, groups=GROUPS)
            conf = conf.replace("</root>", f"<apisv><allow><clients>{CLIENT}</clients></allow>"
                                           "</apisv><all><product>P</product></all></root>")
            prepare(srv, conf)
            srv.start_event()
        # s2 has no lsb_release on its PATH and an os-release of its own.
        s2 = Server(c, "s2")
        s2.write("work/os-release", OS_RELEASE)
        c.exec("s2", ["mount", "--bind", f"{INSTALL_PATH}/work/os-release", "/etc/os-release"],
               check=True)
        c.exec("s1", ["ip", "addr", "add", f"{CLIENT}/24", "dev", "ic1"], check=True)
        yield c
        stop_clusters(c, SERVERS)


def test_lists_records_and_refusals(c):
    s1, s2 = Server(c, "s1"), Server(c, "s2")
    s1.start_pm()
    assert s2.run(["env", "PATH=/usr/sbin:/sbin", PM]).returncode == 0
    for srv in (s1, s2):
        wait_running(srv)
        rcprobe(srv, "node", "s1", "1")
        rcprobe(srv, "node", "s2", "1")

    # Before the first node map nothing is synchronised: an empty answer.
    out = rcprobe(s1, "talk", "s2", "1")
    assert "talk 0 size 0" in out, out

    r = s1.run([CLI, "-w", "s1", "srv_enum", ",", "grp_enum"])
    assert r.returncode == 0, r.stdout + r.stderr
    names = re.findall(r"^  (\S+)", r.stdout, re.M)
    assert names == ["s1", "s2", "C", "a", "b"], r.stdout

    # s1 asks s2's daemon for its version record (code 35).
    status, size, data = raw(s1, "s1", "0x1000002e", "t256:s2")
    assert status == 0 and size == 2108 + 2100, (status, size)
    assert text(data, 1592, 256) == "Foo Linux"  # ostype: unquoted, whole
    assert text(data, 8, 256) == "s2"
    expected = s1.run(["lsb_release", "-d", "-s"]).stdout.strip().strip('"')
    status, size, data = raw(s2, "s2", "0x1000002e", "t256:s1")
    assert status == 0 and text(data, 1592, 256) == expected
    assert "release(Foo Linux)" in s2.log("rc")

    # The cluster records with keys that only the policies supply (the test configuration
    # names none of them): kernel heartbeat and event ports, the stall monitor's settings.
    status, size, data = raw(s1, "s1", "0x10000033")
    assert status == 0 and size == 1220, (hex(status), size)
    assert struct.unpack_from("!H", data, 572)[0] == 29006
    assert struct.unpack_from("!H", data, 1180)[0] == 29008
    assert struct.unpack_from("!iiI", data, 1184) == (0, 1, 90)
    status, size, data = raw(s1, "s1", "0x1000002a")
    assert status == 0 and size == 1604, (hex(status), size)
    assert struct.unpack_from("!H", data, 4)[0] == 29006 and text(data, 16, 32) == "softdog"

    # A client admitted only by the allow-list: stop, talk, final action and fast heartbeat
    # time-out are refused; a list is served.
    for code, fields in (("0x10000008", ["i:1"]), ("0x10000009", ["i:1"]),
                         ("0x10000001", ["i:39"]), ("0x10000041", ["i:2", "i:0"]),
                         ("0x1000005c", ["t256:s1"])):
        status, size, _ = raw(s1, "s1", code, *fields, source=CLIENT)
        assert status == 0x8000010 and size == 0, (code, status)
    log = s1.log("rc")
    assert f"code(7) refused from {CLIENT}." in log and f"code(0) refused from {CLIENT}." in log
    status, size, _ = raw(s1, "s1", "0x1000000d", "t32:", source=CLIENT)
    assert status == 0 and size == 3 * 560
    assert s1.pids("moxrc"), "moxrc still runs"

    # Every local user reaches loopback and the server's own address: only root is served,
    # and another user's fast heartbeat time-out naming the live peer is never run.
    for host in ("127.0.0.1", c.address("s1", "ic1")):
        status, size, _ = raw(s1, host, "0x1000000d", "t32:")
        assert status == 0 and size == 3 * 560, host
        r = s1.run(["runuser", "-u", "nobody", "--", CLI, host, "raw", "0x1000005c", "t256:s2"])
        assert r.returncode != 0 and "status" not in r.stdout, (host, r.stdout, r.stderr)
    assert "rc_api_svr_fast_hbtimeout" not in s1.log("rc")
    apisv_log = s1.run(["sh", "-c", f"cat {INSTALL_PATH}/log/*apisv*"]).stdout
    for host in ("127.0.0.1", c.address("s1", "ic1")):
        assert f"{host} refused: a local user other than root." in apisv_log, host

    # A fast heartbeat time-out whose name fills its field without a terminator is refused,
    # and its trace line holds the name cut to the field.
    status, size, _ = raw(s1, "127.0.0.1", "0x1000005c", "x:" + "73" * 256)
    assert status == RC_ERROR_PARAM and size == 0, hex(status)
    assert re.search(r"rc_api_svr_fast_hbtimeout: s{255} from", s1.log("rc"))
    assert s1.pids("moxrc"), "moxrc still runs"

    # After the first node map: a group marker equal to the one held is not written again.
    for srv in (s1, s2):
        rcprobe(srv, "map", "s1=1", "s2=1")
    for srv in (s1, s2):
        wait_for(lambda: srv.log("rc").count("memory was synchronized") >= 3, 30, what="synced")
    rcprobe(s1, "talk", "s2", "9", "b", "s1")
    rcprobe(s1, "talk", "s2", "9", "b", "s1")
    wait_for(lambda: "shmrm_setgrpsv(b,s1)" in s2.log("rc"), 10, what="marker written")
    assert s2.log("rc").count("shmrm_setgrpsv(b,s1)") == 1


def apisv_log(srv):
    return srv.run(["sh", "-c", f"cat {INSTALL_PATH}/log/*apisv*"]).stdout


def test_a_local_user_of_another_server_is_refused(c):
    """A server's address is every one of its users': as nobody on s2, s1's control daemon
    answered (a group stopped and started through it). A request of another server proves
    root: by its source port below 1024 here, where the cluster has no key."""
    s1, s2 = Server(c, "s1"), Server(c, "s2")
    assert s1.pids("moxrc") and s2.pids("moxrc")
    target = c.address("s1", "ic1")
    r = s2.run(["runuser", "-u", "nobody", "--", CLI, target, "raw", "0x1000000d", "t32:"])
    assert r.returncode != 0 and "status" not in r.stdout, (r.stdout, r.stderr)
    assert f"{c.address('s2', 'ic1')} refused: a server's port any user binds." in apisv_log(s1)
    status, size, _ = raw(s2, target, "0x1000000d", "t32:")
    assert status == 0 and size == 3 * 560
    # s1's daemon asks s2's for its record.
    status, size, data = raw(s1, "s1", "0x1000002e", "t256:s2")
    assert status == 0 and text(data, 8, 256) == "s2", hex(status)


def test_mirror_agent_records_come_from_the_policies(c):
    """The mirror agent's records, which the web manager's mirror pages read, with no mirror
    setting in the configuration: every value comes from the mirror policies."""
    s1 = Server(c, "s1")
    status, size, data = raw(s1, "s1", "0x10000025")
    assert status == 0 and size == 28, (hex(status), size)
    # agent port, driver port, automatic recovery, request limit
    assert struct.unpack_from("!HHII", data, 16) == (29004, 29051, 1, 0)
    status, size, data = raw(s1, "s1", "0x1000002b")
    assert status == 0 and size == 1056, (hex(status), size)
    # server and send time-outs, bitmap check interval, mode, transfer size, iterations,
    # start wait, disk heartbeat time-out, statistics, I/O error actions
    assert struct.unpack_from("!I", data, 4)[0] == 5
    assert struct.unpack_from("!I", data, 12)[0] == 10
    assert struct.unpack_from("!I", data, 24)[0] == 100
    assert struct.unpack_from("!6i", data, 36) == (0, 256, 1, 90, 10, 0)
    assert (text(data, 60, 32), text(data, 92, 32)) == ("RESET", "RESET")


KEY = f"{INSTALL_PATH}/etc/cluster.key"


def test_with_the_cluster_key_requests_of_servers_are_signed(c):
    """With the cluster key a server's request carries its signature: the source port
    proves nothing any more, nobody cannot read the key, and both daemons still talk."""
    stop_clusters(c, SERVERS)
    servers = {s: Server(c, s) for s in SERVERS}
    for s, srv in servers.items():
        conf = mox_conf(c, SERVERS, groups=GROUPS).replace(
            "</heartbeat>", f"<keyfile>{KEY}</keyfile></heartbeat>", 1)
        prepare(srv, conf)
        srv.write("etc/cluster.key", "a key both servers hold\n", 0o600)
        srv.clear_logs("apisv")
        clear_rc_logs(srv)
    servers["s1"].start_pm()
    assert servers["s2"].run(["env", "PATH=/usr/sbin:/sbin", PM]).returncode == 0
    for srv in servers.values():
        wait_running(srv)
    s1, s2 = servers["s1"], servers["s2"]
    target = c.address("s1", "ic1")
    status, size, _ = raw(s2, target, "0x1000000d", "t32:")
    assert status == 0 and size == 3 * 560
    status, size, data = raw(s1, "s1", "0x1000002e", "t256:s2")
    assert status == 0 and text(data, 8, 256) == "s2", hex(status)
    r = s2.run(["runuser", "-u", "nobody", "--", CLI, target, "raw", "0x1000000d", "t32:"])
    assert r.returncode != 0 and "status" not in r.stdout, (r.stdout, r.stderr)
    assert f"{c.address('s2', 'ic1')} refused: no proof." in apisv_log(s1)
