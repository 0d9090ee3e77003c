"""moxdisk inside a simulated server on real loop devices: activation and deactivation
with the read-only flag, its refusals, points that a shell would mangle; the tools with
their exit statuses, events, the reiserfsck rerun and time-outs that leave nothing
behind; the timed check's counter; the unmount recovery with moxrelpath; the mount
section between two agents; raw devices bound and unbound and VxVM volumes mounted; and
the configuration check."""

import json
import os
import shutil
import sys

import pytest

from diskworld import (DISK, FIXTURE, MNT, DiskServer, disk_params, elements, make_disk,
                       mox_conf)
from mox_harness import INSTALL_PATH, cluster, wait_for


@pytest.fixture(scope="module")
def world():
    with cluster(["h1"], networks=["ic1"]) as c:
        make_disk(c, "disk1", 32)
        make_disk(c, "disk2", 32)
        make_disk(c, "reiser1", 40, mkfs=("mkreiserfs", "-q", "-f", "-f"))
        h1 = DiskServer(c, "h1")
        h1.prepare()
        yield c, h1
        h1.reset()


@pytest.fixture
def h1(world):
    _, h1 = world
    h1.reset()
    h1.setro("disk1", True)
    yield h1
    h1.reset()


def activate(h1, rsc="disk1", **params):
    h1.configure({rsc: disk_params(rsc, **params)})
    return h1.agent("--active", rsc)


POINT = f"{MNT}/disk1"


def test_activation_clears_and_deactivation_sets_read_only(h1):
    r = activate(h1)
    assert r.returncode == 0, r
    assert h1.descript() == "Success."
    assert (h1.mounts(POINT), h1.getro("disk1")) == (1, "0")
    r = h1.agent("--deactive")
    assert r.returncode == 0, r
    assert (h1.mounts(POINT), h1.getro("disk1")) == (0, "1")
    r = h1.agent("--deactive")
    assert r.returncode == 1
    assert h1.descript() == f"Mount point was not mounted. ({POINT})"


@pytest.mark.parametrize("point", [
    f"{MNT}/a b",                 # a blank, as the mount table escapes it
    f"{MNT}/$(touch /tmp/x);x",   # shell text stays literal
    f"{MNT}/trailing//",
])
def test_points_a_shell_would_mangle(h1, point):
    r = activate(h1, **{"mount/point": point})
    assert r.returncode == 0, r
    real = point.rstrip("/")
    assert h1.mounts(real) == 1
    assert h1.run(["ls", "/tmp/x"]).returncode != 0
    assert h1.agent("--deactive").returncode == 0
    assert h1.mounts(real) == 0


def test_point_mounted_twice_is_found_and_cleared(h1):
    r = activate(h1)
    assert r.returncode == 0, (h1.descript(), h1.log()[-3000:])
    h1.run(["mount", "--bind", POINT, POINT], check=True)
    assert h1.mounts(POINT) == 2
    assert h1.agent("--deactive").returncode == 0
    assert h1.mounts(POINT) == 0


def test_point_through_symbolic_link_is_found(h1):
    os.makedirs(h1.path("work/mnt/real"), exist_ok=True)
    link = h1.path("work/mnt/link")
    if not os.path.lexists(link):
        os.symlink("real", link)
    try:
        assert activate(h1, **{"mount/point": f"{MNT}/link"}).returncode == 0
        assert h1.mounts(f"{MNT}/real") == 1
        r = h1.agent("--active")  # the table lists the real path only
        assert r.returncode == 1
        assert h1.descript() == f"Mount point was already mounted. ({MNT}/link)"
        assert h1.agent("--deactive").returncode == 0
    finally:
        os.unlink(link)


@pytest.mark.parametrize("case, params, code, text, ro", [
    ("relative point", {"mount/point": "mnt"}, 1, "Mount point was invalid. (mnt)", "1"),
    ("mount fails, no retry", {"mount/path": f"{FIXTURE}/mount"}, 1,
     "Command failed. (mount, ret=32)", "1"),
    ("unknown disk type", {"disktype": "tape"}, 1, "Resource name was invalid. (tape)", "0"),
])
def test_activation_failures(h1, case, params, code, text, ro):
    h1.setro("disk1", False)
    h1.tool("mount", exits=[32], real=False)
    r = activate(h1, **params)
    assert r.returncode == code, (case, r)
    assert h1.descript() == text, case
    assert h1.getro("disk1") == ro, case
    assert h1.mounts(POINT) == 0, case


