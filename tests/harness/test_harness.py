"""The simulated-cluster harness itself: isolation, host safety, links, crash and
teardown. Later cluster tests rely on every property checked here."""

import ctypes
import errno
import fcntl
import glob
import importlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

from mox_harness import INSTALL_PATH, Cluster, HarnessError, alloc, cluster, vsphere, wait_for

# The module, which the package's cluster() shadows.
harness_cluster = importlib.import_module("mox_harness.cluster")

SERVERS = ["s1", "s2"]
NETWORKS = ["ic1", "ic2"]
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(scope="module")
def pair():
    with cluster(SERVERS, networks=NETWORKS) as c:
        yield c


def reaches(c, server, address):
    return c.exec(server, ["ping", "-c1", "-W1", "-q", address]).returncode == 0


# Runs first: nothing that could act may start before the stand-ins are proven.
def test_final_action_paths_are_stand_ins_inside_every_server(pair):
    for s in SERVERS:
        pair.check_standins(s)
    # The host keeps its own systemctl.
    standin = os.stat(os.path.join(pair.dir, "standin"))
    host = os.stat("/usr/bin/systemctl") if os.path.exists("/usr/bin/systemctl") else None
    assert host is None or (host.st_dev, host.st_ino) != (standin.st_dev, standin.st_ino)


FINAL_ACTIONS = [
    # (command run inside s1, line recorded)
    ("shutdown -h now", "shutdown -h now"),
    ("/sbin/halt", "halt"),
    ("/usr/sbin/reboot -f", "reboot -f"),
    ("poweroff --force", "poweroff --force"),
    ("systemctl reboot", "systemctl reboot"),
]


def test_final_actions_are_recorded_not_carried_out(pair):
    before = len(pair.recorded_actions("s1"))
    for command, _ in FINAL_ACTIONS:
        r = pair.exec("s1", command)
        assert r.returncode == 0, (command, r.stderr)
    assert pair.recorded_actions("s1")[before:] == [line for _, line in FINAL_ACTIONS]
    assert not any(a in pair.recorded_actions("s2") for _, a in FINAL_ACTIONS)
    assert pair.exec("s1", "hostname").stdout.strip() == "s1"


def test_sysrq_writes_are_recorded(pair):
    if not os.path.exists("/proc/sysrq-trigger"):
        pytest.skip("this kernel has no /proc/sysrq-trigger, so a server cannot write one")
    assert pair.exec("s2", "echo b > /proc/sysrq-trigger").returncode == 0
    assert "sysrq-trigger b" in pair.recorded_actions("s2")


def test_servers_have_their_own_hostname_tmp_and_install_tree(pair):
    for s in SERVERS:
        assert pair.exec(s, "hostname").stdout.strip() == s
    assert socket.gethostname() not in SERVERS
    pair.exec("s1", f"echo s1 > {INSTALL_PATH}/work/marker && echo s1 > /tmp/marker", check=True)
    for path in (f"{INSTALL_PATH}/work/marker", "/tmp/marker"):
        assert pair.exec("s1", ["cat", path]).stdout == "s1\n"
        assert pair.exec("s2", ["test", "-e", path]).returncode == 1, path
    assert not os.path.exists(os.path.join(os.environ["MOX_STAGE"], "work", "marker"))
    # A staged file written over in one server stays as staged in the other and the stage.
    staged = sorted(glob.glob(os.path.join(os.environ["MOX_STAGE"], "messages", "*")))[0]
    inside = f"{INSTALL_PATH}/messages/{os.path.basename(staged)}"
    with open(staged, "rb") as f:
        original = f.read()
    pair.exec("s1", f"printf changed > {inside}", check=True)
    assert pair.exec("s1", ["cat", inside]).stdout == "changed"
    assert pair.exec("s2", ["cat", inside]).stdout.encode() == original
    with open(staged, "rb") as f:
        assert f.read() == original
    # Test programs run inside servers by their build path, wherever the build lies.
    for tree in (os.environ.get("MOX_BUILD_DIR"), os.path.dirname(os.path.abspath(__file__))):
        if tree:
            assert pair.exec("s1", ["test", "-d", tree]).returncode == 0, tree
    # Each server starts from the whole staged tree.
    stage = os.environ["MOX_STAGE"]
    staged = {os.path.relpath(p, stage)
              for p in glob.glob(stage + "/**", recursive=True, include_hidden=True)}
    listed = pair.exec("s2", ["find", INSTALL_PATH, "-mindepth", "1", "-printf", "%P\n"],
                       check=True).stdout.split()
    assert set(listed) == staged - {"."}


