"""The README's guards against a partition as an administrator sets them up: the sample as
it comes (partition resolution by ping) and without it, and the sample's forced stop with
its comment marks taken away and filled in with a BMC simulator's address and a password
packed by the README's command. One world for the module: two servers named as the sample
names them and the simulator in the hub on the management network."""

import re
import shlex

import readme
from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.bmc import start_recording_bmc

import pytest

SERVERS = ["server1", "server2"]
BIN = f"{INSTALL_PATH}/bin"
SAMPLE = f"{INSTALL_PATH}/etc/mox.conf.sample"
CONF = f"{INSTALL_PATH}/etc/mox.conf"
GROUP = "failover1"
KEY = "the sample cluster's key\n"
PASSWORD = "bmc-admin-pw"
TRIAL_HEARTBEAT = ("<timeout>90000</timeout><interval>3000</interval>",
                   "<timeout>6000</timeout><interval>1000</interval>")
UNGUARDED = ("moxpm: neither forced stop nor partition resolution is configured: a partition "
             "will run its groups on two servers (set cluster/forcestop or a networkpartition "
             "resource in mox.conf)\n")
ALERTS = f"{INSTALL_PATH}/alert/log/alerttmp.alt"
ALERT = ("Neither forced stop nor partition resolution is configured: a partition will run its "
         "groups on two servers.")


def start_lines():
    lines = readme.code_lines(f"{INSTALL_PATH}/bin/")
    assert [shlex.split(s)[0].rsplit("/", 1)[1] for s in lines] == \
        ["moxmonp", "moxmonp", "moxpm"], lines
    return [shlex.split(line) for line in lines]


def start(c, server):
    """The README's start-up lines (the keepers' once: a cluster stop leaves them running);
    what moxpm said on standard error."""
    *keepers, pm = start_lines()
    for argv in keepers if not c.program_pids(server, "moxmonp") else []:
        r = c.exec(server, argv)
        assert (r.returncode, r.stderr) == (0, ""), (server, argv, r.stdout)
    r = c.exec(server, pm)
    assert (r.stdout, r.returncode) == ("", 0), (server, r.stderr)
    return r.stderr


def stop_all(c):
    r = c.exec("server1", [f"{BIN}/moxcl", "-t", "-a", "-w"], timeout=180)
    assert r.returncode == 0, r.stdout
    for s in SERVERS:
        wait_for(lambda: not c.program_pids(s, "moxpm"), 60, what=f"moxpm on {s} ended")


def runs_on(c, viewer, server):
    return c.exec(viewer, [f"{BIN}/moxgrp", "-n", GROUP]).stdout == f"{server}\n"


def without(text, start, end):
    """`text` without its part from the line with `start` to the line with `end`."""
    at = text.index(start)
    at = text.rindex("\n", 0, at) + 1
    stop = text.index("\n", text.index(end, at)) + 1
    return text[:at] + text[stop:]


def uncommented(sample):
    """The sample with the comment marks taken away from its forced-stop parts."""
    text, n = re.subn(r"<!--(\s*<(?:forcestop|device|ipmi)[\s\S]*?)-->", r"\1", sample)
    assert n == 4, n  # the cluster's part, two BMC devices, the tool
    return text


def filled(text, bmc, packed):
    """The uncommented sample with the BMCs' address, user and packed password, the tool
    speaking IPMI 1.5 as the simulator does."""
    for old, new in (("BMC-ADDRESS", bmc), ("USER", "admin"), ("PACKED-PASSWORD", packed),
                     ("<ifname>lanplus</ifname>", "<ifname>lan</ifname>")):
        assert old in text, old
        text = text.replace(old, new)
    return text


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=["ic1", "ic2", "mgmt"]) as c:
        sample = c.exec("server1", ["cat", SAMPLE], check=True).stdout
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"umask 077 && cat > {INSTALL_PATH}/etc/hb.key", input=KEY, check=True)
        # The README's step: the password typed into its packing command.
        pack = readme.inline("moxpackpwd")
        r = c.exec("server1", [f"{BIN}/{pack[0]}", *pack[1:]], input=PASSWORD + "\n")
        assert (r.returncode, r.stderr) == (0, ""), r
        packed = r.stdout.strip()
        # A header, then 8 digits per 4 characters.
        assert re.fullmatch(r"[0-9a-f]{32}", packed) and PASSWORD not in packed, packed
        yield c, sample.replace(*TRIAL_HEARTBEAT), packed


