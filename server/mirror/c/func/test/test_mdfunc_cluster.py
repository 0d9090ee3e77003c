"""The driver brought up through the function library on two simulated servers with two
mirror disks: the driver commands are stand-ins over each server's mirkern-sim (insmod
starts it, mknod stands a loop device over nmp-fuse's file of the NMP in for the node), so
the library's own load, driver-wide and per-mirror calls run against the driver core, and
its status readers then see what the simulator reports."""

import errno
import fcntl
import os
import struct
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import assert_drivers_bound, driver_ports  # noqa: E402

BUILD = os.environ["MOX_BUILD_DIR"]
PROBE = os.path.join(BUILD, "test-bin", "mdfunc-probe")
MDCP_WRITE = os.path.join(BUILD, "test-bin", "mdcp-write")
SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1, "md2": 2}  # alias -> NMP minor
DP_MIB = 16
OK = "result=1 code=0x300000"
MDC_NET_ALL_OK = 1


def mirror_conf(c):
    def server(name, prio):
        return (f'<server name="{name}"><priority>{prio}</priority><device id="0"><info>'
                f'{c.address(name, "ic1")}/24</info></device></server>')

    def md(alias, minor):
        sides = "".join(
            f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{s}cp{minor}'
            f'</cppath><dppath>{INSTALL_PATH}/dev/{s}dp{minor}</dppath></diskdev><mount><point>'
            f'/mnt/{alias}</point></mount></parameters></server>' for s in SERVERS)
        return (f'<md name="{alias}">{sides}<parameters><nmppath>/dev/NMP{minor}</nmppath>'
                '<fs>ext4</fs><netdev name="0"><device>0</device><priority>0</priority>'
                '</netdev></parameters></md>')

    return ('<?xml version="1.0" encoding="ASCII"?>\n<root><cluster><name>c1</name><event>'
            '<method>0</method></event></cluster>'
            + "".join(server(s, i) for i, s in enumerate(SERVERS)) + "<resource>"
            + "".join(md(a, m) for a, m in MIRRORS.items()) + "</resource></root>\n")


class Node(ServerTree):
    """A server whose library talks to its own mirkern-sim and whose driver commands are
    the stand-ins."""

    def __init__(self, c, name):
        super().__init__(c, name)
        self.use_mirkern_sim()
        self.env = [f"PATH={self.use_driver_stubs()}", f"LD_LIBRARY_PATH={INSTALL_PATH}/lib"]

    def probe(self, op, *args):
        """The probe's "result=... code=..." line and its outputs as a dict."""
        r = self.run(["env", *self.env, PROBE, op, *args])
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        return lines[-1], dict(line.split("=", 1) for line in lines[:-1])


@pytest.fixture(scope="module")
def nodes():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            for minor in MIRRORS.values():
                c.disk(f"{s}dp{minor}", DP_MIB, servers=[s])
                cp = c.disk(f"{s}cp{minor}", 4, servers=[s])[s]
                subprocess.run([MDCP_WRITE, "--sector", "512", "--size", str(DP_MIB << 10), cp],
                               check=True)
        nodes = [Node(c, s) for s in SERVERS]
        for n in nodes:
            n.write("etc/mox.conf", driver_ports(mirror_conf(c)))
        try:
            yield c, nodes
        finally:
            for n in nodes:
                n.stop_driver_stubs()


