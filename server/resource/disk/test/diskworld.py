"""A simulated server for the disk agent: disks of the cluster (c.disk: a loop device per
server, linked at "<install>/dev/<name>") with a file system, its configuration, the IPC objects the agent finds
(disk-shm), the event daemon with a recording alert program, and stand-in tools that
record their calls and fail, hang or pass on to the real tool on demand."""

import os
import subprocess

from mox_harness import INSTALL_PATH, ServerTree, conf, wait_for

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
DISKSHM = os.path.join(BUILD, "test-bin", "disk-shm")
DISK = f"{INSTALL_PATH}/bin/moxdisk"
FIXTURE = f"{INSTALL_PATH}/work/fixture"
MNT = f"{INSTALL_PATH}/work/mnt"

# Stands in for the event daemon's alert program: one line "ID MESSAGE" per event.
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/events.log"
"""

# A tool by the name it is called under: records "NAME ARGS" (and "NAME begin NS" /
# "NAME end NS" around its run), sleeps NAME.sleep seconds, then exits with the first
# code left in NAME.exits, or runs the real tool of NAME.real when none is left.
TOOL = f"""#!/bin/sh
here={FIXTURE} name=${{0##*/}}
echo "$name $*" >> $here/calls
echo "$name begin $(date +%s%N)" >> $here/times
[ -e $here/$name.sleep ] && sleep $(cat $here/$name.sleep)
echo "$name end $(date +%s%N)" >> $here/times
if [ -s $here/$name.exits ]; then
    code=$(head -n 1 $here/$name.exits)
    sed -i 1d $here/$name.exits
    exit $code
fi
real=$(cat $here/$name.real 2>/dev/null)
[ -n "$real" ] && exec $real "$@"
exit 0
"""

REAL = {"mount": "/bin/mount", "umount": "/bin/umount", "fsck": "/sbin/fsck",
        "reiserfsck": "/sbin/reiserfsck", "xfs_repair": "/sbin/xfs_repair"}


def elements(settings):
    """{"mount/point": "/x", "mount/option": "rw"} -> <mount><point>/x</point><option>rw</option></mount>."""
    return conf.fields(settings, sep="/")


def disk_params(name, **params):
    """Parameters of a disk resource on the loop device of `name`: the stand-in roset,
    no timed check, no mount retry; `params` override by key."""
    p = {"device": f"{INSTALL_PATH}/dev/{name}", "fs": "ext4", "disktype": "disk",
         "mount/point": f"{MNT}/{name}", "mount/retry": 0, "mount/timeout": 20,
         "umount/retry": 0, "umount/interval": 0, "fsck/timing": 0}
    p.update(params)
    return p


def mox_conf(resources, exclusion=None, servers=("h1",)):
    """resources: {name: params}; group g1 holds them all."""
    srv = "".join(f'<server name="{s}"><priority>{i}</priority></server>'
                  for i, s in enumerate(servers))
    excl = "" if exclusion is None else f"<exclusion><mount>{exclusion}</mount></exclusion>"
    grp = "".join(f'<resource name="disk@{r}"/>' for r in resources)
    rscs = "".join(f'<disk name="{r}"><parameters>{elements(p)}</parameters></disk>'
                   for r, p in resources.items())
    return ('<?xml version="1.0"?>\n<root><cluster><name>c1</name>' + excl + "</cluster>"
            f'{srv}<group name="g1">{grp}</group>'
            f'<resource><types name="disk"/>{rscs}</resource></root>\n')


def make_disk(c, name, mib, mkfs=("mkfs.ext4", "-q", "-F")):
    """A disk of the cluster (c.disk) with a file system made through its first device."""
    devices = c.disk(name, mib)
    if mkfs:
        subprocess.run([*mkfs, next(iter(devices.values()))], check=True, capture_output=True)
    return devices


class DiskServer(ServerTree):
    def prepare(self):
        self.in_shm = set()  # resources the segment holds
        self.write("etc/mox.conf", mox_conf({}))
        self.write("bin/moxalert", ALERT, 0o755)
        self.write("work/fixture/tool", TOOL, 0o755)
        for name in REAL:
            link = self.path("work/fixture", name)
            if not os.path.lexists(link):
                os.symlink("tool", link)
        os.makedirs(self.path("work/mnt"), exist_ok=True)
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")

    def configure(self, resources, **kw):
        self.write("etc/mox.conf", mox_conf(resources, **kw))
        new = [r for r in resources if r not in self.in_shm]
        if new:
            r = self.run([DISKSHM, "setup", "g1", "disk", *new])
            assert r.returncode == 0, r
            self.in_shm.update(new)

    def agent(self, mode, rsc="disk1", prog=DISK, timeout=120):
        return self.run([prog, mode, "-r", rsc, "-g", "g1"], timeout=timeout)

    def descript(self, rsc="disk1"):
        return self.run([DISKSHM, "show", "g1", "disk", rsc]).stdout.rstrip("\n")

    def mounts(self, point):
        """How often the mount table lists the point (as the kernel escapes it)."""
        esc = point.replace("\\", "\\134").replace(" ", "\\040")
        table = self.run(["cat", "/proc/mounts"]).stdout
        return sum(1 for line in table.splitlines() if line.split(" ")[1:2] == [esc])

    def getro(self, name):
        return self.run(["blockdev", "--getro", f"{INSTALL_PATH}/dev/{name}"]).stdout.strip()

    def setro(self, name, ro):
        self.run(["blockdev", "--setro" if ro else "--setrw", f"{INSTALL_PATH}/dev/{name}"],
                 check=True)

    def tool(self, name, exits=(), sleep=None, real=True):
        """The stand-in of the tool: the exit codes it gives first, a sleep, and whether
        it then runs the real tool."""
        self.write(f"work/fixture/{name}.exits", "".join(f"{e}\n" for e in exits))
        self.write(f"work/fixture/{name}.real", REAL[name] if real else "")
        sleep_file = self.path(f"work/fixture/{name}.sleep")
        if sleep is None:
            if os.path.exists(sleep_file):
                os.unlink(sleep_file)
        else:
            self.write(f"work/fixture/{name}.sleep", str(sleep))

    def calls(self):
        return self.read("work/fixture/calls").splitlines()

    def times(self, name):
        """(begin, end) ns pairs of the tool's runs, in order of beginning."""
        begins, ends = [], []
        for line in self.read("work/fixture/times").splitlines():
            n, what, ns = line.split()
            if n == name:
                (begins if what == "begin" else ends).append(int(ns))
        return list(zip(sorted(begins), sorted(ends)))

    def events(self):
        return [line.split(" ", 1) for line in self.read("work/events.log").splitlines()]

    def log(self, module="disk"):
        return self.read(f"log/{module}.log.cur")

    def reset(self):
        """Nothing mounted below work/mnt, no fixture state, no events, a fresh counter."""
        table = self.run(["cat", "/proc/mounts"]).stdout
        for line in reversed(table.splitlines()):
            point = line.split(" ")[1]
            if point.startswith(MNT):
                self.run(["umount", "-l", point.replace("\\040", " ")])
        for f in ("work/events.log", "work/fixture/calls", "work/fixture/times"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        for name in REAL:
            self.tool(name)
        self.run(["rm", "-rf", f"{INSTALL_PATH}/work/reg/disk"])


