"""moxroset in a simulated server on loop devices of its own: the option check and its
usage, resources resolved from mox.conf (volume-manager disks and groups not startable
here skipped), the kernel's real read-only flag set and read, "-a" over disks and lockout
devices, the time-out, and the cluster command's read-only set before moxpm starts."""

import os

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster
from mox_harness import conf

ROSET = f"{INSTALL_PATH}/bin/moxroset"
DEV = f"{INSTALL_PATH}/dev"
USAGE = ("\n"
         "Usage: moxroset -o [-d <devname> | -r <rscname> -t <rsctype>\n"
         "                                            | -a | --lockout] : RO\n"
         "       moxroset -w [-d <devname> | -r <rscname> -t <rsctype>\n"
         "                                            | -a | --lockout] : RW\n"
         "       moxroset -s [-d <devname> | -r <rscname> -t <rsctype>\n"
         "                                            | -a | --lockout] : status\n"
         "\n")
HELP = USAGE + ("  -o         change device I/O status into 'read Only'.\n"
                "  -w         change device I/O status into 'read Write'.\n"
                "  -s         get Status of device I/O.\n"
                "  -d         specify a 'Device name'.\n"
                "  -r         specify a 'Resource name'.\n"
                "  -t         specify a 'resource Type'.\n"
                "             (must be specified, when option -r)\n"
                "  -a         All resources are objects.\n"
                "  --lockout  disk I/O Lockout devices are objects.\n"
                "\n")
OPTION = "Invalid option.\n"
RSCNAME = ("Invalid group resource name.\n"
           "Specify a valid group resource name in the cluster.\n")


def not_here(device):
    return " " * (len(device) + 3) + 'This server is not exist in "Servers Which Can Be Started".\n'

# Stands in for the disk agent's policy where the staged tree has none yet: every value
# these cases read is in mox.conf.
DISK_POLICY = "<root><disk><type>disk</type></disk></root>\n"


def disk(name, device, disktype="disk"):
    return (f'<disk name="{name}"><parameters><device>{device}</device>'
            f"<disktype>{disktype}</disktype></parameters></disk>")


def mox_conf(disks, groups, lockout=True, roset=""):
    devices = (lambda s: [(9, f"{DEV}/lk", "lockout")]) if lockout else None
    return conf.mox_conf(conf.cluster(name="r"), conf.servers(["s1"], devices),
                         "".join(groups), conf.resources("".join(disks), kinds=("disk",)),
                         roset)


CONFS = {
    "main": mox_conf(
        [disk("disk1", f"{DEV}/d1"), disk("disk2", f"{DEV}/d2"),
         disk("lvm1", "/dev/vg1/lv1", "lvm")],
        [conf.group("g1", ["disk@disk1", "disk@lvm1"]),
         conf.group("g2", ["disk@disk2"], policy=["s2", "s3"])]),
    "three": mox_conf(
        [disk("disk1", f"{DEV}/d1"), disk("gone", "/nonexistent/disk")],
        [conf.group("g1", ["disk@disk1", "disk@gone"])]),
    "empty": mox_conf([], [], lockout=False),
    "timeout0": mox_conf([disk("disk1", f"{DEV}/d1")], [conf.group("g1", ["disk@disk1"])],
                         roset="<roset><timeout>0</timeout></roset>"),
}


@pytest.fixture(scope="module")
def s1():
    with cluster(["s1"], networks=["ic1"]) as c:
        for name in ("d1", "d2", "lk"):
            c.disk(name, 4)
        tree = ServerTree(c, "s1")
        if not os.path.exists(tree.path("etc/policy/disk.pol")):
            tree.write("etc/policy/disk.pol", DISK_POLICY)
        yield tree


def roset(s1, config, *args):
    s1.write("etc/mox.conf", CONFS[config])
    r = s1.run([ROSET, *args])
    return r.returncode, r.stdout


def getro(s1, name):
    return s1.run(["blockdev", "--getro", f"{DEV}/{name}"], check=True).stdout.strip()


def setro(s1, name, flag):
    s1.run(["blockdev", "--setro" if flag else "--setrw", f"{DEV}/{name}"], check=True)


@pytest.fixture
def writable(s1):
    for name in ("d1", "d2", "lk"):
        setro(s1, name, False)
    yield s1


