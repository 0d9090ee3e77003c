"""moxrexec between simulated servers: the command line, a script run with its exit code,
a script that outlives the time-out with a child, group failover through the group
command with a server that runs nothing, the clear of a message-receive monitor, a
client outside the cluster, and a server that never answers."""

import os
import re
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.conf import slot
from mox_harness.world import Server

BUILD = os.environ["MOX_BUILD_DIR"]
SOURCE = os.environ["MOX_SOURCE_DIR"]
RCPROBE = f"{BUILD}/test-bin/rcprobe"
PM_PROBE = f"{BUILD}/test-bin/mox-pm-probe"
SERVERS = ["s1", "s2", "s3"]  # s3 is no server of the cluster: the outsider
PORT = 29430
API_PORT = 29431
HOST = f"{BUILD}/test-bin/moxapisv_host"
REXEC = f"{INSTALL_PATH}/bin/moxrexec"
SCRIPTS = f"{INSTALL_PATH}/scripts/trnreq"

USAGE_HEAD = "\nUsage: Group Failover\n"


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


# mrw1 restarts group g1; mrw2 reboots the server; mrw3 handles nothing. s1's resource
# monitor makes their rows, normal after a first wait of 1 s.
WAIT = "<polling><timeout>1</timeout></polling>"
MONITORS = (
    '<mrw name="mrw1"><parameters><object>cat1</object><target>key1</target></parameters>'
    f"{WAIT}<relation><type>grp</type><name>g1</name></relation>"
    "<emergency><threshold><restart>1</restart></threshold></emergency></mrw>"
    f'<mrw name="mrw2"><parameters><object>cat2</object></parameters>{WAIT}'
    "<emergency><action>5</action></emergency></mrw>")
NM_DECISION = 7


