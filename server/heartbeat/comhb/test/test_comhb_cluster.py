"""moxcomhb between simulated servers over a serial line: a socat pair of pseudo-terminals
started outside the servers, its two links inside the two servers' trees at the same
path. SIGSTOP of socat stands for a pulled cable, killing it for a hang-up. Frames
written into the line from outside test the receiver's checks."""

import os
import signal
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import log_times

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from hbnode import CAUTION, NORMAL, OFFLINE, ONLINE, RSC_UNUSED, UNUSED, Line, Node  # noqa: E402

SERVERS = ["s1", "s2", "s3"]
# The time-out is timed only by the pulled cable: long enough over the one-second interval
# that a loaded machine's late frame does not end a pairing, short enough to wait out.
HBTO, HBINT = 4000, 1000
LINE = f"{INSTALL_PATH}/dev/line1"  # the same path on both servers
SHARED = f"{INSTALL_PATH}/dev/line2"  # configured on three servers
MISSING = f"{INSTALL_PATH}/dev/missing"
STX, ETX = 0x02, 0x03


def frame(password=b"MOX", status=b"A", etx=ETX, lrc=None):
    body = password + status + bytes([etx])
    x = 0
    for b in body:
        x ^= b
    return bytes([STX]) + body + bytes([x if lrc is None else lrc])


def mox_conf(password="MOX", valchk=0, hbto=HBTO, reopen=0):
    servers = ""
    for i, s in enumerate(SERVERS):
        devs = f'<device id="1"><info>{SHARED}</info></device>'
        if s != "s3":
            devs += (f'<device id="0"><info>{LINE}</info></device>'
                     f'<device id="2"><info>{MISSING}</info></device>')
        servers += f'<server name="{s}"><priority>{i}</priority>{devs}</server>'
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><heartbeat><timeout>{hbto}</timeout><interval>{HBINT}</interval>"
            "</heartbeat></cluster>"
            "<comhb><log><level>8</level></log><mlock>no</mlock><waitdp>0</waitdp>"
            f"<reopenflag>{reopen}</reopenflag><reopenrate>50</reopenrate>"
            "<downpacket><interval>300</interval><retry>1</retry></downpacket>"
            f"<packet><password>{password}</password><recv><validitycheck>{valchk}"
            "</validitycheck></recv></packet></comhb>"
            '<heartbeat><types name="comhb"/>'
            '<comhb name="comhb1"><priority>0</priority><device>0</device></comhb>'
            '<comhb name="comhb2"><priority>1</priority><device>1</device></comhb>'
            '<comhb name="comhb3"><priority>2</priority><device>2</device></comhb></heartbeat>'
            f"{servers}</root>\n")


def write_conf(c, server, text):
    c.exec(server, f"cat > {INSTALL_PATH}/etc/mox.conf", input=text, check=True)


def both_online(nodes):
    return (nodes["s1"].status("comhb1").get("s2") == ONLINE
            and nodes["s2"].status("comhb1").get("s1") == ONLINE)


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS) as c:
        c.check_standins("s1")
        line = Line(c, "s1", "s2")
        shared = Line(c, "s1", "s2", "dev/line2")
        write_conf(c, "s1", mox_conf())
        write_conf(c, "s2", mox_conf(valchk=1))
        nodes = {s: Node(c, s, "comhb") for s in ("s1", "s2")}
        try:
            yield c, nodes, line
        finally:
            line.stop()
            shared.stop()


