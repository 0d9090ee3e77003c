"""A group started, moved and failed over between two control daemons by talk orders: the
agents run on the right server in dependency order, the current server and the flag agree
on both, a refusing source keeps the group, a failover after the other server went down
starts what was active there, and a failover that arrives while the group is stopping
starts it once the stop is over."""

import re
import threading

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (Server, agent_log, group, mox_conf, prepare, rcprobe, resource, talk_code,
    wait_running, stop_clusters)

SERVERS = ["s1", "s2"]
TIMES = {"act_timeout": 20, "deact_timeout": 20}
# Manual groups: the test starts them by talk orders, not the negotiation at cluster start.
GROUPS = (group("g1", ["r1", "r2"], policy=SERVERS, start=0) +
          group("g2", ["r3"], policy=SERVERS, start=0) +
          group("g3", policy=SERVERS, start=0,
                depend='<act><depend name="g1"/><timeout>10</timeout></act>') +
          group("g4", ["r4"], policy=SERVERS, start=0))
# r3's failed activation stops the group unless another server takes it.
RESOURCES = (resource("r1", **TIMES) + resource("r2", depend=("r1",), **TIMES) +
             '<exec name="r3"><act><timeout>20</timeout><action>2</action></act>'
             '<deact><timeout>20</timeout></deact></exec>' + resource("r4", **TIMES))

# Logs what it was asked and why; an activation or deactivation fails while
# work/fail-act or work/fail-deact exists; r4 takes 3 s to stop.
AGENT = f"""#!/bin/sh
echo "$1 $3 event=$MOX_EVENT factor=$MOX_FACTOR fo=$MOX_FACTOR_FO" >> {INSTALL_PATH}/work/agent.log
[ "$1" = "--deactive" ] && [ "$3" = r4 ] && sleep 3
[ "$1" = "--active" ] && [ -e {INSTALL_PATH}/work/fail-act ] && exit 1
[ "$1" = "--deactive" ] && [ -e {INSTALL_PATH}/work/fail-deact ] && exit 1
exit 0
"""


def current(srv, grp="g1"):
    return re.search(r'text "([^"]*)"', talk_code(srv, srv.name, "8", grp)[1]).group(1)


def notices(srv, grp="g1"):
    """Failover and move notices in the server's ring: (id, group, from, to)."""
    found = [(int(i, 16), g, f, t) for i, g, f, t in
             re.findall(r'id=(0x[0-9a-f]+) src="([^"]*)" srcsv="([^"]*)" dstsv="([^"]*)"',
                        rcprobe(srv, "evt"))]
    return [n for n in found if 0x13 <= n[0] <= 0x18 and n[1] == grp]


