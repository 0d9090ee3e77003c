"""md1 used as a resource over the real driver in the two-guest bed, both agents up: moxmd
activates it on s1 (the NMP mounted), a file written there reaches s2's DP through the
driver's mirroring, the deactivation unmounts it; with s2's agent stopped s1 writes alone,
s2 is marked dirty, and the recovery started through the library (the driver's copy of the
file system's used blocks: s1's CP keeps no difference) leaves both DPs the same bytes."""

import subprocess

import pytest

from mdagent_bed import (AGENT_PIDS, BUILD, CONF, GREEN, INSTALL, logs, make_agent_server,
                         moxcl, status, wait_shell)
from mdfunc_bed import DP_MB, two_servers

LOGS = "<mdadmn><log><level>8</level></log></mdadmn>"
MIRROR_CONF = CONF.replace("\n<resource>\n", f"\n{LOGS}\n<resource>\n", 1)
POINT = "/mnt/md1"
DP, CP = "/dev/vda", "/dev/vdb"
ADMN_LOG = f"{INSTALL}/log/mdadmn.log.cur"
RECOVERY_STARTED = "0x200000"
RED = "4"


def moxmd(s, action):
    """moxmd's exit status, and what tells why when it is not 0: its output and log, the
    resource's message and the library's errors."""
    rc, out = s.guest.run(f"{s.env} {INSTALL}/bin/moxmd --{action} -r md1 -g g1", timeout=300)
    if rc == 0:
        return rc, out
    _, why = s.guest.run(f"tail -c 4000 {INSTALL}/log/md.log.cur; {s.env} "
                         f"{BUILD}/test-bin/rcprobe grp | grep md1; "
                         f"grep -a '^[EW] ' {ADMN_LOG} | tail -n 40")
    return rc, f"moxmd exit {rc}: {out}\n{why}"


def mounted(s):
    return any(line.split()[:2] == ["/dev/NMP1", POINT]
               for line in s.guest.ok("cat /proc/mounts").splitlines())


def dp_md5(s):
    """The whole DP as the disk holds it, past the guest's caches."""
    return s.guest.ok(f"dd if={DP} iflag=direct bs=1M status=none | md5sum").split()[0]


def file_md5_on_dp(s, name):
    """A file of the ext4 on the server's own DP, read straight from the disk: the peer
    has never mounted it."""
    return s.guest.ok(f"debugfs -D -R 'cat /{name}' {DP} 2>/dev/null | md5sum").split()[0]


def write_file(s, name, kib):
    s.guest.ok(f"dd if=/dev/urandom of={POINT}/{name} bs=64k count={kib // 64} status=none "
               f"&& sync", timeout=300)
    return s.guest.ok(f"md5sum {POINT}/{name}").split()[0]


def start_agent(s):
    rc, out = moxcl(s, "-s", "--md", "--local", "--force")
    assert rc == 0, f"{s.guest.name}: {out}\n{logs(s.guest)}"
    wait_shell(s.guest, f"[ -n \"$({AGENT_PIDS})\" ]", 60, "agent")
    for _ in range(60):
        if status(s, "JupGetAgentStatus")["status"] == "2":
            return
        s.guest.run("sleep 1")
    raise AssertionError(logs(s.guest))


def stop_agent(s):
    rc, out = moxcl(s, "-t", "--md", "--local", "--force")
    assert rc == 0, f"{s.guest.name}: {out}\n{logs(s.guest)}"
    wait_shell(s.guest, f'[ -z "$({AGENT_PIDS})" ]', 90, "agent's end")


def colors(s):
    st = status(s, "DmMirrorStatus", "md1")
    return st.get("local.color"), st.get("remote.color")


def wait_colors(s, want, tries=60):
    for _ in range(tries):
        seen = colors(s)
        if seen == want:
            return
        s.guest.run("sleep 2")
    raise AssertionError(f"{s.guest.name}: colors {seen}, not {want}\n{logs(s.guest)}")