def mox_conf(c):
    servers = "".join(
        f'<server name="{s}"><priority>{n}</priority>'
        f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
        for n, s in enumerate(("s1", "s2")))
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><trns><port>{PORT}</port></trns><heartbeat><timeout>2000</timeout></heartbeat>"
            f"<api><port>{API_PORT}</port><timeout>10</timeout></api></cluster>"
            '<heartbeat><types name="lanhb"/><lanhb name="lanhb1"><priority>0</priority>'
            "<device>0</device></lanhb></heartbeat>"
            f'<monitor><types name="mrw"/>{MONITORS}</monitor>'
            f"{servers}</root>\n")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            write(c, s, f"{INSTALL_PATH}/etc/mox.conf", mox_conf(c))
        with open(os.path.join(SOURCE, "etc", "policy", "pm.pol")) as f:
            pm = re.sub(r"<exec([0-3])><type>\w+</type>.*?</exec\1>",
                        r"<exec\1><type></type></exec\1>", f.read())
        # s2: a process manager without daemons, the segments and nothing else. s1: the
        # resource monitor beside stand-ins of the node manager and the control daemon.
        write(c, "s2", f"{INSTALL_PATH}/etc/policy/pm.pol", pm)
        s1 = Server(c, "s1")
        s1.write("etc/policy/pm.pol", conf.pm_policy([slot("nm"), slot("rc"), slot("rm")]))
        s1.standins({"moxnm": {"notice": 1}, "moxrc": {"notice": 2}}, daemons=("moxnm", "moxrc"))
        for s in ("s1", "s2"):
            # moxpm starts only beside the event daemon
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w",
                       "30"], check=True)
            c.exec(s, [f"{INSTALL_PATH}/bin/moxpm"], check=True)
            wait_for(lambda: c.exec(s, [PM_PROBE, "actstat"]).returncode == 0, 15,
                     what="segments")
            # The group command records its arguments, one per line.
            write(c, s, f"{INSTALL_PATH}/bin/moxgrp",
                  f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {INSTALL_PATH}/work/moxgrp.args\n", "755")
            write(c, s, f"{SCRIPTS}/exit3", "#!/bin/sh\nexit 3\n", "755")
            write(c, s, f"{SCRIPTS}/noexec", "#!/bin/sh\nexit 0\n", "644")
            # Outlives any short time-out together with a child of its own.
            write(c, s, f"{SCRIPTS}/slow",
                  f"#!/bin/sh\nsleep 300 &\necho $! > {INSTALL_PATH}/work/slowchild\n"
                  f"sleep 1\ntouch {INSTALL_PATH}/work/slowmark\nwait\n", "755")
            write(c, s, f"{INSTALL_PATH}/etc/policy/lanhb.pol",
                  "<root><lanhb><useapi>1</useapi></lanhb></root>\n")
            assert c.exec(s, [RCPROBE, "nm-up"]).returncode == 0
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
            wait_for(lambda: c.program_pids(s, "moxtrnsv"), 10, what="moxtrnsv")
        wait_for(lambda: s1.actstat() == 2, 30, what="s1's daemons started")
        assert s1.pm_probe("sem-post", str(NM_DECISION)).returncode == 0
        for name in ("mrw1", "mrw2"):
            wait_for(lambda: monitor_status(c, name) == 1, 30, what=f"{name} normal",
                     detail=lambda: s1.log("rm")[-4000:])
        yield c


def monitor_status(c, name):
    """The status in s1's row of the monitor, None without a row."""
    out = c.exec("s1", [PM_PROBE, "monitors"]).stdout
    for line in out.splitlines():
        f = dict(x.split("=", 1) for x in line.split(" ") if "=" in x)
        if f.get("name") == name:
            return int(f["status"])
    return None


def rexec(c, server, *args, timeout=120):
    t0 = time.monotonic()
    r = c.exec(server, [REXEC, *args], timeout=timeout)
    return r.returncode, r.stdout, time.monotonic() - t0


def test_command_line(c):
    rc, usage, _ = rexec(c, "s1", "--script", "s1", "--help")
    assert rc == 0 and usage.startswith(USAGE_HEAD) and usage.endswith("\n\n")
    many = ",".join(f"198.18.9.{n}" for n in range(1, 34))
    for args in (["--failover", "grp1", "-h", "198.18.0.1,"],
                 ["--failover", "grp1", "-h", ",198.18.0.1"],
                 ["--failover", "grp1", "-h", many],
                 ["--notice", "-k", "a.b.c"],
                 ["--script", "x" * 256],
                 ["--script", "dir/s1"],
                 ["--failover"],
                 ["--failover", "grp1", "-r", "rsc1"],
                 ["--script", "s1", "--failover", "grp1"],
                 ["--script", "s1", "-w", "10s"],
                 ["--script", "s1", "-p", "2147483648"],
                 ["--bogus"]):
        rc, out, _ = rexec(c, "s1", *args)
        assert (rc, out) == (1, "Invalid option.\n" + usage), args


@pytest.mark.timed
def test_script_exit_code_and_refusals(c):
    a = c.address("s1", "ic1")
    rc, out, took = rexec(c, "s2", "--SCRIPT", "exit3", "-H", a)
    assert (rc, out) == (0, f"EXEC_SCRIPT {a} : Success \n  script exitcode=3\n")
    assert took < 5, took  # every wait ends with what it waits for
    # A script the server did not run is a failure to the caller, not a success.
    rc, out, _ = rexec(c, "s2", "--script", "nope", "-h", a)
    assert (rc, out) == (2, f"EXEC_SCRIPT {a} : Specified script(nope) does not exist. \n")
    rc, out, _ = rexec(c, "s2", "--script", "noexec", "-h", a)
    assert (rc, out) == (2, f"EXEC_SCRIPT {a} : Specified script(noexec) is not executable. \n")
    rc, out, _ = rexec(c, "s2", "--script", "..", "-h", a)
    assert rc == 2 and "does not exist" in out


def test_script_time_out_ends_its_group(c):
    a = c.address("s1", "ic1")
    c.exec("s1", f"rm -f {INSTALL_PATH}/work/slowmark {INSTALL_PATH}/work/slowchild")
    # "-w 3" is raised to 5: the script gets 2 seconds before it is stopped.
    rc, out, _ = rexec(c, "s2", "--script", "slow", "-h", a, "-w", "3")
    assert (rc, out) == (2, f"EXEC_SCRIPT {a} : Timeout.\n")
    assert c.exec("s1", ["test", "-e", f"{INSTALL_PATH}/work/slowmark"]).returncode == 0
    child = c.exec("s1", ["cat", f"{INSTALL_PATH}/work/slowchild"]).stdout.strip()
    wait_for(lambda: c.exec("s1", ["test", "-e", f"/proc/{child}"]).returncode != 0, 10,
             what="the script's child gone")


def test_failover(c):
    a, outside = c.address("s1", "ic1"), c.address("s3", "ic1")
    assert c.exec("s1", [RCPROBE, "rm-grp", "grp1", "2", "s1"]).returncode == 0
    c.exec("s1", f"rm -f {INSTALL_PATH}/work/moxgrp.args")
    rc, out, _ = rexec(c, "s2", "--failover", "grp1", "-h", f"{a},{outside}")
    assert rc == 2
    assert sorted(out.splitlines()) == sorted([
        f"Connect {outside}: Failed ", f"GRP_FAILOVER {a} : Group(grp1) is offline. "])
    assert c.exec("s1", ["test", "-e", f"{INSTALL_PATH}/work/moxgrp.args"]).returncode != 0

    assert c.exec("s1", [RCPROBE, "rm-grp", "grp1", "1", "s1"]).returncode == 0
    rc, out, _ = rexec(c, "s2", "--failover", "grp1", "-h", a)
    assert (rc, out) == (0, f"GRP_FAILOVER {a} : Success \n")
    assert c.exec("s1", ["cat", f"{INSTALL_PATH}/work/moxgrp.args"]).stdout == "-m\ngrp1\n"
    rc, out, _ = rexec(c, "s2", "--failover", "nogrp", "-h", a)
    assert rc == 2 and out == f"GRP_FAILOVER {a} : Specified group(nogrp) does not exist. \n"


def test_clear(c):
    a = c.address("s1", "ic1")
    assert c.exec("s1", [RCPROBE, "mon", "mrw", "mrw1", "0x101"]).returncode == 0
    rc, out, _ = rexec(c, "s2", "--clear", "mrw1", "-h", a)
    assert (rc, out) == (0, f"MRW_CLEAR {a} : Success \n  mrw1\t: clear[Success]\n")
    assert c.exec("s1", [RCPROBE, "mon", "mrw", "mrw1", "2"]).returncode == 0
    rc, out, _ = rexec(c, "s2", "--clear", "-k", "cat1.key1", "-h", a)
    assert out == f"MRW_CLEAR {a} : Success \n  mrw1\t: clear[Failure]\n"
    rc, out, _ = rexec(c, "s2", "--clear", "-k", "cat1.other", "-h", a)
    assert rc == 2 and out == (f"MRW_CLEAR {a} : Specified resource(Category:cat1, Keyword:other) "
                   "does not exist. \n")


def test_outsider_is_refused(c):
    a = c.address("s1", "ic1")
    rc, out, _ = rexec(c, "s3", "--script", "exit3", "-h", a)
    assert (rc, out) == (2, f"Connect {a}: Failed \n")


@pytest.mark.timed
def test_silent_server_times_the_command_out(c):
    c.start("s2", ["python3", "-c",
                         "import socket,time\ns=socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('0.0.0.0',29439))\ns.listen(8)\nc=s.accept()\ntime.sleep(120)\n"])
    b = c.address("s2", "ic1")
    wait_for(lambda: f":{29439:04X} " in c.exec("s2", ["cat", "/proc/net/tcp"]).stdout, 10,
             what="the silent listener")
    rc, out, took = rexec(c, "s1", "--script", "exit3", "-h", b, "-p", "29439", "-w", "5")
    assert rc == 20 and out.endswith("Command timeout.\n"), out
    assert took >= 5


@pytest.fixture(scope="module")
def api_host(c):
    """The control daemon's API stand-in on s1, logging every call."""
    write(c, "s1", f"{INSTALL_PATH}/work/api.script", "11 0 names s1 s2\n2 0\n7 0\n")
    c.exec("s1", f"rm -f {INSTALL_PATH}/work/api.calls")
    host = c.start("s1", [HOST, "--script", f"{INSTALL_PATH}/work/api.script",
                          "--calls", f"{INSTALL_PATH}/work/api.calls", "--port", str(API_PORT),
                          "--maxsv", "2", "--myindex", "0", "--allow", "198.18.0.0/15"])
    wait_for(lambda: "ready" in host.output() or not host.running(), 10, what="API host")
    assert "ready" in host.output(), host.output()
    yield host
    stop_api_host(c)


def stop_api_host(c):
    for pid in c.program_pids("s1", "moxapisv_host"):
        c.exec("s1", ["kill", str(pid)])
    wait_for(lambda: not c.program_pids("s1", "moxapisv_host"), 15, what="API host gone")


def trnsv_log(c):
    return c.exec("s1", f"tail -n 30 {INSTALL_PATH}/log/trnsv.log.cur").stdout


def api_calls(c):
    """(callback code, name, input hex) of the API host's calls."""
    out = c.exec("s1", ["cat", f"{INSTALL_PATH}/work/api.calls"]).stdout
    return [(int(p[0]), p[2], p[-1]) for p in (line.split() for line in out.splitlines()) if p]


def test_notice_restart_and_clear(c, api_host):
    a = c.address("s1", "ic1")
    assert c.exec("s1", [RCPROBE, "mon", "mrw", "mrw1", "1"]).returncode == 0
    rc, out, _ = rexec(c, "s2", "--notice", "mrw1", "-h", a)
    assert (rc, out) == (0, f"MRW_NOTICE {a} : Success \n  mrw1\t: Restart[Success]\n"), \
        trnsv_log(c)
    # Callback 2: the group restart.
    assert [x[:2] for x in api_calls(c) if x[0] == 2] == [(2, "g1")]
    stamp = c.exec("s1", f"grep -rl . {INSTALL_PATH}/work/reg | grep mrw1").stdout
    assert stamp.strip(), "error time stamped"
    # Failed now: a second notice is refused until the clear.
    rc, out, _ = rexec(c, "s2", "--notice", "-k", "cat1.key1", "-h", a)
    assert out == f"MRW_NOTICE {a} : Success \n  mrw1\t: monitor not active, do not action\n"
    rc, out, _ = rexec(c, "s2", "--clear", "mrw1", "-h", a)
    assert out == f"MRW_CLEAR {a} : Success \n  mrw1\t: clear[Success]\n"
    rc, out, _ = rexec(c, "s2", "--notice", "mrw1", "-h", a)
    assert out.endswith("  mrw1\t: Restart[Success]\n")


def test_notice_final_action_is_queued_after_the_reply(c, api_host):
    a, outside = c.address("s1", "ic1"), c.address("s3", "ic1")
    # From outside the cluster nothing is handled or queued.
    assert monitor_status(c, "mrw2") == 1
    rc, out, _ = rexec(c, "s3", "--notice", "mrw2", "-h", a)
    assert (rc, out) == (2, f"Connect {a}: Failed \n")
    assert not [x for x in api_calls(c) if x[0] == 7]
    rc, out, _ = rexec(c, "s2", "--notice", "mrw2", "-h", a)
    assert (rc, out) == (0, f"MRW_NOTICE {a} : Success \n  mrw2\t: Reboot the system[Doing]\n")
    # Callback 7: the server stop by the control daemon, nothing done by the server itself.
    wait_for(lambda: [x for x in api_calls(c) if x[0] == 7], 10, what="server stop")
    assert "shutdown -r now" not in c.recorded_actions("s1")
