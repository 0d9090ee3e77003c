"""The README's path as an administrator walks it: etc/mox.conf.sample copied on two
servers named as the sample names them, with the heartbeat time-out an administrator trying
failover out sets, each server started by the README's start-up lines, then the README's
commands. One world for the module; each case leaves it running with failover1 on
server1."""

import functools
import os
import re
import shlex
import subprocess
import time

import pytest

import readme
from mox_harness import INSTALL_PATH, cluster, wait_for

SERVERS = ["server1", "server2"]  # the sample's names and addresses are the harness's
SPARE = "server3"  # on the same networks, no daemon: the start-up mistakes are made here
BIN = f"{INSTALL_PATH}/bin"
GROUP, RESOURCE = "failover1", "fip1"
KEY = "the sample cluster's key\n"  # etc/hb.key, which the sample names
TEST_BIN = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin")
SEND = os.path.join(TEST_BIN, "moxlogsend")  # raises a catalogued event, as a module would
TOOL = os.path.join(TEST_BIN, "alertlog-tool")  # reads a server's alert log
SAMPLE = f"{INSTALL_PATH}/etc/mox.conf.sample"
CONF = f"{INSTALL_PATH}/etc/mox.conf"


class World:
    def __init__(self, c):
        self.c = c

    def run(self, server, argv, **kw):
        """A README command ("moxgrp -n g" or argv) as typed in bin/ of `server`."""
        if isinstance(argv, str):
            argv = shlex.split(argv)
        return self.c.exec(server, [f"{BIN}/{argv[0]}", *argv[1:]], **kw)

    def runs_on(self, server):
        return self.run("server1", ["moxgrp", "-n", GROUP]).stdout == f"{server}\n"


# The sample's 90 s, and a heartbeat every 3 s, would keep a crashed server's group down
# for a minute and a half.
SAMPLE_HEARTBEAT = "<timeout>90000</timeout><interval>3000</interval>"
TRIAL_HEARTBEAT = "<timeout>6000</timeout><interval>1000</interval>"


def start_lines():
    lines = readme.code_lines(f"{INSTALL_PATH}/bin/")
    assert [shlex.split(s)[0].rsplit("/", 1)[1] for s in lines] == \
        ["moxmonp", "moxmonp", "moxpm"], lines
    return lines


def start_server(c, server):
    """The server's start-up as the README gives it."""
    for line in start_lines():
        r = c.exec(server, shlex.split(line))
        assert (r.returncode, r.stderr) == (0, ""), (server, line, r.stdout)


@pytest.fixture(scope="module")
def world():
    with cluster([*SERVERS, SPARE], networks=["ic1", "ic2"]) as c:
        for s in [*SERVERS, SPARE]:
            c.check_standins(s)
            c.exec(s, f"cp {INSTALL_PATH}/etc/mox.conf.sample {INSTALL_PATH}/etc/mox.conf",
                   check=True)
            # The cluster key the sample names, the same on every server (the README's step).
            c.exec(s, f"umask 077 && cat > {INSTALL_PATH}/etc/hb.key", input=KEY, check=True)
        for s in SERVERS:
            conf = c.exec(s, ["cat", CONF], check=True).stdout
            assert SAMPLE_HEARTBEAT in conf
            c.exec(s, f"cat > {CONF}", input=conf.replace(SAMPLE_HEARTBEAT, TRIAL_HEARTBEAT),
                   check=True)
        for s in SERVERS:
            start_server(c, s)
        w = World(c)
        wait_for(lambda: w.runs_on("server1"), 120, what=f"{GROUP} on server1")
        yield w


def test_timeout_ratio_as_the_readme_sets_it(world):
    # The README's example, then a period in minutes: both servers take the ratio, and -i
    # returns every server to 1.
    for argv, ratio in ((readme.inline("moxtoratio -r"), 3), (["moxtoratio", "-r", "2", "-t", "1m"], 2)):
        r = world.run("server1", argv)
        assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0), argv
        for s in SERVERS:
            r = world.run(s, ["moxtoratio", "-s"])
            assert (r.stdout, r.returncode) == (f"present toratio : {ratio}\n", 0), (argv, s)
    r = world.run("server2", ["moxtoratio", "-i"])
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
    for s in SERVERS:
        assert world.run(s, ["moxtoratio", "-s"]).stdout == "present toratio : 1\n", s


def test_failover_count_of_a_sample_resource(world):
    # The sample sets no act/fo: the threshold is the resource type's default.
    dash = "-" * 70
    r = world.run("server1", ["moxrsc", "-v", RESOURCE])
    assert (r.stdout, r.returncode) == (
        f"{dash}\n  Resource\t\t: {RESOURCE}\n    Failover Count\t: 0/1\n{dash}\n"
        "Command succeeded.\n", 0)



