"""The mirror agent over the real driver in the two-guest bed: each guest a server with the
installed tree, moxevent and the node-manager and common segments, the agent started and
stopped by the cluster command (moxcl's md service: moxmdagent.sh, moxmonp keeping
moxmdagent). The agents load the module and bring md1 up between the guests, each
answers md1's status for the other's library, and the stop unloads the module and leaves
none of the mirror segments."""

import os

from mdfunc_bed import INSTALL, SERVERS, build_tool, mirror_conf, two_servers

BUILD = os.environ["MOX_BUILD_DIR"]
# The kept daemons' PATH: kmod's insmod (busybox's takes no -f), then the host's programs.
DAEMON_PATH = f"/kmod:{INSTALL}/bin:/usr/sbin:/usr/bin:/bb"
CONF = mirror_conf(
    SERVERS, [(1, "/dev/vda", "/dev/vdb")],
    cluster="<api><port>29001</port><timeout>10</timeout></api>",
    extra=[f"<all><env><path>{DAEMON_PATH}</path></env></all>",
           '<heartbeat><types name="lanhb"/><lanhb name="lanhb1"><priority>0</priority>'
           "<device>0</device></lanhb></heartbeat>",
           '<group name="g1"><resource name="md@md1"/></group>'])
PID_FILE = f"{INSTALL}/tmp/mirror.pid"
AGENT_LOG = f"{INSTALL}/log/mdagent.log.cur"
# The function library's configuration, agent and trace segments.
MIRROR_SEGMENTS = (4954, 4957, 4960)
GREEN, MIRROR_NORMAL = "1", str(0x0101)


def wait_shell(g, condition, timeout, what):
    """Polls a shell `condition` in the guest once a second until it holds."""
    rc, out = g.run(f"i=0; until {condition}; do i=$((i + 1)); [ $i -ge {timeout} ] && "
                    "break; sleep 1; done; " + condition, timeout=timeout + 120)
    assert rc == 0, f"{g.name}: no {what} in {timeout}s:\n{out}\n{logs(g)}"


def logs(g):
    _, out = g.run("for f in mdagent mdadmn mdfunc monp; do echo --- $f; "
                   f"tail -c 3000 {INSTALL}/log/$f.log.cur; done; echo --- dmesg; "
                   "dmesg -r | tail -n 40")
    return out


def make_agent_server(s):
    """What the agent needs beside the installed tree: /bin and /sbin as on the host (the
    scripts' "#!/bin/sh"), moxevent, the node-manager segment and the common one."""
    g = s.guest
    g.ok("for d in bin sbin; do [ -e /$d ] || ln -s usr/$d /$d; done")
    # moxevent tells its parent it is up with SIGUSR1: the parent is a subshell that is
    # ending anyway, never the command shell.
    g.ok(f"mkdir -p {INSTALL}/tmp && ({s.env} setsid {INSTALL}/bin/moxevent "
         "</dev/null >/tmp/moxevent.out 2>&1 &)")
    wait_shell(g, f"[ -S {INSTALL}/tmp/sockevent ]", 60, "moxevent socket")
    g.ok(f"{s.env} {build_tool(BUILD, 'rcprobe')} nm-up && "
         f"{s.env} {build_tool(BUILD, 'mox-pm-probe')} create")


def moxcl(s, *args):
    return s.guest.run(f"{s.env} {INSTALL}/bin/moxcl {' '.join(args)}", timeout=300)


def status(s, op, *args):
    """mdadmn-probe's outputs as a dict, "result" and "code" included."""
    out = s.guest.ok(f"{s.env} MDADMN_MODULE=2 {build_tool(BUILD, 'mdadmn-probe')} {op} "
                     f"{' '.join(args)}", timeout=180).strip().splitlines()
    values = dict(line.split("=", 1) for line in out[:-1] if "=" in line)
    values.update(part.split("=", 1) for part in out[-1].split())
    return values


# The processes whose program is the installed agent.
AGENT_PIDS = (f'for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" = {INSTALL}/bin/moxmdagent ] '
              '&& echo ${p#/proc/}; done')


def agent_pids(g):
    return g.ok(AGENT_PIDS + "; true").split()


def mirror_segments(g):
    keys = [int(line.split()[0]) for line in g.ok("cat /proc/sysvipc/shm").splitlines()[1:]]
    return [k for k in MIRROR_SEGMENTS if k in keys]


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