def test_new_configuration_modes(h1):
    h1.configure({"disk1": disk_params("disk1", **{"mount/point": f"{MNT}/old"})})
    h1.write("work/cfmgr/up/mox.conf", mox_conf({"disk1": disk_params("disk1")}))
    assert h1.agent("--dactive").returncode == 0
    assert (h1.mounts(POINT), h1.mounts(f"{MNT}/old")) == (1, 0)
    assert h1.agent("--ddeactive").returncode == 0
    assert (h1.mounts(POINT), h1.getro("disk1")) == (0, "1")


def test_already_mounted_point_leaves_the_flag(h1):
    assert activate(h1).returncode == 0
    h1.setro("disk1", True)  # the flag a failed activation must not touch
    r = h1.agent("--active")
    assert r.returncode == 1
    assert h1.descript() == f"Mount point was already mounted. ({POINT})"
    assert h1.getro("disk1") == "1"


def test_lvm_runs_no_roset(h1):
    assert activate(h1, disktype="lvm").returncode == 0  # mounted read-only as it is
    assert h1.getro("disk1") == "1"
    h1.setro("disk1", False)
    assert h1.agent("--deactive").returncode == 0
    assert h1.getro("disk1") == "0"


def test_unknown_program_name_and_options(world, h1):
    c, _ = world
    h1.configure({"disk1": disk_params("disk1")})
    shutil.copy(h1.path("bin/moxdisk"), h1.path("bin/moxfoo"))
    try:
        r = h1.agent("--active", prog=f"{INSTALL_PATH}/bin/moxfoo")
        assert r.returncode == 1
        assert h1.descript() == "Internal error. (status=128)"
    finally:
        os.unlink(h1.path("bin/moxfoo"))
    for argv, text in [
        (["--active", "-r", "disk1"], "Option was invalid."),
        (["--active", "-r", "d" * 33, "-g", "g1"], "Resource name was invalid. (" + "d" * 33 + ")"),
        (["--active", "-r", "disk1", "-g", "-x"], "Option was invalid."),
    ]:
        assert h1.run([DISK, *argv]).returncode == 1, argv
    r = h1.run([DISK, "--ACTIVE", "-R", "disk1", "-G", "nogroup"])
    assert r.returncode == 1
    h1.configure({"disk1": disk_params("disk1")})
    assert h1.agent("--active", rsc="disk9").returncode == 1


# ----- tools ---------------------------------------------------------------------

def test_fsck_exit_one_is_clean(h1):
    h1.tool("fsck", exits=[1])
    r = activate(h1, **{"fsck/timing": 1, "fsck/path": f"{FIXTURE}/fsck"})
    assert r.returncode == 0, r
    assert f"fsck -t ext4 -y {INSTALL_PATH}/dev/disk1" in h1.calls()
    assert "clean file system. (ret=1)" in h1.log()