def test_commands_leave_no_error_lines_for_left_out_ipc_keys(world):
    # Every command attaches the segments; the ipc keys the sample leaves out take their
    # defaults quietly. Run after the other cases' commands.
    for s in SERVERS:
        world.run(s, ["moxgrp", "-n", GROUP])
        r = world.c.exec(s, f"cat {INSTALL_PATH}/log/ipc.err.cur", check=True)
        assert "xmllib_" not in r.stdout, (s, r.stdout[-2000:])


def test_status_commands_where_the_cluster_is_stopped(world):
    # What a script reading "the server the group runs on" meets on a stopped server: no
    # name, the framework's text and a non-zero status.
    r = world.run("server2", "moxcl -t", timeout=120)
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
    try:
        for argv, status in ((["moxgrp", "-n", GROUP], 97), (["moxrsc", "-n", RESOURCE], 10)):
            r = world.run("server2", argv)
            assert (r.stdout, r.returncode) == (
                "Could not connect to the server.\nCheck if the cluster daemon is active.\n",
                status), argv
    finally:
        r = world.run("server2", "moxcl -s", timeout=120)
        assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
        wait_for(lambda: world.run("server2", ["moxgrp", "-n", GROUP]).stdout == "server1\n",
                 60, what="server2 back in the cluster")


# Two mirror disks on one data port: the driver would refuse the second at its start.
TWO_MIRRORS = '<types name="md"/>' + "".join(
    f'<md name="{n}"><act><timeout>60</timeout></act><deact><timeout>60</timeout></deact>'
    f'<parameters><mddriver><port>29100</port></mddriver></parameters></md>'
    for n in ("md1", "md2"))


MONITOR_NEEDS = ("monitor httpw@httpw1 needs polling/timing "
                 "(in mox.conf or etc/policy/monitor/httpw.pol)")


def with_monitor_lacking_timing(conf):
    """`conf` with the README's HTTP monitor, its polling timing left out."""
    entry = readme.code_block('<types name="httpw"/>').strip()
    assert "<timing>0</timing>" in entry, entry
    return conf.replace("</root>", "<monitor>" + entry.replace("<timing>0</timing>", "") +
                        "</monitor>\n</root>")


NO_ENTRY = "group failover1 names server debain2, which is not a server of the cluster"


def on_a_server_of_no_entry(conf):
    """`conf` with failover1's second server misspelt."""
    assert '<policy name="server2">' in conf
    return conf.replace('<policy name="server2">', '<policy name="debain2">')


def test_start_up_mistakes_are_told_by_the_start_command(world):
    # Each mistake keeps the server out of the cluster; moxpm says each one once on
    # standard error and ends non-zero (the daemon it leaves behind ends on its own).
    c = world.c
    sample = c.exec(SPARE, ["cat", SAMPLE], check=True).stdout
    typo_line = next(i for i, t in enumerate(sample.splitlines(), 1) if t.strip() == "</cluster>")
    not_named = f"moxpm: host name {SPARE} is not a server of {CONF}\n"
    no_policy = f"moxpm: {INSTALL_PATH}/etc/policy/fip.pol is missing (resource fip@fip1 needs it)\n"
    cases = [
        ("host name", sample, None, 21, [not_named]),
        ("typo", sample.replace("</cluster>", "</clustr>"), None, 15,
         [f"moxpm: {CONF}: {CONF}:{typo_line}: parser error : "]),
        ("policy", sample, "fip.pol", 16, [no_policy, not_named]),
        # a policy cut short, as an interrupted copy leaves it
        ("malformed policy", sample, ("fip.pol", "<root><fip><type>fip</type>\n"), 16,
         [f"moxpm: {INSTALL_PATH}/etc/policy/fip.pol is malformed: {INSTALL_PATH}/etc/policy/"
          "fip.pol:2: parser error : ", "(resource fip@fip1 needs it)\n", not_named]),
        ("mirror port", sample.replace('<types name="fip"/>', '<types name="fip"/>' + TWO_MIRRORS),
         None, 30, ["moxpm: md@md1 and md@md2 have the same mirror port 29100\n", not_named]),
        ("monitor setting", with_monitor_lacking_timing(sample), None, 31,
         [f"moxpm: {MONITOR_NEEDS}\n", not_named]),
        ("group on a server of no entry", on_a_server_of_no_entry(sample), None, 32,
         [f"moxpm: {NO_ENTRY}\n", not_named]),
    ]
    try:
        for name, conf, hidden, status, told in cases:
            c.exec(SPARE, f"cat > {CONF}", input=conf, check=True)
            # a policy file hidden, or (file, text) put in its place
            policy, text = hidden if isinstance(hidden, tuple) else (hidden, None)
            if policy:
                c.exec(SPARE, f"mv {INSTALL_PATH}/etc/policy/{policy} {INSTALL_PATH}/work/", check=True)
            if text is not None:
                c.exec(SPARE, f"cat > {INSTALL_PATH}/etc/policy/{policy}", input=text, check=True)
            try:
                r = c.exec(SPARE, [f"{BIN}/moxpm"])
                wait_for(lambda: not c.program_pids(SPARE, "moxpm"), 30, what="moxpm ended")
            finally:
                if policy:
                    c.exec(SPARE, f"mv -f {INSTALL_PATH}/work/{policy} {INSTALL_PATH}/etc/policy/",
                           check=True)
            assert (r.stdout, r.returncode) == ("", status), (name, r.stderr)
            assert r.stderr.count("moxpm: ") == len([t for t in told if t.startswith("moxpm: ")]), (
                name, r.stderr)
            for line in told:
                assert line in r.stderr, (name, r.stderr)
    finally:
        c.exec(SPARE, f"cp {SAMPLE} {CONF}", check=True)


