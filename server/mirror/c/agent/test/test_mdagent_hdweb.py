"""The web manager's hybrid-disk requests answered by the mirror agents of hd1 over the
server groups {s1, s2} and {s3, s4}, each group sharing its CP: the agents of s1 and s3,
started first in their groups, are the current servers. Asked as the web manager asks, by
mdagt-client reading the header and then iDataSize - 8 bytes: the lists, both groups'
server states, the current servers' detail, the hybrid recovery acting where its source
server is, and its single-server form run through the source's own agent."""

import os
import struct
import sys

import pytest

from mox_harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import CP_FIELDS, RCPROBE, MdNode, hybrid_cluster  # noqa: E402

GROUPS = {"sgA": ["s1", "s2"], "sgB": ["s3", "s4"]}
HDS = {"hd1": 1}
OK = 0x200000
CURRENT_AT = 1536  # the current server's name in a 512-byte-sector CP


@pytest.fixture(scope="module")
def nodes():
    with hybrid_cluster(GROUPS, HDS) as nodes:
        for s in ("s1", "s3"):
            nodes[s].start_agent()
        yield nodes


def text_at(data, offset, size):
    return data[offset:offset + size].split(b"\0")[0].decode()


def ints(data, *offsets):
    return [struct.unpack_from(">i", data, at)[0] for at in offsets]


def groups_of(data):
    """The server blocks of answer 59: [(srvNum, [(name, status)...])...]."""
    out, at = [], 8
    for _ in range(2):
        count = ints(data, at + 288)[0]
        out.append((count, [(text_at(data, at + 292 + 260 * i, 256),
                             ints(data, at + 292 + 260 * i + 256)[0]) for i in range(count)]))
        at += 292 + 260 * count
    return out


def test_lists_and_both_groups_states(nodes):
    s1 = nodes["s1"]
    # No mirror disk in the configuration, one hybrid disk.
    size, status, data = s1.ask_agent(29, "--web", "--result-size", "8332")
    assert (size, status, ints(data, 8)) == (1052, OK, [0])
    size, status, data = s1.ask_agent(58, "--web", "--result-size", "396")
    assert (size, status, ints(data, 8), text_at(data, 12, 32)) == (60, OK, [1], "hd1")

    # The other group's states come from the node manager: an offline server, and one whose
    # state carries a high half, which the reader sees as plain online.
    s1.run([RCPROBE, "map", "s3=2", f"s4={0x10001}"], check=True)
    try:
        size, status, data = s1.ask_agent(59, "--web", "--text", "92=hd1", "--body-size", "32",
                                          "--result-size", "1632")
    finally:
        s1.run([RCPROBE, "map", "s3=1", "s4=1"], check=True)
    assert (size, status) == (1632, OK)
    assert len(data) == 1632
    local, other = groups_of(data)
    # s1 holds the current-server right (0x30001), s2 has never beaten.
    assert [n for n, _ in local[1]] == ["s1", "s2"] and local[0] == 2, local
    assert local[1][0][1] == 1, local
    assert other == (2, [("s3", 2), ("s4", 1)]), other
    assert (text_at(data, 8, 32), text_at(data, 40, 256)) == ("hd1", "sgA")
    assert text_at(data, 820 + 32, 256) == "sgB"


def test_current_servers_detail(nodes):
    s1 = nodes["s1"]
    size, status, data = s1.ask_agent(60, "--web", "--text", "92=hd1", "--body-size", "32",
                                      "--result-size", "3224")
    assert (size, status) == (3224, OK), s1.logs()
    for at, group, current in ((20, "sgA", "s1"), (1620, "sgB", "s3")):
        assert ints(data, at) == [2]
        assert (text_at(data, at + 4, 256), text_at(data, at + 260, 256)) == (group, current)
        assert struct.unpack_from(">Q", data, at + 1572)[0] == 16 << 10  # the NMP, in KB
    assert ints(data, 3220)[0] in (1, 2)


def test_current_servers_unconfirmable(nodes):
    s1 = nodes["s1"]
    detail = ("--web", "--text", "92=hd1", "--body-size", "32", "--result-size", "3224")
    fd = os.open(s1.shared_cps[("hd1", "sgA")], os.O_RDWR)
    named = os.pread(fd, 256, CURRENT_AT)
    try:
        # sgA's CP names no current server, and both servers of sgB are down.
        os.pwrite(fd, bytes(256), CURRENT_AT)
        os.fsync(fd)
        s1.run([RCPROBE, "map", "s3=2", "s4=2"], check=True)
        assert s1.ask_agent(60, *detail)[:2] == (3224, 0x40000B), s1.logs()
    finally:
        os.pwrite(fd, named, CURRENT_AT)
        os.fsync(fd)
        os.close(fd)
        s1.run([RCPROBE, "map", "s3=1", "s4=1"], check=True)
    assert s1.ask_agent(60, *detail)[:2] == (3224, OK), s1.logs()


