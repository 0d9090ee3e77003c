"""The SNMP monitors of libmoxmm under mm-harness in simulated server s1: traps sent from
s2 (Debian's snmptrap, or datagrams built by trapber), the stand-in BMC scripted from a
file and recording every request, the API test host answering as the control daemon."""

import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

import trapber
from mmworld import SERVER, WORK, MmServer, mm_policy, mrw

PORT = 16299
SCRIPT = f"{INSTALL_PATH}/{WORK}/bmc.script"
BASELINE = "sel=0x4a c1 00\n"
RUSA = "sel=0x4a 00 03\n"
S2_BMC = "198.18.1.77"


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER, "s2"], networks=["ic1"]) as c:
        srv = MmServer(c, SERVER)
        # the trap's sender is s2; it plays this server's BMC, and 198.18.1.77 s2's own
        srv.bmc = {SERVER: c.address("s2", "ic1"), "s2": S2_BMC}
        srv.prepare()
        yield srv
        srv.stop()


@pytest.fixture
def world(s):
    yield s
    s.stop()
    assert s.sanitizer_reports() == []


def snmp_mon(name="t1", port=PORT, restart=1, **kw):
    return mrw(name, target=f"{SERVER_ADDR}:{port}" if port else SERVER_ADDR, obj="bmcnotice",
               restart=restart, **kw)


SERVER_ADDR = "198.18.1.1"


def start(s, monitors, bmc=BASELINE, api="2 0\n", env=(), **policy):
    s.configure(monitors, policy=mm_policy(snmpuse=1, **policy))
    s.write(f"{WORK}/bmc.script", bmc)
    assert s.start(api, env=env, bmc=SCRIPT) == 0
    wait_for(lambda: "snmpmgr started" in s.log("snmpmgr") or "snmp_init() failed" in
             s.log("mm"), 20, what="listener")


def selectors(s):
    """The BMC requests so far as (selector, data bytes)."""
    out = []
    for line in s.read(f"{WORK}/bmc.script.requests").splitlines():
        m = re.search(r"data=([0-9a-f ]*)", line)
        if m and m.group(1).strip():
            b = bytes.fromhex(m.group(1))
            out.append((b[0], b[1:]))
    return out