@pytest.mark.parametrize("kind,make,list_", [
    ("shared memory", ["ipcmk", "-M", "4096"], ["ipcs", "-m"]),
    ("semaphore set", ["ipcmk", "-S", "2"], ["ipcs", "-s"]),
    ("message queue", ["ipcmk", "-Q"], ["ipcs", "-q"]),
])
def test_system_v_ipc_is_per_server(pair, kind, make, list_):
    made = pair.exec("s1", make, check=True).stdout
    ipc_id = re.search(r"id: (\d+)", made).group(1)

    def ids(server):
        rows = pair.exec(server, list_, check=True).stdout.splitlines()
        return [r.split()[1] for r in rows if r.startswith("0x")]

    assert ipc_id in ids("s1"), kind
    assert ids("s2") == [], kind
    pair.exec("s1", ["ipcrm", {"-M": "-m", "-S": "-s", "-Q": "-q"}[make[1]], ipc_id], check=True)


def test_servers_reach_each_other_on_every_network_until_cut(pair):
    for net in NETWORKS:
        assert reaches(pair, "s1", pair.address("s2", net)), net
        assert reaches(pair, "s2", pair.address("s1", net)), net
    pair.cut("s1", "ic1")
    try:
        assert not reaches(pair, "s1", pair.address("s2", "ic1"))
        assert not reaches(pair, "s2", pair.address("s1", "ic1"))
        assert reaches(pair, "s1", pair.address("s2", "ic2"))
    finally:
        pair.restore("s1", "ic1")
    wait_for(lambda: reaches(pair, "s1", pair.address("s2", "ic1")), 10, what="restored link")


def test_hub_router_answers_until_its_address_is_cut(pair):
    assert reaches(pair, "s1", pair.router("ic2"))
    pair.cut_router("ic2")
    try:
        assert not reaches(pair, "s1", pair.router("ic2"))
        assert reaches(pair, "s1", pair.router("ic1"))
    finally:
        pair.restore_router("ic2")
    wait_for(lambda: reaches(pair, "s1", pair.router("ic2")), 10, what="router back")


def test_packet_loss(pair):
    pair.loss("s1", "ic2", 100)  # skips where nft is missing
    try:
        assert not reaches(pair, "s1", pair.address("s2", "ic2"))
    finally:
        pair.loss("s1", "ic2", 0)
    wait_for(lambda: reaches(pair, "s1", pair.address("s2", "ic2")), 10, what="loss cleared")


def in_echos(c, server):
    snmp = c.exec(server, ["cat", "/proc/net/snmp"]).stdout.splitlines()
    names, values = [line.split() for line in snmp if line.startswith("Icmp:")][:2]
    return int(values[names.index("InEchos")])


def test_unreachable_link_loses_what_the_server_sends_and_passes_what_comes_in(pair):
    def connect_error():
        # Nobody listens on s2's port 9: a link that carries connections answers "refused".
        r = pair.exec("s1", ["python3", "-c", "import socket\ns = socket.socket()\n"
                             "s.settimeout(5)\ntry:\n s.connect(('%s', 9))\n"
                             "except OSError as e:\n print(e.errno)"
                             % pair.address("s2", "ic2")])
        return int(r.stdout.strip() or 0)

    pair.unreachable("s1", "ic2")  # skips where nft is missing
    try:
        assert connect_error() == errno.EHOSTUNREACH
        assert not reaches(pair, "s1", pair.address("s2", "ic2"))
        assert reaches(pair, "s1", pair.address("s2", "ic1"))
        # What s2 sends reaches s1: its pings are counted there, unanswered.
        before = in_echos(pair, "s1")
        assert not reaches(pair, "s2", pair.address("s1", "ic2"))
        assert in_echos(pair, "s1") > before
    finally:
        pair.unreachable("s1", "ic2", False)
    assert connect_error() == errno.ECONNREFUSED


