"""The mirror function library bringing the real driver up in two qemu guests joined by one
link: the installed tree (the real libmoxmdfunc) under the install path, kmod's commands
on the PATH, a mirror disk of one DP (vda) and one CP (vdb) in each guest. The library's
operations run through mdfunc-probe inside the guests."""

import os
import re
import socket
import subprocess

import pytest

import qemu_bed
from mdfunc_bed import INSTALL, OK, Server, build_tool, mirror_conf, stage

BUILD = os.environ["MOX_BUILD_DIR"]
KO_DIR = os.environ.get("MIRKERN_KO_DIR", "")
SERVERS = [("s1", "198.18.1.1"), ("s2", "198.18.1.2")]
DP_MB, CP_MB = 16, 4
CONF = mirror_conf(SERVERS, [(1, "/dev/vda", "/dev/vdb")])


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    work = tmp_path_factory.mktemp("qemu")
    found = qemu_bed.prepare(str(work), KO_DIR)
    if isinstance(found, str):
        pytest.skip(found)
    if not qemu_bed.kmod_binary():
        pytest.skip(f"no kmod for the guest in {qemu_bed.CACHE} (scripts/setup --qemu)")
    return found, work, stage(BUILD)


def boot(bed, i, port):
    (kernel, initrd), work, tree = bed
    name, address = SERVERS[i]
    disks = []
    for disk, mb in (("vda", DP_MB), ("vdb", CP_MB)):
        path = str(work / f"{name}-{disk}.img")
        with open(path, "wb") as f:
            f.truncate(mb << 20)
        disks.append((disk, path, ""))
    subprocess.run([build_tool(BUILD, "mdcp-write"), "--sector", "512", "--size",
                    str(DP_MB << 10), disks[1][1]], check=True)
    nic = ["-netdev", "socket,id=ic1," + (f"listen=127.0.0.1:{port}" if i == 0
                                          else f"connect=127.0.0.1:{port}"),
           "-device", f"virtio-net-pci,netdev=ic1,mac=52:54:00:00:01:0{i + 1}"]
    g = qemu_bed.Guest(str(work), kernel, initrd, disks=disks, nics=[nic], name=name)
    g.ok(f"ip link set lo up && ip link set eth0 up && ip addr add {address}/24 dev eth0")
    return Server(g, BUILD, tree, name, CONF)


def wait_probe(s, want, op, *args, timeout=120):
    for _ in range(max(1, timeout // 5)):
        seen = s.probe(op, *args)
        if seen == want:
            return
        s.guest.run("sleep 5")
    assert seen == want, f"{s.guest.name} {op}: {seen}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_bring_up_switch_and_unload_of_the_real_driver_through_the_library(bed):
    port = free_port()
    servers = []
    try:
        for i in (0, 1):
            servers.append(boot(bed, i, port))
        servers[0].guest.ok(f"ping -c 1 -W 20 {SERVERS[1][1]}", timeout=60)
        for s in servers:
            g = s.guest
            # The installed library, not a test build, is the one the probe loads.
            libs = g.ok(s.command("", env="LD_TRACE_LOADED_OBJECTS=1"))
            assert re.search(rf"libmoxmdfunc\.so\.1 => {INSTALL}/lib/libmoxmdfunc\.so\.1 ",
                             libs), libs
            assert s.probe("TarvosGetConfigFile")[0] == OK
            assert s.probe("TarvosCreateCpSem")[0].startswith("result=1 ")
            for op in ("TarvosLoadDriver", "TarvosNetworkInitialize", "TarvosNmpInitialize"):
                assert s.probe(op)[0] == OK, (g.name, op, g.tail())
            assert g.ok("grep -c '^mirkern ' /proc/modules").strip() == "1"
            node = g.ok("ls -l /dev/NMP1").split()
            assert node[0] == "brw-------" and node[4:6] == ["218,", "1"], node
            assert "/dev/NMP1" in g.ok("cat /proc/mirkerninner").splitlines()
        # The one MDC up on both sides: a switch has nowhere to go.
        for s in servers:
            wait_probe(s, (OK, {"mdcstate": "1"}), "TarvosGetProcNetInfo", "/dev/NMP1")
        assert servers[0].probe("TarvosNmpMdcSwitch", "/dev/NMP1", "0")[0] == \
            "result=0 code=0x329996"

        # A reader holding a status file open is released by the unload.
        s = servers[0]
        g = s.guest
        g.ok("sleep 100 < /proc/mirkernstat &")
        out = g.ok(f"start=$(date +%s); {s.command('TarvosUnLoadDriver')}; "
                   "echo took=$(( $(date +%s) - start ))", timeout=300).strip().splitlines()
        assert out[-2] == OK, out
        assert int(out[-1].split("=")[1]) < 60, out
        assert g.ok("grep -c '^mirkern ' /proc/modules; true").strip() == "0"
        assert g.ok("ls /dev/NMP1 2>/dev/null; true").strip() == ""
        assert s.probe("TarvosUnLoadDriver")[0] == "result=1 code=0x32002c"
    finally:
        for s in servers:
            print(s.guest.tail(8000))
            s.guest.exit()
