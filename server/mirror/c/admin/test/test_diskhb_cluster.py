"""Hybrid disk hd1 over the server groups {s1, s2} and {s3, s4}, each group sharing its CP
(512-byte sectors for sgA, 4096 for sgB) through one loop device per server. Agents started
in list order make the first of each group current. The disk heartbeat's slots carry each
server's status word and a moving counter; a member whose agent is stopped is published
DISKHB_OFFLINE after timeout x ratio and not before and comes back when it runs again.
The current server hands its right to a member that asks unless the disk is active or
forced in its group or active in the other, and keeps it when its driver cannot release;
moxhd --active on a reserve takes the right over and mounts. Of two members applying for
the right at once, the first listed takes it and the other gives up with 0x400003.
Stopping a current server empties its group's CP field, and asking that group for its
current server then elects one. A CP that shrinks under its server restarts that server.
moxhdctrl acts only on its group's current server, and a form that first makes its server
current stops with the holder's refusal."""

import os
import struct
import subprocess
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import (ADMN_PROBE, PM_PROBE, RCPROBE, MdNode, backing_file,  # noqa: E402
                    hybrid_conf, hybrid_disks, probe_values, shown, stop_agents)

GROUPS = {"sgA": ["s1", "s2"], "sgB": ["s3", "s4"]}
SERVERS = [s for members in GROUPS.values() for s in members]
HDS = {"hd1": 1}
SECTORS = {"sgA": 512, "sgB": 4096}
# Slot geometry by sector size: first slot, slot size, part size.
GEOMETRY = {512: (0x105000, 1024, 512), 4096: (0x10a000, 8192, 4096)}
TIMEOUT_S = 3  # the liveness time-out; the interval is 1 s
ONLINE, OFFLINE, APPLYING, HOLD = 1, 2, 0x20001, 0x30001
START_TIMEOUT_S = 10  # T of the apply protocol: a later applicant waits T after its 3 s
ELECTED = {"s1": HOLD, "s2": ONLINE, "s3": HOLD, "s4": ONLINE}
CURRENT_FIELD = 1536  # the current-server field of a CP, 256 bytes
AGENT = f"{INSTALL_PATH}/bin/moxmdagent"
MOXHD = f"{INSTALL_PATH}/bin/moxhd"


def dp_image(cp_dev):
    """The DP image of the group whose shared CP is `cp_dev` ("...cp.img" -> "...dp.img")."""
    return backing_file(cp_dev)[:-len("cp.img")] + "dp.img"


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        cps = hybrid_disks(c, GROUPS, HDS, SECTORS)
        nodes = {s: MdNode(c, s, {}) for s in SERVERS}
        conf = hybrid_conf(c, GROUPS, HDS, cluster=(
            f"<heartbeat><interval>1000</interval><timeout>{TIMEOUT_S * 1000}</timeout>"
            "</heartbeat>")).replace("</root>", "<mdagent><starttimeout>"
                                     f"{START_TIMEOUT_S}</starttimeout></mdagent></root>")
        for n in nodes.values():
            n.write("etc/mox.conf", conf)
            n.start_base()
            # As a running cluster's node manager would see it: every server online.
            n.run([RCPROBE, "map", *[f"{s}=1" for s in SERVERS]], check=True)
        try:
            for s in SERVERS[:-1]:
                nodes[s].start_agent()
            start_unkept_agent(nodes["s4"])
            yield c, nodes, cps
        finally:
            # All at once, s4's unkept agent by its signal: nothing here looks at how they
            # leave their groups.
            s4 = nodes["s4"]
            if s4.agent_pid():  # a failed case may leave it stopped
                s4.run(["kill", "-CONT", str(s4.agent_pid())])
                s4.run(["kill", "-USR1", str(s4.agent_pid())])
            stop_agents(nodes.values(), wait=False)
            for n in nodes.values():
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def start_unkept_agent(n):
    """The agent without the daemon keeper, which would take a stopped agent for a dead one
    and start another: a shell that ignores the agent's SIGUSR1 at start-up is its parent."""
    n.c.start(n.name, ["env", *n.env, "sh", "-c", f"trap '' USR1; {AGENT}"], name="mdagent")
    try:
        wait_for(lambda: n.agent_pid() is not None and
                 n.probe("JupGetAgentStatus")["status"] == "2", 60, what=f"agent on {n.name}")
    except TimeoutError:
        raise AssertionError(n.logs()) from None


