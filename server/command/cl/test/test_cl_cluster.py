"""The cluster command on three simulated servers: each runs moxevent and moxtrnsv under
their keepers, the real moxpm with stand-ins in its slots once started, and the API test
host in place of the control daemon for stop requests. Start on all servers through the
command id "moxst", the event-service check, a start on one named server, the status
listing (also while moxevent is stopped: it ends, and its log lines follow once moxevent
runs again), the node state, a stop on all servers with its wait and result lines, the
result of each while one server's transaction server is down, and a stop and a suspend
that wait while one server is held lost."""

import os

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
STANDIN = os.path.join(BUILD, "test-bin", "mox-pm-standin")
PROBE = os.path.join(BUILD, "test-bin", "mox-pm-probe")
CLI = os.path.join(BUILD, "test-bin", "moxapicl_cli")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
HOST = os.path.join(BUILD, "test-bin", "moxapisv_host")
SERVERS = ["s1", "s2", "s3"]
API_PORT = 29431
TRN_PORT = 29432
CL = f"{INSTALL_PATH}/bin/moxcl"
NOTICE = {"moxnm": 1, "moxrc": 2, "moxrm": 3}


def mox_conf(c):
    servers = "".join(
        f'<server name="{s}"><priority>{i}</priority>'
        f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
        for i, s in enumerate(SERVERS))
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><name>c</name><api><port>{API_PORT}</port><timeout>10</timeout></api>"
            f"<trns><port>{TRN_PORT}</port></trns><heartbeat><timeout>{conf.HBTO}</timeout>"
            "</heartbeat></cluster>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb></heartbeat>'
            f"{servers}</root>\n")


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def keep(c, server, kind, program):
    c.exec(server, [f"{INSTALL_PATH}/bin/moxmonp", f"--{kind}", "-a", "1", "-r", "0", "-w", "30"],
           check=True)
    wait_for(lambda: c.program_pids(server, program), 15, what=f"{program} on {server}")


def unkeep(c, server, kind, program):
    for pid in c.program_pids(server, "moxmonp"):
        if f"--{kind}" in c.exec(server, ["cat", f"/proc/{pid}/cmdline"]).stdout:
            c.exec(server, ["kill", "-9", str(pid)])
    for pid in c.program_pids(server, program):
        c.exec(server, ["kill", "-9", str(pid)])
    wait_for(lambda: not c.program_pids(server, program), 10, what=f"{program} gone")


def moxcl(c, server, *args, timeout=120):
    r = c.exec(server, [CL, *args], timeout=timeout)
    return r.stdout, r.returncode


def host_script(server):
    others = [s for s in SERVERS if s != server]
    allstop = "#!/bin/sh\n" + f"{PROBE} post 0x1000001 all cl\n" + "".join(
        f"{CLI} -w {o} srv_stop 0x1000001\n" for o in others)
    return allstop, (f"44 0 srvstat_ex {' '.join(f'{s}:1:0' for s in SERVERS)}\n"
                     f"11 0 names {' '.join(SERVERS)}\n"
                     "15 0 names\n40 0 names\n"
                     f"7 0 run {PROBE} post 0x1000001 all cl\n"
                     f"8 0 run /tmp/allstop.sh\n")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        conf_xml = mox_conf(c)
        for s in SERVERS:
            c.check_standins(s)
            write(c, s, f"{INSTALL_PATH}/etc/mox.conf", conf_xml)
            for daemon, notice in NOTICE.items():
                c.exec(s, ["cp", STANDIN, f"{INSTALL_PATH}/bin/{daemon}"], check=True)
                write(c, s, f"{INSTALL_PATH}/work/standin/{daemon}", f"notice={notice}\n")
            write(c, s, f"{INSTALL_PATH}/bin/moxroset",
                  f"#!/bin/sh\necho \"$@\" >> {INSTALL_PATH}/work/roset.log\n", "755")
            allstop, script = host_script(s)
            write(c, s, "/tmp/allstop.sh", allstop, "755")
            write(c, s, "/tmp/api.script", script)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            keep(c, s, "event", "moxevent")
            keep(c, s, "trnsv", "moxtrnsv")
        for s in SERVERS:
            c.start(s, [HOST, "--script", "/tmp/api.script", "--port", str(API_PORT), "--maxsv",
                        "3", "--myindex", str(SERVERS.index(s)), "--allow", "198.18.0.0/15"])
        yield c


