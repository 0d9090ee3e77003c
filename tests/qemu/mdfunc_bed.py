"""A guest as a server of the mirror function library: the installed tree (the real
libmoxmdfunc) under the install path on a tmpfs, the driver where the configuration names
it, kmod's commands first on the PATH, and the library's operations run through
mdfunc-probe."""

import contextlib
import os
import socket
import subprocess
import tempfile

import qemu_bed

INSTALL = "/opt/vek/kestravion"
OK = "result=1 code=0x300000"
# The two servers of the bed, joined by one link, with a DP (vda) and a CP (vdb) each.
SERVERS = [("s1", "198.18.1.1"), ("s2", "198.18.1.2")]
DP_MB, CP_MB = 16, 4


def build_tool(build, name):
    return os.path.join(build, "test-bin", name)


def stage(build):
    """Installs the build into a tree of this run's own under the build tree, which the
    guests see (the suites run side by side); returns the tree, which the caller removes."""
    tree = tempfile.mkdtemp(prefix="qemu-stage-", dir=build)
    subprocess.run(["cmake", "--install", build, "--prefix", tree], check=True,
                   stdout=subprocess.DEVNULL)
    return tree


def mirror_conf(servers, mirrors, cluster="", extra=()):
    """A configuration of `servers` ((name, interconnect address) pairs) and `mirrors`
    ((NMP minor, DP, CP) triples, the same partitions on every server); `cluster` goes into
    the cluster element, the `extra` lines after the servers."""
    def server(i, name, address):
        return (f'<server name="{name}"><priority>{i}</priority><device id="0"><info>'
                f'{address}/24</info></device></server>')

    def md(minor, dp, cp):
        sides = "".join(
            f'<server name="{s}"><parameters><diskdev><cppath>{cp}</cppath><dppath>{dp}'
            f'</dppath></diskdev><mount><point>/mnt/md{minor}</point></mount></parameters>'
            '</server>' for s, _ in servers)
        return (f'<md name="md{minor}">{sides}<parameters><nmppath>/dev/NMP{minor}</nmppath>'
                '<fs>ext4</fs><netdev name="0"><device>0</device><priority>0</priority>'
                '</netdev></parameters></md>')

    # One element a line: the guest's console takes lines of at most 4095 bytes.
    return "\n".join(
        ['<?xml version="1.0" encoding="ASCII"?>',
         f"<root><cluster><name>c1</name><event><method>0</method></event>{cluster}</cluster>"]
        + [server(i, n, a) for i, (n, a) in enumerate(servers)] + list(extra) + ["<resource>"]
        + [md(*m) for m in mirrors] + ["</resource></root>", ""])


class Server:
    """`guest` made a server named `name` with the staged `tree` and configuration `conf`."""

    def __init__(self, guest, build, tree, name, conf):
        self.guest = guest
        self.build = build
        self.env = (f"env PATH=/kmod:{INSTALL}/bin:/usr/sbin:/usr/bin:/bb "
                    f"LD_LIBRARY_PATH={INSTALL}/lib")
        # The staged tree (the guest sees it over 9p, read-only) under a tmpfs that takes
        # what the servers write: copying its hundreds of MiB into every guest took longer
        # than most cases.
        guest.ok(f"hostname {name} && mkdir -p /rw {INSTALL} && mount -t tmpfs tmpfs /rw && "
                 f"mkdir /rw/upper /rw/work && mount -t overlay overlay -o lowerdir={tree},"
                 f"upperdir=/rw/upper,workdir=/rw/work {INSTALL} && "
                 f"mkdir -p {INSTALL}/drivers && cp /mods/mirkern.ko {INSTALL}/drivers/",
                 timeout=300)
        self.configure(conf)

    def configure(self, conf):
        assert max(len(line) for line in conf.splitlines()) < 4000, "a line too long"
        self.guest.ok(f"cat > {INSTALL}/etc/mox.conf <<'EOF'\n{conf}EOF")

    def command(self, op, *args, env=""):
        """The shell command that runs one operation of the library (`env`: more
        variables for the probe)."""
        return (f"{self.env} {env} {build_tool(self.build, 'mdfunc-probe')} {op} "
                f"{' '.join(args)}")

    def probe(self, op, *args, timeout=180):
        """The probe's "result=... code=..." line and its outputs."""
        out = self.guest.ok(self.command(op, *args), timeout).strip().splitlines()
        return out[-1], dict(line.split("=", 1) for line in out[:-1] if "=" in line)


def two_guests(work, build, ko_dir):
    """(kernel and initramfs, `work`, staged tree) of the two-guest bed, or a text saying
    what is missing."""
    found = qemu_bed.prepare(str(work), ko_dir)
    if isinstance(found, str):
        return found
    if not qemu_bed.kmod_binary():
        return f"no kmod for the guest in {qemu_bed.CACHE} (scripts/setup)"
    return found, work, stage(build)


def boot(bed, build, i, port):
    """The guest of server `i` of SERVERS, booting (Guest.wait_ready), in `bed`
    (two_guests): its CP fresh and clean, its link to the other guest over `port` of the
    host's loopback (server 0 listens)."""
    (kernel, initrd), work, _ = bed
    name, address = SERVERS[i]
    disks = []
    for disk, mb in (("vda", DP_MB), ("vdb", CP_MB)):
        path = str(work / f"{name}-{disk}.img")
        with open(path, "wb") as f:
            f.truncate(mb << 20)
        disks.append((disk, path, ""))
    subprocess.run([build_tool(build, "mdcp-write"), "--sector", "512", "--size",
                    str(DP_MB << 10), disks[1][1]], check=True)
    nic = ["-netdev", "socket,id=ic1," + (f"listen=127.0.0.1:{port}" if i == 0
                                          else f"connect=127.0.0.1:{port}"),
           "-device", f"virtio-net-pci,netdev=ic1,mac=52:54:00:00:01:0{i + 1}"]
    return qemu_bed.Guest(str(work), kernel, initrd, disks=disks, nics=[nic], name=name,
                          wait=False)


@contextlib.contextmanager
def two_servers(bed, build, conf):
    """Both SERVERS in guests of `bed`, the link between them proven; at the end each
    guest's last console output is printed (a panic's included) and the guest ended."""
    port = free_port()
    guests, servers = [], []
    try:
        for i in (0, 1):
            guests.append(boot(bed, build, i, port))
        for g, (name, address) in zip(guests, SERVERS):
            g.wait_ready()
            g.ok(f"ip link set lo up && ip link set eth0 up && ip addr add {address}/24 dev eth0")
            servers.append(Server(g, build, bed[2], name, conf))
        servers[0].guest.reach(SERVERS[1][1])
        yield servers
    finally:
        for g in guests:
            if g.proc.poll() is not None:
                g.wait_exit(10)
            print(g.tail(8000))
            g.exit()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
