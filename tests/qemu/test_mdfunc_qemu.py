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

BUILD = os.environ["MOX_BUILD_DIR"]
KO_DIR = os.environ.get("MIRKERN_KO_DIR", "")
INSTALL = "/opt/vek/kestravion"
STAGE = os.path.join(BUILD, "qemu-stage")
PROBE = os.path.join(BUILD, "test-bin", "mdfunc-probe")
MDCP_WRITE = os.path.join(BUILD, "test-bin", "mdcp-write")
SERVERS = ["s1", "s2"]
DP_MB, CP_MB = 16, 4
OK = "result=1 code=0x300000"
ENV = (f"env PATH=/kmod:{INSTALL}/bin:/usr/sbin:/usr/bin:/bb "
       f"LD_LIBRARY_PATH={INSTALL}/lib")


def address(i):
    return f"198.18.1.{i + 1}"


def mirror_conf():
    def server(i, name):
        return (f'<server name="{name}"><priority>{i}</priority><device id="0"><info>'
                f'{address(i)}/24</info></device></server>')

    sides = "".join(
        f'<server name="{s}"><parameters><diskdev><cppath>/dev/vdb</cppath><dppath>/dev/vda'
        f'</dppath></diskdev><mount><point>/mnt/md1</point></mount></parameters></server>'
        for s in SERVERS)
    return ('<?xml version="1.0" encoding="ASCII"?>\n<root><cluster><name>c1</name><event>'
            '<method>0</method></event></cluster>'
            + "".join(server(i, s) for i, s in enumerate(SERVERS))
            + f'<resource><md name="md1">{sides}<parameters><nmppath>/dev/NMP1</nmppath>'
            '<fs>ext4</fs><netdev name="0"><device>0</device><priority>0</priority>'
            '</netdev></parameters></md></resource></root>\n')


@pytest.fixture(scope="module")
def bed(tmp_path_factory):
    work = tmp_path_factory.mktemp("qemu")
    found = qemu_bed.prepare(str(work), KO_DIR)
    if isinstance(found, str):
        pytest.skip(found)
    if not qemu_bed.kmod_binary():
        pytest.skip(f"no kmod for the guest in {qemu_bed.CACHE} (scripts/setup --qemu)")
    # The installed tree, under the build tree so that the guests see it.
    subprocess.run(["rm", "-rf", STAGE], check=True)
    subprocess.run(["cmake", "--install", BUILD, "--prefix", STAGE], check=True,
                   stdout=subprocess.DEVNULL)
    return found, work


def boot(bed, i, port):
    (kernel, initrd), work = bed
    disks = []
    for name, mb in (("vda", DP_MB), ("vdb", CP_MB)):
        path = str(work / f"{SERVERS[i]}-{name}.img")
        with open(path, "wb") as f:
            f.truncate(mb << 20)
        disks.append((name, path, ""))
    subprocess.run([MDCP_WRITE, "--sector", "512", "--size", str(DP_MB << 10), disks[1][1]],
                   check=True)
    nic = ["-netdev", "socket,id=ic1," + (f"listen=127.0.0.1:{port}" if i == 0
                                          else f"connect=127.0.0.1:{port}"),
           "-device", f"virtio-net-pci,netdev=ic1,mac=52:54:00:00:01:0{i + 1}"]
    g = qemu_bed.Guest(str(work), kernel, initrd, disks=disks, nics=[nic], name=SERVERS[i])
    g.ok(f"hostname {SERVERS[i]} && ip link set lo up && ip link set eth0 up && "
         f"ip addr add {address(i)}/24 dev eth0")
    # The installed tree, writable, with the driver where the configuration names it.
    g.ok(f"mkdir -p /opt && mount -t tmpfs tmpfs /opt && mkdir -p {INSTALL}/drivers && "
         f"cp -a {STAGE}/. {INSTALL}/ && cp /mods/mirkern.ko {INSTALL}/drivers/", timeout=300)
    g.ok(f"cat > {INSTALL}/etc/mox.conf <<'EOF'\n{mirror_conf()}EOF")
    return g


def probe(g, op, *args, timeout=180):
    """The probe's "result=... code=..." line and its outputs."""
    out = g.ok(f"{ENV} {PROBE} {op} {' '.join(args)}", timeout).strip().splitlines()
    return out[-1], dict(line.split("=", 1) for line in out[:-1] if "=" in line)


def wait_probe(g, want, op, *args, timeout=120):
    deadline_runs = max(1, timeout // 5)
    for _ in range(deadline_runs):
        seen = probe(g, op, *args)
        if seen == want:
            return
        g.run("sleep 5")
    assert seen == want, f"{g.name} {op}: {seen}"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_bring_up_switch_and_unload_of_the_real_driver_through_the_library(bed):
    port = free_port()
    guests = []
    try:
        for i in (0, 1):
            guests.append(boot(bed, i, port))
        guests[0].ok(f"ping -c 1 -W 20 {address(1)}", timeout=60)
        for g in guests:
            # The installed library, not a test build, is the one the probe loads.
            libs = g.ok(f"{ENV} LD_TRACE_LOADED_OBJECTS=1 {PROBE}")
            assert re.search(rf"libmoxmdfunc\.so\.1 => {INSTALL}/lib/libmoxmdfunc\.so\.1 ",
                             libs), libs
            assert probe(g, "TarvosGetConfigFile")[0] == OK
            assert probe(g, "TarvosCreateCpSem")[0].startswith("result=1 ")
            for op in ("TarvosLoadDriver", "TarvosNetworkInitialize", "TarvosNmpInitialize"):
                assert probe(g, op)[0] == OK, (g.name, op, g.tail())
            assert g.ok("grep -c '^mirkern ' /proc/modules").strip() == "1"
            node = g.ok("ls -l /dev/NMP1").split()
            assert node[0] == "brw-------" and node[4:6] == ["218,", "1"], node
            assert "/dev/NMP1" in g.ok("cat /proc/mirkerninner").splitlines()
        # The one MDC up on both sides: a switch has nowhere to go.
        for g in guests:
            wait_probe(g, (OK, {"mdcstate": "1"}), "TarvosGetProcNetInfo", "/dev/NMP1")
        assert probe(guests[0], "TarvosNmpMdcSwitch", "/dev/NMP1", "0")[0] == \
            "result=0 code=0x329996"

        # A reader holding a status file open is released by the unload.
        g = guests[0]
        g.ok("sleep 100 < /proc/mirkernstat & echo $! > /tmp/reader")
        out = g.ok(f"start=$(date +%s); {ENV} {PROBE} TarvosUnLoadDriver; "
                   "echo took=$(( $(date +%s) - start ))", timeout=300).strip().splitlines()
        assert out[-2] == OK, out
        assert int(out[-1].split("=")[1]) < 60, out
        assert g.ok("grep -c '^mirkern ' /proc/modules; true").strip() == "0"
        assert g.ok("ls /dev/NMP1 2>/dev/null; true").strip() == ""
        assert probe(g, "TarvosUnLoadDriver")[0] == "result=1 code=0x32002c"
    finally:
        for g in guests:
            print(g.tail(8000))
            g.exit()