RECOVERIES = [
    # action flag, source, destination, status, the server that acted
    (3, "s1", "s3", OK, "s1"),
    (3, "s3", "s1", OK, "s1"),  # a view is answered where it is asked
    (4, "s3", "s1", 0x26000D, "s3"),  # passed to the source: both sides are green
    (4, "s1", "s3", 0x26000D, "s1"),
    (2, "s1", "s3", 0x270020, "s1"),
]


@pytest.mark.parametrize("action,source,dest,code,acted", RECOVERIES)
def test_hybrid_recovery_acts_on_the_source(nodes, action, source, dest, code, acted):
    s1 = nodes["s1"]
    failed = f"<hd1> recovery  action <{action}> failed!errno<0x{code:x}>"
    before = {s: nodes[s].agent_log().count(failed) for s in ("s1", "s3")}
    size, status, data = s1.ask_agent(61, "--web", "--body-size", "552", "--int",
                                      f"92={action}", "--text", "100=hd1", "--text",
                                      f"132={source}", "--text", f"388={dest}",
                                      "--result-size", "624")
    assert (size, status) == (624, code), nodes[acted].logs()
    if action == 3:
        assert ints(data, 8) == [0]  # nothing recovering
    else:
        def added():
            return {s: nodes[s].agent_log().count(failed) - before[s] for s in before}

        # The agents' lines reach their logs through the event daemon, after the reply.
        wait_for(lambda: added()[acted] > 0, 30, what=f"the failure line on {acted}")
        assert added() == {s: int(s == acted) for s in before}, (before, added())


def dirty(dev):
    fd = os.open(dev, os.O_RDONLY)
    try:
        return struct.unpack_from("<i", os.pread(fd, 2048, 0), CP_FIELDS["dirty"])[0]
    finally:
        os.close(fd)


def test_single_server_recovery_through_the_own_agent(nodes):
    """Both groups behind: the forced recovery of the source's group alone, which request 61
    asks of the source's own agent as request 49, marks only that group's CP clean."""
    s1 = nodes["s1"]
    cps = s1.shared_cps
    sga, sgb = cps[("hd1", "sgA")], cps[("hd1", "sgB")]
    for dev in (sga, sgb):
        MdNode.set_cp_image(dev, "dirty", 1)
    try:
        size, status, _ = s1.ask_agent(61, "--web", "--body-size", "552", "--int", "92=1",
                                       "--text", "100=hd1", "--text", "132=s1", "--text",
                                       "388=s3", "--result-size", "624")
        assert (size, status) == (624, OK), s1.logs()
        assert (dirty(sga), dirty(sgb)) == (0, 1)
    finally:
        for dev in (sga, sgb):
            MdNode.set_cp_image(dev, "dirty", 0)


def flags(dev):
    fd = os.open(dev, os.O_RDONLY)
    try:
        block = os.pread(fd, 2048, 0)
    finally:
        os.close(fd)
    return {k: struct.unpack_from("<i", block, at)[0] for k, at in CP_FIELDS.items()}


# s1 judges hd1 against s3, the current servers: (sgA's flags, sgB's flags, colour word,
# sgA's flags afterwards). The local group's CP follows the judgement, one flag at a time.
HD_CORRECTIONS = [
    ({"shutdown": 1}, {}, 0x0101, {"shutdown": 0}),  # both green and inactive
    ({}, {"active": 1}, 0x0101, {"shutdown": 1}),  # inactive beside an active side
    ({"shutdown": 1}, {"abnormal": 1}, 0x4040, {"abnormal": 2, "shutdown": 1}),  # both orange
    ({"abnormal": 2}, {"dirty": 1}, 0x0401, {"abnormal": 0}),  # judged green against red
    ({"abnormal": 2, "dirty": 1}, {}, 0x0104, {"abnormal": 1, "dirty": 1}),  # red against green
]


def test_judgement_corrects_the_local_groups_cp(nodes):
    s1 = nodes["s1"]
    sga, sgb = s1.shared_cps[("hd1", "sgA")], s1.shared_cps[("hd1", "sgB")]
    touched = ("shutdown", "abnormal", "active", "dirty")
    try:
        for mine, theirs, colour, after in HD_CORRECTIONS:
            for dev, row in ((sga, mine), (sgb, theirs)):
                for field in touched:
                    MdNode.set_cp_image(dev, field, row.get(field, 0))
            st = s1.probe("DmMirrorStatus", "hd1")
            assert st["result"] == "1", (mine, theirs, st)
            got = int(st["remote.color"]) << 8 | int(st["local.color"])
            assert got == colour, (mine, theirs, hex(got))
            now = flags(sga)
            assert {k: now[k] for k in after} == after, (mine, theirs, now)
            assert {k: flags(sgb)[k] for k in touched} == {
                k: theirs.get(k, 0) for k in touched}, (mine, theirs)
            assert s1.trace_words()[1] == colour, (mine, theirs)
    finally:
        for dev in (sga, sgb):
            for field in touched:
                MdNode.set_cp_image(dev, field, 0)