def test_a_refused_configuration_does_not_join(world):
    # moxpm on server2 refuses its configuration and ends: no daemon of the cluster runs
    # there, server1 sees its cluster not running on server2, and failover1 cannot be moved
    # onto it (it keeps running on server1).
    c = world.c
    conf = c.exec("server2", ["cat", CONF], check=True).stdout
    r = world.run("server2", "moxcl -t", timeout=120)
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
    try:
        c.exec("server2", f"cat > {CONF}", input=with_monitor_lacking_timing(conf), check=True)
        r = c.exec("server2", [f"{BIN}/moxpm"])
        assert (r.stdout, r.stderr, r.returncode) == ("", f"moxpm: {MONITOR_NEEDS}\n", 31)
        wait_for(lambda: not c.program_pids("server2", "moxpm"), 60, what="moxpm ended")
        assert not any(c.program_pids("server2", d) for d in ("moxnm", "moxrc", "moxrm"))
        r = world.run("server1", ["moxcl", "--status"])
        assert (r.stdout, r.returncode) == ("server1 : NONE\nserver2 : ??\n", 0)
        r = world.run("server1", ["moxgrp", "-m", GROUP, "-a", "server2"], timeout=120)
        assert r.returncode != 0, r.stdout
        assert world.runs_on("server1")
    finally:
        c.exec("server2", f"cat > {CONF}", input=conf, check=True)
        r = world.run("server2", "moxcl -s", timeout=120)
        assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
        wait_for(lambda: world.run("server2", ["moxgrp", "-n", GROUP]).stdout == "server1\n",
                 60, what="server2 back in the cluster")


def test_keeper_usage(world):
    r = world.run(SPARE, ["moxmonp", "--help"])
    assert r.returncode == 0 and r.stdout.startswith("Usage: moxmonp --TYPE -a ACTION"), r


def test_second_keeper_of_a_type_says_it_is_running(world):
    first = world.c.program_pids("server1", "moxmonp")
    for line in readme.code_lines(f"{BIN}/moxmonp"):
        r = world.c.exec("server1", shlex.split(line))
        kind = shlex.split(line)[1]
        assert (r.returncode, r.stdout) == (4, ""), line
        assert r.stderr.startswith(f"moxmonp: {kind} is already running (keeper pid "), r.stderr
    assert world.c.program_pids("server1", "moxmonp") == first


def element(text, start, end):
    """The lines of `text` from the one that begins with `start` to the next `end` line."""
    at = text.index(start)
    return text[at:text.index(end, at) + len(end) + 1]


def restore_spare(c):
    """The spare's keepers ended and the sample configuration back in place."""
    for pid in c.program_pids(SPARE, "moxmonp"):
        c.exec(SPARE, ["kill", "-USR2", str(pid)])
    wait_for(lambda: not c.program_pids(SPARE, "moxmonp"), 60, what="the spare's keeper ended")
    c.exec(SPARE, f"cp {SAMPLE} {CONF}", check=True)


def remove_script_resource(world):
    """The spare's cluster stopped when it still runs, the script resource's policy and
    script gone, and the spare as it was."""
    c = world.c
    if c.program_pids(SPARE, "moxpm"):
        world.run(SPARE, ["moxcl", "-t", "-w"], timeout=180)
    c.exec(SPARE, f"rm -f {EXEC_POL} {SCRIPT}")
    restore_spare(c)