def test_packet_delay(pair):
    def rtt_ms():
        r = pair.exec("s1", ["ping", "-c1", "-W3", pair.address("s2", "ic2")])
        m = re.search(r"time=([\d.]+) ms", r.stdout)
        return float(m.group(1)) if m else None

    pair.delay("s1", "ic2", 300)  # skips where the VDE programs are missing
    try:
        # Held 300 ms each way, however fast the machine; wirefilter times its hold on a
        # millisecond clock, so each way may end up to a millisecond early.
        wait_for(lambda: rtt_ms() is not None, 20, what="s2 reached through the delay")
        assert rtt_ms() >= 598
    finally:
        pair.delay("s1", "ic2", 0)
    wait_for(lambda: (rtt_ms() or 1e9) < 300, 20, what="delay cleared")


def test_orphans_are_reaped(pair):
    pid = pair.exec("s1", "sleep 0.2 >/dev/null 2>&1 & echo $!", check=True).stdout.strip()
    # A zombie would keep /proc/PID; PID 1 must collect the orphan.
    wait_for(lambda: pair.exec("s1", ["test", "-e", f"/proc/{pid}"]).returncode == 1,
             10, what="orphan reaped")


def test_background_job_runs_inside_the_server(pair):
    job = pair.start("s2", ["sh", "-c", "hostname; echo $$"], name="probe")
    assert job.wait(10) == 0
    name, pid = job.output().split()
    assert name == "s2" and int(pid) > 1


def test_dev_is_per_server_with_its_nodes_and_added_devices(pair):
    # What a server's mknod makes stays in that server, never reaching the host's /dev.
    pair.exec("s1", ["mknod", "-m", "0600", "/dev/moxdevtest", "b", "7", "3"], check=True)
    assert pair.exec("s1", ["stat", "-c", "%A %t,%T", "/dev/moxdevtest"]).stdout == \
        "brw------- 7,3\n"
    assert pair.exec("s2", ["test", "-e", "/dev/moxdevtest"]).returncode == 1
    assert not os.path.lexists("/dev/moxdevtest")
    # The nodes programs rely on work; a pty comes from the host's devpts.
    r = pair.exec("s2", "head -c 4 /dev/zero | od -An -tx1 && echo x > /dev/null && "
                  "test -c /dev/urandom -a -c /dev/fuse -a -b /dev/loop255 -a -L /dev/fd && "
                  "test ! -e /dev/log && losetup -f && "
                  "python3 -c 'import os; m, s = os.openpty(); print(os.ttyname(s))'")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0].split() == ["00"] * 4 and lines[1].startswith("/dev/loop")
    assert lines[2].startswith("/dev/pts/")
    # A node the kernel made later, given to one server.
    pair.add_device("s2", "/dev/loop-control", "lc2")
    assert pair.exec("s2", ["stat", "-c", "%F %t,%T", "/dev/lc2"]).stdout == \
        "character special file a,ed\n"
    assert pair.exec("s1", ["test", "-e", "/dev/lc2"]).returncode == 1