def test_pair_comes_online_within_two_intervals(world):
    c, nodes, _ = world
    for n in nodes.values():
        n.start("-d", "16")
    wait_for(lambda: all("usr2" in n.job.output() for n in nodes.values()), 10,
             interval=0.05, what="permission to write")
    wait_for(lambda: both_online(nodes), 10, interval=0.1, what="both ONLINE")
    # One second before the first frame, then at most two intervals until one is read;
    # timed by the daemons' own log lines, which the test's polling cannot delay.
    for n, peer in ((nodes["s1"], nodes["s2"]), (nodes["s2"], nodes["s1"])):
        allowed = log_times(peer.log(), "get signal(USR2) : start comwrite")[-1]
        online = log_times(n.log(), f"node({peer.name}({SERVERS.index(peer.name)})) -> ONLINE")
        assert online, n.log()
        assert online[-1] - allowed <= 1 + 2 * HBINT / 1000 + 0.5, (n.name, online[-1] - allowed)
    for n in nodes.values():
        st = n.status("comhb1")
        assert st["rsc"] == NORMAL and st["s3"] == UNUSED
        wait_for(lambda: n.status("comhb1")[n.name] == UNUSED, 5, what="own record UNUSED")
        # Three servers configured on one line: unused everywhere, the line still opened.
        assert n.status("comhb2") == {"s1": UNUSED, "s2": UNUSED, "s3": UNUSED, "rsc": RSC_UNUSED}
        log = n.log()
        assert "node num(3) is over(2)" in log
        assert f"open({INSTALL_PATH}/dev/line2, O_RDWR) succeeded." in log
        # A missing device: reported, its line stays closed, the others work.
        assert f"Device({MISSING}) is not exist." in log
        assert n.status("comhb3")["rsc"] == CAUTION


def test_bad_frames_change_nothing_and_a_good_one_counts(world):
    c, nodes, line = world
    s1, s2 = nodes["s1"], nodes["s2"]
    wait_for(lambda: both_online(nodes), 10, what="both ONLINE")
    # s2 leaves with down frames: s1 takes it OFFLINE at once.
    stopped = time.monotonic()
    assert s2.stop() == "exit 0"
    wait_for(lambda: s1.status("comhb1")["s2"] == OFFLINE, 5, interval=0.1, what="s2 OFFLINE")
    assert time.monotonic() - stopped < HBTO / 1000
    assert "recv down notice, changed to OFFLINE." in s1.log()
    assert "down notice completed. (try=2 retry=1)" in s2.log()

    # s1 checks without the validity check: each bad frame reaches the frame check.
    cases = [
        ("LRC error.", frame(lrc=0x55)),
        ("PW error.", frame(password=b"MOY")),
        ("NO error.", frame(status=b"C")),
        ("ETX error.", frame(etx=0x04)),
    ]
    for message, data in cases:
        mark = len(s1.log())

        def logged():
            line.inject(1, data)  # a read thread takes it once it waits on the line
            return message in s1.log()[mark:]

        wait_for(logged, 10, interval=0.5, what=message)
        assert s1.status("comhb1")["s2"] == OFFLINE, message

    def taken():
        line.inject(1, frame())
        return s1.status("comhb1")["s2"] == ONLINE

    wait_for(taken, 10, interval=0.5, what="a valid frame")


def test_validity_check_drops_stray_bytes(world):
    c, nodes, line = world
    s1, s2 = nodes["s1"], nodes["s2"]
    assert s1.stop() == "exit 0"
    s2.start("-d", "16")
    wait_for(lambda: "START: comhb_write_com" in s2.log(), 10, what="s2 writing")
    mark = len(s2.log())

    def taken():
        line.inject(0, b"\x02MzOXqA\x07\x03\x18")
        return s2.status("comhb1")["s1"] == ONLINE

    wait_for(taken, 10, interval=0.5, what="frame taken around stray bytes")
    log = s2.log()[mark:]
    assert "invalid data. (inx=2 ch=0x7a)" in log
    assert "invalid data. (inx=5 ch=0x71)" in log
    assert "invalid data. (inx=510 ch=0x7)" in log
    s1.start("-d", "16")
    wait_for(lambda: both_online(nodes), 10, what="both ONLINE")


def test_pulled_cable_times_out(world):
    c, nodes, line = world
    wait_for(lambda: both_online(nodes), 10, what="both ONLINE")
    line.proc.send_signal(signal.SIGSTOP)
    pulled = time.monotonic()
    try:
        wait_for(lambda: nodes["s1"].status("comhb1")["s2"] == OFFLINE
                 and nodes["s2"].status("comhb1")["s1"] == OFFLINE, 15, interval=0.1,
                 what="both OFFLINE")
        assert time.monotonic() - pulled >= HBTO / 1000 - 1.5
        for n in nodes.values():
            assert "timeout occured(" in n.log()
            assert n.status("comhb1")["rsc"] == CAUTION
    finally:
        line.proc.send_signal(signal.SIGCONT)
    wait_for(lambda: both_online(nodes), 15, what="both ONLINE again")