def pm_running(c, server):
    return bool(c.program_pids(server, "moxpm"))


def wait_started(c, server):
    # The manager's slots are up and the node-manager segment can take the interconnects.
    wait_for(lambda: c.exec(server, [PROBE, "actstat"]).stdout.strip() == "2", 30,
             what=f"moxpm started on {server}")
    c.exec(server, [CLI, "nm-up"], check=True)


def test_start_on_all_servers_checks_the_event_service(c):
    unkeep(c, "s2", "event", "moxevent")
    out, rc = moxcl(c, "s1", "-s", "-a")
    assert out.splitlines() == ["Start s1 : Command succeeded.",
                                "Start s2 : Event service is not started.",
                                "Start s3 : Command succeeded.",
                                "Processing failed on some servers. Check the status of failed "
                                "servers."], out
    assert rc == 36
    assert pm_running(c, "s1") and pm_running(c, "s3") and not pm_running(c, "s2")
    assert "-o -a" in c.exec("s1", ["cat", f"{INSTALL_PATH}/work/roset.log"]).stdout

    keep(c, "s2", "event", "moxevent")
    out, rc = moxcl(c, "s1", "-s", "-h", "s2")
    assert (out, rc) == ("Start s2 : Command succeeded.\n", 0)
    for s in SERVERS:
        wait_started(c, s)


def test_status_and_node_state_while_running(c):
    out, rc = moxcl(c, "s2", "--status")
    assert rc == 0
    assert [line.split(" : ")[0] for line in out.splitlines()] == SERVERS, out
    assert "??" not in out
    # A running cluster on which no action was requested since it started.
    assert out == "s1 : NONE\ns2 : NONE\ns3 : NONE\n"
    assert moxcl(c, "s3", "--nodestat") == ("", 1)
    # A second start finds the manager running.
    out, rc = moxcl(c, "s1", "-s", "-a")
    assert rc == 12, out
    assert out.count("Performed startup processing to the active cluster daemon.") == 3


def status_run(c, server):
    """moxcl --status in the server: its PID there (as its log lines show it) and output."""
    r = c.exec(server, f"{CL} --status & echo $!; wait $!")
    pid, _, out = r.stdout.partition("\n")
    return int(pid), out


def lines_of(c, server, pid):
    """The lines process `pid` has in the server's module logs."""
    r = c.exec(server, f"cat {INSTALL_PATH}/log/*.log.pre {INSTALL_PATH}/log/*.log.cur "
                       f"2>/dev/null | grep -c '\\[{pid:05d}:'; true")
    return int(r.stdout.split()[0])


def stopped(c, server, pid):
    stat = c.exec(server, ["cat", f"/proc/{pid}/stat"]).stdout
    return stat[stat.rfind(")") + 2:].startswith("T")


def test_status_with_moxevent_stopped_ends_and_every_line_follows(c):
    listing = "s1 : NONE\ns2 : NONE\ns3 : NONE\n"
    base, out = status_run(c, "s2")
    assert out == listing
    wait_for(lambda: lines_of(c, "s2", base) > 0, 20, what="the status command's lines")
    # Its keeper ends a stopped moxevent at once: this one runs on its own meanwhile, a
    # child of the server's init (a job's nsenter would stop with it and never reap it).
    unkeep(c, "s2", "event", "moxevent")
    c.exec("s2", f"{INSTALL_PATH}/bin/moxevent --DEBUG </dev/null >/dev/null 2>&1 &", check=True)
    wait_for(lambda: c.program_pids("s2", "moxevent"), 15, what="moxevent on s2")
    event = c.program_pids("s2", "moxevent")[0]
    wait_for(lambda: c.exec("s2", ["test", "-S", f"{INSTALL_PATH}/tmp/sockevent"]).returncode == 0,
             15, what="moxevent's socket")
    try:
        c.exec("s2", ["kill", "-STOP", str(event)], check=True)
        wait_for(lambda: stopped(c, "s2", event), 10, what="moxevent stopped")
        # Each sends far more records than moxevent's socket holds.
        runs = [status_run(c, "s2") for _ in range(5)]
        assert [out for _, out in runs] == [listing] * 5
        # All ended with moxevent still stopped: none waited for it.
        assert stopped(c, "s2", event)
        c.exec("s2", ["kill", "-CONT", str(event)], check=True)
        expected = lines_of(c, "s2", base)
        for pid, _ in runs:
            wait_for(lambda: lines_of(c, "s2", pid) == expected, 30, what=f"the lines of {pid}")
    finally:
        c.exec("s2", ["kill", "-CONT", str(event)])
        c.exec("s2", ["kill", "-USR1", str(event)])
        wait_for(lambda: not c.program_pids("s2", "moxevent"), 15, what="moxevent ended")
        keep(c, "s2", "event", "moxevent")


