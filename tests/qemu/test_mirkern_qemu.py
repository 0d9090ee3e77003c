"""The mirror driver's Linux module in qemu guests: the services' conformance cases in the
kernel, load and unload, the status files, the block device's answers, control calls and
direct writes and reads through an NMP (vda a second DP, vdb the DP, vdc the CP)."""

import json
import os
import time

import pytest

import qemu_bed
from nmp_guest import NMPCTL, SRC, cp_read, cp_word, free_port, native_word, nmpctl, wait_guest

KO_DIR = os.environ.get("MIRKERN_KO_DIR", "")
DP_MB, CP_MB = 64, 8
OK = 0x800000


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    """(kernel, initramfs, work directory), or a skip with what is missing."""
    work = tmp_path_factory.mktemp("qemu")
    found = qemu_bed.prepare(str(work), KO_DIR, ("mirkern.ko", "mirkern_svctest.ko"))
    if isinstance(found, str):
        qemu_bed.missing(found)
    kernel, initrd = found
    return kernel, initrd, work


def images(work, tag):
    out = {}
    for name, mb in (("vda", DP_MB), ("vdb", DP_MB), ("vdc", CP_MB)):
        path = str(work / f"{tag}-{name}.img")
        with open(path, "wb") as f:
            f.truncate(mb << 20)
        out[name] = path
    return out


def boot(bed, tag, cp_props="", dp_rules="", nics=(), dp_props="", wait=True):
    """A guest with its three disks; `dp_rules` are blkdebug rules for the DP's image."""
    kernel, initrd, work = bed
    disks = images(work, tag)
    dp = disks["vdb"]
    if dp_rules:
        config = work / f"{tag}-blkdebug.cfg"
        config.write_text(dp_rules)
        dp = f"blkdebug:{config}:{dp}"
    return qemu_bed.Guest(str(work), kernel, initrd, name=tag, nics=nics, disks=[
        ("vda", disks["vda"], ""), ("vdb", dp, dp_props), ("vdc", disks["vdc"], cp_props)],
        wait=wait)


@pytest.fixture(scope="module")
def guest(bed):
    g = boot(bed, "g512")
    yield g
    print("\n".join(g.dmesg()))
    assert g.exit() == 3


def test_a_background_job_ending_between_commands_leaves_the_shell_answering(guest):
    # The console's shell, an interactive ash, exits when a child of its own ends while it
    # waits for input: every later command of the guest would run into its deadline.
    guest.ok("sleep 1 &")
    time.sleep(3)
    assert guest.ok("echo answered", timeout=30).strip() == "answered"


def test_services_pass_their_conformance_cases_in_the_kernel(guest):
    guest.ok("dmesg -c >/dev/null; ip link set lo up")  # the socket cases use the loopback
    guest.ok("insmod /mods/mirkern_svctest.ko", timeout=300)
    guest.ok("rmmod mirkern_svctest")
    log = [line for line in guest.dmesg() if "mkc: " in line]
    assert "<6>mkc: done, 0 failed" in log, "\n".join(log)
    assert len([line for line in log if line.endswith(" ok")]) >= 15, "\n".join(log)


def test_load_and_unload(guest):
    guest.ok("dmesg -c >/dev/null")
    guest.ok("insmod /mods/mirkern.ko nmp_minor=5,7")
    assert guest.ok("cat /sys/block/NMP5/size").strip() == "1024"
    assert guest.ok("cat /sys/block/NMP7/size").strip() == "1024"
    assert guest.ok("head -n 1 /proc/mirkerninner").strip() == "0"
    log = guest.dmesg()
    assert "<6>[I] <type: mirkern><event: 101> Registered blkdev with major=218." in log
    assert "<6>[I] <type: mirkern><event: 110> Adding disk NMP7  with major=218 minor=7." in log
    guest.ok("rmmod mirkern")
    assert guest.ok("ls -d /proc/mirkern* /sys/block/NMP* 2>/dev/null; true").strip() == ""
    assert "<6>[I] <type: mirkern><event: 103> Unregistered blkdev with major=218." in \
        guest.dmesg()

    rc, _ = guest.run("insmod /mods/mirkern.ko")
    assert rc != 0
    assert ("<3>[E] <type: mirkern><event: 120> insmod did not pass nmp_minor array to mirkern "
            "with module_param_array.") in guest.dmesg()
    assert guest.ok("ls -d /proc/mirkern* 2>/dev/null; true").strip() == ""


