"""Two guests with the driver's module, joined by two links (MDC1 over ic1, MDC2 over ic2):
the heartbeat closing and opening the N/W port as the links go and come, the recovery
after it, the MDC switch, compression on the wire, a file-system copy, mirkern-peer in the
second guest feeding the first malformed input, an unload of the second guest's module
during a stream, and a crash of the second guest during a stream (last: it ends that
guest). Disks: vdb the DP and vdc the CP of NMP5; vda and vdd
the DP and CP of the first guest's NMP6."""

import hashlib
import json
import os
import shlex
import shutil
import struct
import sys
import time

import pytest

import qemu_bed
from nmp_guest import NMPCTL, SRC, answer, free_port, nmpctl, request, wait_guest

sys.path.insert(0, os.path.join(SRC, "tests", "tools", "mirkern-sim", "test"))
sys.path.insert(0, os.path.join(SRC, "tests", "qemu", "guest"))
from mirkern_cases import MALFORMED, NEGOTIATION, RECOVERY_MALFORMED, head, words  # noqa: E402
from nmpctl import pattern  # noqa: E402

BUILD = os.environ["MOX_BUILD_DIR"]
KO_DIR = os.environ.get("MIRKERN_KO_DIR", "")
PEER = os.path.join(BUILD, "test-bin", "mirkern-peer")
# Files the guests read over 9p (the build tree is mounted in them at its own path), in a
# folder of this run's own: another run's pair may use the same build tree.
SHARED = os.path.join(BUILD, "qemu-pair", str(os.getpid()))
DP_MB, CP_MB, NMP6_MB = 64, 8, 8
OK = 0x800000
ACK_TIMEOUT = 10  # seconds: wide for ACK1 under software emulation
ADDR = [["198.18.1.1", "198.18.2.1"], ["198.18.1.2", "198.18.2.2"]]
MDC1, MDC2 = "198.18.1.1 - 198.18.1.2", "198.18.2.1 - 198.18.2.2"
B_MDC2 = "198.18.2.2 - 198.18.2.1"
PORT_IO, PORT_COM = 1, 2
HELD, GO = 0x200, 0x400  # call 66's flag word: writes held; asked in call 67: they go on
# A heartbeat that never gets to its second cycle; N/W ports opened by call 5.
QUIET_HB = "hb=600,2,8"
# The heartbeat's own cases: two MDCs, fast cycles, dead connections found by keep-alive
# within seconds; the N/W ports are left to the heartbeat.
FAST_HB = ("hb=2,2,2", "keepalive=2,2,1")
HB_ACK_TIMEOUT = 60
DIGEST = "dd if=/dev/vdb bs=1M iflag=direct 2>/dev/null | md5sum"
# The pair's guests, whose kernel logs a wait that fails shows.
PAIR = []


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    work = tmp_path_factory.mktemp("qemu")
    found = qemu_bed.prepare(str(work), KO_DIR)
    if isinstance(found, str):
        qemu_bed.missing(found)
    if not os.path.isfile(PEER):
        qemu_bed.missing("mirkern-peer not built")
    kernel, initrd = found
    os.makedirs(SHARED, exist_ok=True)
    ports = [free_port(), free_port()]
    guests = []
    try:
        for i in (0, 1):
            disks = []
            for name, mb in (("vda", NMP6_MB), ("vdb", DP_MB), ("vdc", CP_MB), ("vdd", CP_MB)):
                path = str(work / f"p{i + 1}-{name}.img")
                with open(path, "wb") as f:
                    f.truncate(mb << 20)
                disks.append((name, path, ""))
            guests.append(qemu_bed.Guest(str(work), kernel, initrd, name=f"p{i + 1}",
                                         nics=qemu_bed.socket_nics(i, ports), disks=disks,
                                         wait=False))
        for g in guests:
            g.wait_ready()
        for i, g in enumerate(guests):
            for k in (0, 1):
                g.ok(f"ip link set eth{k} up && ip addr add {ADDR[i][k]}/24 dev eth{k}")
        for k in (0, 1):
            guests[0].reach(ADDR[1][k])
        PAIR[:] = guests
        yield guests
    finally:
        for g in guests:
            if g.proc.poll() is not None:  # what an ended guest wrote last
                g.console += g.proc.stdout.read()
            print(g.name, "qemu status", g.proc.poll(), g.tail(8000))
            g.exit()
        shutil.rmtree(SHARED, ignore_errors=True)


def call(g, minor, cmd, *record):
    return nmpctl(g, "rec", minor, cmd, *record)


def record_word(seen, offset):
    return struct.unpack_from("<i", bytes.fromhex(seen["record"]), offset)[0]


def sync_word(g):
    seen = call(g, 5, 66, 0, 0)
    assert seen["word"] == OK, seen
    return record_word(seen, 4)


def fresh_cps(g):
    """Zeroed CPs, as a new mirror has them: an earlier case's last-update stamp would make
    the driver leave every write unmirrored."""
    for cp in ("vdc", "vdd"):
        g.ok(f"dd if=/dev/zero of=/dev/{cp} bs=1M count={CP_MB} oflag=direct 2>/dev/null")


