"""The mirror agent on two simulated servers, started and stopped by the cluster command
through the md service (moxmonp keeping moxmdagent): the mirror stack brought up over each
server's mirkern-sim, the CP start state, both agents answering the status of md1, the
ratio watcher, the stop that unloads everything, the stop refused while a mirror is
active, GREEN on both servers until the peer's agent stops, the local users other than root
refused at every address and the connections each peer holds at once capped, and the
disk-error watcher's reset after a DP write error."""

import os
import signal
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import (ADMN_PROBE, AGT_CLIENT, PM_PROBE, TEST_BIN, mirror_cluster,  # noqa: E402
                    mirror_conf, stop_agents)

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
PID_FILE = "tmp/mirror.pid"
ALERTS = "alert/log/alerttmp.alt"
AGENT = f"{INSTALL_PATH}/bin/moxmdagent"
CTL = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "mirkern-ctl")
FUNC_PROBE = os.path.join(TEST_BIN, "mdfunc-probe")


@pytest.fixture(scope="module")
def nodes():
    with mirror_cluster(SERVERS, MIRRORS) as nodes:
        yield nodes


def agent_pid(n):
    return n.agent_pid()


def start(n):
    n.start_agent()


def stop(n):
    return n.stop_agent()


def test_life_cycle_by_the_cluster_command(nodes):
    s1, s2 = nodes
    # The CP as a crash left it: a shutdown that never finished, the mirror active and
    # isolated. The start state turns that into an abnormal shutdown of an idle mirror.
    s1.write_cp("md1", shutdown=1, active=1, isolated=1)
    for n in nodes:
        start(n)
    pid = agent_pid(s1)
    assert s1.read(PID_FILE) == f"1 {pid}\n"
    assert [line for line in s1.stub_log().splitlines() if line.startswith("insmod")] == [
        f"insmod -f {INSTALL_PATH}/drivers/mirkern.ko g_mirkern_major=218 nmp_minor=1"]
    assert s1.cp("md1") == {"init": 1, "dirty": 0, "active": 0, "abnormal": 1, "diff": 0,
                            "shutdown": 0, "random": 1, "mounted": 0, "isolated": 2}
    assert "CP data initialize success." in s1.agent_log()
    # The disk-error watcher works only for the reset action, which is not configured.
    wait_for(lambda: "disk error check process end.<flag=0>" in s1.agent_log(), 10,
             what="disk-error watcher ended")

    # The driver's sync bits from both sides: synchronising, and s1's isolation seen on
    # both servers (s2 learns it from s1's agent).
    for n in nodes:
        r = n.run([CTL, f"{INSTALL_PATH}/work/mirkern.sock", "call", "1", "66", "0", "0"],
                  check=True)
        flag = [line.split() for line in r.stdout.splitlines() if line.endswith(" flag")]
        assert len(flag) == 1 and int(flag[0][2]) & 7 == 2, (n.name, r.stdout)

    # Both agents answer the status requests of each other's library.
    st = s1.probe("DmMirrorStatus", "md1")
    assert st["result"] == "1", st
    assert (st["local.server"], st["remote.server"]) == ("s1", "s2")
    assert (st["local.driver"], st["remote.driver"]) == ("1", "1"), st
    # s1 comes up isolated (abnormal, RED), s2 is GREEN.
    assert (st["mirrorstatus"], st["local.color"], st["remote.color"]) == ("320", "4", "1"), st
    act = s2.probe("DmMirrorActiveStatus", "md1")
    assert (act["result"], act["local"], act["remote"]) == ("1", "0", "0"), act

    # The information queries: the local agent's view of the mirror connection.
    net = s1.probe("DmGetNetInfo", "md1")
    assert (net["result"], net["netcount"], net["status0"]) == ("1", "1", "1"), net
    names = s2.run(["env", *s2.env, "MDADMN_MODULE=2", ADMN_PROBE, "DmGetServerNames"])
    assert names.stdout.splitlines()[:2] == ["server=s1", "server=s2"], names.stdout
    assert s2.probe("DmGetNmpList", "1")["mirror"] == "md1"

    # A second agent is refused, and so is an argument.
    r = s1.run([AGENT])
    assert (r.returncode, r.stdout) == (255, "Agent is running, can not start another agent "
                                             "daemon!\n")
    wait_for(lambda: "Mirror agent failed to start. Agent is running." in s1.read(ALERTS), 10,
             what="event 2 in the alert log")
    r = s1.run([AGENT, "x"])
    assert (r.returncode, r.stdout) == (255, "Agent should run without any parameter!\n")
    # SIGTERM to the daemon is ignored.
    s1.run(["kill", "-TERM", str(pid)], check=True)

    # The cluster's time-out ratio reaches the segment and the driver.
    s1.run([PM_PROBE, "ratio", "3"], check=True)
    wait_for(lambda: "Timeout Ratio changed from 1 to 3." in s1.agent_log(), 30,
             what="ratio carried into the driver")
    assert s1.sim("ratio", "1") == "ratio 3\n"
    assert agent_pid(s1) == pid

    # The stop ends the agent's own processes only, and unloads the stack.
    s1.c.start("s1", ["bash", "-c", "exec -a moxmdagent sleep 600"])
    named = lambda: s1.run(["pgrep", "-x", "-f", "moxmdagent 600"]).stdout.split()  # noqa: E731
    wait_for(named, 10, what="sleep named like the agent")
    for n in nodes:
        out, code = stop(n)
        assert code == 0, out
        log = n.agent_log()
        assert "Agent stop success." in log and "Agent exit with ret <0>" in log, log
        assert n.read(PID_FILE) == ""
        assert "rmmod mirkern.ko" in n.stub_log()
        assert not os.path.exists(n.path("work", "mirkern-sim.pid"))
        r = n.run(["sh", "-c", "ipcs -m | awk '$1 ~ /^0x/ {print $1}'"], check=True)
        for key in (4954, 4957, 4960):
            assert f"0x{key:08x}" not in r.stdout.split(), (key, r.stdout)
    assert named(), "a program merely named like the agent was stopped"
    s1.run(["kill", *named()])