def test_nmp_bring_up_status_files_block_answers_and_a_direct_write(guest):
    guest.ok("dmesg -c >/dev/null")
    guest.ok("insmod /mods/mirkern.ko nmp_minor=5,7")
    try:
        seen = nmpctl(guest, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024)
        assert seen == {"101": [0, OK], "102": [0, OK], "16": [0, OK], "5": [0, OK]}
        # The guest has no 198.18.1.1, so the heartbeat's first echo check cannot bind its
        # ICMP socket: the MDC goes to error and the disconnect time is stamped on the CP.
        wait_guest(guest, "sed -n 4p /proc/mirkerninner | cut -d' ' -f1", "2")
        stamped = cp_read(8192, 4, "tu4")
        wait_guest(guest, f"test \"$({stamped})\" -gt 0 && echo set", "set")
        inner = guest.ok("cat /proc/mirkerninner").splitlines()
        assert inner[:3] == ["1", "/dev/NMP5", "1"]
        assert inner[3].startswith("2 4 0 0 0 ")
        status = inner[4].split()
        assert status[1:] == "0 0 0 1 0 0 0".split()  # the I/O port is open
        assert status[0] == guest.ok(stamped).strip()
        assert any("<event: 220> NMP5 failed to create ICMP socket." in line
                   for line in guest.dmesg())
        assert "/dev/NMP5" in guest.ok("cat /proc/mirkernstat")
        assert guest.ok("cat /sys/block/NMP5/size").strip() == str(DP_MB * 2048)

        # The same CP for a second NMP is refused.
        again = nmpctl(guest, "init", 7, "/dev/vda", "/dev/vdc")
        assert again["102"][1] != OK
        assert any("<event: 184> The same Cluster Partition is specified." in line
                   for line in guest.dmesg())

        blk = nmpctl(guest, "blk", 5)
        assert blk == {"BLKROGET": 0, "BLKGETSIZE": DP_MB * 2048, "BLKSSZGET": 512,
                       "BLKGETSIZE64": DP_MB << 20, "BLKPBSZGET": 512, "BLKFLSBUF": 0}

        # Not privileged: the driver refuses its own calls.
        guest.ok("chmod o+r /dev/NMP5")
        nobody = json.loads(guest.ok(f"/usr/bin/setpriv --reuid=65534 --regid=65534 "
                                     f"--clear-groups {NMPCTL} call 5 3").strip().splitlines()[-1])
        assert nobody["result"] == -1  # EPERM

        # The N/W port is closed: the write lands on the DP unmirrored and marks the CP.
        assert nmpctl(guest, "write", "/dev/NMP5", 4096, 4096, 7) == {"written": 4096}
        on_dp = nmpctl(guest, "read", "/dev/vdb", 4096, 4096)
        through = nmpctl(guest, "read", "/dev/NMP5", 4096, 4096)
        assert on_dp["data"] == through["data"]
        assert bytes.fromhex(on_dp["data"])[:3] == bytes([7, 8, 9])
        wait_guest(guest, cp_read(10240, 1, "tx1"), "80")
        assert cp_word(guest, 8704) > 0
    finally:
        guest.ok("rmmod mirkern", timeout=300)
    assert guest.ok("ls -d /proc/mirkern* /sys/block/NMP* 2>/dev/null; true").strip() == ""