def slots(image, sector, count):
    """(status, counter) of the first `count` slots of the group's CP."""
    start, size, part = GEOMETRY[sector]
    with open(image, "rb") as f:
        f.seek(start)
        area = f.read(count * size)
    return [struct.unpack_from("<ii", area, i * size)[0:1] + struct.unpack_from("<i", area,
            i * size + part) for i in range(count)]


def current_field(image):
    with open(image, "rb") as f:
        f.seek(CURRENT_FIELD)
        return f.read(256).split(b"\0", 1)[0].decode()


def status_seen(node, of):
    """The status word of server `of` in the node's segment 4957."""
    out = node.probe("DiskHbGetSrvStatByIndex", "0", of)
    assert out["result"] == "1", out
    return int(out["status"])


def test_agents_started_in_list_order_elect_the_first_of_each_group(world):
    _, nodes, cps = world
    assert current_field(backing_file(cps[("hd1", "sgA")])) == "s1"
    assert current_field(backing_file(cps[("hd1", "sgB")])) == "s3"
    for current, reserve in (("s1", "s2"), ("s3", "s4")):
        n = nodes[current]
        # The reserve's word reaches the current server with its next beat.
        wait_for(lambda: status_seen(n, reserve) == ONLINE, 20, what=f"{reserve} online")
        group = n.probe("DiskHbGetSvgStatByIndex", "0", "0")
        assert (group[current], group[reserve]) == (str(HOLD), str(ONLINE)), group
        assert n.probe("HdIsMySrvCurSrv", "0")["result"] == "1"
        other = nodes[reserve].probe("HdIsMySrvCurSrv", "0")
        assert (other["result"], other["code"]) == ("0", "0x400000")
    # Each current server knows the other group's: s3 asked s1 (request 62) as it took the
    # right, then told it (request 63).
    assert nodes["s1"].probe("TarvosGetShmCurSrvName", "0", "1")["name"] == "s3"
    assert nodes["s3"].probe("TarvosGetShmCurSrvName", "0", "1")["name"] == "s1"


def test_slots_hold_status_and_a_moving_counter(world):
    _, nodes, cps = world
    for g, members in GROUPS.items():
        image = backing_file(cps[("hd1", g)])
        first = slots(image, SECTORS[g], len(members))
        assert [st for st, _ in first] == [ELECTED[m] for m in members], (g, first)
        wait_for(lambda: all(b[1] != a[1] for a, b in zip(
            first, slots(image, SECTORS[g], len(members)))), 20, what=f"counters of {g} moving")
        # Nothing lies between the slots: the status part holds the word and zeros only.
        start, size, part = GEOMETRY[SECTORS[g]]
        with open(image, "rb") as f:
            f.seek(start)
            area = f.read(len(members) * size)
        for i in range(len(members)):
            assert area[i * size + 4:i * size + part] == bytes(part - 4)
            assert area[i * size + part + 4:(i + 1) * size] == bytes(part - 4)
    # Each server sees the others of its group through its own device: only direct reads
    # see their beats, so a member that is running is never judged dead.
    s1, s3 = nodes["s1"], nodes["s3"]
    deadline = time.monotonic() + 2 * TIMEOUT_S + 2
    while time.monotonic() < deadline:
        assert status_seen(s1, "s2") == ONLINE
        assert status_seen(s3, "s4") == ONLINE
        time.sleep(0.5)
    group = s3.probe("DiskHbGetSvgStatByIndex", "0", "0")
    assert (group["result"], group["group"], group["s3"], group["s4"]) == (
        "1", "sgB", str(HOLD), str(ONLINE))


