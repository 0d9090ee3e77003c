"""moxmdinit and moxmdchng on two simulated servers, each with a loop CP and DP for md1 (and
for the hybrid disk h1 where a case says so): the forced initialisation on both servers that
makes ext4 on the DP and lays out the CP, the mkfs setting that leaves the DP alone, the
quick mode that only upgrades a "3.0" CP, the disk change, the hybrid variant that never
makes a file system, and the refusals (a running agent, a bad disk, no mirror resource, a
caller who is not root)."""

import os
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "common", "test"))
from mdnode import DP_MIB, MDCP_WRITE, mirror_conf, mirror_nodes  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
INIT = f"{INSTALL_PATH}/bin/moxmdinit"
CHNG = f"{INSTALL_PATH}/bin/moxmdchng"
ALERTS = "alert/log/alerttmp.alt"
PID_FILE = "tmp/mirror.pid"
# A bitmap of 1 MB, so that the 4 MiB CPs hold it.
DRIVER = "<mddriver><bmpsize>1</bmpsize></mddriver>"


@pytest.fixture(scope="module")
def nodes():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        yield mirror_nodes(c, SERVERS, MIRRORS, DRIVER)


def dp(n, minor=1):
    return f"{INSTALL_PATH}/dev/{n.name}dp{minor}"


def fs_type(n, minor=1):
    # Probed, never read from blkid's cache: /run/blkid is the host's, and a run beside this
    # one may just have cached another file system for the same loop device number.
    r = n.run(["blkid", "-p", "-o", "value", "-s", "TYPE", dp(n, minor)])
    return r.stdout.strip()


def fresh_dp(n, minor=1):
    """The DP writable and without a file system, as a new disk comes."""
    n.run(["blockdev", "--setrw", dp(n, minor)], check=True)
    n.run(["wipefs", "-a", "-q", dp(n, minor)], check=True)
    assert fs_type(n, minor) == ""


def cp_head(n, alias="md1"):
    """Magic word, version and the flag words the cases look at, as the CP holds them."""
    with open(n.cps[alias], "rb") as f:
        block = f.read(1100)
    word = lambda at: int.from_bytes(block[at:at + 4], "little")  # noqa: E731
    return {"magic": block[:15].decode(), "version": block[64:67].decode(),
            "dirty": word(1028), "isolated": word(1068),
            "size": int.from_bytes(block[1060:1068], "little")}


def run(n, *args, prog=INIT):
    r = n.run([prog, *args], timeout=120)
    return r.returncode, r.stdout + r.stderr


def test_force_on_both_servers_makes_ext4_and_lays_out_the_cp(nodes):
    for n in nodes:
        n.set_cp("md1", "dirty", 1)  # a used CP: force lays it out again
        code, out = run(n, "-c", "force", "md1")
        assert code == 0, out
        assert out == ("Mirror info will be set as default.\n"
                       "The main handle on initializing mirror disk <md1> success.\n"
                       "Initializing mirror disk complete.\n"), out
        assert fs_type(n) == "ext4"
        # Made read-only again behind the mkfs; the CP is freshly laid out.
        assert n.run(["blockdev", "--getro", dp(n)]).stdout.strip() == "1"
        head = cp_head(n)
        assert (head["magic"], head["version"], head["dirty"]) == ("Kestravion_tovi", "4.0", 0)
        wait_for(lambda: "Creating the file system on the data partition of mirror disk md1."
                 in n.read(ALERTS), 10, what=f"alert 21 on {n.name}")
        # The mkfs output is kept per device; the pid file is gone again.
        assert "Writing superblocks" in n.read(
            f"log/init_md.mkfs{dp(n).replace('/', '.')}.log")
        assert not os.path.exists(n.path(PID_FILE))


def test_a_helpers_complaint_goes_to_the_log_not_among_the_commands_lines(nodes):
    """The address check lists this server's links with "ip addr", which also complains on
    its standard error about each name of /run/netns that names no namespace (one that
    another run on the host made after this server came up): the listing is whole, so the
    command's lines and result stay as they are, and the complaint lands in the log. The
    stray name is made in a mount namespace of the command's own, never on the host."""
    s1 = nodes[0]
    said = "said: Error: Peer netns reference is invalid."
    before = s1.run(["sh", "-c", f"cat {INSTALL_PATH}/log/*.cur"]).stdout.count(said)
    s1.set_cp("md1", "dirty", 1)
    r = s1.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs stray /run && mkdir /run/netns && : > /run/netns/stray && '
                'exec "$@"', "sh", INIT, "-c", "force", "md1"], timeout=120)
    assert (r.returncode, r.stderr, r.stdout) == (
        0, "", "Mirror info will be set as default.\n"
               "The main handle on initializing mirror disk <md1> success.\n"
               "Initializing mirror disk complete.\n")
    wait_for(lambda: s1.run(["sh", "-c", f"cat {INSTALL_PATH}/log/*.cur"]).stdout.count(said)
             > before, 10, what="the complaint of ip in the log")