def test_stop_on_all_servers_waits_and_reports_each(c):
    c.exec("s3", [PROBE, "post", "0x1000001", "all", "cl", "--wait", "30"], check=True)
    wait_for(lambda: not pm_running(c, "s3"), 30, what="s3 stopped first")
    out, rc = moxcl(c, "s1", "-t", "-a", "-w", "60")
    assert out.splitlines() == [
        "Stop s1 : Command succeeded.", "Stop s2 : Command succeeded.",
        "Stop s3 : Performed stop processing to the stopped cluster daemon."], out
    assert rc == 12
    for s in SERVERS:
        assert not pm_running(c, s)
    out, rc = moxcl(c, "s1", "--status")
    assert (out, rc) == ("s1 : ??\ns2 : ??\ns3 : ??\n", 0)
    assert moxcl(c, "s1", "--nodestat") == ("", 0)
    assert moxcl(c, "s1", "-t", "--shmstop")[1] == 3


def not_reached(word, server):
    """The result lines of a server whose transaction server does not answer."""
    return [f"{word} {server} : Could not connect to the data transfer server.",
            " " * (len(word) + len(server) + 4) + "Check if the server has started up."]


SOME_FAILED = "Processing failed on some servers. Check the status of failed servers."


def test_a_server_not_reached_fails_the_command(c):
    # s3's transaction server is down: each command on all servers gives it its line, goes
    # on with the others and ends with the some-servers result instead of success.
    unkeep(c, "s3", "trnsv", "moxtrnsv")
    try:
        out, rc = moxcl(c, "s1", "-s", "-a")
        assert (out.splitlines(), rc) == (
            [*not_reached("Start", "s3"), "Start s1 : Command succeeded.",
             "Start s2 : Command succeeded.", SOME_FAILED], 36), out
        assert not pm_running(c, "s3")
        for s in ("s1", "s2"):
            wait_started(c, s)
        out, rc = moxcl(c, "s2", "--status")
        assert (out.splitlines(), rc) == (
            [*not_reached("Status", "s3"), "s1 : NONE", "s2 : NONE", SOME_FAILED], 36), out
        out, rc = moxcl(c, "s1", "-t", "-a", "-w", "60")
        assert (out.splitlines(), rc) == (
            [*not_reached("Stop", "s3"), "Stop s1 : Command succeeded.",
             "Stop s2 : Command succeeded.", SOME_FAILED], 36), out
        assert not pm_running(c, "s1") and not pm_running(c, "s2")
    finally:
        keep(c, "s3", "trnsv", "moxtrnsv")


def api_host(c, server, script):
    """Restarts the server's API test host on `script`; the old one ends by its PID."""
    for pid in c.exec(server, ["pgrep", "-f", f"^{HOST} "]).stdout.split():
        c.exec(server, ["kill", pid], check=True)
    wait_for(lambda: c.exec(server, ["pgrep", "-f", f"^{HOST} "]).returncode != 0, 10,
             what=f"the API host of {server} ended")
    write(c, server, "/tmp/api.script", script)
    c.start(server, [HOST, "--script", "/tmp/api.script", "--port", str(API_PORT), "--maxsv", "3",
                     "--myindex", str(SERVERS.index(server)), "--allow", "198.18.0.0/15"])
    wait_for(lambda: c.exec(server, f"{CL} --status").returncode == 0, 15,
             what=f"the API host of {server} answers")


# The command line, the word of its result lines, the action it posts on a server and the
# option of the API request its control daemon forwards.
HELD_LOST = {
    "stop": (["-t", "-a", "-w"], "Stop", "0x1000001", "0x1000001"),
    "suspend": (["--suspend", "-w"], "Suspend", "0x1000004", "4"),
}