def send_raw(s, data, port=PORT):
    script = ("import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              f"s.sendto(bytes.fromhex('{data.hex()}'),('{SERVER_ADDR}',{port}))")
    assert s.c.exec("s2", ["python3", "-c", script]).returncode == 0


def snmptrap(s, specific, message, agent=None):
    argv = ["snmptrap", "-v", "1", "-c", "public", f"{SERVER_ADDR}:{PORT}", "1.3.6.1.4.1.119",
            agent or s.c.address("s2", "ic1"), "6", str(specific), "", "1.3.6.1.4.1.119.1",
            "x", message.hex()]
    r = s.c.exec("s2", argv)
    assert r.returncode == 0, r.stderr


def test_level1_trap_fails_the_monitor_and_bmc_sequence(world):
    s = world
    start(s, [snmp_mon()])
    assert "trap recv port is 16299" in s.log("mm")
    snmptrap(s, 0x00FF0000, trapber.bmc_message(b"A", length=70))
    s.wait_status("t1", 257)
    wait_for(lambda: s.api_calls(), 10, what="recovery")
    assert [(c, n) for c, n, _ in s.api_calls()] == [(2, "g1")]
    wait_for(lambda: s.events(912), 10, what="event 912")
    port = PORT.to_bytes(2, "little")
    setup = [(0x4A, b""), (0x01, b"\x01"), (0x01, b"\x84"), (0x12, b"\x01"), (0x12, b"\x02"),
             (0x11, None), (0x16, port), (0x21, (60).to_bytes(2, "little")),
             (0x22, b"\x01" + (60).to_bytes(2, "little") * 2), (0x01, b"\x04")]
    got = selectors(s)
    assert [(sel, d if want is not None else None)
            for (sel, d), (_, want) in zip(got, setup)] == setup, got
    # the cluster's address in block 1 with flag 0xff
    assert got[5][1][:6] == bytes([1, 198, 18, 1, 1, 0xFF])
    assert s.stop() == 0
    teardown = selectors(s)[len(setup):]
    assert [sel for sel, _ in teardown] == [0x01, 0x22, 0x21, 0x12, 0x12, 0x11, 0x11, 0x16,
                                             0x01], teardown
    assert teardown[0][1] == b"\x84" and teardown[-1][1] == b"\x81"
    assert teardown[1][1] == b"\x01\0\0\0\0" and teardown[2][1] == b"\0\0"
    assert teardown[7][1] == b"\0\0"
    assert all(b == 0 for b in teardown[5][1][1:])


# (name, datagram, level-1 line, monitor fails)
LEVEL1 = [
    ("notice-mixed-bits", trapber.trap(0x12FF3456), "bmcnotice trap pdu.(spectrap:0x12ff3456", True),
    ("bit16-clear", trapber.trap(0x00FE0000), "not bmcnotice trap pdu.", False),
    ("v2c-pdu", trapber.trap(pdu_tag=0xA7), "not snmpv1 trap pdu.", False),
    ("empty-community", trapber.trap(community=b""), "cannot analyze trap pdu.", False),
    ("spec-five-bytes", trapber.trap(spec_raw=bytes([2, 5, 0, 0, 0xFF, 0, 0])),
     "cannot analyze trap pdu.", False),
    ("length-past-end", trapber.trap(value_len=b"\x82\x01\x00"), "buffer end.(cur_end:", True),
    ("five-octet-length", trapber.trap(value_len=b"\x85\0\0\0\0\x46"), "more than 4 octet", True),
]


def test_level1_decoding_table(world):
    s = world
    start(s, [snmp_mon(restart=0, action=0)], level=8)
    for name, data, line, fails in LEVEL1:
        s.clear_logs("mm")
        s.pm_probe("mon-set", "mrw", "t1", "stat", "1")
        send_raw(s, data)
        wait_for(lambda: line in s.log("mm"), 10, what=f"{name}: {line}")
        if fails:
            s.wait_status("t1", 257)
        else:
            wait_for(lambda: "recv unknown snmp trap" in s.log("mm"), 10, what=name)
            assert s.row("t1")["status"] == 1, name
    # a 69-byte message fails the monitor without event 912
    assert s.events(912) == []


def test_level3_kinds(world):
    s = world
    params = "<predict>1</predict><performdeg>1</performdeg>"
    # 77: the control daemon's fast time-out of a server
    start(s, [snmp_mon(restart=0, action=0, params=params)], bmc=RUSA, api="2 0\n77 0\n")
    own = bytes([198, 18, 1, 2])
    other = bytes([198, 18, 1, 77])
    cases = [
        ("own-0x28", own, 0x28, 0, "recv snmp recoverble trap(performdeg&predict)", 917),
        ("other-0x28", other, 0x28, 0, "recv snmp unknown trap()", None),
        ("other-fatal-nodata", other, 0x10, 0xFFFFFFFF,
         "apiclw_fast_timeout(", 913),
        ("three-octet-agent", None, 0x20, 0, "cannot analyze trap pdu.", None),
        ("short-message", own, 0x20, 0, "cannot analyze trap pdu.", None),
    ]
    for name, agent, sev, code, line, event in cases:
        s.clear_logs("mm")
        s.pm_probe("mon-set", "mrw", "t1", "stat", "1")
        kw = {"agent": agent} if agent else {"agent_raw": bytes([0x40, 3, 198, 18, 1])}
        msg = trapber.bmc_message(b"disk", severity=sev, code=code,
                                  length=60 if name == "short-message" else None)
        send_raw(s, trapber.trap(message=msg, **kw))
        wait_for(lambda: line in s.log("mm"), 10, what=f"{name}: {line}")
        if name == "other-fatal-nodata":
            assert "apiclw_fast_timeout(host=s1,exclude=s2) execute.(ret=0)" in s.log("mm")
            assert [n for c, n, _ in s.api_calls((77,))] == ["s2"], s.read("work/api.calls")
        if event == 917:
            s.wait_status("t1", 257)
        else:
            assert s.row("t1")["status"] == 1, name
        if event:
            wait_for(lambda: s.events(event), 10, what=f"{name}: event {event}")


def test_ports_must_agree(world):
    s = world
    start(s, [snmp_mon("t1", port=PORT), snmp_mon("t2", port=PORT + 1)])
    wait_for(lambda: s.events(28), 10, what="event 28")
    assert "Invalid setting. a port number is not identified." in s.events(28)[0][1]
    s.stop()
    start(s, [snmp_mon("t1", port=None)])
    wait_for(lambda: "trap recv port is 162" in s.log("mm"), 10, what="default port")


def test_failover_cooperation(world):
    s = world
    start(s, [snmp_mon()], execmd=1, wdtact=1, api="2 0 delay=5000\n")
    n = len(selectors(s))
    snmptrap(s, 0x00FF0000, trapber.bmc_message(b"B"))
    s.wait_status("t1", 257)
    wait_for(lambda: [x for x in selectors(s)[n:] if x == (0x22, b"\x04" + (60).to_bytes(2, "little") * 2)],
             20, what="order 4")
    during = [sel for sel, _ in selectors(s)[n:]]
    assert during[0] == 0x22 and selectors(s)[n][1][0] == 3
    assert during.count(0x23) >= 3, during
    assert during[-1] == 0x22


def entries(*addrs):
    """A BMC destination block's answer: completion code, block, 16 entries."""
    body = b"".join(bytes(a) + b"\xff" for a in addrs)
    return (b"\x00\x01" + body + bytes(80 - len(body))).hex(" ")


def test_bmc_setup_table(world):
    s = world
    foreign = [198, 18, 1, 200]
    # level 1: a refused status 1 fails the set-up, and the tear-down still says 0x81
    start(s, [snmp_mon()], bmc=BASELINE + "sel=0x01 c1\n")
    wait_for(lambda: s.events(28), 10, what="event 28")
    assert "Failed to initialize IPMI driver or BMC firmware." in s.events(28)[0][1]
    assert selectors(s) == [(0x4A, b""), (0x01, b"\x01"), (0x01, b"\x81")]
    s.stop()
    # level 1 keeps a destination that is not the cluster's; level 3 clears it, sends the
    # capability 0x0b and the slots (a value 2 sent as 0)
    s.server_extra = {SERVER: "<iofencing><slot1>1</slot1><slot2>2</slot2><slot10>1</slot10>"
                              "</iofencing>"}
    try:
        for level, script in ((1, BASELINE), (3, RUSA)):
            start(s, [snmp_mon()], bmc=script + f"sel=0x12 {entries(foreign)}\n")
            wait_for(lambda: any(sel == 0x01 and d == b"\x04" for sel, d in selectors(s)), 10,
                     what="status 4")
            req = selectors(s)
            block1 = next(d for sel, d in req if sel == 0x11)
            assert (bytes(foreign) in block1) == (level == 1), block1.hex()
            assert bytes([198, 18, 1, 1, 0xFF]) in block1
            if level == 3:
                assert req[1] == (0x49, b"\x0b")
                assert (0x40, b"\x01\x01\x02\x00") in req, req
            s.stop()
    finally:
        s.server_extra = {}
    # 33 addresses at level 3
    many = ";".join(f"198.18.2.{i}" for i in range(1, 34))
    start(s, [mrw("t1", target=f"{many}:{PORT}", obj="bmcnotice")], bmc=RUSA)
    wait_for(lambda: "too many ip.(max=32)" in s.log("mm"), 10, what="too many")
    assert "bmc_setip(flag=0xff) failed(ret=15)" in s.log("mm")


def test_failover_cooperation_when_the_server_goes_down(world):
    s = world
    # action 4: halt, through the control daemon's server stop (callback 7)
    start(s, [snmp_mon(restart=0, action=4)], execmd=1, wdtact=1, api="7 0\n")
    n = len(selectors(s))
    snmptrap(s, 0x00FF0000, trapber.bmc_message(b"C"))
    wait_for(lambda: s.api_calls((7,)), 20, what="halt request")
    wait_for(lambda: "not execute pthread_join(waitfo)" in s.log("mm"), 20, what="going down")
    wait_for(lambda: "not initialized bmc.(init=-1)" in s.log("mm"), 10, what="refresher end")
    during = selectors(s)[n:]
    assert during[0][0] == 0x22 and during[0][1][0] == 3
    assert not [d for sel, d in during if sel == 0x22 and d[0] == 4]
    assert s.stop() == 0
    # the tear-down only closed the device: no request after the going-down
    assert selectors(s)[n:] == during


def udp_noports(s):
    """The server's count of datagrams for a port nobody listens on."""
    lines = [x.split() for x in s.run(["cat", "/proc/net/snmp"]).stdout.splitlines() if x.startswith("Udp:")]
    return int(lines[1][lines[0].index("NoPorts")])


def send_from_s1(s, data):
    """A datagram from this server to its own address: a sender that is no BMC."""
    script = ("import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              f"s.sendto(bytes.fromhex('{data.hex()}'),('{SERVER_ADDR}',{PORT}))")
    assert s.run(["python3", "-c", script]).returncode == 0


# (case, BMC of this server, its community, sender, trap's community, monitor fails, why not)
FORGED = [
    ("no-bmc-configured", False, None, "s2", b"public", False, "no-listener"),
    ("outsider", True, None, "s1", b"public", False, "not a BMC address"),
    ("wrong-community", True, "s3cret", "s2", b"public", False, "not the BMC's community"),
    ("the-bmc", True, None, "s2", b"public", True, None),
    ("the-bmc-with-its-community", True, "s3cret", "s2", b"s3cret", True, None),
]


@pytest.mark.parametrize("case", FORGED, ids=[f[0] for f in FORGED])
def test_forged_traps_leave_the_monitor_alone(world, case):
    s = world
    name, bmc, community, sender, trap_community, fails, why = case
    saved = (dict(s.bmc), dict(s.bmc_community))
    if not bmc:
        s.bmc = {}
    if community:
        s.bmc_community = {SERVER: community}
    try:
        start(s, [snmp_mon(restart=0, action=0)])
    finally:
        s.bmc, s.bmc_community = saved
    data = trapber.trap(community=trap_community)
    noports = udp_noports(s)
    (send_raw if sender == "s2" else send_from_s1)(s, data)
    if fails:
        s.wait_status("t1", 257)
        return
    if why == "no-listener":
        assert "no BMC address configured: SNMP traps are refused." in s.log("snmpmgr")
        # the datagram reached the server and found no socket
        wait_for(lambda: udp_noports(s) > noports, 10, what="datagram refused by the kernel")
    else:
        wait_for(lambda: why in s.log("snmpmgr"), 10, what=f"{name}: {why}")
    assert s.row("t1")["status"] == 1, name


def child_rss_kib(s):
    r = s.run(["sh", "-c", f"grep VmRSS /proc/{s.logged_child()}/status"])
    return int(r.stdout.split()[1])


def test_trap_flood_keeps_the_child_bounded(world):
    s = world
    # The address sanitizer holds freed blocks (up to 256 MiB) to catch a late use, and a
    # loaded machine frees a directory buffer for every log line the event daemon is slow to
    # take: the child's own memory is what is bounded, so the sanitizer keeps only a little.
    asan = os.environ.get("ASAN_OPTIONS", "")
    start(s, [snmp_mon(restart=0, action=0)],
          env=[f"ASAN_OPTIONS={asan}:quarantine_size_mb=1:thread_local_quarantine_size_kb=64"])
    wait_for(lambda: s.logged_child(), 10, what="child")
    data = trapber.trap()
    # the child takes one trap a poll tick; the flood comes from its configured BMC
    script = ("import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              f"d=bytes.fromhex('{data.hex()}');"
              f"[s.sendto(d,('{SERVER_ADDR}',{PORT})) for _ in range(20000)]")
    rss = [child_rss_kib(s)]
    # The first flood fills the queue and the allocator's caches; the second, which meets
    # the queue still full, must not cost more: a block kept per trap would.
    for _ in range(2):
        assert s.c.exec("s2", ["python3", "-c", script], timeout=120).returncode == 0
        wait_for(lambda: "trap queue full(256)" in s.log("mm"), 30, what="drop line")
        rss.append(child_rss_kib(s))
    assert s.log("mm").count("trap queue full") == 1
    assert rss[1] - rss[0] < 16 * 1024, f"VmRSS grew by {rss[1] - rss[0]} KiB in the first flood"
    assert rss[2] - rss[1] < 1024, f"VmRSS grew by {rss[2] - rss[1]} KiB in the second flood"
    # the monitor still took the traps at the head of the queue
    s.wait_status("t1", 257)