def test_disks_are_one_image_with_a_loop_device_per_server(pair):
    devices = pair.disk("d1", 8, sector=4096)
    assert sorted(devices) == SERVERS and len(set(devices.values())) == len(SERVERS)
    link = f"{INSTALL_PATH}/dev/d1"
    for s in SERVERS:
        r = pair.exec(s, ["blockdev", "--getsize64", "--getss", "--getro", link], check=True)
        assert r.stdout.split() == [str(8 << 20), "4096", "0"], s
    # One image: what s1 writes, s2 reads.
    pair.exec("s1", f"printf shared | dd of={link} bs=4096 conv=sync,fsync status=none",
              check=True)
    r = pair.exec("s2", ["dd", f"if={link}", "bs=4096", "count=1", "iflag=direct",
                         "status=none"], check=True)
    assert r.stdout.startswith("shared")
    # The read-only flag is the device's own.
    pair.exec("s1", ["blockdev", "--setro", link], check=True)
    assert pair.exec("s1", ["blockdev", "--getro", link]).stdout.strip() == "1"
    assert pair.exec("s2", ["blockdev", "--getro", link]).stdout.strip() == "0"
    # The image is reachable inside a server at the path its loop device records, where a
    # driver's simulator writes below the read-only flag; the rest of the cluster's
    # directory stays hidden.
    loop = os.path.basename(devices["s1"])
    image = pair.exec("s1", ["cat", f"/sys/block/{loop}/loop/backing_file"],
                      check=True).stdout.strip()
    pair.exec("s1", f"printf below | dd of={image} bs=4096 seek=1 conv=sync,notrunc,fsync "
              "status=none", check=True)
    r = pair.exec("s2", ["dd", f"if={link}", "bs=4096", "skip=1", "count=1", "iflag=direct",
                         "status=none"], check=True)
    assert r.stdout.startswith("below")
    assert pair.exec("s1", ["test", "-e", os.path.join(pair.dir, "servers", "s2")]).returncode

    only = pair.disk("d2", 4, servers=["s2"])
    assert list(only) == ["s2"]
    assert pair.exec("s2", ["test", "-b", f"{INSTALL_PATH}/dev/d2"]).returncode == 0
    assert pair.exec("s1", ["test", "-e", f"{INSTALL_PATH}/dev/d2"]).returncode != 0
    with pytest.raises(HarnessError, match="exists already"):
        pair.disk("d1", 4)


def loops_of(c):
    r = subprocess.run(["losetup", "-a"], capture_output=True, text=True, check=True)
    return [line for line in r.stdout.splitlines() if c.dir + "/" in line]


def router_mac(c, server):
    """The router's link address as the server resolves it now (ARP entry renewed)."""
    c.exec(server, ["ip", "neigh", "flush", "dev", "ic1"], check=True)
    assert reaches(c, server, c.router("ic1"))
    out = c.exec(server, ["ip", "neigh", "show", c.router("ic1")], check=True).stdout
    return re.search(r"lladdr (\S+)", out).group(1)


def test_vmfs_is_the_servers_own_and_leaves_its_world_whole(pair):
    pair.exec("s1", "echo before > /tmp/kept", check=True)
    job = pair.start("s1", ["sleep", "600"])
    vsphere.vmfs(pair, "s1", {"fsid-1": ["ds1"]})
    assert pair.exec("s1", ["readlink", "/vmfs/volumes/ds1"]).stdout == "fsid-1\n"
    assert not os.path.exists("/vmfs") and pair.exec("s2", "test -e /vmfs").returncode != 0
    # Below the new root: the same private /tmp, /dev, install tree, stand-ins and jobs.
    pair.check_standins("s1")
    assert pair.exec("s1", "cat /tmp/kept").stdout == "before\n"
    assert pair.exec("s1", f"test -c /dev/null && test -d {INSTALL_PATH}/bin").returncode == 0
    assert pair.exec("s1", "hostname").stdout.strip() == "s1" and job.running()
    assert reaches(pair, "s1", pair.address("s2", "ic1"))