def test_a_4k_cp_keeps_bitmap_and_stamps_at_their_4k_offsets(bed):
    # The DP has 4 KiB physical blocks under 512-byte logical ones: the NMP answers so too.
    guest = boot(bed, "g4k", "logical_block_size=4096,physical_block_size=4096",
                 dp_props="physical_block_size=4096")
    try:
        guest.ok("insmod /mods/mirkern.ko nmp_minor=5,7")
        seen = nmpctl(guest, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024)
        assert seen["102"] == [0, OK] and seen["5"] == [0, OK]
        blk = nmpctl(guest, "blk", 5)
        assert (blk["BLKSSZGET"], blk["BLKPBSZGET"]) == (512, 4096), blk
        assert nmpctl(guest, "write", "/dev/NMP5", 4096, 4096, 3) == {"written": 4096}
        wait_guest(guest, cp_read(20480, 1, "tx1"), "80")
        assert cp_word(guest, 12288) > 0
        assert cp_word(guest, 16384) > 0
        guest.ok("rmmod mirkern", timeout=300)
    finally:
        print(guest.tail(20000))
        assert guest.exit() == 3


def test_a_2mib_write_from_a_huge_page_lands_byte_for_byte(guest):
    guest.ok("insmod /mods/mirkern.ko nmp_minor=5")
    try:
        seen = nmpctl(guest, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024)
        assert seen["102"] == [0, OK] and seen["5"] == [0, OK]
        size = 2 << 20
        assert nmpctl(guest, "write", "/dev/NMP5", 4 << 20, size, 11, "thp") == {"written": size}
        # Both reads go around the driver's page cache; compared by digest in the guest.
        sums = guest.ok(f"dd if=/dev/vdb bs=1M skip=4 count=2 iflag=direct 2>/dev/null | md5sum;"
                        f"{NMPCTL.split()[0]} -c 'import sys; sys.path.insert(0, \"{SRC}/tests/qemu/"
                        f"guest\"); import nmpctl, hashlib; "
                        f"print(hashlib.md5(nmpctl.pattern(11, {size})).hexdigest())'")
        lines = sums.split()
        assert lines[0] == lines[-1], sums
    finally:
        guest.ok("rmmod mirkern", timeout=300)


# Writes touching DP sector 2048 (1 MiB) fail with EIO.
DP_WRITE_ERROR = """[inject-error]
event = "pwritev"
errno = "5"
sector = "2048"
"""


def disk_error_guest(bed, tag, dp_action):
    guest = boot(bed, tag, dp_rules=DP_WRITE_ERROR)
    guest.ok("insmod /mods/mirkern.ko nmp_minor=5")
    seen = nmpctl(guest, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024)
    assert seen["102"] == [0, OK] and seen["5"] == [0, OK], seen
    assert nmpctl(guest, "call", 5, 21, 0, 1, 0, dp_action) == {"result": 0, "word": OK}
    guest.proc.stdin.write(f"{NMPCTL} write /dev/NMP5 {1 << 20} 4096 5\n".encode())
    guest.proc.stdin.flush()
    return guest


def test_a_dp_write_error_with_the_reset_action_requests_a_reset(bed):
    guest = disk_error_guest(bed, "gerr", 0)
    try:
        guest.ok("true")  # the write has ended
        wait_guest(guest, "tail -n 1 /proc/mirkerninner | cut -d' ' -f8", "1")
        assert any(line.startswith("<3>[E] <type: mirkern><event: 160> NMP5 disk I/O error. "
                                   "System reset.") for line in guest.dmesg())
        guest.ok("rmmod mirkern", timeout=300)
    finally:
        print(guest.tail(20000))
        assert guest.exit() == 3


def test_a_dp_write_error_with_the_panic_action_halts_the_guest(bed):
    guest = disk_error_guest(bed, "gpanic", 1)
    try:
        guest.wait_exit(180)
        console = guest.console.decode(errors="replace")
        assert "mirkern: kernel panic" in console
        assert "Kernel panic - not syncing: mirkern: kernel panic" in console
    finally:
        print(guest.tail(20000))
        if guest.proc.poll() is None:
            guest.proc.kill()


PAIR_ACK_TIMEOUT = 10  # seconds: wide for ACK1 under software emulation