def test_stopped_member_is_offline_after_timeout_times_ratio(world):
    _, nodes, _ = world
    s3, s4 = nodes["s3"], nodes["s4"]
    s3.run([PM_PROBE, "ratio", "2"], check=True)
    wait_for(lambda: s3.probe("TarvosGetShmRatio")["ratio"] == "2", 30,
             what="ratio 2 in s3's segment")
    pid = str(s4.agent_pid())  # in s4's own pid namespace
    s4.run(["kill", "-STOP", pid], check=True)  # its beats stop, its slot keeps its word
    try:
        stopped = time.monotonic()
        # Declared dead no sooner than timeout x ratio (6 s) after its last beat, which is
        # at most one interval before the stop; half of that is a wide margin.
        while time.monotonic() - stopped < TIMEOUT_S:
            assert status_seen(s3, "s4") == ONLINE, "offline before timeout x ratio"
            time.sleep(0.3)
        wait_for(lambda: status_seen(s3, "s4") == OFFLINE, 60, what="s4 published offline")
        assert status_seen(s3, "s3") == HOLD
    except (AssertionError, TimeoutError) as e:
        raise AssertionError(f"{e}\n{s3.logs()}\n{s4.logs()}") from None
    finally:
        s4.run(["kill", "-CONT", pid])
    try:
        wait_for(lambda: status_seen(s3, "s4") == ONLINE, 30, what="s4 back")
    except TimeoutError as e:
        raise AssertionError(f"{e}\n{s4.logs()}\n{s4.run(['ps', 'axf']).stdout}") from None


HDCTRL = f"{INSTALL_PATH}/bin/moxhdctrl"
NOSYNC = 0x1  # bit of the driver's sync flag word


def hdctrl(n, *words):
    """(exit status, stdout, stderr) of moxhdctrl on server n."""
    r = n.run(["env", *n.env, HDCTRL, *words], timeout=120)
    return r.returncode, r.stdout, r.stderr


def test_hybrid_commands_act_only_on_the_current_server(world):
    _, nodes, _ = world
    s1, s2 = nodes["s1"], nodes["s2"]
    refused = (255, "", "Error: This server is not current server.Cannot perform this action.\n")
    for words in (["--nosync", "hd1"], ["--mdcswitch", "hd1"], ["--break", "hd1"]):
        assert hdctrl(s2, *words) == refused, shown(words, s2.logs())
    assert not s2.sync_word() & NOSYNC
    # On the current server the same form acts, and this server stays current.
    assert hdctrl(s1, "--nosync", "hd1") == (
        0, "sync flag of hd1 is successfully set to OFF.\n", ""), s1.logs()
    try:
        assert s1.sync_word() & NOSYNC
    finally:
        assert hdctrl(s1, "--sync", "hd1") == (
            0, "sync flag of hd1 is successfully set to ON. \n", ""), s1.logs()
    assert not s1.sync_word() & NOSYNC
    assert hdctrl(s1, "--setcur", "hd1") == (
        0, "Localhost: Set to current server successfully\n", "")
    assert s1.probe("HdIsMySrvCurSrv", "0")["result"] == "1"