@pytest.mark.parametrize("case, fs, exits, params, code, calls, events", [
    ("reiserfsck 4, rebuild allowed", "reiserfs", [4, 0], {"fsck/rebuildopt": 1}, 0,
     ["reiserfsck -y DEV", "reiserfsck --rebuild-tree DEV"], ["12", "14"]),
    ("reiserfsck 6, fix not allowed", "reiserfs", [6], {"fsck/fixopt": 0}, 1,
     ["reiserfsck -y DEV"], ["12", "13"]),
    ("xfs_repair 1 fails", "xfs", [1], {}, 1, ["xfs_repair DEV"], ["12", "12"]),
])
def test_checkers(h1, case, fs, exits, params, code, calls, events):
    tool = "xfs_repair" if fs == "xfs" else "reiserfsck"
    h1.tool(tool, exits=exits, real=False)
    h1.tool("mount", exits=[0] * 3, real=False)  # the kernel mounts neither here
    h1.tool("umount", exits=[0] * 3, real=False)
    p = {"fs": fs, "fsck/timing": 1, "fsck/reiserfs": f"{FIXTURE}/reiserfsck",
         "fsck/xfs": f"{FIXTURE}/xfs_repair", "fsck/xfstiming": 0, "mount/xfsaction": 1,
         "mount/path": f"{FIXTURE}/mount", "mount/retry": 1, **params}
    if fs == "xfs":
        h1.tool("mount", exits=[32, 0], real=False)  # the repair runs after a failed mount
    r = activate(h1, **p)
    assert r.returncode == code, (case, r)
    dev = f"{INSTALL_PATH}/dev/disk1"
    assert [c for c in h1.calls() if c.startswith(tool)] == \
        [c.replace("DEV", dev) for c in calls], case
    if code:
        # The tool's name is held in 31 characters.
        assert h1.descript() == f"Command failed. ({FIXTURE}/{tool}"[:17 + 31] + \
            f", ret={exits[-1]})", case
    got = wait_for(lambda: [e for e, _ in h1.events()] if len(h1.events()) >= len(events)
                   else None, 10, what="events")
    assert sorted(got) == sorted(events), (case, h1.events())


def test_real_reiserfsck_passes_through_the_feed(h1):
    h1.tool("mount", exits=[0], real=False)  # the kernel cannot mount reiserfs
    h1.configure({"reiser1": disk_params("reiser1", fs="reiserfs", **{
        "fsck/timing": 1, "fsck/option": "--check", "mount/path": f"{FIXTURE}/mount"})})
    r = h1.agent("--active", rsc="reiser1")
    assert r.returncode == 0, (r, h1.log())
    assert "/sbin/reiserfsck : clean file system. (ret=0)" in h1.log()
    # Without an answer on its input the same check refuses to run.
    r = h1.run(["sh", "-c", f"/sbin/reiserfsck --check {INSTALL_PATH}/dev/reiser1 </dev/null"])
    assert r.returncode == 16


def test_mount_failure_and_time_out(h1):
    h1.tool("mount", exits=[32], real=False)
    r = activate(h1, **{"mount/path": f"{FIXTURE}/mount"})
    assert r.returncode == 1
    assert h1.descript() == "Command failed. (mount, ret=32)"
    assert wait_for(lambda: ["12", f"mount failed on {INSTALL_PATH}/dev/disk1. (exit status 32)"]
                    in h1.events(), 10)

    h1.reset()
    h1.tool("mount", sleep=30, real=False)
    r = activate(h1, **{"mount/path": f"{FIXTURE}/mount", "mount/timeout": 2})
    assert r.returncode == 1
    assert h1.descript() == "Command timeout. (mount, timeout=2)"
    assert wait_for(lambda: any(e[0] == "15" for e in h1.events()), 10)
    assert h1.run(["pgrep", "-f", "sleep 30"]).returncode == 1  # its whole group is gone
    assert h1.getro("disk1") == "1"


def test_sigterm_ends_the_running_tool_first(world, h1):
    c, _ = world
    h1.tool("mount", sleep=30, real=False)
    h1.configure({"disk1": disk_params("disk1", **{"mount/path": f"{FIXTURE}/mount",
                                                   "mount/timeout": 60})})
    job = c.start("h1", [DISK, "--active", "-r", "disk1", "-g", "g1"], name="term")
    wait_for(lambda: h1.run(["pgrep", "-f", "sleep 30"]).returncode == 0, 20, what="mount")
    for pid in h1.pids("moxdisk"):
        h1.run(["kill", "-TERM", str(pid)])
    job.wait(20)
    assert wait_for(lambda: h1.run(["pgrep", "-f", "sleep 30"]).returncode == 1, 10,
                    what="the tool's group gone")


# ----- timed check ---------------------------------------------------------------

def counter(h1):
    return h1.read("work/reg/disk/disk1/fsckinterval").strip()