def test_mkfs_setting_off_leaves_the_dp_without_a_file_system(nodes):
    s1 = nodes[0]
    fresh_dp(s1)
    s1.write("etc/mox.conf", s1.conf.replace("<fs>ext4</fs>", "<fs>ext4</fs><mkfs>0</mkfs>"))
    try:
        code, out = run(s1, "--create", "force")
    finally:
        s1.write("etc/mox.conf", s1.conf)
    assert code == 0, out
    assert "The main handle on initializing mirror disk <md1> success." in out
    assert fs_type(s1) == ""
    wait_for(lambda: "No file system was created on mirror disk md1, as its mkfs setting is "
             "off." in s1.read(ALERTS), 10, what="alert 22")


def write_v3_cp(n):
    subprocess.run([MDCP_WRITE, "--sector", "512", "--version", "3.0", "--dirty", "1",
                    "--size", "0", "--v3-size", str(DP_MIB << 10), "--v3-isolated", "1",
                    n.cps["md1"]], check=True)


def test_mkfs_setting_is_per_mirror(nodes):
    """Without an alias every mirror is treated; md1's setting off spares only md1's DP."""
    s1 = nodes[0]
    fresh_dp(s1)
    s1.c.disk("s1dp3", DP_MIB, servers=["s1"])
    s1.c.disk("s1cp3", 4, servers=["s1"])
    two = mirror_conf(s1.c, SERVERS, {"md1": 1, "md2": 3}, DRIVER)
    s1.write("etc/mox.conf", two.replace("<fs>ext4</fs>", "<fs>ext4</fs><mkfs>0</mkfs>", 1))
    try:
        code, out = run(s1, "-c", "force")
    finally:
        s1.write("etc/mox.conf", s1.conf)
    assert code == 0, out
    assert out == ("Mirror info will be set as default.\n"
                   "The main handle on initializing mirror disk <md1> success.\n"
                   "The main handle on initializing mirror disk <md2> success.\n"
                   "Initializing mirror disk complete.\n"), out
    assert (fs_type(s1), fs_type(s1, 3)) == ("", "ext4")


def test_quick_only_upgrades_a_3_0_cp_and_downgrade_turns_it_back(nodes):
    s1 = nodes[0]
    fresh_dp(s1)
    write_v3_cp(s1)
    alerts = s1.read(ALERTS)
    code, out = run(s1, "-c", "quick", "md1")
    assert code == 0, out
    assert out == "Mirror info will be set as default.\nInitializing mirror disk complete.\n"
    # Upgraded in place: the flags kept, the isolate flag and the size in their new places;
    # no layout, no file system, no alert.
    assert cp_head(s1) == {"magic": "Kestravion_tovi", "version": "4.0", "dirty": 1,
                           "isolated": 1, "size": DP_MIB << 10}
    assert fs_type(s1) == ""
    assert s1.read(ALERTS) == alerts
    # normal on a partition that carries the magic word does the same: nothing more.
    code, out = run(s1, "-c", "normal")
    assert (code, fs_type(s1), cp_head(s1)["dirty"]) == (0, "", 1), out

    write_v3_cp(s1)
    code, out = run(s1, "-d")
    assert (code, out) == (0, "Start to downgrade Cluster Partition.\n"
                              f"Downgrading Cluster Partition <{INSTALL_PATH}/dev/s1cp1> success.\n"
                              "Downgrading Cluster Partition complete.\n")
    assert cp_head(s1)["version"] == "1.0"


def test_disk_change_makes_the_mirrors_on_that_disk_again(nodes):
    s1 = nodes[0]
    fresh_dp(s1)
    s1.set_cp("md1", "dirty", 1)
    loop = s1.run(["readlink", dp(s1)]).stdout.strip()
    code, out = run(s1, "-e", loop, prog=CHNG)
    assert code == 0, out
    assert out == "Mirror info will be set as default.\nThe main handle on change disk success\n"
    assert fs_type(s1) == "ext4"
    assert cp_head(s1)["dirty"] == 0
    # A valid name of a disk that carries no mirror.
    code, out = run(s1, "-e", "/dev/sdz", prog=CHNG)
    assert (code, out) == (255, "Mirror info will be set as default.\n"
                                "Specify a valid disk device name.\n")
    code, out = run(s1, "-e", "disk1", prog=CHNG)
    assert (code, out) == (255, "Specify a valid disk device name.\n")