def test_bring_up_through_the_library(nodes):
    c, servers = nodes
    for n in servers:
        # The semaphore's creation leaves the code alone on success.
        assert n.probe("TarvosGetConfigFile")[0] == OK
        assert n.probe("TarvosCreateCpSem")[0].startswith("result=1 ")
        for op in ("TarvosLoadDriver", "TarvosNetworkInitialize", "TarvosNmpInitialize"):
            assert n.probe(op)[0] == OK, (n.name, op, n.read("log/driver-stubs.log"))
        assert n.read("log/driver-stubs.log").splitlines() == [
            f"insmod -f {INSTALL_PATH}/drivers/mirkern.ko g_mirkern_major=218 nmp_minor=1,2",
            "rm -f /dev/NMP1", "mknod -m 0600 /dev/NMP1 b 218 1",
            "rm -f /dev/NMP2", "mknod -m 0600 /dev/NMP2 b 218 2"]
        for minor in MIRRORS.values():
            node = f"/dev/NMP{minor}"
            r = n.run(["sh", "-c", f'stat -c "%F %a" {node}; blockdev --getsize64 {node}; '
                       f"stat -c %s /tmp/nmp-fuse{minor}/NMP{minor}"], check=True)
            kind, size, nmp_size = r.stdout.splitlines()
            assert kind == "block special file 600" and size == nmp_size and int(size) > 0
            assert not os.path.lexists(node), "a server's node reached the host's /dev"

    # The status readers see the eight values of each NMP, then both MDCs up once the
    # two drivers hear each other.
    for n in servers:
        for minor in MIRRORS.values():
            line, values = n.probe("TarvosGetProcInfo", f"/dev/NMP{minor}")
            assert line == OK
            assert list(values) == ["disconnect", "lastupdate", "mirrorbreak", "comport",
                                    "ioport", "mountport", "diskerror", "diskerrorreset"]
            assert values["diskerror"] == "0" and values["ioport"] == "0", values
            wait_for(lambda: n.probe("TarvosGetProcNetInfo", f"/dev/NMP{minor}")[1]
                     == {"mdcstate": str(MDC_NET_ALL_OK)}, 30,
                     what=f"{n.name} NMP{minor} MDC up")
        # Up towards the other server's interconnect address, from this server's own.
        peer = next(s for s in SERVERS if s != n.name)
        pair = f"{c.address(n.name, 'ic1')} - {c.address(peer, 'ic1')}"
        for minor in MIRRORS.values():
            wait_for(lambda: any(f"NMP{minor} N/W is " in line and pair in line
                                 for line in n.read("log/mirkern.log").splitlines()), 30,
                     what=f"{n.name} NMP{minor} connected {pair}")
    assert_drivers_bound(servers)

    # A range sent by call 10 through the library: what s1's data partition holds in the
    # first bit's 4 KiB lands on s2's, which had zeros there.
    s1, s2 = servers
    s1.run(["sh", "-c", f"head -c 4096 /dev/urandom > /tmp/range && dd if=/tmp/range "
            f"of={INSTALL_PATH}/dev/s1dp1 bs=4096 count=1 oflag=direct conv=notrunc"], check=True)
    assert s1.probe("TarvosTransData", "/dev/NMP1", "0", "0")[0] == OK
    first = f"dd if={INSTALL_PATH}/dev/{{}}dp1 bs=4096 count=1 iflag=direct status=none | md5sum"
    sent = s1.run(["sh", "-c", first.format("s1")], check=True).stdout
    assert s2.run(["sh", "-c", first.format("s2")], check=True).stdout == sent

    # While s1's rmmod takes 6 s, the unload has the status files' readers released each
    # second, through the real moxrelpath behind a recording wrapper. A round of three
    # releases can itself take a second or more on a loaded machine, and the next round
    # starts a second after it ends: 3 s left room for one round only.
    s1.write("work/stub-sleep-rmmod", "6\n")
    s1.write("stub-bin/moxrelpath", f'#!/bin/sh\necho "moxrelpath $*" >> '
             f'{INSTALL_PATH}/log/driver-stubs.log\nexec {INSTALL_PATH}/bin/moxrelpath "$@"\n',
             mode=0o755)
    for n in servers:
        start = len(n.read("log/driver-stubs.log").splitlines())
        assert n.probe("TarvosUnLoadDriver")[0] == OK
        unload = n.read("log/driver-stubs.log").splitlines()[start:]
        assert unload[:2] == ["lsmod ", "rmmod mirkern.ko"], unload
        if n is s1:
            for f in ("/proc/mirkernstat", "/proc/mirkerninner", "/proc/mirkernperf"):
                assert unload.count(f"moxrelpath {f}") >= 2, unload
        assert n.probe("TarvosUnLoadDriver")[0] == "result=1 code=0x32002c"
        assert n.probe("TarvosGetProcNetInfo", "/dev/NMP1")[0] != OK


LOOP_GET_STATUS64 = 0x4C05


def backing(dev):
    """(device, inode) of the file a loop device is bound over, None while it is unbound:
    as the kernel holds it, since a backing file's name no longer tells once its server's
    mounts are gone. Over a FUSE file whose server has gone the kernel cannot tell either:
    "unreachable"."""
    fd = os.open(dev, os.O_RDONLY)
    try:
        return struct.unpack_from("<QQ", fcntl.ioctl(fd, LOOP_GET_STATUS64, bytes(232)))
    except OSError as e:
        if e.errno == errno.ENXIO:
            return None
        if e.errno == errno.ENOTCONN:
            return "unreachable"
        raise
    finally:
        os.close(fd)


def test_a_killed_servers_nmp_devices_go_with_it(nodes):
    # The host's loop devices behind the NMP nodes outlive a server unless something
    # releases them, and once its mounts are gone nothing tells them from another's.
    c, servers = nodes
    s2 = servers[1]
    for op in ("TarvosLoadDriver", "TarvosNetworkInitialize", "TarvosNmpInitialize"):
        assert s2.probe(op)[0] == OK, (op, s2.read("log/driver-stubs.log"))
    held = {dev: backing(dev) for dev in
            (line.split()[0] for line in s2.read("work/nmp-loops").splitlines())}
    assert len(held) == len(MIRRORS) and all(isinstance(b, tuple) for b in held.values()), held

    def released():
        now = {dev: backing(dev) for dev in held}
        # Unbound, or bound by another test since.
        return all(b is None or b not in ("unreachable", held[dev]) for dev, b in now.items())

    c.kill("s2")
    try:
        wait_for(released, 20, what="the killed server's loop devices released")
    finally:
        c.boot("s2")