def test_timed_check_runs_every_interval(h1):
    h1.tool("fsck")
    p = {"fsck/timing": 2, "fsck/interval": 2, "fsck/path": f"{FIXTURE}/fsck"}
    runs = []
    for _ in range(3):
        before = len([c for c in h1.calls() if c.startswith("fsck")])
        assert activate(h1, **p).returncode == 0
        runs.append(len([c for c in h1.calls() if c.startswith("fsck")]) - before)
        assert h1.agent("--deactive").returncode == 0
    # The first activation records the device and skips; the check is due on the third.
    assert runs == [0, 0, 1]
    assert counter(h1) == "1"
    # Another device: the counter starts again and the check is skipped.
    p["device"] = f"{INSTALL_PATH}/dev/disk2"
    h1.setro("disk2", False)
    before = len([c for c in h1.calls() if c.startswith("fsck")])
    assert activate(h1, **p).returncode == 0
    assert len([c for c in h1.calls() if c.startswith("fsck")]) == before
    assert counter(h1) == "1"
    assert h1.agent("--deactive").returncode == 0


# ----- unmount recovery ----------------------------------------------------------

def test_busy_point_released_by_relpath(world, h1):
    c, _ = world
    assert activate(h1, **{"umount/action": "kill", "umount/retry": 1}).returncode == 0
    holder = c.start("h1", ["sh", "-c", f"cd '{POINT}' && exec sleep 600"], name="holder")
    wait_for(lambda: h1.run(["pgrep", "-f", "sleep 600"]).returncode == 0, 10)
    r = h1.agent("--deactive")
    assert r.returncode == 0, (r, h1.log())
    assert h1.mounts(POINT) == 0
    holder.wait(10)
    assert h1.getro("disk1") == "1"


def test_unmount_retries_over(h1):
    h1.tool("umount", exits=[32] * 3, real=False)
    assert activate(h1, **{"umount/path": f"{FIXTURE}/umount", "umount/retry": 2,
                           "umount/action": "none"}).returncode == 0
    r = h1.agent("--deactive")
    assert r.returncode == 1
    assert h1.descript() == "Max recover retry over. (umount, retry=2)"
    assert len([c for c in h1.calls() if c.startswith("umount")]) == 3
    assert h1.getro("disk1") == "0"  # a failed deactivation leaves the flag


# ----- mount section -------------------------------------------------------------

@pytest.mark.parametrize("exclusion, overlap", [(1, False), (0, True)])
def test_mount_section_between_agents(world, h1, exclusion, overlap):
    c, _ = world
    h1.setro("disk2", False)
    h1.tool("mount", sleep=2)
    h1.configure({r: disk_params(r, **{"mount/path": f"{FIXTURE}/mount"})
                  for r in ("disk1", "disk2")}, exclusion=exclusion)
    jobs = [c.start("h1", [DISK, "--active", "-r", r, "-g", "g1"], name=r)
            for r in ("disk1", "disk2")]
    for j in jobs:
        j.wait(60)
    assert [j.popen.returncode for j in jobs] == [0, 0], [j.output() for j in jobs]
    (b1, e1), (b2, e2) = h1.times("mount")
    assert (b2 < e1) == overlap
    for r in ("disk1", "disk2"):
        assert h1.agent("--deactive", rsc=r).returncode == 0


# ----- raw devices ---------------------------------------------------------------

RAW = f"{INSTALL_PATH}/dev/raw/raw1"
DEV1 = f"{INSTALL_PATH}/dev/disk1"
RAWTOOL = os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "tools", "raw", "raw")


@pytest.fixture
def raw(h1):
    """The raw binding stand-in as bin/raw (its state beside it, as "bin/raw.state"); a
    recording release-path command. Returns a writer of the state."""
    if not os.path.lexists(h1.path("bin/raw")):
        os.symlink(RAWTOOL, h1.path("bin/raw"))
    if not os.path.lexists(h1.path("work/fixture/relpath")):
        os.symlink("tool", h1.path("work/fixture/relpath"))

    def state(text=""):
        h1.write("bin/raw.state", text)
        if os.path.exists(h1.path("bin/raw.state.calls")):
            os.unlink(h1.path("bin/raw.state.calls"))
    state()
    yield state
    state()
    if os.path.lexists(h1.path("dev/raw/raw1")):
        os.unlink(h1.path("dev/raw/raw1"))


def raw_params(**params):
    p = {"device": DEV1, "rawdevice": RAW, "disktype": "raw", "raw/path": f"{INSTALL_PATH}/bin/raw",
         "relpath/path": "work/fixture/relpath"}
    p.update(params)
    return p