def alone_conf(c):
    """The sample made a cluster of the spare alone, which starts its groups at once."""
    alone = c.exec(SPARE, ["cat", SAMPLE], check=True).stdout
    alone = alone.replace(element(alone, '  <server name="server2">', "  </server>"), "")
    alone = alone.replace('    <policy name="server2"><order>1</order></policy>\n', "")
    alone = alone.replace("<bootwait>300</bootwait>", "<bootwait>0</bootwait>")
    return alone.replace('"server1"', f'"{SPARE}"').replace(".1/24<", ".3/24<")


def test_one_floating_address_for_two_resources_is_refused(world):
    # Two groups with one address would both come up when two servers start them at the
    # same moment; the configuration is refused before either group starts. On the spare,
    # as a cluster of its own.
    c = world.c
    alone = alone_conf(c)
    group1 = element(alone, '  <group name="failover1">', "  </group>")
    group2 = group1.replace("failover1", "failover2").replace("fip@fip1", "fip@fip2")
    fip1 = element(alone, '    <fip name="fip1">', "    </fip>")
    alone = alone.replace(group1, group1 + group2).replace(fip1, fip1 + fip1.replace("fip1", "fip2"))
    event_line = shlex.split(readme.code_lines(f"{BIN}/moxmonp --event")[0])
    try:
        c.exec(SPARE, f"cat > {CONF}", input=alone, check=True)
        c.exec(SPARE, event_line, check=True)  # the daemons' logs
        r = c.exec(SPARE, [f"{BIN}/moxpm"])
        assert (r.stdout, r.stderr, r.returncode) == (
            "", "moxpm: fip@fip1 and fip@fip2 have the same floating address 198.18.1.100\n", 30)
        wait_for(lambda: not c.program_pids(SPARE, "moxpm"), 60, what="moxpm ended")
        assert not c.program_pids(SPARE, "moxrc")
        assert "198.18.1.100" not in c.exec(SPARE, "ip -4 -o addr show", check=True).stdout
    finally:
        restore_spare(c)


def test_move_as_the_readme_moves_a_group(world):
    # The README's move, there and back: the address follows the group.
    address = functools.partial(address_on, world.c)
    move = readme.inline("moxgrp -m")
    assert move == ["moxgrp", "-m", "GROUP", "-a", "SERVER"], move
    for src, dest in (("server1", "server2"), ("server2", "server1")):
        argv = [{"GROUP": GROUP, "SERVER": dest}.get(w, w) for w in move]
        r = world.run(src, argv, timeout=120)
        assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0), (src, dest)
        assert world.runs_on(dest) and address(dest) and not address(src), dest


def address_on(c, server):
    return "198.18.1.100/24" in c.exec(server, "ip -4 -o addr show ic1").stdout


def test_crash_and_return(world):
    # server1 dies whole; failover1 and its address come up on server2. server1, started
    # again by the README's lines, joins without taking the group back; the README's move
    # returns it.
    c = world.c
    c.kill("server1")
    # moxgrp -n names the server while the group is still starting there.
    wait_for(lambda: world.run("server2", ["moxgrp", "-n", GROUP]).stdout == "server2\n"
             and address_on(c, "server2"), 90, what=f"{GROUP} up on server2 after the crash")
    c.boot("server1")
    c.check_standins("server1")
    start_server(c, "server1")
    wait_for(lambda: world.runs_on("server2"), 90, what="server1 back in the cluster")
    assert world.run("server2", ["moxgrp", "-n", GROUP]).stdout == "server2\n"
    assert address_on(c, "server2") and not address_on(c, "server1")
    move = [{"GROUP": GROUP, "SERVER": "server1"}.get(w, w) for w in readme.inline("moxgrp -m")]
    r = world.run("server2", move, timeout=120)
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
    assert world.runs_on("server1") and address_on(c, "server1")
    assert c.recorded_actions("server1") == [] and c.recorded_actions("server2") == []


def log_size(c, name):
    r = c.exec(SPARE, f"stat -c %s {INSTALL_PATH}/log/{name}")
    return int(r.stdout) if r.returncode == 0 else 0


def log_since(c, name, size):
    """The lines a log file of the spare gained since it had `size` bytes."""
    return c.exec(SPARE, f"tail -c +{size + 1} {INSTALL_PATH}/log/{name}").stdout.splitlines()


