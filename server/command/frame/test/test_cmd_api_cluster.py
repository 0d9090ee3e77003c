"""moxgrp, moxrsc and moxtoratio on two simulated servers, each with an API test host in
place of the control daemon that logs every request (callback code, size, input bytes) and
answers scripted codes. A second host on s1 at another port answers failures; a command
reaches it with "-p". The node-manager and resource-management segments are written with
rcprobe."""

import os
import struct

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
HOST = os.path.join(BUILD, "test-bin", "moxapisv_host")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
SERVERS = ["s1", "s2"]
PORT = 29441
ALT = 29443  # the failing host on s1
CLOSED = 29445  # nobody listens
BIN = f"{INSTALL_PATH}/bin"
TYPE_POLICY = "<root><exec><type>exec</type></exec></root>\n"


def mox_conf(c):
    servers = "".join(
        f'<server name="{s}"><priority>{i}</priority>'
        f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
        for i, s in enumerate(SERVERS))
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><name>c</name><api><port>{PORT}</port><timeout>10</timeout></api>"
            "<trns><port>29447</port></trns>"
            f"<heartbeat><timeout>{conf.HBTO}</timeout></heartbeat></cluster>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb></heartbeat>'
            '<group name="g1"><resource name="exec@r1"/></group>'
            '<group name="g2"><resource name="exec@r2"/></group>'
            '<resource><types name="exec"/><exec name="r1"><act><fo>3</fo></act></exec>'
            '<exec name="r2"><act><fo>5</fo></act></exec></resource>'
            f"{servers}</root>\n")


def cls_info(toratio):
    return "16 0 hex " + (bytes(552) + struct.pack("<I", toratio)).hex() + "\n"


CHECKS = ("12 0 names g1 g2\n"
          "23 0 name=s1 srvstat s1:1\n23 0 name=s2 srvstat s2:1\n"
          "44 0 srvstat_ex s1:1:0 s2:1:0\n"
          "11 0 names s1 s2\n15 0 names\n40 0 names\n")
SCRIPTS = {
    "s1": CHECKS + "3 0\n4 0\n5 0x8000042\n60 0x8000042\n67 0\n10 0\n" + cls_info(3)
          + "24 0 objstat g1 s1:2 s2:1\n37 0\n38 0x8000043\n",
    "s2": CHECKS + "37 0x8000041\n38 0\n3 0\n",
}
ALT_SCRIPT = ("23 0 name=s2 srvstat s2:9\n3 0x8000014\n4 0x8000045\n10 0x8000014\n16 0x8000040\n"
              + CHECKS)


BAD_GROUP = "Invalid group name.\nSpecify a valid group name in the cluster.\n"
BAD_SERVER = "Invalid server name.\nSpecify a valid server name in the cluster.\n"
NO_CONNECTION = "Could not connect to the server.\nCheck if the cluster daemon is active.\n"


def serve(c, server, port, script, calls):
    path = f"/tmp/api-{port}.script"
    c.exec(server, f"cat > {path}", input=script, check=True)
    job = c.start(server, [HOST, "--script", path, "--calls", calls, "--port", str(port),
                           "--maxsv", "2", "--myindex", str(SERVERS.index(server)),
                           "--allow", "198.18.0.0/15"])
    wait_for(lambda: "ready" in job.output(), 15, what=f"API test host on {server}:{port}")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        conf_xml = mox_conf(c)
        for s in SERVERS:
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf_xml, check=True)
            c.exec(s, f"cat > {INSTALL_PATH}/etc/policy/exec.pol", input=TYPE_POLICY,
                   check=True)
            serve(c, s, PORT, SCRIPTS[s], "/tmp/calls.log")
            c.exec(s, [RCPROBE, "nm-up"], check=True)
        serve(c, "s1", ALT, ALT_SCRIPT, "/tmp/calls-alt.log")
        yield c


def run(c, server, cmd, *args):
    r = c.exec(server, [f"{BIN}/{cmd}", *args], timeout=90)
    return r.stdout, r.returncode


class Calls:
    """The requests a host logged since the last look."""

    def __init__(self, c, server, log="/tmp/calls.log"):
        self.c, self.server, self.log = c, server, log
        self.seen = len(self.lines())

    def lines(self):
        return self.c.exec(self.server, f"cat {self.log} 2>/dev/null").stdout.splitlines()

    def new(self, code=None):
        got = [line.split() for line in self.lines()[self.seen:]]
        return [g for g in got if code is None or g[0] == str(code)]


def test_group_operations_send_one_request_and_fold_its_answer(c):
    s1, s2 = Calls(c, "s1"), Calls(c, "s2")
    assert run(c, "s1", "moxgrp", "-s", "g1") == ("Command succeeded.\n", 0)
    [start] = s1.new(3)
    assert start[1:3] == ["260", "g1"] and start[3].endswith("00000000"), start
    assert run(c, "s1", "moxgrp", "-s", "-f") == ("Command succeeded.\n", 0)
    [start] = s1.new(3)[1:]
    assert start[2] == "-" and start[3].endswith("01000000"), start

    # The target named with -h gets the request; the checks stay on the local server.
    assert run(c, "s1", "moxgrp", "-g", "g2", "-s", "-h", "s2") == ("Command succeeded.\n", 0)
    assert [r[2] for r in s2.new(3)] == ["g2"]
    assert run(c, "s1", "moxgrp", "-s", "g1", "-t")[1] == 0
    assert [r[2] for r in s1.new(4)] == ["g1"]

    before = len(s1.new(3))
    out, rc = run(c, "s1", "moxgrp", "-s", "nosuch")
    assert (out, rc) == (BAD_GROUP, 66)
    assert len(s1.new(3)) == before  # refused before any start request
    assert run(c, "s1", "moxgrp", "-s", "g1", "-h", "s9") == (BAD_SERVER, 64)


