"""Two simulated servers running the whole cluster with the mirror disk md1 in the failover
group g1, for the mirror fault scenarios: the real daemons (moxevent and moxtrnsv under
moxmonp, moxmdagent under its keeper, moxpm with moxnm, moxrc, moxrm and moxlanhb), each
server's mirror driver played by mirkern-sim behind the driver commands' stand-ins.

md1 mirrors over ic1 in synchronous mode; the heartbeats run on ic1 and ic2; the ping
network-partition resource pings the router of "mgmt", where the servers' BMCs answer
too. So a cut of ic1 alone cuts the mirror link and nothing else, a cut of ic1 and ic2 is
a partition in which both servers still reach the router, and a cut of all three leaves a
server alone (it loses the partition and shuts itself down). md1's monitor runs every 5 s
with automatic recovery on. With forced stop, a lost server is reset through its BMC
before g1 starts on the other one.

The records the writer (md-records) acknowledges are read back on the server where md1 is
mounted; the data partitions are compared from the host."""

import mmap
import os
import re
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "server", "mirror", "c",
                                "common", "test"))
from mdnode import DP_MIB, PM_PROBE, MdNode  # noqa: E402

BIN = f"{INSTALL_PATH}/bin"
SERVERS = ["s1", "s2"]
RECORDS_TOOL = os.path.join(os.environ.get("MOX_BUILD_DIR", "build/ci"), "test-bin",
                            "md-records")
POINT = "/mnt/md1"
SLOTS = 256  # 1 MiB of records a writer; its numbers wrap around
NETS = ["ic1", "ic2", "mgmt"]  # the mirror link, the second heartbeat, the router and BMCs
HBTO_MS = 5000
# Synchronous mirroring, a connection attempt given up after 2 s (a write whose peer went
# silent before the cluster noticed would otherwise wait that long), the driver's heartbeat
# and send time-out the policy's. MOX_MD_QUICK_DRIVER=1 makes the driver's heartbeat one a second
# with one 2-s try and its send time-out 5 s: a cut-off server's driver then gives its
# peer up within seconds, before the server has shut itself down.
QUICK = os.environ.get("MOX_MD_QUICK_DRIVER") == "1"
DRIVER = ("<mddriver><syncmode>1</syncmode><connecttimeout>2</connecttimeout>" +
          ("<hbinterval>1</hbinterval><pingtimeout>2</pingtimeout><pingretry>1</pingretry>"
           "<sendtimeout>5</sendtimeout>" if QUICK else "") + "</mddriver>")
COLOURS = ("GREEN", "YELLOW", "RED", "BLACK", "GRAY", "BLUE", "ORANGE")


