"""An agent that hangs past its time-out, under each server's time-out action: 14 (BMC NMI)
leaves it running for the dump and, with no BMC here, the final-action control's fallback
halts the server through the process manager; 2 kills it and halts through the server
stop. Each server is a cluster of its own; both end at the harness's shutdown stand-in."""

import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import Server, group, mox_conf, prepare, rcprobe, resource, wait_running

ACTIONS = {"s1": 14, "s2": 2}

# Logs its pid and hangs on activation.
AGENT = f"""#!/bin/sh
echo "$1 $3 $$" >> {INSTALL_PATH}/work/agent.log
[ "$1" = "--active" ] && exec sleep 60
exit 0
"""


def alive(c, server, pid):
    r = c.exec(server, ["cat", f"/proc/{pid}/stat"], check=False)
    return r.returncode == 0 and r.stdout.rsplit(")", 1)[1].split()[0] != "Z"


@pytest.fixture(scope="module")
def c():
    with cluster(list(ACTIONS), networks=["ic1"]) as c:
        for s, action in ACTIONS.items():
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, mox_conf(c, [s], groups=group("g1", ["r1"], start=0),
                                 resources=resource("r1", act_timeout=2, act_action=1, deact_timeout=20),
                                 extra=f"<rsctimeout><rsctoaction>{action}</rsctoaction></rsctimeout>"))
            srv.write("etc/policy/exec.pol", "<root><exec><type>exec</type><path>bin/agent.sh</path>"
                      "</exec><resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
            srv.write("bin/agent.sh", AGENT)
            c.exec(s, ["chmod", "755", f"{INSTALL_PATH}/bin/agent.sh"])
            srv.start_event()
            srv.start_pm()
        for s in ACTIONS:
            srv = Server(c, s)
            wait_running(srv)
            rcprobe(srv, "map", f"{s}=1")
            wait_for(lambda: "memory was synchronized" in srv.log("rc"), 30, what=f"{s} synchronised")
        yield c


def test_time_out_actions_reach_the_shutdown_stand_in(c):
    for s in ACTIONS:
        assert c.recorded_actions(s) == []
        out = rcprobe(Server(c, s), "talk", s, "11", "g1", "1", check=False)
        assert re.search(r"talk (0x[0-9a-f]+|0)", out), out
    for s in ACTIONS:
        srv = Server(c, s)
        wait_for(lambda: c.recorded_actions(s) == ["shutdown -h now"], 60, what=f"{s} halted")
        wait_for(lambda: not srv.c.program_pids(s, "moxpm"), 60, what=f"{s} process manager ended")
        runs = srv.read("work/agent.log").splitlines()
        assert [r.rsplit(" ", 1)[0] for r in runs] == ["--active r1"], runs
        pid = runs[0].rsplit(" ", 1)[1]
        # 14 keeps the hung agent for the NMI's dump; 2 has killed it.
        assert alive(c, s, pid) == (s == "s1"), s
    log1, log2 = Server(c, "s1").log("rc"), Server(c, "s2").log("rc")
    assert "exec srv bmcnmi!(grp:g1,rsc:r1)" in log1
    assert "exec srv halt!(grp:g1,rsc:r1)" in log2
    assert "exec srv halt!" not in log1 and "exec srv bmcnmi!" not in log2