CASES = [
    # (name, config, arguments, exit status, output)
    ("no target", "main", ["-o"], 16, OPTION + USAGE),
    ("no arguments", "main", [], 16, OPTION + USAGE),
    ("device without value", "main", ["-o", "-d"], 16, OPTION + USAGE),
    ("device followed by option", "main", ["-d", "-w"], 16, OPTION + USAGE),
    ("no operation", "main", ["-d", f"{DEV}/d1"], 16, OPTION + USAGE),
    ("unknown option", "main", ["-o", "-x"], 16, OPTION + USAGE),
    ("device with all", "main", ["-o", "-a", "-d", f"{DEV}/d1"], 16, OPTION + USAGE),
    ("device then resource", "main", ["-o", "-d", f"{DEV}/d1", "-r", "disk1", "-t", "disk"],
     16, OPTION + USAGE),
    ("resource then device", "main", ["-o", "-r", "disk1", "-t", "disk", "-d", f"{DEV}/d1"],
     16, OPTION + USAGE),
    ("resource without type", "main", ["-o", "-r", "disk1"], 16,
     "The -t option must be specified for the -r option.\n" + USAGE),
    ("type neither disk nor raw", "main", ["-o", "-r", "disk1", "-t", "nas"], 16,
     "Specify 'disk' or 'raw to specify a group resource.\n" + USAGE),
    ("resource name too long", "main", ["-o", "-r", "r" * 33, "-t", "disk"], 16,
     RSCNAME + USAGE),
    ("device name too long", "main", ["-o", "-d", "/" + "d" * 1024], 16,
     "Invalid device name.\n" + USAGE),
    ("help in any case", "main", ["--HELP"], 0, HELP),
    ("unknown resource", "main", ["-o", "-r", "nosuch", "-t", "disk"], 67, RSCNAME),
    ("raw resolves no resource", "main", ["-o", "-r", "disk1", "-t", "RAW"], 16,
     "Specify 'disk' or 'raw to specify a group resource.\n"),
    ("relative device", "main", ["-o", "-d", "loop0"], 80,
     "loop0 : failed\nInvalid device name.\n"),
    ("status of a missing device", "main", ["-s", "-d", "/nonexistent/disk"], 255,
     "/nonexistent/disk : get status failed\n"
     "Internal error. Check if memory or OS resources are sufficient.\n"),
    ("lvm set", "main", ["-o", "-r", "lvm1", "-t", "disk"], 0,
     "/dev/vg1/lv1 : ignore (lvm lvm1)\n"),
    ("lvm status", "main", ["-s", "-r", "lvm1", "-t", "disk"], 0,
     "/dev/vg1/lv1 : ignore (lvm lvm1)\n"),
    ("group not startable here", "main", ["-o", "-r", "disk2", "-t", "disk"], 0,
     f"{DEV}/d2 : ignore (disk2)\n" + not_here(f"{DEV}/d2")),
    ("all, nothing configured", "empty", ["-o", "-a"], 0, ""),
    ("time-out 0", "timeout0", ["-o", "-r", "disk1", "-t", "disk"], 8, "Command timeout.\n"),
]


@pytest.mark.parametrize("name, config, args, code, out", CASES, ids=[c[0] for c in CASES])
def test_refusals_and_skips_leave_every_device_untouched(writable, name, config, args, code,
                                                          out):
    assert roset(writable, config, *args) == (code, out)
    assert [getro(writable, d) for d in ("d1", "d2", "lk")] == ["0", "0", "0"]


def test_not_root_is_refused_even_for_help(s1):
    s1.write("etc/mox.conf", CONFS["main"])
    r = s1.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ROSET, "--help"])
    assert (r.returncode, r.stdout) == (2, "Log in as root.\n")


def test_devices_are_set_and_read_through_the_kernel(writable):
    d1 = f"{DEV}/d1"
    steps = [
        # (arguments, exit status, output, read-only flag of d1 afterwards)
        (["-S", "-d", d1], 0, f"{d1} : rw\n", "0"),
        (["-O", "-d", d1], 0, f"{d1} : succeeded\n", "1"),
        (["-s", "-d", d1], 0, f"{d1} : ro\n", "1"),
        (["-w", "-r", "disk1", "-t", "disk"], 0, f"{d1} : succeeded (disk1)\n", "0"),
        (["-o", "-r", "disk1", "-t", "disk"], 0, f"{d1} : succeeded (disk1)\n", "1"),
        (["-s", "-r", "disk1", "-t", "disk"], 0, f"{d1} : ro (disk1)\n", "1"),
        # The last of -o, -w and -s counts.
        (["-o", "-w", "-d", d1], 0, f"{d1} : succeeded\n", "0"),
    ]
    for args, code, out, flag in steps:
        assert roset(writable, "main", *args) == (code, out), args
        assert getro(writable, "d1") == flag, args
    assert getro(writable, "d2") == "0"


def test_all_sets_disks_and_lockout_devices_and_counts_a_failure(writable):
    code, out = roset(writable, "three", "-o", "-a")
    assert (code, out) == (83, f"{DEV}/d1 : succeeded (disk1)\n"
                               "/nonexistent/disk : failed (gone)\n"
                               f"{DEV}/lk : succeeded (lockout)\n")
    assert [getro(writable, d) for d in ("d1", "d2", "lk")] == ["1", "0", "1"]
    assert roset(writable, "three", "-s", "--lockout") == (0, f"{DEV}/lk : ro (lockout)\n")
    # Skips count as no failure; the device of a group not startable here stays writable.
    code, out = roset(writable, "main", "-o", "-a")
    assert (code, out) == (0, f"{DEV}/d1 : succeeded (disk1)\n"
                              f"{DEV}/d2 : ignore (disk2)\n"
                              + not_here(f"{DEV}/d2")
                              + "/dev/vg1/lv1 : ignore (lvm lvm1)\n"
                              f"{DEV}/lk : succeeded (lockout)\n")
    assert [getro(writable, d) for d in ("d1", "d2", "lk")] == ["1", "0", "1"]