def up(g, i, *fields, two=False, ack_timeout=ACK_TIMEOUT):
    """NMP5 towards the other guest over MDC1 (and MDC2), sized, a clean bitmap, its I/O
    port open; the agent's stand-in lets writes held for a lost peer go on at once."""
    fresh_cps(g)
    g.ok("dmesg -c >/dev/null; insmod /mods/mirkern.ko nmp_minor=5,6")
    other = 1 - i
    addresses = [ADDR[i][0], ADDR[other][0]] + ([ADDR[i][1], ADDR[other][1]] if two else [])
    # the receiver's expiry of ACK2 waits every second
    seen = nmpctl(g, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024, *addresses,
                  f"ack_timeout={ack_timeout}", "interval=1", *fields)
    assert seen["102"] == [0, OK] and seen["5"] == [0, OK], seen
    assert call(g, 5, 3, 0, 0)["word"] == OK
    g.ok(f"{NMPCTL} agent 5 </dev/null >/dev/null 2>&1 & echo $! >/tmp/agent.pid")


def stop_agent(g):
    # given time to close the node, which would keep the module in use
    g.run("kill $(cat /tmp/agent.pid) 2>/dev/null; rm -f /tmp/agent.pid; sleep 2")


def down(g):
    if g.proc.poll() is None:
        stop_agent(g)
        g.ok("rmmod mirkern", timeout=300)
        assert g.ok("ls -d /proc/mirkern* /sys/block/NMP* 2>/dev/null; true").strip() == ""


def ports(g, cmd, flag):
    assert call(g, 5, cmd, 0, flag, 0, 0, 0)["word"] == OK


def com_port_open(g):
    seen = call(g, 5, 40, 0, 0, 0, 0, 0)
    assert seen["word"] == OK
    return record_word(seen, 4) == 1


def diff(g, minor=5):
    seen = nmpctl(g, "diff", minor)
    assert seen["word"] == OK
    return seen["diff"]


def log(g):
    return "\n".join(g.dmesg())


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise AssertionError(f"no {what} in {timeout}s" + "".join(
                f"\n--- {g.name}:\n{last_words(g)}" for g in PAIR))
        time.sleep(0.5)


def last_words(g):
    if g.stuck or g.proc.poll() is not None:
        return g.crash()
    return log(g)[-3000:]


def write(g, sector, length, seed, form=""):
    assert nmpctl(g, "write", "/dev/NMP5", sector * 512, length, seed, form) == \
        {"written": length}


def data_on(g, path, sector, length):
    return bytes.fromhex(nmpctl(g, "read", path, sector * 512, length)["data"])


def switch(g, priority):
    seen = call(g, 5, 79, 0, priority)
    return seen["result"], seen["word"] & 0xFFFFFFFF, record_word(seen, 4)


def clean_dmesg(g):
    text = log(g)
    for bad in ("Oops", "BUG:", "WARNING:", "KASAN", "general protection"):
        assert bad not in text, text[-6000:]


def both_ports_open(a, b):
    return com_port_open(a) and com_port_open(b)


@pytest.fixture
def hb_pair(pair):
    a, b = pair
    try:
        for i, g in enumerate(pair):
            up(g, i, *FAST_HB, two=True, ack_timeout=HB_ACK_TIMEOUT)
        wait_for("N/W ports opened by the heartbeat", lambda: both_ports_open(a, b), 120)
        yield a, b
    finally:
        for link in ("ic1", "ic2"):
            a.monitor(f"set_link {link} on")
        for g in pair:
            print(g.name, log(g)[-4000:] if g.proc.poll() is None else "")
            down(g)


def test_link_loss_closes_the_port_and_a_recovery_after_it_leaves_no_difference(hb_pair):
    a, b = hb_pair
    text = log(a)
    # the port opened on an HB response, which the first cycle never asks for
    assert text.index("<event: 154> NMP5 N/W port opened.") > \
        text.index(f"USING {MDC1} :29031(HB)")
    write(a, 8, 4096, 0x66)
    for link in ("ic1", "ic2"):
        a.monitor(f"set_link {link} off")
    start = time.monotonic()
    write(a, 4096, 4096, 0x67)  # sent, its ACK1 never comes
    # given up by the heartbeat (2 MDCs x 2 tries x 2 s), long before ack_timeout
    assert time.monotonic() - start < HB_ACK_TIMEOUT - 10
    wait_for("event 242", lambda: "<event: 242> NMP5 all of the networks are ERROR." in log(a),
             60)
    assert not com_port_open(a)
    write(a, 8192, 4096, 0x68)  # not mirrored at all
    wait_for("the bits of both writes", lambda: diff(a) == 2, 60)
    opened = log(a).count("<event: 154>")
    for link in ("ic1", "ic2"):
        a.monitor(f"set_link {link} on")
    wait_for("the ports reopened", lambda: both_ports_open(a, b), 120)
    text = log(a)
    assert text.count("<event: 154>") == opened + 1
    assert text.count("<event: 242>") == 1
    assert "<event: 151>" not in text
    # the recovery after it: call 60, then call 10 for each run of set bits
    seen = nmpctl(a, "recover", 5, "/dev/vdc", timeout=600)
    assert seen["60"] == [0, OK], seen
    assert seen["10"] and all(r[2:] == [0, OK] for r in seen["10"]), seen
    assert (diff(a), diff(b)) == (0, 0)
    assert a.ok(DIGEST, 300).split()[0] == b.ok(DIGEST, 300).split()[0]
    # The recovery cleared its bits on the CP while the bitmap cache still held the unit
    # they lie in (the whole 64 MiB DP is one unit): 1 MiB written apart afterwards must
    # mark its own 32 bits and bring none of the recovered ones back.
    for link in ("ic1", "ic2"):
        a.monitor(f"set_link {link} off")
    wait_for("the N/W port closed again", lambda: not com_port_open(a), 120)
    write(a, 65536, 1 << 20, 0x69)
    wait_for("the later write's 32 bits alone", lambda: diff(a) == 32, 60)
    for g in (a, b):
        clean_dmesg(g)