def test_daemon_codes_fold_per_operation_and_by_the_switch(c):
    moved = "The group has been started on the other server.\n"
    out, rc = run(c, "s1", "moxgrp", "-m", "g1", "-a", "s2")
    assert rc == 60 and out.startswith(moved), out
    assert run(c, "s1", "moxgrp", "-l", "g1")[1] == 63
    assert run(c, "s1", "moxgrp", "-s", "g1", "-p", str(ALT)) == (
        "An error occurred on one or more groups.\n", 50)
    assert run(c, "s1", "moxgrp", "-t", "g1", "-p", str(ALT), "-h", "s2") == (
        "Invalid server status.\n", 32)
    down = run(c, "s1", "moxgrp", "-s", "g1", "-p", str(CLOSED))
    assert down == (NO_CONNECTION, 97), down

    pol = f"{INSTALL_PATH}/etc/policy/grp.pol"
    c.exec("s1", f"sed -i 's#<editret>0</editret>#<editret>1</editret>#' {pol}", check=True)
    try:
        out, rc = run(c, "s1", "moxgrp", "-m", "g1")
        assert rc == 48 and out.startswith(moved), out
        assert run(c, "s1", "moxgrp", "-s", "g1", "-p", str(CLOSED))[1] == 10
    finally:
        c.exec("s1", f"sed -i 's#<editret>1</editret>#<editret>0</editret>#' {pol}", check=True)


def test_started_server_lines_come_from_the_segment(c):
    c.exec("s1", [RCPROBE, "rm-grp", "g1", "s2"], check=True)
    c.exec("s1", [RCPROBE, "rm-grp", "g2", "-"], check=True)
    c.exec("s1", [RCPROBE, "rm-rsc", "g1", "exec", "r1", "1", "2"], check=True)
    c.exec("s1", [RCPROBE, "rm-rsc", "g2", "exec", "r2", "-1", "0"], check=True)
    assert run(c, "s1", "moxgrp", "-n", "g1") == ("s2\n", 0)
    assert run(c, "s1", "moxgrp", "-n", "g2") == ("\n", 0)
    # Only a group the cluster does not have is refused before the segment is read.
    assert run(c, "s1", "moxgrp", "-n", "nosuch") == (BAD_GROUP, 66)
    assert run(c, "s1", "moxrsc", "-n", "r1") == ("s2\n", 0)
    assert run(c, "s1", "moxrsc", "-n", "r2") == ("\n", 0)


def test_resource_start_goes_where_the_group_runs(c):
    s1, s2 = Calls(c, "s1"), Calls(c, "s2")
    out, rc = run(c, "s1", "moxrsc", "-s", "r1")
    assert (out, rc) == (
        "The group resource has already been started on the other server.\n", 133)
    [start] = s2.new(37)
    assert start[2] == "r1", start
    assert s1.new(37) == []
    out, rc = run(c, "s1", "moxrsc", "-s", "r1", "-h", "s2")
    assert (out, rc) == (
        "The group resource has already been started on the local server.\n", 132)
    assert run(c, "s1", "moxrsc", "-t", "r1", "-h", "s1") == (
        "The group resource has already been stopped.\n", 134)
    before = len(s1.new()) + len(s2.new())
    assert run(c, "s1", "moxrsc", "-s", "nosuch") == ("Invalid group resource name.\nSpecify a valid group resource name in the cluster.\n", 67)
    assert not [r for r in s1.new() + s2.new() if r[0] in ("37", "38")][before:]


def test_failover_count_shown_and_cleared(c):
    c.exec("s1", [RCPROBE, "rm-rsc", "g1", "exec", "r1", "1", "2"], check=True)
    dash = "-" * 70 + "\n"
    block = dash + "  Resource\t\t: r1\n    Failover Count\t: {}/3\n" + dash
    assert run(c, "s1", "moxrsc", "-v", "r1") == (block.format(2) + "Command succeeded.\n", 0)
    assert run(c, "s1", "moxrsc", "-c", "r1") == (block.format(0) + "Command succeeded.\n", 0)
    assert "focnt=0" in [line for line in c.exec("s1", [RCPROBE, "grp"]).stdout.splitlines()
                         if line.startswith("resource r1 ")][0]


def test_timeout_ratio_set_and_shown(c):
    s1 = Calls(c, "s1")
    assert run(c, "s1", "moxtoratio", "-r", "3", "-t", "2h") == ("Command succeeded.\n", 0)
    [req] = s1.new(10)
    assert req[1] == "8" and req[3] == struct.pack("<II", 3, 7200).hex(), req
    assert run(c, "s1", "moxtoratio", "-s") == ("present toratio : 3\n", 0)
    assert run(c, "s1", "moxtoratio", "-i", "-p", str(ALT)) == (
        "Processing failed on some servers. Check the status of failed servers.\n", 36)
    assert run(c, "s1", "moxtoratio", "-s", "-p", str(ALT)) == (BAD_SERVER, 64)
