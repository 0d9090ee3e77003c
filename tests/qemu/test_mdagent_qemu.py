"""The mirror agent over the real driver in the two-guest bed: each guest a server with the
installed tree, moxevent and the node-manager and common segments, the agent started and
stopped by the cluster command (moxcl's md service: moxmdagent.sh, moxmonp keeping
moxmdagent). The agents load the module and bring md1 up between the guests, each
answers md1's status for the other's library, and the stop unloads the module and leaves
none of the mirror segments."""

from mdagent_bed import (AGENT_LOG, AGENT_PIDS, BUILD, CONF, GREEN, MIRROR_NORMAL, PID_FILE,
                         agent_pids, logs, make_agent_server, mirror_segments, moxcl,
                         status, wait_shell)
from mdfunc_bed import SERVERS, two_servers


def test_agents_bring_md1_up_green_on_both_and_their_stop_unloads_the_driver(two_guest_bed):
    with two_servers(two_guest_bed, BUILD, CONF) as servers:
        for s in servers:
            make_agent_server(s)
        for s in servers:
            g = s.guest
            rc, out = moxcl(s, "-s", "--md", "--local", "--force")
            assert rc == 0, f"{g.name}: {out}\n{logs(g)}"
            wait_shell(g, f"grep -q '^1 [0-9]' {PID_FILE}", 120, "agent's pid file")
            pid = int(g.ok(f"cat {PID_FILE}").split()[1])
            assert str(pid) in agent_pids(g), (pid, agent_pids(g))
            assert status(s, "JupGetAgentStatus")["status"] == "2", logs(g)
            assert g.ok("grep -c '^mirkern ' /proc/modules").strip() == "1"
            assert "/dev/NMP1" in g.ok("cat /proc/mirkerninner").splitlines()

        # Each side's library asks both agents: GREEN/GREEN once the driver's mirror
        # connection is up.
        for s in servers:
            want = (s.guest.name, SERVERS[1 - servers.index(s)][0], "1", MIRROR_NORMAL, GREEN,
                    GREEN)
            for _ in range(60):
                st = status(s, "DmMirrorStatus", "md1")
                seen = (st.get("local.server"), st.get("remote.server"), st["result"],
                        st.get("mirrorstatus"), st.get("local.color"), st.get("remote.color"))
                if seen == want:
                    break
                s.guest.run("sleep 2")
            assert seen == want, (st, logs(s.guest))

        for s in servers:
            g = s.guest
            rc, out = moxcl(s, "-t", "--md", "--local", "--force")
            assert rc == 0, f"{g.name}: {out}\n{logs(g)}"
            wait_shell(g, f'[ -z "$({AGENT_PIDS})" ]', 90, "agent's end")
            log = g.ok(f"cat {AGENT_LOG}")
            assert "Agent stop success." in log and "Agent exit with ret <0>" in log, log
            assert g.ok(f"cat {PID_FILE} 2>/dev/null; true").strip() == ""
            assert "mirkern" not in g.ok("/kmod/lsmod").split(), logs(g)
            assert g.ok("ls /dev/NMP1 2>/dev/null; true").strip() == ""
            assert mirror_segments(g) == [], g.ok("cat /proc/sysvipc/shm")
