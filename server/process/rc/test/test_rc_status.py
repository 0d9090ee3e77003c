"""Status, time information and membership requests across three servers, one of them
(s2) down in the node map with its link cut: a talk to it would hang until the API
time-out, so the tables must not ask it; its entries come back as down or "-"."""

import os
import re

import pytest

from mox_harness import cluster, wait_for
from rcworld import (RCPROBE, Server, group, mox_conf, prepare, rcprobe, resource, stop_clusters,
    wait_running)
from test_rc_api import raw, text

SERVERS = ["s1", "s2", "s3"]
CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
GROUPS = group("g1", ["r1", "r2"]) + group("g2")
# r2's one parameter is a password: its value never reaches the trace.
SECRET = "s3cr3t-value"
RESOURCES = resource("r1") + (
    '<exec name="r2"><param1><name>pass</name><type>0</type><size>16</size>'
    '<path>parameters/password</path><display>0</display></param1>'
    f'<parameters><password>{SECRET}</password></parameters></exec>')
TIME_INFO = 776  # one MOX_TIME_INFO: srvname, target, time, timetype, type


def be32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "big", signed=True)


def time_rows(data):
    rows = []
    for off in range(0, len(data) - TIME_INFO + 1, TIME_INFO):
        rows.append((text(data, off, 256), text(data, off + 256, 256),
                     text(data, off + 512, 256), be32(data, off + 768), be32(data, off + 772)))
    return rows


def ocw(svid, pubsize, prisize, grp="o1", mid=7):
    # The record travels in the client's byte order.
    return ["t32:" + grp, f"h:{svid}", f"h:{mid}", f"h:{pubsize}", "z256", "z16",
            f"h:{prisize}", "z96", "z16"]


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, mox_conf(c, SERVERS, groups=GROUPS, resources=RESOURCES,
                                 extra="<ocw><use>1</use></ocw>"))
            srv.start_event()
        for s in SERVERS:
            Server(c, s).start_pm()
        for s in SERVERS:
            srv = Server(c, s)
            wait_running(srv)
            for peer in SERVERS:
                rcprobe(srv, "node", peer, "1")
        # The first node map: every server copies its peers' markers and records.
        for s in SERVERS:
            rcprobe(Server(c, s), "map", "s1=1", "s2=1", "s3=1")
        for s in SERVERS:
            srv = Server(c, s)
            wait_for(lambda: len(re.findall(r"memory was s(ynchronized|kipped)", srv.log("rc"))) >= 4,
                     60, what=f"{s} synchronised")
        # s2 goes down: the others' node maps say so and its cable is cut.
        for s in ("s1", "s3"):
            rcprobe(Server(c, s), "node", "s2", "2")
        c.cut("s2", "ic1")
        # That ends s1's boot wait and it starts its groups. g1's exec type names no agent,
        # so its start fails and leaves g1 in error: a case that set g1's status while the
        # start was still in flight would have it overwritten.
        s1 = Server(c, "s1")
        wait_for(lambda: group_stats(s1) == {"g1": 4, "g2": 1}, 60,
                 what="s1's boot-time starts ended", detail=lambda: rcprobe(s1, "grp"))
        yield c
        c.restore("s2", "ic1")
        stop_clusters(c, SERVERS)


def group_stats(srv):
    return {g: int(v, 16) for g, v in re.findall(r"^group (\S+) status=(0x[0-9a-f]+|0)",
                                                  rcprobe(srv, "grp"), re.M)}


def group_story(c, grp):
    """The non-trace lines of s1's and s3's rc logs about `grp`: which start or move
    changed its status."""
    return "\n".join(f"{s}: {line}" for s in ("s1", "s3")
                     for line in Server(c, s).log("rc").splitlines()
                     if f"({grp}" in line and not line.startswith("T "))


def test_status_tables_skip_the_down_server(c):
    s1 = Server(c, "s1")
    found = re.search(r"group g1 status=(0x[0-9a-f]+|0)", rcprobe(s1, "grp")).group(1)
    rcprobe(s1, "grpstat", "g1", "1")
    try:
        status_tables(c, s1)
    finally:
        # A group left online holds moxrc's stop until moxpm's wait for it runs out.
        rcprobe(s1, "grpstat", "g1", str(int(found, 16)))