def test_stop_refused_while_a_mirror_is_active(nodes):
    s1 = nodes[0]
    start(s1)
    seen = len(s1.agent_log()), len(s1.read("log/mdadmn.log.cur"))
    s1.set_cp("md1", "active", 2)
    stop(s1)
    log, admn = s1.agent_log()[seen[0]:], s1.read("log/mdadmn.log.cur")[seen[1]:]
    assert "the nmp is active!ready to reboot machine!" in admn
    assert "call JupTerminate failed." in log and "Agent exit with ret <255>" in log, log
    wait_for(lambda: "Mirror agent failed to unload the mirror driver at its stop." in
             s1.read(ALERTS), 10, what="event 4 in the alert log")
    # The stack stays: the driver is still loaded and the segments answer.
    assert os.path.exists(s1.path("work", "mirkern-sim.pid"))
    assert s1.probe("JupGetAgentStatus")["result"] == "1"
    s1.set_cp("md1", "active", 0)
    assert s1.probe("JupTerminate", "1")["result"] == "1"
    assert not os.path.exists(s1.path("work", "mirkern-sim.pid"))


def test_both_green_then_the_peer_stopped(nodes):
    s1, s2 = nodes
    for n in nodes:
        n.write_cp("md1")  # constructed and clean on both servers
        start(n)
    st = s1.probe("DmMirrorStatus", "md1")
    assert (st["result"], st["mirrorstatus"], st["local.color"], st["remote.color"]) == (
        "1", str(0x0101), "1", "1"), st
    assert s1.trace_words() == (0x0101, 0x0101)  # the asking server keeps what it judged
    # s2 recovers md1, its record kept as the recovery process keeps it: both sides are
    # judged recovering, whichever server asks.
    def recovery(*fields):
        r = s2.run(["env", *s2.env, FUNC_PROBE, "TarvosSetShmRecoveryInfo", "0", *fields])
        assert r.stdout.startswith("result=1"), (r.stdout, r.stderr)
    # Preparing, under way and closing are all recovering; an unknown status cannot be judged.
    for status, result in (("1", "1"), ("2", "1"), ("3", "1"), ("5", "0")):
        recovery(status, "50", "100", str(agent_pid(s2)), "3")
        for n in nodes:
            st = n.probe("DmMirrorStatus", "md1")
            if result == "0":
                assert (st["result"], st["code"]) == ("0", "0x270005"), (n.name, st)
                # Nothing judged: the last words stay.
                assert n.trace_words() == (0x0202, 0x0202), n.name
                continue
            assert (st["result"], st["mirrorstatus"], st["local.color"], st["remote.color"]) == (
                "1", str(0x0202), "2", "2"), (status, n.name, st)
            assert n.trace_words() == (0x0202, 0x0202), n.name
    recovery("0", "0", "0", "0", "0")
    stop(s2)
    # The peer's agent is gone: down and GRAY beside a normal GREEN local side.
    st = s1.probe("DmMirrorStatus", "md1")
    assert (st["result"], st["mirrorstatus"], st["local.color"], st["remote.color"]) == (
        "1", str(0x0401), "1", "16"), st
    assert s1.trace_words() == (0x0401, 0x1001)

    # A forced recovery of the side left alone marks its CP constructed and clean.
    for field, value in (("init", 0), ("dirty", 1), ("abnormal", 1), ("isolated", 2)):
        s1.set_cp("md1", field, value)
    assert s1.probe("ForceRecovery", "0")["result"] == "1"
    cp = s1.cp("md1")
    assert (cp["init"], cp["dirty"], cp["abnormal"], cp["shutdown"], cp["isolated"]) == (
        1, 0, 0, 0, 0), cp
    stop(s1)


