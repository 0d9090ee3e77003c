"""The vSphere web service of ESX hosts and vCenter servers, played by
tests/tools/vsphere-sim (its usage note describes the world and the control operations),
and what a simulated server needs to talk to it:

- `VSphere(c, server, ...)`: the simulator in a server (on its loopback, say) or, with
  server None, in the hub (on a network's hub address, outliving every server). Its
  certificate comes from tests/tools/testca; `call(op, ...)` drives its control socket.
- `client(c, server, sim, hosts)`: in that server only, the test CA's bundle over the
  system's trusted list, an /etc/hosts naming the given hosts, and the stand-ins vim-cmd
  and ssh (tests/tools/vsphere-sim) first on the PATH, proven before use.
- `vmfs(c, server, volumes)`: a /vmfs/volumes on tmpfs with datastore links, seen by that
  server alone. The host has no /vmfs and must not get one, so the server's root becomes a
  tmpfs of its own holding bind mounts of the host's top-level entries beside /vmfs.
All of it lives in the server's mount namespace and goes with the server."""

import json
import os
import socket
import subprocess

from .cluster import INSTALL_PATH, HarnessError, wait_for
from .tree import ServerTree

SOURCE = os.environ.get("MOX_SOURCE_DIR", os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "..")))
SIM_DIR = os.path.join(SOURCE, "tests", "tools", "vsphere-sim")
SIM = os.path.join(SIM_DIR, "vsphere-sim")
TESTCA = os.path.join(SOURCE, "tests", "tools", "testca", "testca")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
STANDIN_DIR = "/usr/local/sbin"   # empty on Debian, before /usr/bin on root's PATH


