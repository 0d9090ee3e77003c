"""Two simulated servers for the volume-manager agent and command: node1 runs them, node2
is the peer that answers (or not) the ZFS holder's ping. Real lvm2 on the cluster's loop
devices through thin wrappers that point LVM_SYSTEM_DIR at a test lvm.conf (only the
test's devices, no backups, no udev, no devices file), so the host's LVM state is never
touched; the stand-ins of tests/tools for what lvm2 cannot show here, for VxVM and for
zpool, each over a state file in the server's tree."""

import os

from mox_harness import INSTALL_PATH, ServerTree, wait_for
from mox_harness import conf

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
SOURCE = os.path.abspath(os.environ["MOX_SOURCE_DIR"])
TOOLS = os.path.join(SOURCE, "tests", "tools")
DISKSHM = os.path.join(BUILD, "test-bin", "disk-shm")
AGENT = f"{INSTALL_PATH}/bin/moxvolmgr"
CMD = f"{INSTALL_PATH}/bin/moxvolmgrc"
WORK = f"{INSTALL_PATH}/work"
REAL = f"{WORK}/real"    # wrappers of the real lvm2 tools
FAKE = f"{WORK}/fake"    # LVM stand-in
VX = f"{WORK}/vx"        # VxVM stand-ins
ZFS = f"{WORK}/zfs"      # zpool stand-in
CHECK = f"{WORK}/check"  # the PATH of the configuration check
LVM_TOOLS = ("vgs", "vgimport", "vgexport", "vgchange", "vgscan")