# The local CP after s1 judges md1: (both-down option, s1's flags, s2's flags, colour word,
# s1's flags afterwards). An inactive side beside an active one is marked as not shut down
# cleanly; under the both-down option the side that went down last with clean data is
# judged GREEN and loses its abnormal marks, the other side keeps its own.
CORRECTIONS = [
    (0, {"active": 0, "shutdown": 0}, {"active": 1}, 0x0101, {"shutdown": 1, "abnormal": 0}),
    (0, {"abnormal": 1, "shutdown": 1}, {"abnormal": 1}, 0x0404,
     {"shutdown": 1, "abnormal": 1}),
    (1, {"abnormal": 1, "shutdown": 1}, {"abnormal": 1}, 0x0401,
     {"shutdown": 0, "abnormal": 0}),
    (1, {"abnormal": 1}, {"abnormal": 1, "shutdown": 1}, 0x0104,
     {"shutdown": 0, "abnormal": 1}),
]


def test_judgement_corrects_the_local_cp(nodes):
    s1, s2 = nodes
    plain = s1.read("etc/mox.conf")
    for n in nodes:
        n.write_cp("md1")
        start(n)
    try:
        for option, mine, theirs, colour, after in CORRECTIONS:
            s1.write("etc/mox.conf", mirror_conf(
                s1.c, SERVERS, MIRRORS, f"<mdagent><bothdownoption>{option}</bothdownoption>"
                "</mdagent>"))
            s1.write_cp("md1", **mine)
            s2.write_cp("md1", **theirs)
            st = s1.probe("DmMirrorStatus", "md1")
            row = (option, mine, theirs)
            assert st["result"] == "1", (row, st)
            got = int(st["remote.color"]) << 8 | int(st["local.color"])
            assert got == colour, (row, hex(got))
            cp = s1.cp("md1")
            assert {k: cp[k] for k in after} == after, (row, cp)
            assert s1.trace_words()[1] == colour, row
    finally:
        s1.write("etc/mox.conf", plain)
        for n in nodes:
            n.write_cp("md1")
        stop_agents(nodes)


# Requests a local user would want to run as a cluster server: the agent's stop, the
# mirror's status, a recovery and the connection switch.
LOCAL_USER_REQUESTS = [("stop", 0), ("status", 1), ("recovery", 16), ("switch", 70)]
CAP = 32  # connections one peer holds at once