def test_keepers_refuse_a_broken_configuration_and_start_once_it_is_mended(world):
    # Each keeper says where mox.conf is broken and that it does not start, and ends
    # non-zero (its daemon would end at every start on it); once mended, moxpm alone says
    # that the event daemon is missing, and the README's lines start the keepers and moxpm,
    # which brings failover1 up. With no event daemon to write their log lines, the keepers
    # and moxpm put what they told into their log files themselves.
    c = world.c
    sample = c.exec(SPARE, ["cat", SAMPLE], check=True).stdout
    typo_line = next(i for i, t in enumerate(sample.splitlines(), 1) if t.strip() == "</cluster>")
    keeper_lines = start_lines()[:2]
    try:
        c.exec(SPARE, f"cat > {CONF}", input=sample.replace("</cluster>", "</clustr>"), check=True)
        assert not c.program_pids(SPARE, "moxevent")
        for line in keeper_lines:
            logged = {name: log_size(c, name) for name in ("monp.log.cur", "monp.err.cur")}
            r = c.exec(SPARE, shlex.split(line))
            kind = shlex.split(line)[1]
            assert (r.stdout, r.returncode) == ("", 15), line
            told = r.stderr.splitlines()
            assert len(told) == 2 and told[0].startswith(
                f"moxmonp: {CONF}:{typo_line}: parser error : "), r.stderr
            assert told[1] == f"moxmonp: {kind} is not started: mend mox.conf first", r.stderr
            for name, size in logged.items():
                lines = log_since(c, name, size)
                assert [t.split("]moxmonp", 1)[-1].strip() for t in lines] == [
                    t.removeprefix("moxmonp: ") for t in told], (name, lines)
                assert all(t.startswith("E ") for t in lines), (name, lines)
        assert not c.program_pids(SPARE, "moxmonp")
        c.exec(SPARE, f"cat > {CONF}", input=alone_conf(c), check=True)
        # moxpm alone, without the event daemon its daemons need, says so.
        logged = log_size(c, "pm.log.cur")
        r = c.exec(SPARE, [f"{BIN}/moxpm"])
        assert r.returncode != 0 and r.stdout == "", r
        missing = "the event daemon moxevent is not running: start it first (moxmonp --event)"
        assert f"moxpm: {missing}\n" in r.stderr, r.stderr
        assert any(t.startswith("E ") and "]moxpm " in t and t.endswith(missing) for t in
                   log_since(c, "pm.log.cur", logged)), log_since(c, "pm.log.cur", logged)
        wait_for(lambda: not c.program_pids(SPARE, "moxpm"), 60, what="moxpm ended")
        for line in [*keeper_lines, start_lines()[2]]:
            r = c.exec(SPARE, shlex.split(line))
            assert (r.stdout, r.stderr, r.returncode) == ("", "", 0), line
        wait_for(lambda: world.run(SPARE, ["moxgrp", "-n", GROUP]).stdout == f"{SPARE}\n", 60,
                 what=f"{GROUP} started on the mended configuration")
    finally:
        if c.program_pids(SPARE, "moxpm"):
            world.run(SPARE, ["moxcl", "-t", "-w"], timeout=180)
        restore_spare(c)


def test_alert_synchronisation_as_the_readme_starts_it(world):
    # An alert raised on server1 reaches server2's alert log: the daemons find each other by
    # the sample's lan devices.
    start = readme.inline("moxcl -s --alert")
    stop = ["moxcl", "-t", "--alert"]
    text = f"admin alert {time.time_ns()}"
    try:
        for s in SERVERS:
            r = world.run(s, start)
            assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0), s
        world.c.exec("server1", [SEND, "-t", "logprobe", "-e", "2", text], check=True)
        wait_for(lambda: text in world.c.exec("server2", [TOOL, "last", "20"]).stdout, 90,
                 what="server1's alert in server2's alert log")
    finally:
        for s in SERVERS:
            world.run(s, stop)


def second_group_on_fip1(text):
    group1 = element(text, '  <group name="failover1">', "  </group>")
    fip1 = element(text, '    <fip name="fip1">', "    </fip>")
    group2 = group1.replace("failover1", "failover2").replace("fip@fip1", "fip@fip2")
    return text.replace(group1, group1 + group2).replace(fip1, fip1 + fip1.replace("fip1", "fip2"))


UPLOAD_REFUSALS = [
    # a second group whose resource takes failover1's address
    ("floating address", second_group_on_fip1,
     "fip@fip1 and fip@fip2 have the same floating address 198.18.1.100.\n\n"),
    ("mirror port", lambda text: text.replace('<types name="fip"/>',
                                              '<types name="fip"/>' + TWO_MIRRORS, 1),
     "md@md1 and md@md2 have the same mirror port 29100.\n\n"),
    ("monitor setting", with_monitor_lacking_timing, f"{MONITOR_NEEDS}.\n\n"),
    ("group on a server of no entry", on_a_server_of_no_entry, f"{NO_ENTRY}.\n\n"),
]


