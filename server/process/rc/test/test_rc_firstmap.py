"""The first node map decides where the groups start only when it shows this server online:
a map posted while the node manager has not yet seen this server (every server "x") is
left for the next one, and the groups start on the map that follows. Taking the first
would place every group nowhere, and the servers joining later would take that over."""

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import Server, agent_log, group, mox_conf, prepare, rcprobe, resource, wait_running

AGENT = f"""#!/bin/sh
echo "$1 $3" >> {INSTALL_PATH}/work/agent.log
exit 0
"""


def test_a_first_map_without_this_server_is_left_for_the_next(cluster):
    c = cluster(["s1", "s2"], networks=["ic1"])
    s1 = Server(c, "s1")
    c.check_standins("s1")
    prepare(s1, mox_conf(c, ["s1", "s2"], groups=group("g1", ["r1"], policy=["s1", "s2"]),
                         resources=resource("r1", act_timeout=20, deact_timeout=20)))
    s1.write("etc/policy/exec.pol", "<root><exec><type>exec</type><path>bin/agent.sh</path>"
             "</exec><resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
    s1.write("bin/agent.sh", AGENT, mode=0o755)
    s1.start_event()
    s1.start_pm()
    try:
        wait_running(s1)
        rcprobe(s1, "map", "s1=2", "s2=2")
        wait_for(lambda: "nodemap is not decided, this server is not online (x,x,)" in
                 s1.log("rc") or "nodemap was decided" in s1.log("rc"), 20, what="the first map")
        assert "nodemap was decided" not in s1.log("rc"), s1.log("rc")
        rcprobe(s1, "map", "s1=1", "s2=2")
        wait_for(lambda: "nodemap was decided (o,x,)" in s1.log("rc"), 20, what="s1's map")
        wait_for(lambda: "--active r1" in agent_log(s1), 60, what="g1 started on s1")
    finally:
        s1.stop_cluster()