@pytest.mark.parametrize("case", HELD_LOST)
def test_wait_skips_a_server_held_lost(c, case):
    # s1 holds s3 lost (their heartbeats fail), so its control daemon sends the cluster stop
    # or suspend to s2 alone while s3's transaction server still answers "running": an
    # endless wait.
    args, word, action, option = HELD_LOST[case]
    out, rc = moxcl(c, "s1", "-s", "-a")
    assert rc == 0, out
    for s in SERVERS:
        wait_started(c, s)
        if case == "suspend":
            # A stopped manager reads as suspended while its node shows online.
            c.exec(s, [RCPROBE, "node", s, "1"], check=True)
    _, script1 = host_script("s1")
    _, script2 = host_script("s2")
    lost = script1.replace("s3:1:0", "s3:2:2").replace("8 0 run /tmp/allstop.sh",
                                                        "8 0 run /tmp/to-s2.sh")
    write(c, "s1", "/tmp/to-s2.sh",
          f"#!/bin/sh\n{PROBE} post {action} all cl\n{CLI} -w s2 srv_stop {option}\n", "755")
    api_host(c, "s1", lost)
    if case == "suspend":
        api_host(c, "s2", script2.replace("post 0x1000001", f"post {action}"))
    try:
        out, rc = moxcl(c, "s1", *args, timeout=60)
        assert (out.splitlines(), rc) == (
            [f"{word} s1 : Command succeeded.", f"{word} s2 : Command succeeded.",
             f"{word} s3 : Server is not active.",
             " " * len(f"{word} s3 : ") + "Check if the cluster daemon is active.",
             SOME_FAILED], 36), out
        assert not pm_running(c, "s1") and not pm_running(c, "s2") and pm_running(c, "s3")
    finally:
        api_host(c, "s1", script1)
        if case == "suspend":
            api_host(c, "s2", script2)
        # A suspended server keeps its segments until a resume; a stop then clears them.
        for s in ("s1", "s2"):
            if c.exec(s, [PROBE, "actstat"]).stdout.strip() == "4" and not pm_running(c, s):
                c.exec(s, [CL, "--resume", "--local"], timeout=60)
        for s in SERVERS:
            if pm_running(c, s):
                c.exec(s, [PROBE, "post", "0x1000001", "all", "cl", "--wait", "30"])
            wait_for(lambda: not pm_running(c, s), 30, what=f"{s} stopped")


def test_suspended_server_and_unconfirmed_local_resume(c):
    pm = f"{INSTALL_PATH}/bin/moxpm"
    assert c.exec("s2", [pm]).returncode == 0
    wait_started(c, "s2")
    c.exec("s2", [RCPROBE, "node", "s2", "1"], check=True)  # as the node manager keeps it
    c.exec("s2", [PROBE, "post", "0x1000004", "all", "cl", "--wait", "30"], check=True)
    wait_for(lambda: not pm_running(c, "s2"), 30, what="s2 suspended")
    assert moxcl(c, "s2", "--nodestat") == ("", 2)
    # The segments a suspend keeps hold its request; the stopped servers have none.
    assert moxcl(c, "s1", "--status") == ("s1 : ??\ns2 : SUSPEND\ns3 : ??\n", 0)

    # A start anywhere is refused while a server is suspended, and nothing starts.
    out, rc = moxcl(c, "s1", "-s", "-a")
    assert (out, rc) == (
        "Resume the server because there is one or more suspended servers in the cluster.\n", 40)
    assert not any(pm_running(c, s) for s in SERVERS)

    # A process manager that never confirms the resume: the configured reboot line runs.
    write(c, "s2", f"{INSTALL_PATH}/bin/fakepm", "#!/bin/sh\nexit 0\n", "755")
    c.exec("s2", f"sed -i 's#<path>bin/moxpm</path>#<path>bin/fakepm</path>#' "
                 f"{INSTALL_PATH}/etc/policy/pm.pol", check=True)
    c.exec("s2", f"sed -i 's#<semto>10</semto>#<semto>2</semto>#; "
                 f"s#<action>0</action>#<action>2</action>#' {INSTALL_PATH}/etc/policy/cl.pol",
           check=True)
    assert moxcl(c, "s2", "--resume", "--local") == ("Command timeout.\n", 8)
    assert "shutdown -r now" in c.recorded_actions("s2")