@pytest.mark.parametrize("name,change,told", UPLOAD_REFUSALS, ids=[x[0] for x in UPLOAD_REFUSALS])
def test_upload_refuses_a_setting_two_objects_share(world, name, change, told):
    # The README's pull and push: what would be accepted by a running cluster is refused
    # before it is uploaded.
    c, conf_dir = world.c, "/tmp/admin-conf"
    pull = [{"DIR": conf_dir}.get(w, w) for w in readme.inline("moxcfctrl --pull")]
    push = [{"DIR": conf_dir}.get(w, w) for w in readme.inline("moxcfctrl --push")]
    c.exec("server1", f"rm -rf {conf_dir} && mkdir -p {conf_dir}", check=True)
    r = world.run("server1", pull)
    assert r.returncode == 0, r.stdout
    text = c.exec("server1", ["cat", f"{conf_dir}/mox.conf"], check=True).stdout
    changed = change(text)
    assert changed != text
    c.exec("server1", f"cat > {conf_dir}/mox.conf", input=changed, check=True)
    before = c.exec("server2", ["cat", CONF], check=True).stdout
    r = world.run("server1", push, timeout=120)
    assert (r.stdout, r.returncode) == (told, 82)
    assert c.exec("server2", ["cat", CONF], check=True).stdout == before


def test_snmp_walk_names_the_cluster_objects(world):
    # snmpd with the README's dlmod line; snmpwalk with the installed MIB file names what
    # the module answers. snmpd runs inside server1, on its loopback.
    c, d = world.c, "/tmp/admin-snmp"
    dlmod = next(s for s in readme.inline_all("dlmod ") if "libmoxmgtmib2.so" in s)
    mib = ["-M", f"{INSTALL_PATH}/etc/mib", "-m", "KESTRAVION-CLUSTER-MIB"]
    c.exec("server1", f"rm -rf {d} && mkdir -p {d} && "
                      f"printf 'rocommunity public 127.0.0.1\\n{dlmod}\\n' > {d}/snmpd.conf",
           check=True)
    # A sanitized module wants its runtime loaded first, as the module tests load it.
    ldd = subprocess.run(["ldd", f"{os.environ['MOX_BUILD_DIR']}/lib/libmoxmgtmib2.so"],
                         capture_output=True, text=True).stdout
    asan = re.search(r"libasan\.so\S* => (\S+)", ldd)
    preload = [f"LD_PRELOAD={asan.group(1)}", "ASAN_OPTIONS=detect_leaks=0"] if asan else []
    c.exec("server1", ["env", f"SNMP_PERSISTENT_DIR={d}", *preload, "snmpd", "-C", "-c", f"{d}/snmpd.conf",
                       "-m", "", "-p", f"{d}/snmpd.pid", "-Lf", f"{d}/snmpd.log",
                       "udp:127.0.0.1:11161"], check=True)
    try:
        def walk():
            return c.exec("server1", ["snmpwalk", *mib, "-v2c", "-c", "public", "-t", "2", "-r", "0",
                                      "127.0.0.1:11161", "clusterManagementMIB"]).stdout
        try:
            wait_for(lambda: 'clusterName.0 = STRING: "cluster1"' in walk(), 60,
                     what="snmpd answering by name")
        except Exception:  # what snmpd said, for the failure

            print(walk(), c.exec("server1", f"cat {d}/snmpd.log").stdout)
            raise
        out = walk()
        for line in ('clusterServerName.1 = STRING: "server1"', 'clusterServerName.2 = STRING: "server2"',
                     'clusterGroupName.1 = STRING: "failover1"', "clusterGroupCurrentServerIndex.1 = "):
            assert "KESTRAVION-CLUSTER-MIB::" + line in out, out
    finally:
        c.exec("server1", f"kill $(cat {d}/snmpd.pid)")
        wait_for(lambda: c.exec("server1", ["pgrep", "-x", "snmpd"]).returncode != 0, 30,
                 what="snmpd ended")