def raw_calls(h1):
    return [json.loads(line) for line in h1.read("bin/raw.state.calls").splitlines()]


def devno(h1, name="disk1"):
    st = os.stat(h1.path("dev", name))  # the link's loop device, shared with the host
    return f"{os.major(st.st_rdev)} {os.minor(st.st_rdev)}"


def test_raw_bound_and_unbound(h1, raw):
    h1.configure({"disk1": raw_params()})
    r = h1.agent("--active")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert h1.descript() == "Success."
    assert f"bind {RAW} {devno(h1)}" in h1.read("bin/raw.state")
    assert h1.run(["test", "-c", RAW]).returncode == 0
    assert h1.getro("disk1") == "0"
    assert raw_calls(h1) == [["-q", RAW], [RAW, DEV1]]
    # Bound here already: only the read-only flag is cleared again.
    raw(h1.read("bin/raw.state"))
    h1.setro("disk1", True)
    assert h1.agent("--active").returncode == 0
    assert raw_calls(h1) == [["-q", RAW]]
    assert h1.getro("disk1") == "0"
    r = h1.agent("--deactive")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert "bind " not in h1.read("bin/raw.state")
    assert not os.path.lexists(h1.path("dev/raw/raw1"))
    assert h1.getro("disk1") == "1"


def test_raw_bound_elsewhere_is_refused_and_a_silent_query_reads_free(h1, raw):
    raw(f"bind {RAW} 8 33\n")  # another block device
    h1.configure({"disk1": raw_params()})
    r = h1.agent("--active")
    assert r.returncode == 1
    assert h1.descript() == f"Raw device was already bound. ({RAW})"
    assert raw_calls(h1) == [["-q", RAW]]
    assert h1.getro("disk1") == "1"  # the flag untouched
    # The configuration check finds the same.
    code, lines = check(h1, **raw_params())
    assert (code, lines[1:-1]) == (1, [f"E [011] raw device({RAW}) already bound."])
    # A query that does not answer in time reads as free: the bind goes ahead, the query's
    # tool is gone. The time-out leaves the stand-in, a Python program, time to record its
    # call on a loaded machine.
    raw("hang query 60\n")
    h1.configure({"disk1": raw_params(**{"raw/timeout": 5})})
    r = h1.agent("--active")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert raw_calls(h1) == [["-q", RAW], [RAW, DEV1]]
    assert h1.run(["pgrep", "-f", "raw -q"]).returncode == 1


@pytest.mark.parametrize("ckerr, code", [(0, 0), (1, 1)])
def test_raw_open_test_of_a_device_that_never_opens(h1, raw, ckerr, code):
    raw(f"unopenable {RAW}\n")
    h1.configure({"disk1": raw_params(**{"bind/check/execute": 1, "bind/check/retry": 3,
                                         "bind/check/interval": 500,
                                         "bind/check/error": ckerr})})
    r = h1.agent("--active")
    assert r.returncode == code, (r, h1.log()[-3000:])
    log = h1.log().rsplit("***** START", 1)[-1]  # this run's part
    assert log.count("raw device cannot open yet.") == 3
    assert "bind check retry count over." in log
    assert f"bind {RAW}" in h1.read("bin/raw.state")  # the binding stays


def test_raw_bind_retries_and_unbind_kill_releases_first(h1, raw):
    raw("fail bind 1 1\nfail unbind 1 2\n")
    h1.configure({"disk1": raw_params(**{"bind/retry": 1, "unbind/retry": 2,
                                         "unbind/action": "kill"})})
    r = h1.agent("--active")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert "break bind retry. (count=1)" in h1.log()
    r = h1.agent("--deactive")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert raw_calls(h1) == [["-q", RAW], [RAW, DEV1], [RAW, DEV1]] + [[RAW, "0", "0"]] * 3
    assert [c for c in h1.calls() if c.startswith("relpath")] == [f"relpath {RAW}"] * 2
    assert h1.getro("disk1") == "1"
    # Unbinds that keep failing: the flag stays as it was.
    raw(f"bind {RAW} {devno(h1)}\nfail unbind 1\n")
    h1.setro("disk1", False)
    r = h1.agent("--deactive")
    assert r.returncode == 1
    assert h1.descript() == "Max recover retry over. (raw, retry=2)"
    assert h1.getro("disk1") == "0"