@pytest.fixture(scope="module")
def servers(two_guest_bed):
    work = two_guest_bed[1]
    with two_servers(two_guest_bed, BUILD, MIRROR_CONF) as servers:
        # The same empty file system on both DPs, made on the host's images (the guests'
        # disks write through to them) before any agent reads them; without 64bit, which
        # the driver's file-system copy refuses (event 270).
        s1_dp, s2_dp = (str(work / f"{name}-vda.img") for name in ("s1", "s2"))
        subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "^64bit", s1_dp], check=True,
                       capture_output=True)
        subprocess.run(["dd", f"if={s1_dp}", f"of={s2_dp}", "bs=1M", "conv=notrunc,fsync",
                        "status=none"], check=True)
        for s in servers:
            make_agent_server(s)
            s.guest.ok(f"blockdev --flushbufs {DP} && mkdir -p {POINT}")
            rcprobe = f"{s.env} {BUILD}/test-bin/rcprobe"
            s.guest.ok(f"{rcprobe} rm-rsc g1 md md1 0 0 && {rcprobe} map s1=1 s2=1")
        for s in servers:
            start_agent(s)
        wait_colors(servers[0], (GREEN, GREEN))
        try:
            yield servers
        finally:
            for s in servers:
                s.guest.run(f"umount {POINT}")
                moxcl(s, "-t", "--md", "--local", "--force")


def test_activation_write_and_deactivation_reach_the_peer(servers):
    s1, s2 = servers
    rc, out = moxmd(s1, "active")
    assert rc == 0, out
    assert mounted(s1)
    written = write_file(s1, "data", 2048)

    # s2 may not take md1 while s1 holds it.
    assert moxmd(s2, "active")[0] == 80
    assert not mounted(s2)

    rc, out = moxmd(s1, "deactive")
    assert rc == 0, out
    assert not mounted(s1)
    assert s1.guest.ok(f"blockdev --getro {DP}").strip() == "1"
    assert file_md5_on_dp(s2, "data") == written
    if dp_md5(s1) != dp_md5(s2):
        raise AssertionError(f"DPs differ after deactivation; colors {colors(s1)}; MiB that "
                             f"differ: {differing_mib(s1, s2)}\n{logs(s1.guest)}\n"
                             f"{logs(s2.guest)}")


def differing_mib(s1, s2):
    """The 1 MiB blocks whose md5 differ between the two DPs."""
    sums = [s.guest.ok(f"i=0; while dd if={DP} iflag=direct bs=1M skip=$i count=1 status=none "
                       "2>/dev/null | md5sum | grep -v ^d41d8; do i=$((i + 1)); done",
                       timeout=300).split() for s in (s1, s2)]
    a, b = (x[0::2] for x in sums)
    return [i for i, (x, y) in enumerate(zip(a, b)) if x != y]


def test_dirty_peer_recovered_while_active(servers):
    s1, s2 = servers
    stop_agent(s2)
    # Alone, s1 is the latest and writes what s2's DP lacks.
    rc, out = moxmd(s1, "active")
    assert rc == 0, out
    written = write_file(s1, "alone", 1024)
    assert dp_md5(s1) != dp_md5(s2)

    # s2 marked dirty before its agent reads its CP again.
    s2.guest.ok(f"{s2.env} {BUILD}/test-bin/mdcp-write --sector 512 --size {DP_MB << 10} "
                f"--dirty 1 --diff 1 {CP} && sync && blockdev --flushbufs {CP}")
    s1.guest.ok(f": > {ADMN_LOG}")
    start_agent(s2)
    wait_colors(s1, (GREEN, RED))
    r = status(s1, "DmBuildMirror", "md1", program="moxmdctrl")
    assert (r["result"], r["code"]) == ("1", RECOVERY_STARTED), logs(s1.guest)
    wait_shell(s1.guest, f"grep -q 'Recovery process end' {ADMN_LOG}", 600, "copy's end")
    log = s1.guest.ok(f"cat {ADMN_LOG}")
    assert "RECOVERY SUCCESS" in log, logs(s1.guest)
    assert status(s1, "recovery-record", "0")["status"] == "0"
    wait_colors(s1, (GREEN, GREEN))

    rc, out = moxmd(s1, "deactive")
    assert rc == 0, out
    assert file_md5_on_dp(s2, "alone") == written
    assert dp_md5(s1) == dp_md5(s2)


def test_activation_right_after_the_agents_start_mirrors_every_write(servers):
    s1, s2 = servers
    for s in servers:
        stop_agent(s)
    s1.guest.ok("dmesg -c >/dev/null")
    for s in servers:
        start_agent(s)
    # Within the drivers' first heartbeat round: their N/W ports may not be open yet.
    rc, out = moxmd(s1, "active")
    assert rc == 0, out
    try:
        s1.guest.ok(f"dd if=/dev/urandom of={POINT}/record bs=4096 count=1 "
                    "oflag=direct conv=fsync status=none", timeout=300)
    finally:
        rc, out = moxmd(s1, "deactive")
        assert rc == 0, out
    text = "\n".join(s1.guest.dmesg())
    assert "mirror break" not in text, text[-4000:]
    # The check's, the mount's and the record's writes on both sides.
    assert dp_md5(s1) == dp_md5(s2)