def test_kill_whole_server_and_boot_it_again(cluster):
    c = cluster(SERVERS, networks=["ic1"])
    router = router_mac(c, "s1")
    c.exec("s2", f"echo kept > {INSTALL_PATH}/work/disk", check=True)
    job = c.start("s2", ["sleep", "600"])
    old_pid = c.pid("s2")
    c.kill("s2")
    assert job.wait(10) is not None  # its processes died with it
    assert not c.running("s2") and not os.path.exists(f"/proc/{old_pid}")
    assert not reaches(c, "s1", c.address("s2", "ic1"))
    # The router keeps its link address: s1's ARP entry from before still reaches it.
    assert reaches(c, "s1", c.router("ic1")) and router_mac(c, "s1") == router
    with pytest.raises(HarnessError):
        c.exec("s2", "true")
    c.boot("s2")
    c.check_standins("s2")
    assert c.exec("s2", ["cat", f"{INSTALL_PATH}/work/disk"]).stdout == "kept\n"
    assert c.exec("s2", "hostname").stdout.strip() == "s2"
    wait_for(lambda: reaches(c, "s1", c.address("s2", "ic1")), 10, what="rebooted s2")
    assert router_mac(c, "s2") == router
    c.kill("s1")
    assert reaches(c, "s2", c.router("ic1")) and router_mac(c, "s2") == router
    c.boot("s1")
    assert reaches(c, "s2", c.router("ic1")) and router_mac(c, "s1") == router
    # A server whose PID 1 ends behind the harness's back is seen down and boots again.
    os.kill(c.pid("s2"), signal.SIGKILL)
    wait_for(lambda: not c.running("s2"), 10, what="s2 to end")
    c.boot("s2")
    wait_for(lambda: reaches(c, "s1", c.address("s2", "ic1")), 10, what="rebooted s2")


HANGFS = os.path.join(os.environ.get("MOX_BUILD_DIR", ""), "test-bin", "hangfs")
# Inside a mount namespace of its own: ext4 on a loop device over a file of a FUSE daemon,
# written to and left mounted, and the daemon then the namespace's last process, as the
# mirror's NMP file system can be when a case ends half-way.
OWN_FILES_MOUNT = f"""
set -e
mkdir -p /tmp/back /tmp/fuse /tmp/ext4
truncate -s 16M /tmp/back/img
{HANGFS} /tmp/back /tmp/fuse /tmp/hold </dev/null >/dev/null 2>&1 &
i=0; while [ ! -e /tmp/fuse/img ]; do sleep 0.1; i=$((i+1)); [ $i -lt 100 ]; done
loop=$(losetup --find --show /tmp/fuse/img)
exec 3<"$loop"
losetup -d "$loop"  # auto-clear: the device goes with its last user
mkfs.ext4 -q "$loop"
mount "$loop" /tmp/ext4
echo unwritten > /tmp/ext4/file
echo "$loop"
"""


@pytest.mark.parametrize("end", ["kill", "teardown"])
def test_a_fuse_daemon_holding_a_mount_over_its_own_files_ends_with_its_server(end):
    """The daemon's exit unmounts the ext4, whose last writes go to the daemon itself: its
    server would never end, and the file system would stay stuck in the kernel, holding up
    every sync on the machine."""
    c = Cluster(["s1"]).up()
    fuse = []
    try:
        r = c.exec("s1", ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          OWN_FILES_MOUNT], timeout=60)
        assert r.returncode == 0, r.stderr
        loop = os.path.basename(r.stdout.strip())
        fuse = harness_cluster._own_fuse_connections(c.pids["s1"])
        assert len(fuse) == 1, fuse
        if end == "kill":
            c.kill("s1")
        else:
            c.down()
        # Detached, or already another run's: a free loop device is anyone's at once.
        def detached():
            try:
                with open(f"/sys/block/{loop}/loop/backing_file") as f:
                    return not f.read().strip().endswith("/tmp/fuse/img")
            except OSError:
                return True
        wait_for(detached, 60, what=f"{loop} detached")
    finally:
        harness_cluster._abort_fuse(fuse)  # what the harness should have done
        c.down()