# ----- VxVM volumes --------------------------------------------------------------

def vx_params(**params):
    """A volume whose block device is disk1's loop device; its character device a path the
    check stand-in is given."""
    return disk_params("disk1", disktype="vxvm", rawdevice=f"{INSTALL_PATH}/dev/vx/rdsk/dg1/vol1",
                       **params)


def test_vxvm_volume_checked_mounted_and_unmounted(h1):
    h1.setro("disk1", False)
    h1.tool("fsck")
    h1.configure({"disk1": vx_params(**{"fsck/timing": 1, "fsck/path": f"{FIXTURE}/fsck"})})
    r = h1.agent("--active")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert h1.descript() == "Success."
    assert f"fsck -t ext4 -y {DEV1}" in h1.calls()
    assert h1.mounts(POINT) == 1
    h1.setro("disk1", True)  # no read-only step on either side
    assert h1.agent("--deactive").returncode == 0
    assert (h1.mounts(POINT), h1.getro("disk1")) == (0, "1")
    h1.setro("disk1", False)
    r = h1.agent("--deactive")
    assert r.returncode == 1
    assert h1.descript() == f"Mount point was not mounted. ({POINT})"


def test_vxfs_checks_the_character_device_and_mounts_the_block_device(h1):
    h1.tool("fsck", real=False)
    h1.tool("mount", exits=[0], real=False)  # the kernel has no vxfs
    h1.configure({"disk1": vx_params(fs="vxfs", **{"fsck/timing": 1, "fsck/path": f"{FIXTURE}/fsck",
                                                   "mount/path": f"{FIXTURE}/mount"})})
    r = h1.agent("--active")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    rdsk = f"{INSTALL_PATH}/dev/vx/rdsk/dg1/vol1"
    assert [c for c in h1.calls() if c.split()[0] in ("fsck", "mount")] == [
        f"fsck -t vxfs -y {rdsk}", f"mount -t vxfs -o rw {DEV1} {POINT}"]


# ----- configuration check -------------------------------------------------------

RESULT = "vuvadi/check_result.txt"


def check(h1, fstab=None, **params):
    h1.write("work/cfmgr/up/mox.conf", mox_conf({"disk1": disk_params("disk1", **params)}))
    h1.configure({"disk1": disk_params("disk1")})
    # The result file's folder comes with the install tree.
    if os.path.exists(h1.path(RESULT)):
        os.unlink(h1.path(RESULT))
    argv = [DISK, "--test", "disk1"]
    if fstab is not None:
        h1.write("work/fixture/fstab", fstab)
        argv = ["unshare", "-m", "sh", "-c",
                f'mount --bind {FIXTURE}/fstab /etc/fstab && exec "$@"', "sh", *argv]
    r = h1.run(argv)
    return r.returncode, h1.read(RESULT).splitlines()


START = "***** START [type : disk][rscname : disk1]"
END = "***** END [type : disk][rscname : disk1]"
OK = "I [001] Success in a composition check."
B = "/root/resource/disk@disk1/parameters"


def test_check_passes(h1):
    assert check(h1) == (0, [START, OK, END])