def test_hand_over_to_a_server_that_asks_and_its_refusals(world):
    _, nodes, cps = world
    s1, s2, s3 = nodes["s1"], nodes["s2"], nodes["s3"]
    image = backing_file(cps[("hd1", "sgA")])
    # s2 makes itself current (request 67 to itself): s1 hands over (request 66).
    made = s2.probe("DmSetLocalToCurSrv", "hd1")
    assert (made["result"], made["code"]) == ("1", "0x200000"), made
    assert current_field(image) == "s2"
    assert s2.probe("HdIsMySrvCurSrv", "0")["result"] == "1"
    wait_for(lambda: status_seen(s2, "s1") == ONLINE, 20, what="s1 reserve")
    assert status_seen(s2, "s2") == HOLD
    assert s3.probe("TarvosGetShmCurSrvName", "0", "1")["name"] == "s2"
    # Until s1 sees s2 hold the right, the CP naming s2 reads as a change under way.
    wait_for(lambda: status_seen(s1, "s2") == HOLD, 20, what="s2 holding, as s1 sees it")
    # The holder refuses while the disk is active or force-activated in its group; a
    # command that must first make its server current stops with the holder's reason.
    refusals = (
        ("active", 1, "0x40000d", "The other server is already active. Cannot perform this "
         "action."),
        ("forced", 3, "0x400010", "The current server  is forcefully activating resource. "
         "Cannot release current right."))
    for name, active, refusal, text in refusals:
        s2.set_cp_image(image, "active", active)
        try:
            asked = s1.probe("DmSetLocalToCurSrv", "hd1")
            command = hdctrl(s1, "--recovery", "hd1")
        finally:
            s2.set_cp_image(image, "active", 0)
        assert (asked["result"], asked["code"]) == ("0", refusal), (name, asked)
        assert command == (255, "", f"Error: {text}\n"), shown(name, s1.logs())
        assert current_field(image) == "s2", name
        assert status_seen(s2, "s2") == HOLD, name
    # A recovery under way on the holder: both sides YELLOW.
    assert s2.probe("TarvosSetShmRecoveryInfo", "0", "2")["result"] == "1"
    try:
        asked = s1.probe("DmSetLocalToCurSrv", "hd1")
    finally:
        s2.probe("TarvosSetShmRecoveryInfo", "0", "0")
    assert (asked["result"], asked["code"]) == ("0", "0x40000c"), asked
    assert current_field(image) == "s2"
    # A server that does not hold the right has nothing to hand over.
    _, status, _ = s1.ask_agent(66, "--index", "0", "--text", "96=s2")
    assert status == 0x400000, hex(status)
    # Active in the other group while both sides are GREEN: the right stays where it is.
    other = backing_file(cps[("hd1", "sgB")])
    s2.set_cp_image(other, "active", 1)
    try:
        asked = s1.probe("DmSetLocalToCurSrv", "hd1")
    finally:
        s2.set_cp_image(other, "active", 0)
    assert (asked["result"], asked["code"]) == ("0", "0x40000e"), asked
    assert current_field(image) == "s2"
    # The holder's driver cannot drain its bitmap on release: it takes the right back.
    s2.sim("answer", "72", str(0x800016))
    try:
        asked = s1.probe("DmSetLocalToCurSrv", "hd1")
    finally:
        s2.sim("clear")
    assert asked["result"] == "0", asked
    assert current_field(image) == "s2"
    assert s2.probe("HdIsMySrvCurSrv", "0")["result"] == "1"
    assert status_seen(s2, "s2") == HOLD
    # The resource agent on s1 takes the right over (request 66 to s2) and activates.
    for g in GROUPS:
        subprocess.run(["mkfs.ext4", "-q", "-F", dp_image(cps[("hd1", g)])], check=True,
                       capture_output=True)
    s1.run([RCPROBE, "rm-rsc", "g1", "hd", "hd1", "0", "0"], check=True)
    moxhd = ["env", *s1.env, MOXHD]
    r = s1.run([*moxhd, "--active", "-r", "hd1", "-g", "g1"], timeout=300)
    assert r.returncode == 0, shown(r.stdout, s1.logs(), s2.logs())
    assert current_field(image) == "s1"
    wait_for(lambda: status_seen(s1, "s1") == HOLD, 20, what="s1 holding")
    assert "/mnt/hd1" in s1.run(["cat", "/proc/mounts"]).stdout
    r = s1.run([*moxhd, "--deactive", "-r", "hd1", "-g", "g1"], timeout=300)
    assert r.returncode == 0, shown(r.stdout, s1.logs())
    assert "/mnt/hd1" not in s1.run(["cat", "/proc/mounts"]).stdout
    # s2 takes the right back for the cases below, once it sees s1 hold it.
    wait_for(lambda: status_seen(s2, "s1") == HOLD, 20, what="s1 holding, as s2 sees it")
    made = s2.probe("DmSetLocalToCurSrv", "hd1")
    assert (made["result"], made["code"]) == ("1", "0x200000"), shown(made, s1.logs(), s2.logs())
    assert current_field(image) == "s2"