def mox_conf(c, servers, bmcs=None):
    """The configuration of both servers; with `bmcs` ({server: SimulatedBmc}) a lost
    server is reset through its BMC (device 3) before its groups start elsewhere."""
    stubs = f"{INSTALL_PATH}/stub-bin"
    srv = ""
    for i, s in enumerate(servers):
        devs = "".join(f'<device id="{j}"><type>lan</type><info>{c.address(s, n)}/24</info>'
                       "</device>" for j, n in enumerate(NETS))
        if bmcs:
            b = bmcs[s]
            devs += (f'<device id="3"><type>bmc</type><info>{b.address}</info><user>{b.user}'
                     f"</user><password>{b.packed}</password></device>")
        srv += f'<server name="{s}"><priority>{i}</priority>{devs}</server>'
    fstop = tools = ""
    if bmcs:
        fstop = ("<forcestop><use>1</use><trigger>1</trigger><action>reset</action>"
                 "<timeout>10</timeout><retrynum>1</retrynum><commandlist>ipmitool</commandlist>"
                 '<command>ipmitool</command><bmc name="b0"><device>3</device></bmc>'
                 "</forcestop><cialert><commandlist>ipmitool</commandlist>"
                 "<command>ipmitool</command></cialert>")
        tools = ("<ipmi><forcestop><ipmitool><path>/usr/bin/ipmitool</path>"
                 "<option><ifname>lan</ifname></option></ipmitool></forcestop>"
                 "<cialert><ipmitool><path>/usr/bin/ipmitool</path></ipmitool></cialert></ipmi>")
    sides = "".join(
        f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{s}cp1</cppath>'
        f"<dppath>{INSTALL_PATH}/dev/{s}dp1</dppath></diskdev><mount><point>{POINT}</point>"
        "</mount></parameters></server>" for s in servers)
    md = (f'<md name="md1"><act><timeout>180</timeout></act><deact><timeout>180</timeout>'
          f"</deact>{sides}<parameters><nmppath>/dev/NMP1</nmppath><fs>ext4</fs>"
          '<netdev name="0"><device>0</device><priority>0</priority></netdev>'
          f"{DRIVER}</parameters></md>")
    policy = "".join(f'<policy name="{s}"><order>{i}</order></policy>'
                     for i, s in enumerate(servers))
    mdw = ('<types name="mdw"/><mdw name="mdw1"><polling><timing>0</timing><interval>5'
           "</interval><timeout>60</timeout><reconfirmation>0</reconfirmation></polling>"
           "<parameters><object>md1</object></parameters></mdw>")
    np = ('<networkpartition><types name="pingnp"/><pingnp name="pingnp1"><priority>0'
          "</priority><device>2</device><interval>1</interval><timeout>1</timeout>"
          f'<count>2</count><grp name="0"><list name="0"><ip>{c.router("mgmt")}</ip>'
          "</list></grp></pingnp></networkpartition>")
    return ('<?xml version="1.0" encoding="ASCII"?>\n<root>'
            f"<cluster><name>mdscn</name><bootwait>0</bootwait><heartbeat><timeout>{HBTO_MS}"
            "</timeout><interval>1000</interval></heartbeat>"
            "<api><port>29001</port><timeout>300</timeout></api><trns><port>29002</port></trns>"
            f"<haltp>0</haltp>{fstop}<event><method>0</method></event></cluster>"
            f"<all><env><path>{stubs}:/usr/sbin:/usr/bin:/sbin:/bin</path></env></all>"
            "<mdagent><port>29004</port><autorecovery>1</autorecovery></mdagent>"
            "<mddriver><port>29005</port></mddriver>"
            f'{srv}<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb>'
            '<lanhb name="lanhb2"><priority>1</priority><device>1</device></lanhb></heartbeat>'
            f'{np}<group name="g1"><type>failover</type><start>0</start><failover>1</failover>'
            f'<exclusive>0</exclusive><failback>0</failback><resource name="md@md1"/>{policy}'
            f'</group><resource><types name="md"/>{md}</resource>'
            f"<monitor><userw><parameters><insmod>{stubs}/insmod</insmod><rmmod>{stubs}/rmmod"
            f"</rmmod><mknod>{stubs}/mknod</mknod></parameters></userw>{mdw}</monitor>"
            f"{tools}</root>\n")


def parse_mdstat(out, servers):
    """(mirror status text, {server: colour}) of `moxmdstat --mirror md1`'s output, or None
    where it has no such lines."""
    status = re.search(r"^  Mirror Status: (.+)$", out, re.M)
    names = re.search(r"^\s*md1\s+(\S+)\s+(\S+)\s*$", out, re.M)
    colours = re.search(r"^\s*Mirror Color\s+(\S+)\s+(\S+)", out, re.M)
    if not (status and names and colours) or set(names.groups()) != set(servers):
        return None
    return status[1].strip(), dict(zip(names.groups(), colours.groups()))