def test_web_manager_as_the_readme_starts_it(world):
    # Started by the README's command, at the README's port, its cluster tree has the Servers
    # branch (found by the sample's lan devices) with both servers, failover1 under server1.
    port = re.search(r"it listens on port (\d+)", readme.text()).group(1)
    url = f"http://127.0.0.1:{port}"
    r = world.run("server1", readme.inline("moxcl -s --web"))
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
    try:
        def get(path):
            return world.c.exec("server1", ["curl", "-s", "-m", "10", url + path]).stdout
        wait_for(lambda: "TreeNodeList" in get("/getclustertree.js?DataType=3"), 30,
                 what="the web manager answering")
        nodes = re.findall(r'^TreeNodeList\[\d+\]=(\d+),(\d+),"([^"]*)"', get(
            "/getclustertree.js?DataType=3"), re.M)
        servers = nodes[nodes.index(("1", "10", "Servers")) + 1:]
        servers = servers[:next(i for i, n in enumerate(servers) if n[0] == "1")]
        assert [n[2] for n in servers if n[1] == "11"] == SERVERS, nodes
        under_server1 = servers[1:servers.index(("2", "11", "server2"))]
        assert ("3", "31", GROUP) in under_server1, nodes
    finally:
        world.run("server1", ["moxcl", "-t", "--web"])


SCRIPT = f"{INSTALL_PATH}/bin/my-script.sh"  # the README's name
SCRIPT_LOG = "/tmp/admin-script.log"
EXEC_POL = f"{INSTALL_PATH}/etc/policy/exec.pol"
WEB = """  <group name="web">
    <type>failover</type>
    <start>1</start>
    <failover>1</failover>
    <exclusive>0</exclusive>
    <failback>0</failback>
    <resource name="exec@app1"/>
    <policy name="{server}"><order>0</order></policy>
  </group>
"""


def with_script_resource(conf, entry):
    """`conf` with the group web of one script resource exec@app1, given as `entry`."""
    conf = conf.replace("  <resource>\n", WEB.format(server=SPARE) + "  <resource>\n")
    return conf.replace('    <types name="fip"/>\n',
                        f'    <types name="fip"/>\n    <types name="exec"/>\n    {entry}\n')


def script_calls(c):
    return c.exec(SPARE, f"cat {SCRIPT_LOG} 2>/dev/null").stdout.splitlines()


def stop_errors(c):
    """The spare's control daemon's errors since its last stop began, and the process
    manager's last ones: why a stop was reported failed."""
    logs = f"{INSTALL_PATH}/log"
    return c.exec(SPARE, f"tac {logs}/rc.log.cur | sed '/receive srv stop/q' | tac | grep '^E '; "
                  f"grep '^E ' {logs}/pm.log.cur | tail -n 5").stdout


def test_script_resource_and_clean_stops(world):
    # The README's script resource runs; the README's stop of the cluster ends the daemons
    # and halts nothing after an upload of a new group while the cluster ran. A missing
    # setting keeps the spare out of its cluster: nothing starts, nothing is halted.
    c = world.c
    readme_pol = readme.code_block("<root><exec>")
    readme_entry = next(s for s in readme.inline_all("<exec name=") if "NAME" in s).replace(
        "NAME", "app1")
    no_timeouts = ("<root><exec><type>exec</type><path>bin/my-script.sh</path></exec>"
                   "<resource><exec><dependtype></dependtype></exec></resource></root>")
    conf_dir = "/tmp/admin-conf-spare"
    pull = [{"DIR": conf_dir}.get(w, w) for w in readme.inline("moxcfctrl --pull")]
    push = [{"DIR": conf_dir}.get(w, w) for w in readme.inline("moxcfctrl --push")]
    batch = WEB.format(server=SPARE).replace("web", "batch").replace("app1", "job1")
    stop = readme.inline("moxcl -t -a")
    assert stop == ["moxcl", "-t", "-a"], stop
    needs = "resource exec@app1 needs act/timeout (in mox.conf or etc/policy/exec.pol)"
    # name, exec.pol, what moxpm says and its status, whether web runs, what the upload
    # meanwhile answers (the running configuration with the group batch, or as it is)
    cases = [
        ("as the README writes it", readme_pol, "", 0, True, (0, "")),
        ("without time-outs", no_timeouts, f"moxpm: {needs}\n", 31, False, (82, f"{needs}.\n")),
    ]
    c.exec(SPARE, f"cat > {SCRIPT} && chmod 755 {SCRIPT}", check=True,
           input=f'#!/bin/sh\necho "$@" >> {SCRIPT_LOG}\n')
    try:
        for name, policy, told, status, runs, upload in cases:
            c.exec(SPARE, f"rm -f {SCRIPT_LOG}; cat > {EXEC_POL}", input=policy, check=True)
            c.exec(SPARE, f"cat > {CONF}", input=with_script_resource(alone_conf(c), readme_entry),
                   check=True)
            halts_before = c.recorded_actions(SPARE)
            for line in start_lines()[:2]:
                c.exec(SPARE, shlex.split(line), check=True)
            r = c.exec(SPARE, [f"{BIN}/moxpm"])
            assert (r.stdout, r.stderr, r.returncode) == ("", told, status), name
            if runs:
                wait_for(lambda: "--active -r app1 -g web" in script_calls(c), 60,
                         what=f"{name}: app1 started")
                assert world.run(SPARE, ["moxgrp", "-n", "web"]).stdout == f"{SPARE}\n"
            else:
                # Refused: the spare stays out of its cluster, and no group starts or fails.
                wait_for(lambda: not c.program_pids(SPARE, "moxpm"), 60, what=f"{name}: moxpm ended")
                assert not c.program_pids(SPARE, "moxnm") and not c.program_pids(SPARE, "moxrc")
                assert script_calls(c) == [], name
            status, answer = upload
            c.exec(SPARE, f"rm -rf {conf_dir} && mkdir -p {conf_dir}", check=True)
            assert world.run(SPARE, pull).returncode == 0, name
            text = c.exec(SPARE, ["cat", f"{conf_dir}/mox.conf"], check=True).stdout
            if status == 0:
                text = text.replace("  <resource>\n", batch + "  <resource>\n").replace(
                    readme_entry, readme_entry + readme_entry.replace("app1", "job1"))
            c.exec(SPARE, f"cat > {conf_dir}/mox.conf", input=text, check=True)
            r = world.run(SPARE, push, timeout=120)
            assert r.returncode == status and r.stdout.startswith(answer), (name, r.stdout)
            if runs:
                r = world.run(SPARE, [*stop, "-w"], timeout=180)
                assert (r.stdout, r.returncode) == (f"Stop {SPARE} : Command succeeded.\n", 0), (
                    name, stop_errors(c))
                wait_for(lambda: not c.program_pids(SPARE, "moxpm"), 60,
                         what=f"{name}: moxpm ended")
                assert script_calls(c)[-1] == "--deactive -r app1 -g web", name
            assert c.recorded_actions(SPARE) == halts_before, name
            restore_spare(c)
    finally:
        remove_script_resource(world)