def test_two_guests_on_two_links_bring_nmp5_up_towards_each_other_and_unload(bed):
    ports = [free_port(), free_port()]
    guests = []
    try:
        for i in (0, 1):
            guests.append(boot(bed, f"pair{i + 1}", nics=qemu_bed.socket_nics(i, ports),
                               wait=False))
        for g in guests:
            g.wait_ready()
        # Guest i has 198.18.<link>.<i + 1> on eth<link - 1>.
        addr = [[f"198.18.{k}.{i}" for k in (1, 2)] for i in (1, 2)]
        for i, g in enumerate(guests):
            for k in (0, 1):
                g.ok(f"ip link set eth{k} up && ip addr add {addr[i][k]}/24 dev eth{k}")
        for k in (0, 1):
            guests[0].reach(addr[1][k])
        # The monitor cuts a link and restores it.
        guests[0].monitor("set_link ic1 off")
        rc, _ = guests[0].run(f"ping -c 1 -W 3 {addr[1][0]}", timeout=60)
        assert rc != 0
        guests[0].monitor("set_link ic1 on")
        guests[0].reach(addr[1][0])
        for i, g in enumerate(guests):
            g.ok("dmesg -c >/dev/null; insmod /mods/mirkern.ko nmp_minor=5,7")
            other = 1 - i
            seen = nmpctl(g, "up", 5, "/dev/vdb", "/dev/vdc", DP_MB * 1024, addr[i][0],
                          addr[other][0], addr[i][1], addr[other][1],
                          f"ack_timeout={PAIR_ACK_TIMEOUT}")
            assert seen["102"] == [0, OK], seen
            assert nmpctl(g, "call", 5, 74, 0) == {"result": 0, "word": OK}
        for i, g in enumerate(guests):
            inner = g.ok("cat /proc/mirkerninner").splitlines()
            assert inner[2] == "2", inner
            for k in (0, 1):
                own = native_word(addr[i][k])
                peer = native_word(addr[1 - i][k])
                assert inner[3 + k].endswith(f" 4 0 0 0 {own} 0 0 0 {peer}"), inner
            started = [line for line in g.dmesg() if "<event: 130> NMP5 new thread: " in line]
            assert len(started) == 7, started  # synchronous mode: no send-data thread

        # Synchronous mirroring: clean bitmaps, both N/W ports open, 8 MiB of random writes
        # on the first guest; the second's DP ends equal to the first's.
        for g in guests:
            assert nmpctl(g, "call", 5, 3, 0, 0) == {"result": 0, "word": OK}
            assert nmpctl(g, "call", 5, 5, 0, 3, 0, 0, 0) == {"result": 0, "word": OK}
        done = nmpctl(guests[0], "random", "/dev/NMP5", 57, 8 << 20, DP_MB << 20, timeout=900)
        assert done["written"] >= 8 << 20, done
        digest = "dd if=/dev/vdb bs=1M iflag=direct 2>/dev/null | md5sum"
        assert guests[0].ok(digest, 300).split()[0] == guests[1].ok(digest, 300).split()[0]
        # Every ACK1 came in time and every ACK2 too: past ack_timeout and a pass of the
        # standby's expiry no bit is set on either side.
        end = time.monotonic() + PAIR_ACK_TIMEOUT + 3
        while True:
            assert [nmpctl(g, "diff", 5)["diff"] for g in guests] == [0, 0]
            if time.monotonic() > end:
                break
        assert not [line for line in guests[0].dmesg() if "<event: 151>" in line]
        assert not [line for line in guests[1].dmesg() if "<event: 177>" in line]
        for g in guests:
            g.ok("rmmod mirkern", timeout=300)
            # the NMP's own threads name it: "NMP5 killing thread......OK"
            ended = [line for line in g.dmesg()
                     if "<event: 132>" in line and "killing thread..." in line and "OK (" in line]
            assert len(ended) == 4 + 7, ended
            assert g.ok("ls -d /proc/mirkern* /sys/block/NMP* 2>/dev/null; true").strip() == ""
    finally:
        for g in guests:
            print(g.tail(8000))
            g.exit()