def test_tsan_plugin_fails_the_run_on_reports_of_killed_rebooted_and_running_servers(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    racy = tmp_path / "tsan-racy"
    subprocess.run(["cc", "-fsanitize=thread", "-g", "-O1", "-pthread", "-o", str(racy),
                    os.path.join(here, "tsan_racy.c")], check=True, timeout=120)
    out = tmp_path / "reports"
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        "-p", "mox_harness.fixtures", "-p", "mox_harness.tsan",
                        os.path.join(here, "tsan_racy_case.py")],
                       env=os.environ | {"MOX_TSAN_DIR": str(out), "MOX_RACY": str(racy)},
                       capture_output=True, text=True, timeout=300)
    assert "1 passed" in r.stdout, r.stdout + r.stderr
    assert r.returncode == pytest.ExitCode.TESTS_FAILED, r.stdout
    files = sorted(out.glob("*/*/report.tsan-racy.*"))
    # s1's two boots each left one, s2 (running at teardown) one; no program ran on the host.
    assert [f.parent.name for f in files] == ["s1", "s1", "s2"], r.stdout
    for f in files:
        text = f.read_text()
        assert "WARNING: ThreadSanitizer: data race" in text and " bump " in text, text
        assert f"{f}: WARNING: ThreadSanitizer: data race" in r.stdout
    assert "ThreadSanitizer reports: 3 file(s)" in r.stdout
    assert not (out / "host").exists()


def host_namespaces():
    seen = set()
    for link in glob.glob("/proc/[0-9]*/ns/*"):
        try:
            seen.add(os.readlink(link))
        except OSError:
            pass
    return seen


def holders(namespaces):
    found = []
    for link in glob.glob("/proc/[0-9]*/ns/*"):
        try:
            if os.readlink(link) in namespaces:
                pid = link.split("/")[2]
                found.append((link, open(f"/proc/{pid}/cmdline").read().replace("\0", " ")))
        except OSError:
            pass
    return found


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def descends_from_this_process(pid):
    """True when pid lies below this test process. With this process the reaper of its
    orphans (`subreaper`), nothing the cluster started can leave that subtree, while other
    runs' processes on the host never enter it: a namespace inode they were given after
    this cluster freed it is theirs."""
    me = os.getpid()
    try:
        ancestor = parent(pid)
    except (OSError, ValueError):
        return False
    while ancestor > 1:
        if ancestor == me:
            return True
        try:
            ancestor = parent(ancestor)
        except (OSError, ValueError):
            # That ancestor ended meanwhile and pid was handed to its reaper: walk again.
            return descends_from_this_process(pid)
    return False


@pytest.fixture
def subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, os.strerror(ctypes.get_errno())
    try:
        yield
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def host_view(cdir):
    # Other clusters on this machine (of this run and of others) mount and unmount their
    # servers' trees meanwhile: only the cluster's own overlays are its to compare.
    own = os.path.realpath(cdir) + "/"
    with open("/proc/self/mountinfo") as f:
        mounts = "".join(line for line in f
                         if " - overlay " not in line or f"upperdir={own}" in line)
    links = sorted(os.listdir("/sys/class/net"))
    return mounts, links


@pytest.mark.parametrize("failure", ["in the test", "while coming up"])
def test_teardown_leaves_nothing_behind(failure, monkeypatch, subreaper):
    c = Cluster(SERVERS, networks=NETWORKS)
    before = host_view(c.dir)
    made = {}

    def remember():
        for p in [c.hub, *c.pids.values()]:
            made.update({pid: None for pid in (p["pid"], p["unshare"])})
            for kind in ("net", "mnt", "uts", "ipc", "pid"):
                ns = os.readlink(f"/proc/{p['pid']}/ns/{kind}")
                if ns != os.readlink(f"/proc/self/ns/{kind}"):
                    made[ns] = kind

    if failure == "while coming up":
        real_link = Cluster._link

        def link_then_fail(self, server):
            real_link(self, server)
            c.start(server, ["sleep", "600"])
            remember()
            raise HarnessError("injected")
        monkeypatch.setattr(Cluster, "_link", link_then_fail)
        with pytest.raises(HarnessError, match="injected"):
            c.up()
    else:
        with pytest.raises(RuntimeError, match="injected"):
            with c:
                c.start("s1", ["sleep", "600"])
                c.disk("d1", 4)
                c.exec("s1", ["blockdev", "--setro", f"{INSTALL_PATH}/dev/d1"], check=True)
                assert len(loops_of(c)) == len(SERVERS)
                remember()
                raise RuntimeError("injected")

    namespaces = {k for k, v in made.items() if v}
    pids = [k for k, v in made.items() if v is None]
    assert namespaces and pids
    left = [(link, cmd) for link, cmd in holders(namespaces & host_namespaces())
            if descends_from_this_process(int(link.split("/")[2]))]
    assert not left, left
    assert not [p for p in pids if os.path.exists(f"/proc/{p}")]
    assert not os.path.exists(c.dir)
    assert not loops_of(c)
    assert host_view(c.dir) == before