def status_tables(c, s1):
    r = s1.run([CLI, "-w", "s1", "srvstat_all_get"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.findall(r"^  (s\d) (\d+)", r.stdout, re.M) == [("s1", "1"), ("s2", "2"),
                                                             ("s3", "1")], r.stdout
    r = s1.run([CLI, "-w", "s1", "grpstat_all_get"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"^  g1 1$", r.stdout, re.M), r.stdout + group_story(c, "g1")
    # An unknown group: the name lookup's code, no data.
    status, size, _ = raw(s1, "s1", "0x10000019", "t256:nothing")
    assert status != 0


def test_time_information_and_watchers(c):
    s1, s3 = Server(c, "s1"), Server(c, "s3")
    stamp = "2026/05/06 07:08:09.010 (UTC)"
    s3.write("work/reg/group/g1/grpstart_t", stamp)
    status, size, data = raw(s1, "s1", "0x10000055", "i:8", "t256:", "t256:")
    assert status == 0, hex(status)
    rows = time_rows(data[4:] if len(data) % TIME_INFO == 4 else data)
    per = [("g1", 1, 1), ("g1", 2, 1), ("r1", 3, 2), ("r1", 4, 2), ("r2", 3, 2), ("r2", 4, 2),
           ("g2", 1, 1), ("g2", 2, 1)]
    assert len(rows) == 24, rows
    s2_rows = [r for r in rows if r[0] == "s2"]
    assert [(t, tt, ty) for _, t, _, tt, ty in s2_rows] == per
    assert all(r[2] == "-" for r in s2_rows)
    assert ("s3", "g1", stamp, 1, 1) in rows
    status, _, _ = raw(s1, "s1", "0x10000055", "i:5", "t256:", "t256:")
    assert status == 0x8000011

    # Clearing with an option every live peer refuses still answers 0 and still tells
    # the watchers; a delivery wakes the watchers of every live server.
    for opt_code in ((["0x10000057", "i:9", "t256:", "t256:"]),
                     (["0x10000058", "i:0"])):
        for s in ("s1", "s3"):
            rcprobe(Server(c, s), "tinfo-wait", "1", check=False)  # an earlier notice
        jobs = [c.start(s, [RCPROBE, "tinfo-wait", "30"]) for s in ("s1", "s3")]
        status, size, _ = raw(s1, "s1", *opt_code)
        assert status == 0 and size == 0
        for j in jobs:
            j.wait(60)
            assert "tinfo woken" in j.output(), j.output() + "\n".join(
                l for l in s3.log("rc").splitlines() if "refused" in l or "code: 3" in l or "failed" in l)

    # Server clocks: "-" for the down server.
    status, size, data = raw(s1, "s1", "0x1000005b", "t256:")
    assert status == 0
    body = data[4:] if len(data) % 528 == 4 else data
    clocks = {text(body, o, 256): text(body, o + 256, 256) for o in range(0, len(body), 528)}
    assert clocks["s2"] == "-" and re.match(r"\d{4}/\d\d/\d\d ", clocks["s3"]), clocks


def test_membership_record(c):
    s1, s3 = Server(c, "s1"), Server(c, "s3")
    for bad in (ocw(0, 300, 0), ocw(40, 0, 0)):
        status, _, _ = raw(s1, "s1", "0x1000005d", *bad)
        assert status == 0x8000011
    assert "o1" not in rcprobe(s3, "talk", "s3", "40", "0", check=False)
    status, _, _ = raw(s1, "s1", "0x1000005d", *ocw(2, 5, 3))
    assert status == 0, "\n".join(l for l in s1.log("rc").splitlines() if "ocw" in l)
    out = rcprobe(s1, "talk", "s3", "40", "0")
    assert "ocw grp=o1 svid=2 mid=7 pub=5 pri=3" in out, out


def test_server_action_reaches_the_recording_shutdown(c):
    before = c.recorded_actions("s3")
    status, size, _ = raw(Server(c, "s3"), "s3", "0x10000041", "i:4", "i:0")
    assert (status, size) == (0x8000011, 0)
    assert c.recorded_actions("s3") == before
    status, _, _ = raw(Server(c, "s3"), "s3", "0x10000041", "i:2", "i:0")
    assert status == 0
    wait_for(lambda: "shutdown -h now" in c.recorded_actions("s3")[len(before):], 20,
             what="halt recorded")


def test_value_chain_trace_masks_passwords(c):
    s1 = Server(c, "s1")
    status, size, data = raw(s1, "s1", "0x1000003d", "t256:r2", "t32:", "t256:", "t256:")
    assert (status, size) == (0, 304 + 16)
    assert text(data, 304, 16) == SECRET  # the client gets the value
    wait_for(lambda: "vals[0].data: ********" in s1.log("rc"), 10, what="masked trace line")
    assert SECRET not in s1.log("rc")
