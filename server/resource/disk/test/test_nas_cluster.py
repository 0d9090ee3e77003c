"""moxnas in a simulated server: the export "server:share" mounted through the stand-in
network mount (tests/tools/nas-mount) after a ping of the file server, the peer server,
through the installed moxping; unmounted with a ping that only traces its failure."""

import os
import shutil

import pytest

from diskworld import DISKSHM, MNT, DiskServer, elements
from mox_harness import INSTALL_PATH, cluster

NAS = f"{INSTALL_PATH}/bin/moxnas"
POINT = f"{MNT}/nas1"
WRAPPER = os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "tools", "nas-mount", "mount")


def conf(params):
    return ('<?xml version="1.0"?>\n<root><cluster><name>c1</name></cluster>'
            '<server name="h1"><priority>0</priority></server>'
            '<server name="h2"><priority>1</priority></server>'
            '<group name="g1"><resource name="nas@nas1"/></group>'
            '<resource><types name="nas"/><nas name="nas1"><parameters>'
            f"{elements(params)}</parameters></nas></resource></root>\n")


@pytest.fixture(scope="module")
def world():
    with cluster(["h1", "h2"], networks=["ic1"]) as c:
        h1 = DiskServer(c, "h1")
        h1.prepare()
        shutil.copy(WRAPPER, h1.path("bin", "nasmount"))
        peer = c.address("h2", "ic1")
        os.makedirs(h1.path("bin", "exports", peer, "export", "a"))
        h1.write(f"bin/exports/{peer}/export/a/hello", "from the file server\n")
        assert h1.run([DISKSHM, "setup", "g1", "nas", "nas1"]).returncode == 0
        yield c, h1, peer


@pytest.fixture(autouse=True)
def unmounted(world):
    _, h1, _ = world
    yield
    while h1.mounts(POINT):
        h1.run(["umount", "-l", POINT])


def params(peer, **over):
    p = {"svname": peer, "share": "/export/a", "fs": "nfs", "ping/timeout": 2,
         "mount/path": f"{INSTALL_PATH}/bin/nasmount", "mount/point": POINT,
         "mount/retry": 0, "umount/retry": 0, "umount/interval": 0}
    p.update(over)
    return p


def run(h1, mode, p):
    h1.write("etc/mox.conf", conf(p))
    if os.path.exists(h1.path("log", "nas.log.cur")):
        os.unlink(h1.path("log", "nas.log.cur"))
    r = h1.agent(mode, "nas1", prog=NAS)
    return r.returncode, h1.run([DISKSHM, "show", "g1", "nas", "nas1"]).stdout.rstrip("\n")


def test_mount_and_unmount_with_the_peer_answering(world):
    c, h1, peer = world
    assert run(h1, "--active", params(peer)) == (0, "Success.")
    assert h1.mounts(POINT) == 1
    assert h1.run(["cat", f"{POINT}/hello"]).stdout == "from the file server\n"
    assert h1.read("bin/mount.calls").splitlines()[-1] == f"-t nfs -o rw {peer}:/export/a {POINT}"
    assert run(h1, "--deactive", params(peer)) == (0, "Success.")
    assert h1.mounts(POINT) == 0


def test_ping_switched_off_and_a_server_that_is_down(world):
    c, h1, peer = world
    c.cut("h2", "ic1")
    try:
        # No ping at all: the mount is tried at once.
        assert run(h1, "--active", params(peer, **{"ping/timeout": 0})) == (0, "Success.")
        assert "<<< ping >>>" not in h1.log("nas")
        assert run(h1, "--deactive", params(peer, **{"ping/timeout": 0}))[0] == 0
        # Down at activation: nothing is mounted.
        assert run(h1, "--active", params(peer)) == (1, "Command failed. (ping, ret=1)")
        assert h1.mounts(POINT) == 0
    finally:
        c.restore("h2", "ic1")
    # Down at deactivation: only traced, the unmount still runs.
    assert run(h1, "--active", params(peer))[0] == 0
    c.cut("h2", "ic1")
    try:
        assert run(h1, "--deactive", params(peer)) == (0, "Success.")
        assert "ping failed ignore." in h1.log("nas")
        assert h1.mounts(POINT) == 0
    finally:
        c.restore("h2", "ic1")


def test_a_server_that_is_no_host_name_is_never_run(world):
    c, h1, peer = world
    assert run(h1, "--active", params("h2;touch /tmp/nasx")) == (
        1, "Command failed. (ping, ret=2)")
    assert h1.run(["test", "-e", "/tmp/nasx"]).returncode != 0
    assert h1.mounts(POINT) == 0