def test_refusals(nodes):
    s1 = nodes[0]
    cases = [
        # (argv, want exit, want text in the output)
        (["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", INIT, "-c",
          "force"], 255, "Error: Log in as root.\n"),
        (["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", CHNG, "-e",
          "/dev/sdz"], 255, "Error: Log in as root.\n"),
        ([INIT, "-c", "fast"], 255, "moxmdinit {--create | -c}    <normal | quick | force> "
                                    "[mirrordisk-alias]\n"),
        ([INIT, "-c", "force", "-md"], 255, "Invalid mirror-alias. Specify a valid mirror "
                                            "disk resource name.\n"),
        ([INIT, "-c", "quick", "h9"], 255, "Specified mirror disk resource was not found."),
        ([CHNG], 255, "moxmdchng {--execute | -e} <diskname>\n"),
    ]
    for argv, want_code, want in cases:
        r = s1.run(argv, timeout=60)
        assert r.returncode == want_code and want in r.stdout + r.stderr, (argv, r)

    # A running agent holds the pid file: nothing is touched.
    job = s1.c.start("s1", ["python3", "-c",
                            "import os; os.execv('/bin/sleep', ['moxmdagent', '300'])"])
    try:
        wait_for(lambda: s1.run(["pgrep", "-f", "^moxmdagent 300"]).stdout.strip(), 10,
                 what="the stand-in agent")
        pid = s1.run(["pgrep", "-f", "^moxmdagent 300"]).stdout.split()[0]
        s1.write(PID_FILE, f"1 {pid}\n")
        before = cp_head(s1)
        code, out = run(s1, "-c", "force")
        assert (code, out) == (255, "Mirror info will be set as default.\nStop the Mirror "
                                    "Agent.\n")
        assert s1.read(PID_FILE) == f"1 {pid}\n" and cp_head(s1) == before
        # The hybrid wording keeps the agent's one name.
        code, out = run(s1, "-c", "force", prog=f"{INSTALL_PATH}/bin/moxhdinit")
        assert (code, out) == (255, "Hybrid info will be set as default.\nStop the Mirror "
                                    "Agent.\n")
    finally:
        s1.run(["pkill", "-f", "^moxmdagent 300"])
        job.wait()
        if os.path.exists(s1.path(PID_FILE)):
            os.unlink(s1.path(PID_FILE))

    # No mirror resource in the configuration.
    s1.write("etc/mox.conf", mirror_conf(s1.c, SERVERS, {}, DRIVER))
    try:
        code, out = run(s1, "-c", "force")
    finally:
        s1.write("etc/mox.conf", s1.conf)
    assert (code, out) == (100, "Mirror info will be set as default.\nMirror disk resource was "
                                "not found. \nSet the mirror disk resource properly.\n")


def hybrid_conf(c, n):
    """h1 between server groups of one server each, its CP and DP minor 2."""
    sides = "".join(
        f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{s}cp2</cppath>'
        f'<dppath>{INSTALL_PATH}/dev/{s}dp2</dppath></diskdev></parameters></server>'
        for s in SERVERS)
    hd = ('<group name="hg"><resource name="hd@h1"/><svgpolicy name="0"><svgname>sgA</svgname>'
          '<order>0</order></svgpolicy><svgpolicy name="1"><svgname>sgB</svgname><order>1'
          '</order></svgpolicy></group><servergroup name="sgA"><policy name="s1"><order>0'
          '</order></policy></servergroup><servergroup name="sgB"><policy name="s2"><order>0'
          '</order></policy></servergroup>')
    res = (f'<hd name="h1">{sides}<parameters><nmppath>/dev/NMP2</nmppath><fs>ext4</fs>'
           '<mount><point>/mnt/h1</point></mount><netdev name="0"><device>0</device>'
           '<priority>0</priority></netdev></parameters></hd>')
    return mirror_conf(c, SERVERS, {}, DRIVER).replace("<resource></resource>", hd + f"<resource>{res}"
                                                                         "</resource>")


def test_hybrid_init_lays_out_the_cp_and_never_makes_a_file_system(nodes):
    s1 = nodes[0]
    c = s1.c
    c.disk("s1dp2", DP_MIB, servers=["s1"])
    s1.cps["h1"] = c.disk("s1cp2", 4, servers=["s1"])["s1"]
    s1.write("etc/mox.conf", hybrid_conf(c, s1))
    try:
        code, out = run(s1, "-c", "force", prog=f"{INSTALL_PATH}/bin/moxhdinit")
    finally:
        s1.write("etc/mox.conf", s1.conf)
    assert code == 0, out
    assert out == ("Hybrid info will be set as default.\n"
                   "The main handle on initializing hybrid disk <h1> success.\n"
                   "Initializing hybrid disk complete.\n"), out
    assert cp_head(s1, "h1")["magic"] == "Kestravion_tovi"
    assert fs_type(s1, 2) == ""