def test_local_users_refused_and_connections_capped(nodes):
    s1, s2 = nodes
    for n in nodes:
        n.write_cp("md1")
        start(n)
    pid = agent_pid(s1)
    own = [s1.c.address("s1", net) for net in ("ic1", "ic2")]
    try:
        for name, request in LOCAL_USER_REQUESTS:
            for target in ["127.0.0.1", "::1", *own]:
                r = s1.run(["runuser", "-u", "nobody", "--", AGT_CLIENT, target, "29004",
                            str(request)])
                assert (r.returncode, r.stdout) == (3, "closed\n"), (name, target, r)
        wait_for(lambda: "refused: a local user other than root!" in s1.agent_log(), 10,
                 what="the local users' refusal logged")
        assert agent_pid(s1) == pid, "the stop of a local user reached the agent"
        # root on a peer and on the server itself are served.
        for n, target in ((s2, own[0]), (s1, "127.0.0.1")):
            r = n.run([AGT_CLIENT, target, "29004", "1"])
            assert r.returncode == 0 and r.stdout.startswith("iDataSize "), (n.name, r)

        # The peer holds idle connections (no byte sent): one more is closed unanswered,
        # while root on s1 itself is served beside them.
        mark = len(s1.agent_log())
        # From ports below 1024, as root's requesters connect: only those are a server's.
        hold = s2.c.start("s2", ["python3", "-c", f"""
import socket, time
def reserved():
    for port in range(1023, 511, -1):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("", port))
            s.connect(("{own[0]}", 29004))
            return s
        except OSError:
            s.close()
held = [reserved() for _ in range({CAP})]
time.sleep(600)
"""])
        peer = "IP:" + s2.c.address("s2", "ic1")
        try:
            wait_for(lambda: s1.agent_log()[mark:].count(peer) >= CAP, 30,
                     what="the idle connections taken")
            r = s2.run([AGT_CLIENT, own[0], "29004", "1"])
            assert (r.returncode, r.stdout) == (3, "closed\n"), r
            # The agent's log reaches its file through the event daemon, after the close.
            wait_for(lambda: f"holds {CAP} connections!" in s1.agent_log()[mark:], 10,
                     what="the refusal logged")
            r = s1.run([AGT_CLIENT, "127.0.0.1", "29004", "1"])
            assert r.returncode == 0, r
        finally:
            os.killpg(hold.popen.pid, signal.SIGKILL)
            hold.popen.wait()
        wait_for(lambda: s2.run([AGT_CLIENT, own[0], "29004", "1"]).returncode == 0, 30,
                 what="the peer served again once its connections closed")
    finally:
        stop_agents(nodes)


def test_a_local_user_of_another_server_is_refused(nodes):
    """A server's address is every one of its users': as nobody on s2, s1's agent was
    stopped and md1 isolated. A request of another server proves root: by its source port
    below 1024 here, where the cluster has no key."""
    s1, s2 = nodes
    for n in nodes:
        n.write_cp("md1")
        start(n)
    pid = agent_pid(s1)
    own = s1.c.address("s1", "ic1")
    try:
        for name, request in LOCAL_USER_REQUESTS:
            r = s2.run(["runuser", "-u", "nobody", "--", AGT_CLIENT, own, "29004", str(request)])
            assert (r.returncode, r.stdout) == (3, "closed\n"), (name, r)
        r = s2.run([AGT_CLIENT, "--any-port", own, "29004", "1"])
        assert (r.returncode, r.stdout) == (3, "closed\n"), r
        wait_for(lambda: "refused: a server's port any user binds!" in s1.agent_log(), 10,
                 what="the refusal logged")
        assert agent_pid(s1) == pid, "the stop of another server's local user reached the agent"
        r = s2.run([AGT_CLIENT, own, "29004", "1"])
        assert r.returncode == 0 and r.stdout.startswith("iDataSize "), r
    finally:
        stop_agents(nodes)


