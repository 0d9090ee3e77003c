"""The mirror agent's servers in the two-guest bed: the configuration with md1 between
the guests, what the agent needs beside the installed tree, and the calls the tests make
in a guest (the cluster command, mdadmn-probe, the agent's logs)."""

import os

from mdfunc_bed import INSTALL, SERVERS, build_tool, mirror_conf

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


def status(s, op, *args, program=None):
    """mdadmn-probe's outputs as a dict, "result" and "code" included; with `program` it
    runs under that program's name (argv[0])."""
    named = f"""bash -c 'exec -a {program} "$0" "$@"'""" if program else ""
    out = s.guest.ok(f"{s.env} MDADMN_MODULE=2 {named} {build_tool(BUILD, 'mdadmn-probe')} "
                     f"{op} {' '.join(args)}", timeout=180).strip().splitlines()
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