def test_a_stop_that_fails_is_reported(world):
    # A resource that will not deactivate: the stop still halts the server, since its group
    # may be half up, and the README's stop and the local one both name the server and the
    # resource that failed, non-zero, where they would say "Command succeeded.". Its type's policy sets no
    # failover threshold: moxrsc shows the control daemon's, 1.
    c = world.c
    readme_pol = readme.code_block("<root><exec>").replace("<fo>1</fo>", "")
    dash = "-" * 70
    readme_entry = next(s for s in readme.inline_all("<exec name=") if "NAME" in s).replace(
        "NAME", "app1")
    failed = (f"Stop {SPARE} : Failed to stop one or more group resources. "
              "Check the status of group.\n  Resource app1 of group web failed to stop.\n")
    c.exec(SPARE, f"cat > {SCRIPT} && chmod 755 {SCRIPT}", check=True,
           input=f'#!/bin/sh\necho "$@" >> {SCRIPT_LOG}\n[ "$1" != --deactive ]\n')
    try:
        for argv in ([*readme.inline("moxcl -t -a"), "-w"], ["moxcl", "-t", "-w"]):
            c.exec(SPARE, f"rm -f {SCRIPT_LOG}; cat > {EXEC_POL}", input=readme_pol, check=True)
            c.exec(SPARE, f"cat > {CONF}", input=with_script_resource(alone_conf(c), readme_entry),
                   check=True)
            before = len(c.recorded_actions(SPARE))
            for line in start_lines():
                c.exec(SPARE, shlex.split(line), check=True)
            wait_for(lambda: "--active -r app1 -g web" in script_calls(c), 60,
                     what=f"{argv}: app1 started")
            r = world.run(SPARE, ["moxrsc", "-v", "app1"])
            assert (r.stdout, r.returncode) == (
                f"{dash}\n  Resource\t\t: app1\n    Failover Count\t: 0/1\n{dash}\n"
                "Command succeeded.\n", 0), argv
            r = world.run(SPARE, argv, timeout=180)
            assert (r.stdout, r.returncode) == (failed, 12), argv
            assert "--deactive -r app1 -g web" in script_calls(c), argv
            wait_for(lambda: not c.program_pids(SPARE, "moxpm"), 60, what=f"{argv}: moxpm ended")
            assert c.recorded_actions(SPARE)[before:] == ["shutdown -h now"], argv
            restore_spare(c)
    finally:
        remove_script_resource(world)