# Stands in for the event daemon's alert program: one line "ID MESSAGE" per event.
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/events.log"
"""

WRAPPER = """#!/bin/sh
echo "${{0##*/}} $*" >> {work}/real/calls
LVM_SYSTEM_DIR={work}/lvm LVM_SUPPRESS_FD_WARNINGS=1 exec /sbin/{tool} "$@"
"""

# Locks and scan hints are kept by volume group name in host-wide folders (/run/lock/lvm,
# /run/lvm): a second run's vg1 and vg2 would meet this one's there.
LVM_CONF = """devices {{
    filter = [ {accept}"r|.*|" ]
    global_filter = [ {accept}"r|.*|" ]
    use_devicesfile = 0
    obtain_device_list_from_udev = 0
    hints = "none"
}}
backup {{ backup = 0 archive = 0 }}
activation {{ udev_sync = 0 udev_rules = 0 monitoring = 0 }}
global {{ use_lvmlockd = 0 event_activation = 0 locking_dir = "{work}/lvm/lock" }}
"""

# The configuration check's vxdisk: the stand-in lists with "list" alone.
VXDISK_CHECK = f"""#!/bin/sh
[ "$*" = "-o alldgs -q list" ] || exit 2
exec {VX}/vxdisk list
"""


def elements(settings):
    """{"lvm/vgs/opt": "x"} -> <lvm><vgs><opt>x</opt></vgs></lvm>."""
    tree = {}
    for key, value in settings.items():
        node = tree
        *parents, leaf = key.split("/")
        for p in parents:
            node = node.setdefault(p, {})
        node[leaf] = value

    def xml(node):
        return "".join(f"<{k}>{xml(v) if isinstance(v, dict) else v}</{k}>"
                       for k, v in node.items())
    return xml(tree)


def lvm(devname=None, tools=REAL, **over):
    p = {"type": "lvm", "devname": devname, "import/timeout": 30, "import/timeout2": 30,
         "export/timeout": 30, "export/timeout3": 30, "lvm/vgs/to": 30}
    for t in LVM_TOOLS:
        p[f"lvm/{t}/path"] = f"{tools}/{t}"
    p.update(over)
    return p


def vxvm(devname, **over):
    p = {"type": "vxvm", "devname": devname, "vxvm/vxdg/path": f"{VX}/vxdg",
         "vxvm/vxrecover/path": f"{VX}/vxrecover", "vxvm/vxvol/path": f"{VX}/vxvol",
         "import/timeout": 30, "import/timeout2": 30, "export/timeout": 30,
         "export/timeout2": 30, "export/timeout3": 30}
    p.update(over)
    return p


def zfs(devname, **over):
    p = {"type": "zfspool", "devname": devname, "zpool/cmdpath": f"{ZFS}/zpool",
         "import/force": 1, "zpool/pingcnt": 2, "zpool/pingto": 20}
    p.update(over)
    return p


class VolServer(ServerTree):
    def prepare(self, pvs, peer_devices):
        """pvs: the loop devices lvm2 may see here; peer_devices: the device entries of
        node2 ([(id, address)])."""
        self.peer_devices = peer_devices
        self.accept(pvs)
        for t in LVM_TOOLS + ("vgcreate",):
            self.write(f"work/real/{t}", WRAPPER.format(work=WORK, tool=t), 0o755)
        for t in LVM_TOOLS:
            self.link(f"{TOOLS}/lvm/lvm-standin", f"work/fake/{t}")
        for t in ("vxdg", "vxrecover", "vxvol", "vxdisk"):
            self.link(f"{TOOLS}/vxvm/{t}", f"work/vx/{t}")
        self.link(f"{TOOLS}/zpool/zpool", "work/zfs/zpool")
        self.link(f"{REAL}/vgs", "work/check/vgs")
        self.write("work/check/vxdisk", VXDISK_CHECK, 0o755)
        self.in_shm = set()
        self.write("etc/mox.conf", self.conf({}))
        self.write("bin/moxalert", ALERT, 0o755)
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")

    def accept(self, pvs):
        """lvm2 sees these loop devices alone. A device detached here must leave the list:
        its number is free for another run, whose volume groups have the same names."""
        accept = "".join(f'"a|^{d}$|", ' for d in pvs)
        self.write("work/lvm/lvm.conf", LVM_CONF.format(accept=accept, work=WORK))

    def link(self, target, rel):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if os.path.lexists(p):
            os.unlink(p)
        os.symlink(target, p)

    def conf(self, resources, logsize=None):
        """resources: {name: params}; group g1 holds them all."""
        devices = {"node1": [], "node2": self.peer_devices}
        srv = conf.servers(["node1", "node2"],
                           devices=lambda s: [(i, a, "lan") for i, a in devices[s]])
        grp = conf.group("g1", [f"volmgr@{r}" for r in resources])
        rscs = "".join(f'<volmgr name="{r}"><parameters>{elements(p)}</parameters></volmgr>'
                       for r, p in resources.items())
        log = "" if logsize is None else f"<volmgr><log><size>{logsize}</size></log></volmgr>"
        return conf.mox_conf(conf.cluster(name="c1"), srv, grp, log,
                             f'<resource><types name="volmgr"/>{rscs}</resource>')

    def configure(self, resources, **kw):
        self.write("etc/mox.conf", self.conf(resources, **kw))
        new = [r for r in resources if r not in self.in_shm]
        if new:
            r = self.run([DISKSHM, "setup", "g1", "volmgr", *new])
            assert r.returncode == 0, r
            self.in_shm.update(new)

    def agent(self, mode, rsc="vm1", timeout=120):
        if mode == "--test":
            return self.run(["env", f"PATH={CHECK}:/usr/bin:/bin", AGENT, mode, rsc],
                            timeout=timeout)
        return self.run([AGENT, mode, "-r", rsc, "-g", "g1"], timeout=timeout)

    def command(self, *args):
        return self.run([CMD, *args])

    def descript(self, rsc="vm1"):
        return self.run([DISKSHM, "show", "g1", "volmgr", rsc]).stdout.rstrip("\n")

    def lvm(self, *argv):
        """A real lvm2 tool through the test's configuration."""
        return self.run([f"{REAL}/{argv[0]}", *argv[1:]], check=True).stdout

    def attrs(self):
        """{vg: vg_attr} as the real vgs shows them."""
        out = self.lvm("vgs", "--noheadings", "-o", "vg_name,vg_attr")
        return dict(line.split() for line in out.splitlines() if line.strip())

    def calls(self, kind):
        """Lines of the call log of the real wrappers ("real"), the LVM stand-in ("fake"),
        the VxVM stand-ins ("vx", JSON lists) or the zpool stand-in ("zfs")."""
        name = {"real": "real/calls", "fake": "fake/lvm.state.calls",
                "vx": "vx/vxvm.state.calls", "zfs": "zfs/zpool.state.calls"}[kind]
        return self.read(f"work/{name}").splitlines()

    def state(self, kind, text):
        name = {"fake": "fake/lvm.state", "vx": "vx/vxvm.state", "zfs": "zfs/zpool.state"}[kind]
        self.write(f"work/{name}", text)

    def events(self):
        return [line.split(" ", 1) for line in self.read("work/events.log").splitlines()]

    def log(self, module="volmgr"):
        return self.read(f"log/{module}.log.cur")

    def reset(self):
        """No call logs, stand-in states, events or logs left from an earlier case."""
        files = ["work/events.log", "work/real/calls"]
        files += [f"work/{k}.state{c}" for k in ("fake/lvm", "vx/vxvm", "zfs/zpool")
                  for c in ("", ".calls")]
        files += [f"log/{m}.log.{s}" for m in ("volmgr", "volmgrc", "volmgr_ex")
                  for s in ("cur", "pre")]
        for f in files:
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