@pytest.mark.parametrize("case, params, fstab, lines, code", [
    ("timing out of range", {"fsck/timing": 3}, None,
     [f"E [003] {B}/fsck/timing is out of range. (0 - 2)"], 1),
    ("lvm device missing", {"disktype": "lvm", "device": "/dev/mapper/vg-none"}, None,
     ["E [007] [errno:2] device(/dev/mapper/vg-none) is invalid.", OK], 0),
    ("disk device missing", {"device": "/dev/none"}, None,
     ["E [007] [errno:2] device(/dev/none) is invalid."], 1),
    ("fstab without noauto", {}, f"{INSTALL_PATH}/dev/disk1 /x ext4 defaults 0 0\n",
     [f"E [010] entry({INSTALL_PATH}/dev/disk1) found in fstab file. noauto option is not found."],
     1),
    ("fstab with noauto", {}, f"{INSTALL_PATH}/dev/disk1 /x ext4 noauto 0 0\n", [OK], 0),
    ("symlinked parent", {"mount/point": f"{MNT}/lnk/data"}, None,
     [f"E [016] part of mountpoint({MNT}/lnk) is a symbolic link file."], 1),
    ("bad disk type", {"disktype": "tape"}, None, ["E [005] disktype is illegal.(tape)"], 1),
])
def test_check_findings(h1, case, params, fstab, lines, code):
    link = h1.path("work/mnt/lnk")
    if not os.path.lexists(link):
        os.symlink(".", link)
    try:
        got_code, got = check(h1, fstab=fstab, **params)
    finally:
        os.unlink(link)
    assert got_code == code, (case, got)
    assert got == [START, *lines, END], case


# ----- two servers ---------------------------------------------------------------

def test_group_moves_the_disk_between_servers_started_by_moxcl():
    """Real daemons on s1 and s2, started by moxcl -s (which sets every disk read-only
    first); moxrc runs moxdisk for g1's disk on s1, then on s2 after a move."""
    scenarios = os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios")
    sys.path.insert(0, scenarios)
    try:
        import moxworld
    finally:
        sys.path.remove(scenarios)
    servers = ["s1", "s2"]
    with cluster(servers, networks=["ic1"]) as c:
        make_disk(c, "disk1", 32)
        times = "<act><timeout>60</timeout></act><deact><timeout>60</timeout></deact>"
        disk = (f'<types name="disk"/><disk name="disk1">{times}<parameters>'
                f'{elements(disk_params("disk1"))}</parameters></disk>')
        # No heartbeat is timed here: the shortest time-out over a one-second interval, and
        # the boot wait lets the heartbeats go after one interval.
        conf = moxworld.mox_conf(c, servers, 3000, [moxworld.Group("g1")])
        conf = conf.replace("</root>",
                            "<nm><bootwait><sigratio>1</sigratio></bootwait></nm></root>")
        conf = conf.replace('<types name="exec"/>', '<types name="exec"/>' + disk)
        conf = conf.replace('<group name="g1">', '<group name="g1"><resource name="disk@disk1"/>')
        srv = {s: moxworld.Server(c, s) for s in servers}
        for s in servers:
            srv[s].prepare(conf)
            srv[s].run(["rm", "-f", f"{INSTALL_PATH}/tmp/sockevent"])
            for kind in ("event", "trnsv"):
                srv[s].run([f"{INSTALL_PATH}/bin/moxmonp", f"--{kind}", "-a", "2", "-r", "0",
                            "-w", "30"], check=True, timeout=90)
        view = {s: DiskServer(c, s) for s in servers}
        view["s2"].setro("disk1", False)  # moxcl's read-only set must catch it
        for s in servers:
            r = srv[s].run([f"{INSTALL_PATH}/bin/moxcl", "-s"], timeout=120)
            assert r.returncode == 0, r
        for s in servers:
            srv[s].wait_ready()
        wait_for(lambda: srv["s1"].grp_current("g1") == "s1" and view["s1"].mounts(POINT) == 1,
                 90, what="g1 on s1 with its disk")
        assert (view["s1"].getro("disk1"), view["s2"].getro("disk1")) == ("0", "1")
        srv["s1"].run(["sh", "-c", f"echo moved > {POINT}/f && sync -f {POINT}/f"], check=True)

        r = srv["s1"].run([f"{INSTALL_PATH}/bin/moxgrp", "-m", "g1", "-a", "s2"], timeout=120)
        assert r.returncode == 0, (r, srv["s1"].log("rc")[-3000:])
        wait_for(lambda: srv["s1"].grp_current("g1") == "s2" and view["s2"].mounts(POINT) == 1,
                 90, what="g1 on s2 with its disk")
        assert (view["s1"].mounts(POINT), view["s1"].getro("disk1")) == (0, "1")
        assert (view["s2"].mounts(POINT), view["s2"].getro("disk1")) == (1, "0")
        assert srv["s2"].run(["cat", f"{POINT}/f"]).stdout == "moved\n"