def left_behind():
    """A cluster with one disk whose owner ended without teardown."""
    script = ("import os, sys\n"
              "from mox_harness import Cluster\n"
              "c = Cluster(['s1']).up()\n"
              "c.disk('d1', 4)\n"
              "print(c.dir, flush=True)\n"
              "os._exit(0)\n")
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=120, check=True)
    return Cluster(["s1"], name=os.path.basename(r.stdout.strip()))


def test_stale_sweep_detaches_the_disks_of_a_test_that_died():
    # The owner ends without teardown; the next cluster to come up sweeps what it left.
    left = left_behind()
    try:
        assert len(loops_of(left)) == 1
        with cluster(["s1"]):
            pass
        assert not loops_of(left)
        assert not os.path.exists(left.dir)
    finally:
        if os.path.isdir(left.dir):
            Cluster.load(os.path.basename(left.dir)).down()


def test_stale_sweep_takes_turns_and_tells_a_reused_pid_from_the_owner():
    left = left_behind()
    try:
        # Another process sweeping it holds the lock on its directory: this one passes it
        # by, instead of failing on what the other removes meanwhile.
        fd = os.open(left.dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            harness_cluster._sweep_stale()
            assert os.path.isdir(left.dir) and len(loops_of(left)) == 1
        finally:
            os.close(fd)
        # The owner's PID now names a live process (this one), which began at another time.
        state = os.path.join(left.dir, "state.json")
        with open(state) as f:
            st = json.load(f)
        st["owner"], st["owner_started"] = os.getpid(), harness_cluster._started(os.getpid()) + 1
        with open(state, "w") as f:
            json.dump(st, f)
        harness_cluster._sweep_stale()
        assert not os.path.exists(left.dir) and not loops_of(left)
    finally:
        if os.path.isdir(left.dir):
            Cluster.load(os.path.basename(left.dir)).down()


def run_dir(harness, **env):
    env = {k: v for k, v in os.environ.items() if k != "MOX_HARNESS_DIR"} | env
    return subprocess.run([sys.executable, "-c", "from mox_harness import alloc\n"
                           "print(alloc.RUN_DIR)"], env=env | {"PYTHONPATH": harness},
                          cwd="/", capture_output=True, text=True, check=True).stdout.strip()


def test_every_checkout_has_a_run_directory_of_its_own():
    # Two clones' test runs on one machine never share one, unless told to.
    here = os.path.dirname(os.path.abspath(__file__))
    clone = tempfile.mkdtemp(prefix="mox-clone-", dir="/tmp")
    try:
        shutil.copytree(here, os.path.join(clone, "tests", "harness"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        mine, theirs = run_dir(here), run_dir(os.path.join(clone, "tests", "harness"))
        assert mine != theirs and mine == run_dir(here), (mine, theirs)
        assert all(d.startswith("/run/mox-harness-") for d in (mine, theirs))
        assert run_dir(here, MOX_HARNESS_DIR="/run/mox-named") == "/run/mox-named"
    finally:
        shutil.rmtree(clone)


def test_bad_input_is_refused_before_anything_is_made():
    cases = [
        (dict(servers=[]), "at least one"),
        (dict(servers=["s 1"]), "bad server name"),
        (dict(servers=["s1", "s1"]), "repeat"),
        (dict(networks=["lo"]), "bad network name"),
        (dict(networks=["a-name-longer-than-15"]), "bad network name"),
        (dict(stage="/nonexistent"), "no staged install tree"),
    ]
    for kwargs, message in cases:
        args = dict(servers=SERVERS, networks=NETWORKS) | kwargs
        c = Cluster(args.pop("servers"), args.pop("networks"), **args)
        with pytest.raises(HarnessError, match=message):
            c.up()
        assert not os.path.exists(c.dir)


def test_shell_command_drives_a_cluster_across_invocations():
    cli = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "mox-cluster"),
           "-c", f"clitest{os.getpid()}"]

    def run(*args):
        return subprocess.run(cli + list(args), capture_output=True, text=True, timeout=60)

    assert run("up", "--stage", os.environ["MOX_STAGE"], "2").returncode == 0
    try:
        r = run("exec", "server2", "--", "sh", "-c", "hostname; exit 3")
        assert (r.returncode, r.stdout) == (3, "server2\n")
        assert run("exec", "server1", "--", "shutdown", "-r", "now").returncode == 0
        assert run("actions", "server1").stdout == "shutdown -r now\n"
        assert run("cut", "server1", "nosuchnet").returncode == 1
        assert run("kill", "server2").returncode == 0
        assert "server2      down" in run("status").stdout
    finally:
        assert run("down").returncode == 0
    assert "no cluster" in run("status").stderr


def test_checkout_below_tmp_runs_its_build_tools_inside_a_server():
    # A server has a private /tmp; a checkout there (as scripts/demo runs it) must still
    # reach the tools of its build tree, by the same paths, from inside the server.
    checkout = tempfile.mkdtemp(prefix="mox-checkout-", dir="/tmp")
    try:
        shutil.copytree(os.path.dirname(os.path.abspath(__file__)),
                        os.path.join(checkout, "tests", "harness"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        tool = os.path.join(checkout, "build", "default", "test-bin", "hello")
        os.makedirs(os.path.dirname(tool))
        with open(tool, "w") as f:
            f.write('#!/bin/sh\necho "hello from $(hostname)"\n')
        os.chmod(tool, 0o755)
        cli = [os.path.join(checkout, "tests", "harness", "mox-cluster"),
               "-c", f"tmpcheckout{os.getpid()}"]
        env = {k: v for k, v in os.environ.items()
               if k not in ("MOX_SOURCE_DIR", "MOX_BUILD_DIR", "PYTHONPATH")}
        env["MOX_HARNESS_DIR"] = alloc.RUN_DIR  # not a directory of the copy's own

        def run(*args):
            return subprocess.run(cli + list(args), capture_output=True, text=True, timeout=60,
                                  cwd=checkout, env=env)

        up = run("up", "--stage", os.environ["MOX_STAGE"], "1")
        assert up.returncode == 0, up.stderr
        try:
            # Nothing names the build tree: the checkout itself must be seen.
            r = run("exec", "server1", "--", tool)
            assert (r.returncode, r.stdout) == (0, "hello from server1\n"), r.stderr
        finally:
            assert run("down").returncode == 0
    finally:
        shutil.rmtree(checkout)


@pytest.mark.parametrize("values,xml", [
    ({"start": 1}, "<start>1</start>"),
    # One element per shared prefix: the configuration library reads only the first of two
    # siblings with one name, so a second <act> would be lost.
    ({"act_timeout": 2, "act_action": 1, "deact_timeout": 20},
     "<act><timeout>2</timeout><action>1</action></act><deact><timeout>20</timeout></deact>"),
    ({"mount_point": "/m", "fsck_timing": 0, "mount_option": "rw"},
     "<mount><point>/m</point><option>rw</option></mount><fsck><timing>0</timing></fsck>"),
])
def test_conf_fields_share_the_elements_of_a_prefix(values, xml):
    from mox_harness import conf
    assert conf.fields(values) == xml


@pytest.mark.parametrize("values", [{"act": 1, "act_timeout": 2}, {"act_timeout": 2, "act": 1}])
def test_conf_fields_refuse_a_key_that_is_both_value_and_element(values):
    from mox_harness import conf
    with pytest.raises(ValueError):
        conf.fields(values)