def test_a_start_without_any_guard_says_so(world):
    # The sample resolves partitions by ping: its start says nothing. Without its partition
    # resolution, and with no forced stop, moxpm says so on standard error; the cluster
    # runs all the same.
    c, sample, _ = world
    unguarded = without(sample, "<!-- partition resolution", "</networkpartition>")
    assert "networkpartition" not in unguarded
    for conf, told in ((sample, ""), (unguarded, UNGUARDED)):
        for s in SERVERS:
            c.exec(s, f"cat > {CONF}", input=conf, check=True)
        try:
            for s in SERVERS:
                assert start(c, s) == told, s
            wait_for(lambda: runs_on(c, "server2", "server1"), 120, what=f"{GROUP} on server1")
        finally:
            stop_all(c)
        # moxalert's lines in the alert input (times, server, module, event, level, text)
        alerts = c.exec("server1", ["cat", ALERTS]).stdout
        assert len(re.findall(rf" server1 +pm +122 +\d+ +{re.escape(ALERT)}", alerts)) == \
            (1 if told else 0), alerts[-2000:]


def test_a_forced_stop_that_cannot_work_is_refused_at_start(world):
    # Each keeps every lost server's groups down; moxpm names it, ends non-zero and the
    # server does not join.
    c, sample, packed = world
    ready = filled(uncommented(sample), c.router("mgmt"), packed)
    cases = [
        # the sample's forced stop as it was: no lamp tool settings
        ("no cialert", ready.replace(
            "<cialert><commandlist>ipmitool</commandlist><command>ipmitool</command></cialert>",
            "", 1),
         "cluster/cialert/commandlist is not set"),
        ("placeholders", uncommented(sample),
         "server server1: its BMC (device 20600) has a password that is not packed: "
         "pack it with moxpackpwd"),
        ("password in clear", ready.replace(packed, PASSWORD, 1),
         "server server1: its BMC (device 20600) has a password that is not packed: "
         "pack it with moxpackpwd"),
        ("tool missing", ready.replace("/usr/bin/ipmitool", "/usr/local/bin/ipmitool", 1),
         "no tool of cluster/forcestop/commandlist (ipmitool) is installed: "
         "ipmi/forcestop/TOOL/path is not set or names no file"),
        ("devices left commented", re.sub(r'\n    <device id="20600">[\s\S]*?</device>', "",
                                           ready),
         "no server has the BMC device (device 20600) that cluster/forcestop/bmc names"),
    ]
    for name, conf, why in cases:
        c.exec("server1", f"cat > {CONF}", input=conf, check=True)
        r = c.exec("server1", [f"{BIN}/moxpm"])
        wait_for(lambda: not c.program_pids("server1", "moxpm"), 30, what="moxpm ended")
        assert (r.stdout, r.returncode) == ("", 33), (name, r.stderr)
        assert r.stderr == f"moxpm: forced stop cannot work: {why}\n", (name, r.stderr)
        assert not any(c.program_pids("server1", d) for d in ("moxnm", "moxrc", "moxrm")), name


def test_the_sample_forced_stop_resets_a_crashed_server(world):
    # Filled in as the README says, both servers start quietly; an upload that would
    # break the forced stop is refused. server1 crashes: server2 resets it through its BMC,
    # then failover1 comes up on server2.
    c, sample, packed = world
    chassis_log = start_recording_bmc(c, "sample", c.router("mgmt"), PASSWORD)
    conf = filled(uncommented(sample), c.router("mgmt"), packed)
    for s in SERVERS:
        c.exec(s, f"cat > {CONF}", input=conf, check=True)
    for s in SERVERS:
        assert start(c, s) == "", s
    wait_for(lambda: runs_on(c, "server2", "server1"), 120, what=f"{GROUP} on server1")

    conf_dir = "/tmp/admin-fstop-conf"
    pull = [{"DIR": conf_dir}.get(w, w) for w in readme.inline("moxcfctrl --pull")]
    push = [{"DIR": conf_dir}.get(w, w) for w in readme.inline("moxcfctrl --push")]
    c.exec("server1", f"rm -rf {conf_dir} && mkdir -p {conf_dir}", check=True)
    assert c.exec("server1", [f"{BIN}/{pull[0]}", *pull[1:]]).returncode == 0
    text = c.exec("server1", ["cat", f"{conf_dir}/mox.conf"], check=True).stdout
    broken = text.replace(packed, PASSWORD)
    assert broken != text
    c.exec("server1", f"cat > {conf_dir}/mox.conf", input=broken, check=True)
    r = c.exec("server1", [f"{BIN}/{push[0]}", *push[1:]], timeout=120)
    assert r.returncode == 82 and r.stdout.startswith(
        "forced stop cannot work: server server1: its BMC (device 20600) has a password that "
        "is not packed: pack it with moxpackpwd.\n"), r.stdout
    assert c.exec("server2", ["cat", CONF], check=True).stdout == conf

    c.kill("server1")
    wait_for(lambda: runs_on(c, "server2", "server2"), 120, what=f"{GROUP} up on server2",
             detail=lambda: c.exec("server2", f"tail -n 20 {INSTALL_PATH}/log/rc.log.cur").stdout)
    with open(chassis_log) as f:
        assert "set reset" in f.read()
    rc_log = c.exec("server2", ["cat", f"{INSTALL_PATH}/log/rc.log.cur"], check=True).stdout
    assert "FORCESTOP: sv=server1,act=reset,to=3 OK." in rc_log