# Locks a server's library calls take: the segments', the CP's, hd1's command and slot locks.
LOCK_KEYS = (4954, 4957, 4960, 5500, 5300, 5800)


def held_locks(node):
    """Keys of LOCK_KEYS whose semaphore is taken (value 0) in the node's IPC namespace."""
    held = []
    for line in node.run(["ipcs", "-s"], check=True).stdout.splitlines():
        words = line.split()
        if len(words) < 5 or not words[0].startswith("0x") or int(words[0], 16) not in LOCK_KEYS:
            continue
        detail = node.run(["ipcs", "-s", "-i", words[1]], check=True).stdout
        values = [row.split()[1] for row in detail.splitlines()
                  if row.split() and row.split()[0].isdigit()]
        if "0" in values:
            held.append(int(words[0], 16))
    return held


def freeze_agent(node):
    """SIGSTOP of the node's agent at a moment it holds none of the locks, so that the
    node's view of its group stands still while the node's own calls go on. Returns the
    agent's pid."""
    pid = str(node.agent_pid())
    held = []
    for _ in range(50):
        node.run(["kill", "-STOP", pid], check=True)
        held = held_locks(node)
        if not held:
            return pid
        node.run(["kill", "-CONT", pid], check=True)
    raise AssertionError(f"{node.name}'s agent kept the locks {held}")


def test_two_applicants_at_once_the_first_listed_wins(world):
    _, nodes, cps = world
    s3, s4 = nodes["s3"], nodes["s4"]
    image = backing_file(cps[("hd1", "sgB")])
    # s3 gives the right up to nobody and becomes a reserve: sgB has no current server.
    released = s3.probe("HdChangeToReserveSrv", "0", "")
    assert (released["result"], current_field(image)) == ("1", ""), released
    assert s3.probe("DiskHbSetSrvStatByIndex", "0", str(ONLINE))["result"] == "1"
    wait_for(lambda: status_seen(s4, "s3") == ONLINE, 20, what="s3 reserve, as s4 sees it")
    # s4's view of s3 stands still until both have announced, so s4 applies too although
    # s3 applied first; s3 cannot finish before its 3 s after the announcement are over.
    pid = freeze_agent(s4)
    try:
        first = s3.start_probe("HdChangeToCurSrv", "0", "1")
        wait_for(lambda: slots(image, SECTORS["sgB"], 2)[0][0] == APPLYING, 20, what="s3 applying")
        second = s4.start_probe("HdChangeToCurSrv", "0", "1")
        wait_for(lambda: slots(image, SECTORS["sgB"], 2)[1][0] == APPLYING, 20, what="s4 applying")
        together = [st for st, _ in slots(image, SECTORS["sgB"], 2)]
    finally:
        s4.run(["kill", "-CONT", pid], check=True)
    first.wait(60)
    second.wait(60)
    won, lost = probe_values(first.output()), probe_values(second.output())
    logs = f"{s3.logs()}\n{s4.logs()}"
    assert together == [APPLYING, APPLYING], (together, logs)
    assert (won["result"], won["code"]) == ("1", "0x200000"), (won, logs)
    assert (lost["result"], lost["code"]) == ("0", "0x400003"), (lost, logs)
    assert current_field(image) == "s3"
    # s4 did not see s3 apply before its own announcement (that wait is T + 3).
    assert f"wait {START_TIMEOUT_S + 3} seconds for server s3" not in s4.read("log/mdadmn.log.cur")
    assert status_seen(s4, "s4") == ONLINE
    assert status_seen(s3, "s3") == HOLD
    wait_for(lambda: status_seen(s4, "s3") == HOLD, 20, what="s3 holding, as s4 sees it")
    assert s3.probe("HdIsMySrvCurSrv", "0")["result"] == "1"
    assert s4.probe("HdIsMySrvCurSrv", "0")["code"] == "0x400000"