class VSphere:
    def __init__(self, c, server=None, listen=("127.0.0.1:443",), names=("vc",),
                 ips=("127.0.0.1",), mode="vcenter", spec=None, label="vsphere", by="ca"):
        self.c, self.server = c, server
        if server:
            self.host_dir = ServerTree(c, server).path("work", label)
            self.inside = f"{INSTALL_PATH}/work/{label}"
        else:
            self.host_dir = os.path.join(c.dir, label)
            self.inside = self.host_dir
        os.makedirs(self.host_dir, exist_ok=True)
        ca = os.path.join(self.host_dir, "ca")
        if not os.path.exists(os.path.join(ca, "ca.crt")):
            _run([TESTCA, "init", ca])
        argv = [TESTCA, "issue", ca, "sim", "--by", by]
        for n in names:
            argv += ["--dns", n]
        for a in ips:
            argv += ["--ip", a]
        _run(argv)
        self.bundle = os.path.join(ca, "bundle.crt")
        self.control = os.path.join(self.host_dir, "control.sock")
        self.control_inside = f"{self.inside}/control.sock"
        argv = ["/usr/bin/python3", SIM, "--cert", f"{self.inside}/ca/sim.crt",
                "--key", f"{self.inside}/ca/sim.key", "--control", self.control_inside,
                "--mode", mode]
        for a in listen:
            argv += ["--listen", a]
        if spec is not None:
            with open(os.path.join(self.host_dir, "world.json"), "w") as f:
                json.dump(spec, f)
            argv += ["--world", f"{self.inside}/world.json"]
        self.job = c.start(server, argv, name=label) if server else c.hub_start(argv,
                                                                              name=label)
        wait_for(lambda: "listening" in self.job.output() or not self.job.running(), 30,
                 what="vsphere-sim listening")
        if not self.job.running():
            raise HarnessError(f"vsphere-sim ended: {self.job.output()}")

    def call(self, op, **kw):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        with s:
            s.connect(self.control)
            s.sendall((json.dumps({"op": op, **kw}) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        rep = json.loads(data)
        if not rep.get("ok"):
            raise HarnessError(f"vsphere-sim {op}: {rep.get('error')}")
        return rep

    def stop(self):
        if self.job.running():
            try:
                self.call("exit")
            except (OSError, ValueError, HarnessError):
                pass
            self.job.wait(20)

    def log(self, since=0):
        return [e for e in self.call("log")["log"] if e["seq"] > since]

    def mark(self):
        log = self.call("log")["log"]
        return log[-1]["seq"] if log else 0

    def labels(self, since=0):
        return [e["label"] for e in self.log(since)]

    def vms(self):
        return self.call("state")["vms"]

    def vm(self, name):
        return self.vms().get(name)


def _run(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise HarnessError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


def client(c, server, sim, hosts):
    """The server trusts the simulator's CA, resolves `hosts` ({name: address}) and runs the
    stand-ins vim-cmd and ssh, which register through `sim` (a simulator whose control
    socket the server sees: one started in it)."""
    tree = ServerTree(c, server)
    d = tree.path("work", "vsphere-client")
    bin_dir = os.path.join(d, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    inside = f"{INSTALL_PATH}/work/vsphere-client"
    with open(sim.bundle) as f:
        tree.write("work/vsphere-client/bundle.crt", f.read())
    with open("/etc/hosts") as f:
        base = f.read()
    tree.write("work/vsphere-client/hosts", base + "".join(
        f"{a} {n}\n" for n, a in hosts.items()))
    for prog in ("vim-cmd", "ssh"):
        with open(os.path.join(SIM_DIR, prog)) as f:
            tree.write(f"work/vsphere-client/bin/{prog}", f.read(), 0o755)
    tree.write("work/vsphere-client/bin/control", (sim.control_inside if sim.server == server
                                                   else sim.control) + "\n")
    for src, dst in ((f"{inside}/bundle.crt", SYSTEM_BUNDLE), (f"{inside}/hosts", "/etc/hosts"),
                     (f"{inside}/bin", STANDIN_DIR)):
        c.exec(server, f"mountpoint -q {dst} && umount {dst}; mount --bind {src} {dst}",
               check=True)
    r = c.exec(server, "command -v vim-cmd; command -v ssh", check=True)
    if r.stdout.split() != [f"{STANDIN_DIR}/vim-cmd", f"{STANDIN_DIR}/ssh"]:
        raise HarnessError(f"stand-ins not first on the PATH in {server}: {r.stdout!r}")


# The server's root becomes a tmpfs with the host's top-level entries bound in: /vmfs is
# then a directory of that tmpfs alone. /tmp is bound first, while the new root has no
# mounts of its own, and the copy of the new root that comes with it is dropped.
_PIVOT = r"""
set -eu
[ -d /vmfs/volumes ] && exit 0
new=/tmp/.mox-root
mkdir -p $new
mount -t tmpfs -o mode=0755 mox-root $new
mkdir $new/tmp
mount --rbind /tmp $new/tmp
umount -l $new/tmp/.mox-root
for e in /* /.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    n=${e#/}
    [ "$n" = tmp ] && continue
    if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$new/$n"
    elif [ -d "$e" ]; then mkdir "$new/$n"; mount --rbind "$e" "$new/$n"
    else touch "$new/$n"; mount --bind "$e" "$new/$n"; fi
done
mkdir -p $new/vmfs/volumes $new/.mox-old
mount -t tmpfs -o mode=0755 mox-vmfs $new/vmfs/volumes
cd $new
pivot_root . .mox-old
cd /
umount -l /.mox-old
rmdir /.mox-old
"""


def vmfs(c, server, volumes):
    """/vmfs/volumes in the server: volumes {file-system id: [datastore names linked to
    it]}; returns nothing. Files go in with `c.exec` (mkdir -p, touch)."""
    if os.path.exists("/vmfs"):
        raise HarnessError("the host has a /vmfs: refusing to work beside it")
    c.exec(server, _PIVOT, check=True)
    for fsid, names in volumes.items():
        c.exec(server, ["mkdir", "-p", f"/vmfs/volumes/{fsid}"], check=True)
        for n in names:
            c.exec(server, ["ln", "-sfn", fsid, f"/vmfs/volumes/{n}"], check=True)
    if os.path.exists("/vmfs"):
        raise HarnessError("/vmfs appeared on the host")