def test_writes_apart_after_a_full_recovery_mark_only_their_own_bits(pair):
    """The whole DP written while the peer refuses, all of it recovered, then the peer's
    N/W port closed again: four 1 MiB writes leave their 128 bits, not the whole DP, and
    the recovery after them copies their 4 MiB alone. The bitmap's one unit is in the cache
    throughout, all ones until the recovery clears it."""
    a, b = pair
    try:
        up(a, 0, QUIET_HB)
        up(b, 1, QUIET_HB)
        for g in pair:
            ports(g, 5, PORT_IO | PORT_COM)
        ports(b, 6, PORT_COM)
        a.ok(f"/usr/bin/dd if=/dev/zero of=/dev/NMP5 bs=1M count={DP_MB} oflag=direct", 600)
        total = DP_MB << 11 >> 6
        wait_for("every bit", lambda: diff(a) == total, 60)
        for g in pair:
            ports(g, 5, PORT_COM)
        seen = nmpctl(a, "recover", 5, "/dev/vdc", timeout=900)
        assert seen["10"] == [[0, total - 1, 0, OK]], seen
        assert (diff(a), diff(b)) == (0, 0)
        ports(b, 6, PORT_COM)
        sectors = [4096, 16384, 40960, (DP_MB << 11) - 2048]
        for k, sector in enumerate(sectors):
            write(a, sector, 1 << 20, k + 1)
        # bits only accumulate: once there are 128, every write's are in
        wait_for("the four writes' bits", lambda: diff(a) >= 4 * 32, 60)
        assert (diff(a), nmpctl(a, "runs", 5, "/dev/vdc")["runs"]) == \
            (4 * 32, [[s // 64, s // 64 + 31] for s in sectors])
        for g in pair:
            ports(g, 5, PORT_COM)
            collector(g, 4244)  # its counters from 0
        seen = nmpctl(a, "recover", 5, "/dev/vdc", timeout=600)
        assert seen["10"] == [[s // 64, s // 64 + 31, 0, OK] for s in sectors], seen
        assert (diff(a), diff(b)) == (0, 0)
        apart = len(sectors) << 20
        assert struct.unpack_from("<Q", counters(a, 4244), 56)[0] == apart, "recovery read on A"
        assert struct.unpack_from("<Q", counters(b, 4244), 48)[0] == apart, "written on B"
        assert a.ok(DIGEST, 300).split()[0] == b.ok(DIGEST, 300).split()[0]
        for g in pair:
            clean_dmesg(g)
    finally:
        for g in pair:
            down(g)


def test_mdc_switch_and_losing_mdc1_move_every_connection(hb_pair):
    a, b = hb_pair
    seeds = {}

    def mirrored(sector):
        seeds[sector] = sector // 64 + 1
        write(a, sector, 4096, seeds[sector])

    mirrored(0)
    assert switch(a, 0) == (0, OK, 2)
    mirrored(64)
    assert switch(a, 0) == (0, OK, 1)
    mirrored(128)
    connections = log(a).count("(DATA)")
    assert switch(a, 1) == (-1, 0x80001A, 1)  # the MDC in use: nothing is dropped
    mirrored(192)
    assert log(a).count("(DATA)") == connections
    marks = len(log(a)), len(log(b))
    a.monitor("set_link ic1 off")
    wait_for("both heartbeats over MDC2",
             lambda: f"USING {MDC2} :29031(HB)" in log(a)[marks[0]:] and
             f"USING {B_MDC2} :29031(HB)" in log(b)[marks[1]:], 120)
    for sector in (256, 320, 384):
        mirrored(sector)
    text = log(a)[marks[0]:]
    assert f"ERROR {MDC1} :29031(HB)" in text
    assert text.count(f"USING {MDC2} :29051(DATA)") == 1
    for sector, seed in seeds.items():
        assert data_on(b, "/dev/vdb", sector, 4096) == pattern(seed, 4096), sector
    assert diff(a) == 0
    for g in (a, b):
        clean_dmesg(g)


def test_a_reply_heard_by_another_nmp_on_the_same_address_keeps_an_mdc(pair):
    """NMP6 checks an address nobody holds, beside NMP5 whose MDC to the second guest leaves
    from the same own_ip: NMP5's replies keep NMP6's MDC out of error until ic1 is cut."""
    a, _ = pair
    fresh_cps(a)
    a.ok("dmesg -c >/dev/null; insmod /mods/mirkern.ko nmp_minor=5,6")
    try:
        seen = nmpctl(a, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024, ADDR[0][0], ADDR[1][0],
                      "hb=1,1,3")
        assert seen["102"] == [0, OK], seen
        seen = nmpctl(a, "init", 6, "/dev/vda", "/dev/vdd", ADDR[0][0], "198.18.1.3", "hb=1,1,3",
                      "ports=29052,29032,29072")  # NMP5's are refused
        assert seen["102"] == [0, OK], seen

        def mdc_status(minor):
            seen = call(a, minor, 9, 0, 1, 4, *[0] * 9)
            assert seen["word"] == OK
            return record_word(seen, 12 + 32)

        end = time.monotonic() + 3 * 3 + 4  # past several of NMP6's whole echo checks
        while time.monotonic() < end:
            assert mdc_status(6) != 2
        a.monitor("set_link ic1 off")
        wait_for("both MDCs in error", lambda: mdc_status(5) == 2 and mdc_status(6) == 2, 90)
    finally:
        a.monitor("set_link ic1 on")
        down(a)


def sync_data_counts(g):
    """Bytes of sync data sent and their original length, from "/proc/mirkernperf"."""
    text = g.ok("cat /proc/mirkernperf/NMP5")
    line = next(line for line in text.splitlines() if line.startswith("[  SyncData]"))
    sent, original = line.split("=")[1].split("/")
    return int(sent), int(original)


def collector(g, pid):
    assert call(g, 5, 81, 0, 1, 1, 0x3FFFFFFF, pid, 60)["word"] == OK


def counters(g, pid):
    """A collector's 252-byte snapshot (call 82)."""
    seen = call(g, 5, 82, 0, pid, *[0] * 63)
    assert seen["word"] == OK
    return bytes.fromhex(seen["record"])[8:]


def test_compressed_async_writes_and_compressed_recovery_parts(pair):
    a, b = pair
    try:
        up(a, 0, QUIET_HB, "sync_mode=0")
        up(b, 1, QUIET_HB)
        for g in pair:
            ports(g, 5, PORT_IO | PORT_COM)
        assert call(a, 5, 75, 0, 1, -1)["word"] == OK
        collector(a, 4243)
        # a vector that does not shrink goes as its length and the data itself
        write(a, 8, 4096, 16, "random")
        wait_for("the plain vector", lambda: sync_data_counts(a) == (4096 + 4, 4096), 60)
        writes = [(8, 4096), (1024, 65536), (4096, 32768), ((DP_MB << 11) - 16, 8192)]
        for k, (sector, length) in enumerate(writes[1:]):
            write(a, sector, length, k + 1, "zeros")
        written = sum(length for _, length in writes)
        wait_for("every write sent", lambda: sync_data_counts(a)[1] == written, 60)
        sent, _ = sync_data_counts(a)
        assert sent < written // 4, (sent, written)
        wait_for("every ACK1 and ACK2", lambda: (diff(a), diff(b)) == (0, 0), ACK_TIMEOUT + 60)
        for sector, length in writes:
            assert data_on(b, "/dev/vdb", sector, length) == \
                data_on(a, "/dev/vdb", sector, length), sector
        text = log(b)
        assert "<event: 227>" not in text and "<event: 224>" not in text
        # one MDC, in use: nothing to switch to
        assert switch(a, 0)[1] == 0x800019
        assert "(All the other network ERROR)" in log(a)

        # recovery with compression flag 2: the zero-heavy parts go as command 15
        ports(a, 6, PORT_COM)
        write(a, 9000, 65536, 9, "zeros")
        write(a, 20000, 4096, 20, "random")
        bits = sorted({s // 64 for first, length in ((9000, 65536), (20000, 4096))
                       for s in range(first, first + length // 512)})
        wait_for("the unmirrored writes' bits", lambda: diff(a) == len(bits), 60)
        ports(a, 5, PORT_COM)
        assert call(a, 5, 75, 0, 2, -1)["word"] == OK
        for g in pair:
            collector(g, 4242)  # its counters from 0
        seen = nmpctl(a, "recover", 5, "/dev/vdc", timeout=600)
        assert all(r[2:] == [0, OK] for r in seen["10"]), seen
        assert (diff(a), diff(b)) == (0, 0)
        recovered = len(bits) * 64 * 512
        a_perf, b_perf = counters(a, 4242), counters(b, 4242)
        assert struct.unpack_from("<Q", a_perf, 56)[0] == recovered, "recovery read on A"
        assert struct.unpack_from("<Q", b_perf, 48)[0] == recovered, "recovery written on B"
        original, sent = struct.unpack_from("<2Q", a_perf, 104)
        assert original == recovered and sent < original, (original, sent)
        for first, length in ((9000, 65536), (20000, 4096)):
            assert data_on(b, "/dev/vdb", first, length) == data_on(a, "/dev/vdb", first, length)
        for g in pair:
            clean_dmesg(g)
    finally:
        for g in pair:
            down(g)


def test_asynchronous_rewrites_of_a_block_leave_the_last_one_on_both_dps(pair):
    """Each block written 20 times back to back in asynchronous mode, where A's writer sees
    each write end on A's DP alone: B's disk may end two of its received writes of one block
    in either order, and B must keep the last, as A does."""
    a, b = pair
    try:
        up(a, 0, QUIET_HB, "sync_mode=0")
        up(b, 1, QUIET_HB)
        for g in pair:
            ports(g, 5, PORT_IO | PORT_COM)
        blocks, times = 64, 20
        assert nmpctl(a, "rewrites", "/dev/NMP5", 1024, blocks, times, timeout=600) == \
            {"written": blocks * times}
        # every ACK1 in: each received write has ended on B's DP
        assert call(a, 5, 53, 0)["word"] == OK
        last = [[block, times - 1] for block in range(1024, 1024 + blocks)]
        assert nmpctl(a, "stamps", "/dev/vdb", 1024, blocks)["stamps"] == last
        assert nmpctl(b, "stamps", "/dev/vdb", 1024, blocks)["stamps"] == last
        assert (diff(a), diff(b)) == (0, 0)
        for g in pair:
            clean_dmesg(g)
    finally:
        for g in pair:
            down(g)


def test_a_recovery_part_waits_for_a_write_in_flight_on_it(pair):
    """The first guest's DP writes are throttled by qemu, so that a one-sector write stays in
    flight on the disk while call 10 recovers its bit: the part is read only after it."""
    a, b = pair
    try:
        # the throttled writes complete locally long after their ACK1
        up(a, 0, QUIET_HB, ack_timeout=HB_ACK_TIMEOUT)
        up(b, 1, QUIET_HB, ack_timeout=HB_ACK_TIMEOUT)
        for g in pair:
            ports(g, 5, PORT_IO | PORT_COM)
        write(a, 192, 4096, 1)
        collector(a, 4249)
        # the one-sector write's data, for dd
        octal = "".join(f"\\{b:03o}" for b in pattern(3, 512))
        a.ok(f"printf '{octal}' >/tmp/sector200 && [ $(wc -c </tmp/sector200) -eq 512 ]")
        # 4 KiB/s: a 64 KiB write fills the bucket, and the next write waits about 16 s
        a.monitor("block_set_io_throttle vdb 0 0 4096 0 0 0")
        try:
            write(a, 4096, 65536, 2)
            # The write in flight on the DP that call 10 meets is the one-sector write, held
            # by the throttle for the 64 KiB write's bytes: the DP was seen still busy with
            # the 64 KiB one when the next command came at once, and call 10 follows the
            # one-sector write's arrival on the DP without a Python start between them. The
            # write is dd's: a Python started for it can take longer than the throttle's
            # 16 s on a loaded machine, and the write then meets a DP free again. One
            # command, so that the shell waits for the background write to end (that
            # alone: the agent's stand-in runs on).
            in_flight = "$(awk '{print $2}' /sys/block/vdb/inflight)"
            recover = ("call", 5, 10, 0, 3, 3)
            out = a.ok(f"n=0; while [ {in_flight} -ne 0 ] && [ $n -lt 600 ]; do sleep 0.1; "
                       "n=$((n + 1)); done; "
                       "dd if=/tmp/sector200 of=/dev/NMP5 bs=512 seek=200 count=1 "
                       "oflag=direct conv=notrunc status=none & "
                       f"w=$!; n=0; while [ {in_flight} -eq 0 ] && [ $n -lt 300 ]; do "
                       f"sleep 0.1; n=$((n + 1)); done; echo in flight after $n; "
                       f"{request(a, *recover)}; wait $w", 300)
            seen = answer(a, recover, out)
        finally:
            a.monitor("block_set_io_throttle vdb 0 0 0 0 0 0")
        assert seen["word"] == OK, seen
        seen = counters(a, 4249)
        waited = struct.unpack_from("<Q", seen, 212)[0]
        assert waited >= 1000, (waited, "the write's wait for the recovery",
                                struct.unpack_from("<Q", seen, 204)[0], out)
        assert (diff(a), diff(b)) == (0, 0)
        assert data_on(b, "/dev/vdb", 192, 4096) == data_on(a, "/dev/vdb", 192, 4096)
        assert data_on(b, "/dev/vdb", 200, 512) == pattern(3, 512)
        for g in pair:
            clean_dmesg(g)
    finally:
        print(log(a)[-4000:])
        for g in pair:
            down(g)


def test_file_system_copy_gives_a_standby_that_passes_fsck(pair):
    a, b = pair
    a.ok("/usr/sbin/mke2fs -F -q -t ext4 -O ^64bit -b 4096 /dev/vdb", 300)
    a.ok("/usr/sbin/debugfs -w -R 'write /etc/services services' /dev/vdb", 300)
    a.ok("blockdev --flushbufs /dev/vdb")
    try:
        up(a, 0, QUIET_HB)
        up(b, 1, QUIET_HB)
        for g in pair:
            ports(g, 5, PORT_IO | PORT_COM)
        name = struct.unpack("<4i", b"ext4".ljust(16, b"\0"))
        seen = call(a, 5, 77, 0, *name, 0, 0, 0, 0, 0, 0)
        assert seen["word"] == OK, seen
        rec = bytes.fromhex(seen["record"])
        assert rec[4:8] == b"ext4"
        runs = nmpctl(a, "runs", 5, "/dev/vdc")["runs"]
        set_bits = sum(last - first + 1 for first, last in runs)
        assert set_bits == struct.unpack_from("<i", rec, 40)[0]
        assert 0 < set_bits < (DP_MB << 11) // 64 // 2, "only the used blocks are copied"
        wait_for("the bitmap's count", lambda: diff(a) == set_bits, 60)
        seen = nmpctl(a, "recover", 5, "/dev/vdc", timeout=900)
        assert seen["60"] == [0, OK] and all(r[2:] == [0, OK] for r in seen["10"]), seen
        assert (diff(a), diff(b)) == (0, 0)
        b.ok("blockdev --flushbufs /dev/vdb")
        rc, out = b.run("/usr/sbin/e2fsck -fn /dev/vdb", 300)
        assert rc == 0, out
        sums = b.ok("/usr/sbin/debugfs -R 'cat services' /dev/vdb 2>/dev/null | md5sum; "
                    "md5sum </etc/services", 300).split()
        assert sums[0] == sums[2], sums
    finally:
        for g in pair:
            down(g)


PEERS = [0]


def peer(g, *steps, own=ADDR[1][0], other=ADDR[0][0]):
    """mirkern-peer in guest `g` in the background, from a script the guest reads over 9p
    (its byte strings are longer than a console line); back once it listens."""
    PEERS[0] += 1
    script = os.path.join(SHARED, f"peer{PEERS[0]}.sh")
    argv = [PEER, "--own", own, "--other", other, *map(str, steps)]
    with open(script, "w") as f:
        # not the shell's last command, so that the shell stays its parent (the peer ends
        # when its parent is the guest's init)
        f.write(f"{' '.join(shlex.quote(a) for a in argv)} >/tmp/peer.out 2>&1\n"
                "echo $? >/tmp/peer.rc\n")
    g.ok("rm -f /tmp/peer.out /tmp/peer.rc")
    g.ok(f"sh {script} </dev/null >/dev/null 2>&1 &")
    if "listen" in steps:
        wait_guest(g, "grep -q '^listening' /tmp/peer.out 2>/dev/null || test -e /tmp/peer.rc"
                   " && echo up", "up")


def peer_lines(g, timeout=180):
    """What the peer printed after it listened, once it ended well."""
    wait_guest(g, "test -e /tmp/peer.rc && echo ended", "ended", timeout)
    out = g.ok("cat /tmp/peer.out")
    assert g.ok("cat /tmp/peer.rc").strip() == "0", out
    return [line for line in out.replace("\r", "").splitlines() if line != "listening"]


@pytest.fixture
def solo(pair):
    """The first guest's NMP5 with its N/W port open; mirkern-peer in the second guest plays
    the other driver."""
    a, b = pair
    up(a, 0, QUIET_HB)
    ports(a, 5, PORT_IO | PORT_COM)
    try:
        yield a, b
    finally:
        try:
            print(log(a)[-4000:])
            down(a)
        finally:
            if b.proc.poll() is None:  # a peer left by a failure
                b.run("kill $(pidof mirkern-peer) 2>/dev/null; sleep 2")


def test_malformed_input_ends_only_its_connection(solo):
    a, b = solo
    steps, expected, answered = ["listen"], [], False
    for _, data, _, ack1 in MALFORMED:
        steps += ["open", "raw", data.hex(), "expect-end", 10000]
        expected.append("ended")
        if ack1:
            steps += (["read-head", 20000] if answered else ["accept", 20000, "read-head", 20000])
            expected += ([] if answered else ["negotiated"]) + ["head cmd=1 id=0x5000001 result=1"]
            answered = True
    peer(b, *steps)
    assert peer_lines(b) == expected
    text = log(a)
    for name, _, line, _ in MALFORMED:
        assert text.count(line) == 1, name
    # A source that is no other_ip of the NMP: closed before anything is read.
    a.ok("dmesg -c >/dev/null")
    peer(b, "connect", "raw", head(14, 512, 1).hex(), "expect-end", 10000,
         own=ADDR[1][1], other=ADDR[0][1])
    assert peer_lines(b) == ["ended"]
    assert "<event: 22" not in log(a)

    # Malformed recovery streams: each answered with command 4 result 1.
    steps, expected = ["listen"], []
    for i, (_, malformed) in enumerate(RECOVERY_MALFORMED):
        steps += ["open", "raw", (NEGOTIATION + malformed).hex(), "expect-end", 10000]
        steps += (["accept", 20000] if i == 0 else []) + ["read-head", 20000]
        expected += ["ended"] + (["negotiated"] if i == 0 else []) + ["head cmd=4 id=0x7 result=1"]
    peer(b, *steps)
    assert peer_lines(b) == expected
    assert log(a).count("failed to receive recovery head data (err=-22: Invalid argument)") == 5
    assert diff(a) == 0

    # The driver still serves: a valid write is taken and acknowledged.
    peer(b, "listen", "accept", 20000, "read-write", 20000, "connect", "ack1", 0, "sleep", 500)
    write(a, 24, 4096, 3)
    assert peer_lines(b) == ["negotiated", "write cmd=14 id=0x5000000 sector=24 bytes=4096"]
    assert diff(a) == 0
    clean_dmesg(a)


def test_a_connection_from_an_unprivileged_port_is_closed_unread(solo):
    """Any user of the peer server can leave from its address, only root from a port below
    1024: the module's own connections do (mirkern-peer's accept requires it), and one from
    another port is closed before anything is read, logged once however often it comes."""
    a, b = solo
    a.ok("dmesg -c >/dev/null")
    for _ in range(2):
        peer(b, "--from-port", 0, "connect", "raw", head(14, 512, 1).hex(), "expect-end", 10000)
        assert peer_lines(b) == ["ended"]
    assert log(a).count("refused data receive connection from port") == 1
    peer(b, "listen", "accept", 20000, "read-write", 20000, "connect", "ack1", 0, "sleep", 500)
    write(a, 24, 4096, 3)
    assert peer_lines(b) == ["negotiated", "write cmd=14 id=0x5000000 sector=24 bytes=4096"]
    assert diff(a) == 0
    clean_dmesg(a)


def test_a_silent_peer_leaves_the_write_to_its_ack1_timeout_and_breaks_the_mirror(solo):
    a, b = solo
    a.ok("dd if=/dev/zero of=/dev/vdb bs=4096 seek=6 count=1 oflag=direct 2>/dev/null")
    # The peer takes the write whole and never answers it, its heartbeat aside.
    peer(b, "listen", "accept", 20000, "read-write", 20000, "sleep", (ACK_TIMEOUT + 20) * 1000)
    # Until the peer answers or the write is given up, this DP keeps the old block: were
    # this side to go down meanwhile, the peer, which may never have got the write, and it
    # would differ where no bitmap says so. Watched in the guest beside the write, stopped
    # well before the time-out.
    watch = (f"end=$(($(date +%s) + {ACK_TIMEOUT - 3})); while [ $(date +%s) -lt $end ]; do "
             "dd if=/dev/vdb bs=4096 skip=6 count=1 iflag=direct 2>/dev/null | md5sum; "
             "sleep 0.5; done")
    a.ok(f"rm -f /tmp/before.sum; ({watch}) >/tmp/before.sum 2>&1 &")
    start = time.monotonic()
    write(a, 48, 4096, 5)
    took = time.monotonic() - start
    # Answered once ACK1 was given up: not before, and not at the block layer's own limit.
    assert ACK_TIMEOUT - 1 <= took < ACK_TIMEOUT + 30, took
    sums = [w for w in a.ok("cat /tmp/before.sum").split() if w != "-"]
    assert len(sums) >= 2 and set(sums) == {hashlib.md5(bytes(4096)).hexdigest()}, \
        "written here before its ACK1"
    assert data_on(a, "/dev/vdb", 48, 4096) == pattern(5, 4096)
    text = log(a)
    assert text.count("NMP5 ACK1 timeout.") == 1, text[-4000:]
    assert "NMP5 mirror break, writing mirror_break_time" in text, text[-4000:]
    # The last-update and mirror-break times the status is judged by.
    lines = a.ok("cat /proc/mirkerninner").splitlines()
    at = lines.index("/dev/NMP5")
    _, last_update, mirror_break = map(int, lines[at + 2 + int(lines[at + 1])].split()[:3])
    assert last_update and mirror_break
    assert diff(a) == 1
    peer_lines(b)
    clean_dmesg(a)


def test_an_unconfirmed_write_is_held_until_the_break_is_known(solo):
    # Acknowledged from this disk alone at the ACK1 time-out, the write would be lost if
    # this side went down before anybody knew the peer stale: it is held whole (no answer,
    # no local write, no stamp) until the agent's word.
    a, b = solo
    stop_agent(a)
    a.ok("dd if=/dev/zero of=/dev/vdb bs=4096 seek=8 count=1 oflag=direct 2>/dev/null")
    peer(b, "listen", "accept", 20000, "read-write", 20000, "sleep", (ACK_TIMEOUT + 40) * 1000)
    a.ok(f"{NMPCTL} write /dev/NMP5 {64 * 512} 4096 7 >/tmp/held.out 2>&1 & sleep 1")
    wait_for("the ACK1 time-out", lambda: "NMP5 ACK1 timeout." in log(a), ACK_TIMEOUT + 30)
    wait_for("the write held", lambda: sync_word(a) & HELD, 30)
    assert a.ok("cat /tmp/held.out").strip() == "", "answered with the break unknown"
    assert "NMP5 mirror break not known yet, holding unmirrored writes." in log(a)
    assert "mirror break, writing mirror_break_time" not in log(a)
    assert data_on(a, "/dev/vdb", 64, 4096) == bytes(4096), "written here alone"
    seen = call(a, 5, 67, 0, (sync_word(a) & ~HELD) | GO)
    assert seen["word"] == OK, seen
    wait_guest(a, "cat /tmp/held.out", json.dumps({"written": 4096}), 60)
    assert not sync_word(a) & HELD
    assert data_on(a, "/dev/vdb", 64, 4096) == pattern(7, 4096)
    text = log(a)
    assert "NMP5 1 held writes go on unmirrored." in text, text[-4000:]
    assert "NMP5 mirror break, writing mirror_break_time" in text, text[-4000:]
    # The word the agent's call stored carries the break the held write stamped.
    released = text[text.index("NMP5 1 held writes go on unmirrored."):]
    assert "NMP5 sync switch flag is set to OFF. <-B--s>" in released, released[:2000]
    assert sync_word(a) & 0x8, hex(sync_word(a))
    wait_for("the write's bit", lambda: diff(a) == 1, 30)
    peer_lines(b, timeout=ACK_TIMEOUT + 120)
    clean_dmesg(a)


def test_a_received_write_whose_ack2_is_withheld_is_marked_after_ack_timeout(solo):
    a, b = solo
    data = bytes(range(256)) * 16
    stream = NEGOTIATION + head(14, 4096, 1, sector=40, rid=0x05000009) + words(4096, 0) + data
    peer(b, "listen", "open", "raw", stream.hex(), "accept", 20000, "read-head", 20000)
    assert peer_lines(b) == ["negotiated", "head cmd=1 id=0x5000009 result=0"]  # no ACK2
    assert diff(a) == 0, "marked before ack_timeout"
    assert data_on(a, "/dev/vdb", 40, 4096) == data
    wait_for("the unconfirmed range's bit", lambda: diff(a) == 1, ACK_TIMEOUT + 60)
    assert nmpctl(a, "runs", 5, "/dev/vdc")["runs"] == [[0, 0]]
    clean_dmesg(a)


def module_loaded(g):
    return g.proc.poll() is None and g.run("grep -q '^mirkern ' /proc/modules")[0] == 0


STREAM_BITS = 2048  # one write per bit of the 64 MiB DP: far more than the unload takes


def test_an_unload_with_writes_in_flight_ends_cleanly_and_leaves_them_marked(pair):
    """The second guest's module is unloaded while the first streams synchronous writes to
    it, one bitmap bit each: the receiving threads end mid-stream and the unload completes,
    every write on the first is answered, and what the peer did not confirm is marked, so
    that each clean bit is a block both DPs hold alike."""
    a, b = pair
    try:
        for i, g in enumerate(pair):
            # equal DPs to begin with: earlier cases left writes on one side alone
            g.ok(f"dd if=/dev/zero of=/dev/vdb bs=1M count={DP_MB} oflag=direct 2>/dev/null",
                 300)
            up(g, i, *FAST_HB, two=True, ack_timeout=HB_ACK_TIMEOUT)
        wait_for("N/W ports opened by the heartbeat", lambda: both_ports_open(a, b), 120)
        a.ok(f"({NMPCTL} bits /dev/NMP5 0 {STREAM_BITS} >/tmp/stream.out 2>&1; "
             "echo $? >/tmp/stream.rc) &")
        wait_for("the stream on the peer's DP",
                 lambda: data_on(b, "/dev/vdb", 8 * 64, 512) == bytes([9]) * 512, 120)
        stop_agent(b)  # it opens the NMP, which holds the module
        start = time.monotonic()
        rc, out = b.run("rmmod mirkern", timeout=300)
        assert rc == 0, out
        print(f"unload under the stream: {time.monotonic() - start:.1f} s")
        assert b.ok("ls -d /proc/mirkern* /sys/block/NMP* 2>/dev/null; true").strip() == ""
        clean_dmesg(b)
        wait_guest(a, "test -e /tmp/stream.rc && echo ended", "ended", 600)
        out = a.ok("cat /tmp/stream.rc /tmp/stream.out")
        assert out.split()[0] == "0" and json.loads(out.strip().splitlines()[-1]) == \
            {"written": STREAM_BITS}, out
        runs = nmpctl(a, "runs", 5, "/dev/vdc")["runs"]
        assert len(runs) == 1 and runs[0][1] == STREAM_BITS - 1, runs
        first = runs[0][0]
        print(f"{first} writes confirmed before the unload")
        assert 9 <= first < STREAM_BITS - 1, (first, "the stream ended before the unload")
        assert diff(a) == STREAM_BITS - first
        clean = f"dd if=/dev/vdb bs=32K count={first} iflag=direct 2>/dev/null | md5sum"
        assert a.ok(clean, 300).split()[0] == b.ok(clean, 300).split()[0]
        clean_dmesg(a)
    finally:
        down(a)
        if module_loaded(b):
            down(b)


def test_killed_peer_leaves_every_unacknowledged_write_marked(pair):
    """Last: it ends the second guest."""
    a, b = pair
    try:
        for i, g in enumerate(pair):
            up(g, i, *FAST_HB, two=True, ack_timeout=HB_ACK_TIMEOUT)
        wait_for("N/W ports opened by the heartbeat", lambda: both_ports_open(a, b), 120)
        # one bitmap bit (64 sectors) per write, one after the other
        assert nmpctl(a, "bits", "/dev/NMP5", 0, 24, timeout=600) == {"written": 24}
        assert diff(a) == 0
        b.proc.kill()  # the whole guest, as a crash ends it
        b.proc.wait(timeout=60)
        assert nmpctl(a, "bits", "/dev/NMP5", 24, 40, timeout=900) == {"written": 40}
        # a write completes only with its ACK1 or once given up: those before the kill were
        # acknowledged and stay clean, every later one is marked
        wait_for("the bits of every write after the kill",
                 lambda: nmpctl(a, "runs", 5, "/dev/vdc")["runs"] == [[24, 63]], 60)
        assert diff(a) == 40
        clean_dmesg(a)
    finally:
        down(a)