def test_different_passwords_never_meet(world):
    c, nodes, _ = world
    s1, s2 = nodes["s1"], nodes["s2"]
    assert s2.stop() == "exit 0"
    write_conf(c, "s2", mox_conf(password="XYZ"))
    try:
        wait_for(lambda: s1.status("comhb1")["s2"] == OFFLINE, 10, what="s2 OFFLINE")
        mark = len(s1.log())
        s2.start("-d", "16")
        wait_for(lambda: "PW error." in s1.log()[mark:], 10, what="PW error.")
        assert "XYZ" not in s2.log()  # the password itself is never logged
        time.sleep(3 * HBINT / 1000)  # several frames arrive meanwhile
        assert s1.status("comhb1")["s2"] == OFFLINE
    finally:
        assert s2.stop() == "exit 0"
        write_conf(c, "s2", mox_conf(valchk=1))
    s2.start("-d", "16")
    wait_for(lambda: both_online(nodes), 10, what="both ONLINE")


def test_silent_line_is_reopened_and_the_peer_kept(world):
    c, nodes, line = world
    s1, s2 = nodes["s1"], nodes["s2"]
    # A re-open needs a time-out of at least three intervals and 7 s; at half of it
    # (5 s of silence) the lines are closed and opened again.
    hbto = 3 * HBINT + 7000
    for n in (s1, s2):
        assert n.stop() == "exit 0"
    write_conf(c, "s1", mox_conf(hbto=hbto, reopen=1))
    write_conf(c, "s2", mox_conf(valchk=1, hbto=hbto, reopen=1))
    try:
        for n in (s1, s2):
            n.start("-d", "16")
        wait_for(lambda: both_online(nodes), 10, what="both ONLINE")
        mark = len(s1.log())
        opened = s1.log().count(f"open({LINE}, O_RDWR) succeeded.")
        line.proc.send_signal(signal.SIGSTOP)
        pulled = time.monotonic()
        try:
            wait_for(lambda: "rsc(comhb1)/node(s2(1)) can't read... Try ReOpen" in s1.log()[mark:],
                     hbto / 1000, interval=0.1, what="re-open tried")
            wait_for(lambda: s1.log().count(f"open({LINE}, O_RDWR) succeeded.") > opened, 10,
                     what="line opened again")
        finally:
            line.proc.send_signal(signal.SIGCONT)
        # Past the time-out of the silence the peer has never gone OFFLINE: the line came
        # back through the re-open.
        seen = set()
        while time.monotonic() - pulled < hbto / 1000 + 2 * HBINT / 1000:
            seen.add(s1.status("comhb1")["s2"])
            time.sleep(0.2)
        assert seen == {ONLINE}, seen
        assert "rsc(comhb1)/node(s2(1)) -> OFFLINE" not in s1.log()[mark:]
        assert "reopenflag: 1 -> 0" not in s1.log()[mark:]
    finally:
        for n in (s1, s2):
            assert n.stop() == "exit 0"
        write_conf(c, "s1", mox_conf())
        write_conf(c, "s2", mox_conf(valchk=1))
    for n in (s1, s2):
        n.start("-d", "16")
    wait_for(lambda: both_online(nodes), 10, what="both ONLINE")


def test_hung_up_line_costs_no_processor_time(world):
    c, nodes, line = world
    wait_for(lambda: both_online(nodes), 10, what="both ONLINE")
    line.stop()  # both ends now read 0 bytes

    def cpu_ticks(node):
        r = c.exec(node.name, ["cat", f"/proc/{node.pid()}/stat"], check=True)
        fields = r.stdout.rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    time.sleep(2 * HBINT / 1000)  # the readers meet the hang-up
    before = {n.name: cpu_ticks(n) for n in nodes.values()}
    time.sleep(3)
    for n in nodes.values():
        used = cpu_ticks(n) - before[n.name]
        assert used < 50, f"{n.name} used {used} ticks in 3 s"  # under a sixth of a core
    for n in nodes.values():
        assert n.stop() == "exit 0"