def int_reply(srv, code, grp="g1"):
    return int(re.search(r"int\[0\] (-?\d+)", talk_code(srv, srv.name, code, grp)[1]).group(1))


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, mox_conf(c, SERVERS, groups=GROUPS, resources=RESOURCES))
            srv.write("etc/policy/exec.pol", "<root><exec><type>exec</type><path>bin/agent.sh</path>"
                      "</exec><resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
            srv.write("bin/agent.sh", AGENT)
            c.exec(s, ["chmod", "755", f"{INSTALL_PATH}/bin/agent.sh"])
            srv.start_event()
        for s in SERVERS:
            Server(c, s).start_pm()
        for s in SERVERS:
            srv = Server(c, s)
            wait_running(srv)
            rcprobe(srv, "map", "s1=1", "s2=1")
            wait_for(lambda: "nodemap was decided (o,o,)" in srv.log("rc"), 20, what=f"{s} map")
        for s in SERVERS:
            srv = Server(c, s)
            wait_for(lambda: srv.log("rc").count("memory was synchronized") >= 3, 60,
                     what=f"{s} synchronised")
        yield c
        stop_clusters(c, SERVERS)


def test_start_move_refused_move_and_failovers(c):
    s1, s2 = (Server(c, s) for s in SERVERS)

    # Start on s1: r1 before r2, both servers name s1 as the current server.
    assert talk_code(s1, "s1", "11", "g1", "1")[0] == 0
    assert agent_log(s1) == ["--active r1 event=START factor= fo=",
                             "--active r2 event=START factor= fo="]
    assert int_reply(s1, "2") == 1
    wait_for(lambda: current(s2) == "s1", 10, what="s1 published to s2")

    # Move to s2 (ordered on the destination): s1 stops in reverse order first.
    assert talk_code(s2, "s2", "13", "g1", "1")[0] == 0
    assert agent_log(s1)[2:] == ["--deactive r2 event=START factor=GROUPMOVE fo=",
                                 "--deactive r1 event=START factor=GROUPMOVE fo="]
    assert agent_log(s2) == ["--active r1 event=START factor= fo=",
                             "--active r2 event=START factor= fo="]
    assert (int_reply(s1, "2"), int_reply(s2, "2")) == (2, 1)
    for srv in (s1, s2):
        wait_for(lambda: current(srv) == "s2" and int_reply(srv, "17") == -1, 10,
                 what=f"{srv.name} agrees on s2 and no flag")
    assert notices(s1)[-2:] == [(0x16, "g1", "s1", "s2"), (0x17, "g1", "s1", "s2")]

    # A source that cannot stop the group refuses the move; the group stays there.
    s2.write("work/fail-deact", "")
    code, _ = talk_code(s1, "s1", "13", "g1", "1")
    assert code == 0x8000052
    assert notices(s2)[-1] == (0x18, "g1", "s2", "s1")
    assert int_reply(s1, "2") == 2 and int_reply(s2, "2") == 4
    assert current(s1) != "s1" and int_reply(s1, "17") == -1
    c.exec("s2", ["rm", "-f", f"{INSTALL_PATH}/work/fail-deact"])

    # Failover while s2 is alive: s2 stops with the failover cause, s1 starts.
    n1, n2 = len(agent_log(s1)), len(agent_log(s2))
    assert talk_code(s1, "s1", "13", "g1", "2")[0] == 0
    assert agent_log(s2)[n2:] == ["--deactive r2 event=START factor=GROUPFAILOVER fo=",
                                  "--deactive r1 event=START factor=GROUPFAILOVER fo="]
    assert agent_log(s1)[n1:] == ["--active r1 event=FAILOVER factor= fo=NOTSERVERDOWN",
                                  "--active r2 event=FAILOVER factor= fo=NOTSERVERDOWN"]
    assert (int_reply(s1, "2"), int_reply(s2, "2")) == (1, 2)
    assert notices(s2)[-2:] == [(0x13, "g1", "s2", "s1"), (0x14, "g1", "s2", "s1")]

    # A resource failing to start on s1 sends its group to s2 instead of stopping it.
    s1.write("work/fail-act", "")
    n2 = len(agent_log(s2))
    assert talk_code(s1, "s1", "11", "g2", "1")[0] == 0x8000051
    c.exec("s1", ["rm", "-f", f"{INSTALL_PATH}/work/fail-act"])
    wait_for(lambda: int_reply(s2, "2", "g2") == 1, 30, what="g2 online on s2")
    assert agent_log(s2)[n2:] == ["--active r3 event=FAILOVER factor= fo=NOTSERVERDOWN"]
    assert int_reply(s1, "2", "g2") == 2
    # s2 gives the end notice once g2 runs there, and it reaches s1 after that.
    wait_for(lambda: notices(s1, "g2")[-2:] == [(0x13, "g2", "s1", "s2"),
                                                 (0x14, "g2", "s1", "s2")],
             30, what="g2's failover notices on s1")
    assert int(re.search(r"int\[0\] (-?\d+)", talk_code(s1, "s1", "5", "r3")[1]).group(1)) == 1

    # g3 waits for g1, which is online on the other server.
    assert talk_code(s2, "s2", "11", "g3", "1")[0] == 0
    assert int_reply(s2, "2", "g3") == 1
    assert "DEP(g3): OK(g1): ONLINE(s1)" in s2.log("rc")

    # s2 sees s1 go down and its server failover takes over what was active there.
    n2 = len(agent_log(s2))
    rcprobe(s2, "map", "s1=2", "s2=1")
    wait_for(lambda: len(agent_log(s2)) >= n2 + 2 and int_reply(s2, "2") == 1, 30,
             what="g1 failed over to s2")
    assert agent_log(s2)[n2:] == ["--active r1 event=FAILOVER factor= fo=SERVERDOWN",
                                  "--active r2 event=FAILOVER factor= fo=SERVERDOWN"]
    assert int_reply(s2, "2") == 1
    # The end notice follows the group's start; the end notice of the earlier failover to
    # s1, sent from s1, may reach s2 among these.
    wait_for(lambda: [n for n in notices(s2) if n[2] == ""][-2:] ==
             [(0x13, "g1", "", "s2"), (0x14, "g1", "", "s2")], 30,
             what="g1's server failover notices on s2")


def test_failover_arriving_during_a_stop(c):
    # s1 still sees s2 up (only s2 saw s1 go down above). g4 is online on s1 and reserved
    # for s2 as a move would leave it; while s1 stops it, s2 is lost: the stop ends
    # offline and the pending failover starts g4 on s1 again.
    s1 = Server(c, "s1")
    assert talk_code(s1, "s1", "11", "g4", "1")[0] == 0
    assert talk_code(s1, "s1", "18", "g4", "1")[0] == 0
    n1 = len(agent_log(s1))
    stop = []
    t = threading.Thread(target=lambda: stop.append(talk_code(s1, "s1", "12", "g4", "0x20")[0]))
    t.start()
    try:
        wait_for(lambda: "--deactive r4 " in " ".join(agent_log(s1)[n1:]), 20,
                 what="r4 stopping on s1")
        rcprobe(s1, "map", "s1=1", "s2=2")
    finally:
        t.join(60)
    assert stop == [0]
    wait_for(lambda: int_reply(s1, "2", "g4") == 1, 30, what="g4 online on s1 again")
    log = s1.log("rc")
    assert "fopending(set,grp:g4) : TRUE" in log and " + g4 (pending recovery)." in log, log
    assert log.index("fopending(set,grp:g4) : TRUE") < log.index(" + g4 (pending recovery).")
    # s2's own groups fail over to s1 in the same change; g4 restarts as a failover.
    assert [l for l in agent_log(s1)[n1:] if " r4 " in l] == [
        "--deactive r4 event=START factor=GROUPMOVE fo=",
        "--active r4 event=FAILOVER factor= fo=NOTSERVERDOWN"]
    assert int_reply(s1, "17", "g4") == -1
