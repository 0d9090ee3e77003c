"""moxdiskw started by the real resource monitor under moxpm, with the installed policy: a
READ monitor of an unmounted loop device is normal until the device goes, then the round
fails with the open error in the description and moxrm's error line; run by hand, object
mode and a file write below /dev.

A detached loop device still opens (and reads nothing) on this kernel, and opening a
removed one brings it back: the monitor names the disk by a node of its own in the server's
tree, and after the detach that node names a device number no driver has, as a disk that
left the system leaves its node behind."""

import os
import stat
import shutil
import subprocess
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import Server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rm", "test"))
from rmworld import current_run, kill_mon, mon_row, prepare_mon, start_mon, tmon  # noqa: E402

SERVER = "s1"
RCPROBE = f"{os.environ['MOX_BUILD_DIR']}/test-bin/rcprobe"
HANGFS = f"{os.environ['MOX_BUILD_DIR']}/test-bin/hangfs"
DISKW = f"{INSTALL_PATH}/bin/moxdiskw"
# A block major of the local/experimental range that no driver registers.
NO_DRIVER = os.makedev(240, 0)


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = Server(c, SERVER)
        server.dev = c.disk("d1", 8, servers=[SERVER])[SERVER]
        prepare_mon(server, [])
        server.start_event()
        yield server
        kill_mon(server)


def monitor(name, method, obj, interval=1, timeout=30):
    params = (f"<parameters><method>{method}</method><object>{obj}</object>"
              "<size>65536</size></parameters>")
    return tmon(name, interval=interval, timeout=timeout, type_="diskw", extra=params)


def record(s, name):
    return s.run([RCPROBE, "mon-show", "diskw", name]).stdout


def test_by_hand_object_mode_and_a_file_below_dev(s):
    prepare_mon(s, [monitor("dwfile", "WRITE(FILE)", "/dev/dwtest", interval=3600)],
                  types=("tmon", "diskw"))
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "monitor", "diskw.pol"),
                s.path("etc", "policy", "monitor", "diskw.pol"))
    cases = [
        (["--monitor", "-t", s.dev], 0),
        (["--monitor", "-n", "dwfile"], 42),
        (["--monitor", "-n"], 11),
        (["--monitor", "-n", "-t"], 11),
        (["--monitor", "-n", "x" * 32], 11),
    ]
    for args, status in cases:
        r = s.c.exec(SERVER, [DISKW] + args)
        assert r.returncode == status, (args, r.stdout, r.stderr)
    assert not os.path.exists("/dev/dwtest")


def test_ping_through_the_installed_ping_program(s):
    router = s.c.router("ic1")
    prepare_mon(s, [monitor("dwping", "PING", router, interval=3600, timeout=4),
                   monitor("dwbad", "PING", "srv2;touch /tmp/dwx", interval=3600, timeout=4)],
                  types=("tmon", "diskw"))
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "monitor", "diskw.pol"),
                s.path("etc", "policy", "monitor", "diskw.pol"))
    run = lambda name: s.c.exec(SERVER, [DISKW, "--monitor", "-n", name]).returncode  # noqa: E731
    assert run("dwping") == 0
    assert run("dwbad") == 2
    assert s.c.exec(SERVER, ["test", "-e", "/tmp/dwx"]).returncode != 0
    # Twice the effective time-out in echoes, one a second: an unanswered ping outlasts
    # the time-out, and the run ends as a time-out in the ping phase.
    s.c.cut_router("ic1")
    try:
        assert run("dwping") == 3
    finally:
        s.c.restore_router("ic1")
    pings = s.path("bin", "moxping")
    os.rename(pings, pings + ".away")
    try:
        assert run("dwping") == 39
    finally:
        os.rename(pings + ".away", pings)


def test_read_monitor_of_a_loop_device_under_the_resource_monitor(s):
    rdev = os.stat(s.dev).st_rdev
    node = s.path("dev", "dw1")
    os.mknod(node, 0o600 | stat.S_IFBLK, rdev)
    obj = f"{INSTALL_PATH}/dev/dw1"
    prepare_mon(s, [monitor("dw1", "read", obj),
                   monitor("dwhang", "WRITE(FILE)", "/tmp/hm/w", interval=3600, timeout=4)],
                  types=("tmon", "diskw"))
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "monitor", "diskw.pol"),
                s.path("etc", "policy", "monitor", "diskw.pol"))
    start_mon(s)
    wait_for(lambda: "descript=Success." in record(s, "dw1"), 60, what="a normal round")
    assert mon_row(s, "dw1")["status"] == "1"

    subprocess.run(["losetup", "-d", s.dev], check=True)
    os.unlink(node)
    os.mknod(node, 0o600 | stat.S_IFBLK, NO_DRIVER)
    message = f"Open was failed. (err=6)  Device={obj}"
    wait_for(lambda: f"descript={message}" in record(s, "dw1"), 60, what="open failure")
    wait_for(lambda: f"monitor failed. (type=diskw rsc=dw1 try=0 lstat=0x1 stat=14 "
                     f"err={message})" in current_run(s), 30, what="error logged")

    # The effective time-out: (polling time-out 4 - margin 1) x the cluster's ratio 2.
    assert s.pm_probe("ratio", "2").returncode == 0
    s.c.exec(SERVER, "mkdir -p /tmp/hb /tmp/hm && echo write > /tmp/hctl", check=True)
    fs = s.c.start(SERVER, [HANGFS, "/tmp/hb", "/tmp/hm", "/tmp/hctl"])
    wait_for(lambda: s.c.exec(SERVER, ["mountpoint", "-q", "/tmp/hm"]).returncode == 0, 20,
             what="hangfs mounted")
    try:
        start = time.monotonic()
        r = s.c.exec(SERVER, [DISKW, "--monitor", "-n", "dwhang"])
        took = time.monotonic() - start
        assert r.returncode == 19
        assert "descript=Write was failed by timeout.  File=/tmp/hm/w" in record(s, "dwhang")
        assert 5.5 <= took < 12, took
    finally:
        s.c.exec(SERVER, "echo > /tmp/hctl; umount -l /tmp/hm")
        fs.wait(20)
        s.pm_probe("ratio", "1")
    s.stop_cluster()