class MdServer(MdNode):
    def __init__(self, c, name):
        super().__init__(c, name, {"md1": 1})

    def make_disks(self):
        self.dps["md1"] = self.c.disk(f"{self.name}dp1", DP_MIB, servers=[self.name])[self.name]
        self.cps["md1"] = self.c.disk(f"{self.name}cp1", 4, servers=[self.name])[self.name]
        self.write_cp("md1")

    def start_cluster(self):
        """What a boot starts: the event and transaction servers under their keepers, the
        mirror agent under its keeper, then the process manager and its daemons."""
        self.stop_driver_stubs()  # what a killed server's simulator left behind
        self.run(["mkdir", "-p", f"{INSTALL_PATH}/tmp"], check=True)
        self.run(["rm", "-f", f"{INSTALL_PATH}/tmp/sockevent"])
        for kind in ("event", "trnsv"):
            self.run([f"{BIN}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
                     check=True, timeout=90)
        self.run(["env", *self.env, CL_PATH, "-s", "--md", "--local"], check=True, timeout=90)
        self.run(["env", *self.env, f"{BIN}/moxpm"], check=True, timeout=90)

    def wait_ready(self, timeout=120):
        wait_for(lambda: self.run([PM_PROBE, "actstat"]).stdout.strip() == "2", timeout,
                 what=f"moxpm slots on {self.name}")
        wait_for(lambda: self.probe("JupGetAgentStatus")["status"] == "2", timeout,
                 what=f"mirror agent on {self.name}")

    def mdstat(self, servers):
        r = self.run([f"{BIN}/moxmdstat", "--mirror", "md1"], timeout=60)
        return parse_mdstat(r.stdout, servers)

    def g1(self):
        r = self.run([f"{BIN}/moxgrp", "-n", "g1"], timeout=60)
        return r.stdout.strip() if r.returncode == 0 else None

    def mounted(self):
        table = self.run(["cat", "/proc/mounts"]).stdout
        return any(line.split()[1:2] == [POINT] for line in table.splitlines())

    def records(self, path):
        """{slot: record number, or "bad"} of a records file on the mounted md1, or the
        checker's error where it cannot be read."""
        r = self.run([RECORDS_TOOL, "check", path, str(SLOTS)], timeout=60)
        if r.returncode != 0:
            return (r.stdout + r.stderr).strip() or f"exit {r.returncode}"
        out = {}
        for line in r.stdout.splitlines():
            slot, what = line.split()
            out[int(slot)] = what if what == "bad" else int(what)
        return out



CL_PATH = f"{BIN}/moxcl"


def first_difference(a, b):
    """The first differing 4-KiB block of two devices, or None where they are equal. Read
    with O_DIRECT: a simulator may write its data partition past the host's cache."""
    fds = [os.open(dev, os.O_RDONLY | os.O_DIRECT) for dev in (a, b)]
    bufs = [mmap.mmap(-1, 1 << 20) for _ in fds]  # page-aligned, as O_DIRECT needs
    try:
        at = 0
        while True:
            got = [os.preadv(fd, [buf], at) for fd, buf in zip(fds, bufs)]
            x, y = (bytes(buf[:n]) for buf, n in zip(bufs, got))
            if x != y:
                for i in range(0, max(len(x), len(y)), 4096):
                    if x[i:i + 4096] != y[i:i + 4096]:
                        return (at + i) // 4096
            if not x:
                return None
            at += len(x)
    finally:
        for fd in fds:
            os.close(fd)
        for buf in bufs:
            buf.close()


def make_filesystem(first, second):
    """A constructed mirror: both CPs clean, both DPs the same ext4."""
    subprocess.run(["mkfs.ext4", "-q", "-F", first.dps["md1"]], check=True, capture_output=True)
    subprocess.run(["dd", f"if={first.dps['md1']}", f"of={second.dps['md1']}", "bs=1M",
                    "oflag=direct", "status=none"], check=True)


def bring_up(nodes, conf):
    """Both servers configured with `conf` over a constructed mirror, their clusters started
    and ready."""
    for n in nodes:
        n.write("etc/mox.conf", conf)
        n.make_disks()
    make_filesystem(*nodes)
    for n in nodes:
        n.start_cluster()
    for n in nodes:
        n.wait_ready()


def world_fixture(conf_of=lambda c: mox_conf(c, SERVERS)):
    """A fixture of the world up with the configuration conf_of(c) (mox_conf's by default):
    it yields the MdServers of SERVERS and kills them at its end."""
    @pytest.fixture
    def nodes(cluster):
        c = cluster(SERVERS, networks=NETS)
        srv = [MdServer(c, s) for s in SERVERS]
        for n in srv:
            c.check_standins(n.name)
        bring_up(srv, conf_of(c))
        try:
            yield srv
        finally:
            for s in SERVERS:
                c.kill(s)
    return nodes