def test_stopped_current_server_empties_the_field_and_asking_elects(world):
    _, nodes, cps = world
    s1, s3, s4 = nodes["s1"], nodes["s3"], nodes["s4"]
    image = backing_file(cps[("hd1", "sgB")])
    s3.moxcl("-t", "--md", "--local", "--force")
    wait_for(lambda: not s3.pids("moxmdagent"), 60, what="s3's agent to end")
    assert current_field(image) == ""
    assert slots(image, SECTORS["sgB"], 1)[0] == (OFFLINE, 0)
    wait_for(lambda: status_seen(s4, "s3") == OFFLINE, 30, what="s3 offline for s4")
    # s1 asks the group: s3 does not answer, s4 has no current server and elects itself.
    found = s1.probe("HdFindCurSrvInOtherSvG", "0", "1")
    assert (found["result"], found["name"]) == ("1", "s4"), found
    assert current_field(image) == "s4"
    # Taking the right, s4 told the other group's current server (request 63).
    assert s1.probe("TarvosGetShmCurSrvName", "0", "1")["name"] == "s4"
    # The whole view of each (request 57): s4 answers, the stopped s3 reads as unknown.
    view = s1.probe("JupCommGetSingleSrvDetail", "0", "s4")
    assert (view["result"], view["flag"], view["init"], view["nmpsize"]) == (
        "1", "0", "1", str(16 << 10)), view
    assert int(view["devsize"]) == 16 << 10
    gone = s1.probe("JupCommGetSingleSrvDetail", "0", "s3")
    assert (gone["result"], gone["flag"], gone["init"], gone["nmpsize"]) == (
        "0", "1", "-1", "-1"), gone
    both = s1.probe("JupGetHdCurDetail", "hd1", "s2", "s4")
    assert both["result"] == "1", both
    assert [both[f"{side}.{f}"] for side in ("local", "remote") for f in (
        "group", "servers", "nmpsize", "active")] == [
        "sgA", "2", str(16 << 10), "0", "sgB", "2", str(16 << 10), "0"], both
    assert status_seen(s4, "s4") == HOLD


def test_cp_shrunk_under_its_server_reboots_it(world):
    c, nodes, cps = world
    dev = cps[("hd1", "sgA")]
    # The slots lie beyond 1 MiB: cut there, and let s1's device see the new size. The
    # device must still be this cluster's: a run beside this one that took it over would
    # leave the slots readable, and no error would come. A slot write that reaches the
    # device between the cut and the new capacity grows the file again (the device still
    # had its old size), so the cut is made until the device reads 1 MiB.
    image = backing_file(dev)

    def cut():
        os.truncate(image, 1 << 20)
        subprocess.run(["losetup", "-c", dev], check=True)
        return subprocess.run(["blockdev", "--getsize64", dev], check=True,
                              capture_output=True, text=True).stdout.strip()

    size = cut()
    for _ in range(20):
        if size == str(1 << 20):
            break
        size = cut()
    assert (backing_file(dev), size) == (image, str(1 << 20)), (dev, backing_file(dev), size)
    s1 = nodes["s1"]
    # The next read or write cycle (one a second) meets the error; the deadline is a loaded
    # machine's.
    try:
        wait_for(lambda: any(m in s1.read("log/mdadmn.log.cur") for m in (
            "hd1 read cp error,systerm will reboot.", "hd1 write cp error,systerm will reboot.")),
            90, what="the reboot message")
    except TimeoutError:
        raise AssertionError(s1.read("log/mdadmn.log.cur")[-4000:]) from None
    wait_for(lambda: any(a.split()[:1] == ["reboot"] for a in c.recorded_actions("s1")), 10,
             what="recorded reboot")