def test_a_dp_error_with_the_reset_action_resets_through_keepalive(nodes):
    """A DP write the driver cannot complete (an I/O fault of s1's simulator) with the reset
    action configured: the disk-error watcher's round resets the server through the
    keepalive driver, whose load runs the insmod stand-in. The write fails during the
    agent's start, from the read-only set of its data partition, so that the watcher's first
    round finds the driver's request instead of the next one, 30 s later."""
    s1 = nodes[0]
    conf = mirror_conf(s1.c, SERVERS, MIRRORS)
    reset = "<mddriver><diskerror><action>1</action></diskerror></mddriver>"
    hook = "work/dp-error-roset"
    s1.write("etc/mox.conf", mirror_conf(s1.c, SERVERS, MIRRORS, reset).replace(
        "<fs>ext4</fs>", f"<fs>ext4</fs><roset><path>{hook}</path></roset>"))
    s1.write_cp("md1")
    sock = f"{INSTALL_PATH}/work/mirkern.sock"
    quiet = [f"work/stub-exit-{name}" for name in ("insmod", "rmmod")]
    rdev = os.stat(s1.path("dev", "s1dp1")).st_rdev
    # From the read-only set on, the driver commands only record what they are asked: the
    # keepalive's load and unload must not reach s1's simulator. Its load is refused, so
    # nothing opens a keepalive device. Then the failing write, and its reset request.
    s1.write(hook, f"""#!/bin/sh
cd {INSTALL_PATH} || exit 1
echo 1 > {quiet[0]}
echo 0 > {quiet[1]}
mkdir -p drivers/khb drivers/ka
asked() {{ grep -c "NMP1 disk I/O error. System reset." log/mirkern.log; }}
before=$(asked)
{CTL} {sock} call 1 5 0 1 0 0 0 > work/roset-open 2>&1
{CTL} {sock} fault io {rdev} 0 0 -5 1 -1 > /dev/null 2>&1
head -c 512 /dev/zero | {CTL} {sock} write 1 0 > /dev/null 2> work/roset-write
echo $? >> work/roset-write
i=0
while [ "$(asked)" = "$before" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
""", 0o755)
    try:
        start(s1)
        opened = s1.read("work/roset-open")
        assert opened.startswith("result 0\n") and " 1 isIOOpen" in opened, opened
        write = s1.read("work/roset-write")
        assert write.endswith("\n1\n") and "result -5" in write, write
        wait_for(lambda: "disk error watch start." in s1.agent_log(), 10,
                 what="disk-error watcher started")
        try:
            wait_for(lambda: "diskerror occurred! now execute reset by ka." in s1.agent_log(),
                     45, what="the watcher's reset")
        except TimeoutError:
            pytest.fail(s1.logs() + s1.read("log/mirkern.log")[-3000:])
        khb = f"insmod {INSTALL_PATH}/drivers/khb/moxkhb"
        wait_for(lambda: [line for line in s1.stub_log().splitlines() if line.startswith(khb)],
                 20, what="the keepalive driver's load")
        wait_for(lambda: "actctrl_main() failed." in s1.agent_log(), 20, what="the reset's end")
    finally:
        s1.run([CTL, sock, "fault", "clear"])
        for f in quiet:
            if os.path.exists(s1.path(f)):
                os.unlink(s1.path(f))
        s1.write("etc/mox.conf", conf)
    stop(s1)


KEY = f"{INSTALL_PATH}/etc/cluster.key"


def test_with_the_cluster_key_a_server_signs_its_request(nodes):
    """With the cluster key a server's request carries its signature: the source port
    proves nothing any more, nobody cannot read the key, and the status of md1 that s1
    asks of s2's agent still comes."""
    s1, s2 = nodes
    plain = s1.read("etc/mox.conf")
    keyed = plain.replace("</cluster>", f"<heartbeat><keyfile>{KEY}</keyfile></heartbeat>"
                                        "</cluster>", 1)
    own = s1.c.address("s1", "ic1")
    try:
        for n in nodes:
            n.write("etc/mox.conf", keyed)
            n.write("etc/cluster.key", "a key both servers hold\n", 0o600)
            n.write_cp("md1")
            start(n)
        st = s1.probe("DmMirrorStatus", "md1")
        assert (st["result"], st["local.color"], st["remote.color"]) == ("1", "1", "1"), st
        r = s2.run([AGT_CLIENT, own, "29004", "1"])
        assert r.returncode == 0 and r.stdout.startswith("iDataSize "), r
        for argv in (["runuser", "-u", "nobody", "--", AGT_CLIENT, own, "29004", "0"],
                     [AGT_CLIENT, "--unsigned", own, "29004", "0"]):
            r = s2.run(argv)
            assert (r.returncode, r.stdout) == (3, "closed\n"), (argv, r)
        wait_for(lambda: "refused: no proof!" in s1.agent_log(), 10, what="the refusal logged")
    finally:
        stop_agents(nodes)
        for n in nodes:
            n.write("etc/mox.conf", plain)
            n.run(["rm", "-f", f"{INSTALL_PATH}/etc/cluster.key"])
