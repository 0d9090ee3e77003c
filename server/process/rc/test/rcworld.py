"""Simulated servers prepared for the control daemon moxrc under the real process manager:
configuration, test policies, stand-ins in the nm and rm slots, the event daemon first
(the "rc" log needs it), and rcprobe for what the node manager would write."""

import os
import re
import time
from concurrent.futures import ThreadPoolExecutor

from mox_harness import INSTALL_PATH, conf, wait_for
from mox_harness.conf import group, resource  # noqa: F401  (the tests' builders)
from mox_harness.world import PM, PMPROBE, TESTBIN, Server, log_time  # noqa: F401

RCPROBE = os.path.join(TESTBIN, "rcprobe")
RC = f"{INSTALL_PATH}/bin/moxrc"

# Policies of modules that do not exist yet: the interconnect type (talk goes through the
# API client, which needs "useapi") and a resource type.
TEST_POLICIES = {
    "lanhb.pol": "<root><lanhb><useapi>1</useapi></lanhb></root>\n",
    "exec.pol": "<root><exec><type>exec</type></exec>"
                "<resource><exec><act><timeout>60</timeout></act><deact><timeout>60</timeout></deact>"
                "<dependtype>disk</dependtype></exec></resource></root>\n",
}


def monitor_policy(t, program=""):
    """A monitor type's policy with every setting the start check wants of a monitor: the
    worlds' monitors are names whose rows a probe sets, and the resource monitor is a
    stand-in."""
    path = f"<path>{program}</path>" if program else ""
    return (f"<root><{t}><type>{t}</type>{path}</{t}><monitor><{t}><polling><timing>0</timing>"
            "<interval>60</interval><timeout>60</timeout><reconfirmation>0</reconfirmation>"
            "</polling><relation><type>cls</type><name></name></relation><emergency><action>1"
            "</action><threshold><script>0</script><restart>0</restart><fo>0</fo></threshold>"
            f"</emergency><target></target></{t}></monitor></root>\n")


def nested(key, value):
    """"deact_action" -> <deact><action>value</action></deact>."""
    return conf.fields({key: value})


def mox_conf(c, servers, groups="", resources="", extra="", hbto=5000):
    # The time-out bounds moxpm's wait for moxrc's stop (twice it): room for a loaded machine,
    # where a stop of groups took up to 10 s.
    return conf.mox_conf(
        conf.cluster(name="c1", api_port=29001, api_timeout=300, trns_port=29002, hbto=hbto,
                     extra=extra),
        conf.heartbeat({"lanhb": ["lanhb1"]}),
        "<rc><log><level>16</level></log></rc>",
        conf.servers(servers, conf.lan_devices(c, servers)),
        groups,
        conf.resources(resources) if resources else "")


def prepare(srv, text):
    srv.write("etc/mox.conf", text)
    # The rc slot restarts its daemon (recovery 4), so a test can restart it by a kill.
    pm = re.sub(r"(<exec1><type>rc</type>.*?<recover>)\d+(</recover>)", r"\g<1>4\2",
                srv.read("etc/policy/pm.pol"))
    srv.write("etc/policy/pm.pol", pm)
    for name, text in TEST_POLICIES.items():
        srv.write(f"etc/policy/{name}", text)
    # The node manager leaves last and at once: a case that looks at the segments after
    # moxrc's end holds the stand-in's end (Server.standin_end_held).
    srv.standins({"moxnm": {"notice": 1, "ready_ms": 100, "stop_delay_ms": 0},
                  "moxrm": {"notice": 3, "ready_ms": 100, "stop_delay_ms": 0}},
                 daemons=("moxnm", "moxrm"))


def rcprobe(srv, *args, check=True):
    r = srv.run([RCPROBE, *args])
    if check:
        assert r.returncode == 0, f"rcprobe {args}: {r.stdout}{r.stderr}"
    return r.stdout


def wait_running(srv):
    wait_for(lambda: "initialize complete" in srv.log("rc"), 30, what=f"moxrc on {srv.name}")
    rcprobe(srv, "nm-up")


def ic_seen(srv, svid, stat):
    """Sets the status of the interconnect to server id `svid` and waits until the API
    client of this server's control daemon has taken it in: its status thread's trace of
    the change (level 4). A daemon that made no library call since its first interval ended
    has no status thread yet; its next call reads the status afresh."""
    rc = f"{srv.pids('moxrc')[0]:05d}"
    before = len(srv.log("apicl"))
    rcprobe(srv, "nm-set", "lanhb", "lanhb1", str(svid), str(stat))

    def taken_in():
        log = srv.log("apicl")
        if re.search(rf"\[{rc}:.*sv\({svid},\d+\) stat\(\d+->{stat}\)", log[before:]):
            return True
        starts = list(re.finditer(rf"^\w [^\n]*\[{rc}:[^\n]*icstat\(int:(\d+)\) start", log,
                                  re.M))
        if not starts:
            return False
        last = starts[-1]
        if re.search(rf"\[{rc}:[^\n]*icstat thread started\.", log[last.end():]):
            return False
        return time.time() - log_time(last.group(0)) > int(last.group(1)) + 0.5

    wait_for(taken_in, 20, what=f"{srv.name}'s API client sees interconnect {svid} at {stat}")


def logged(srv, *texts, timeout=15):
    """Waits until the control daemon's log holds every text: a line reaches the file
    through the log daemon, after the reply of the request that wrote it."""
    wait_for(lambda: all(t in srv.log("rc") for t in texts), timeout,
             what=f"{srv.name}'s rc log: {texts}")


def stop_clusters(c, servers):
    """Every server's cluster stopped through moxpm, the servers at once: one after another
    costs a stop sequence each."""
    with ThreadPoolExecutor(len(servers)) as pool:
        for done in [pool.submit(Server(c, s).stop_cluster) for s in servers]:
            done.result()


def kill_rc(srv):
    for pid in srv.pids("moxrc"):
        srv.run(["kill", "-KILL", str(pid)])


def clear_rc_logs(srv):
    srv.clear_logs("rc", "rc_ex", "pm")


# ----- what the groups look like from a server ------------------------------------------

def agent_log(srv):
    return srv.read("work/agent.log").splitlines()


def talk_code(srv, *args):
    """rcprobe's talk request: (the answer's code, rcprobe's whole output)."""
    out = rcprobe(srv, "talk", *args, check=False)
    m = re.search(r"talk (0x[0-9a-f]+|0)", out)
    assert m, out
    return int(m.group(1), 16), out


def talk(srv, *args):
    return talk_code(srv, *args)[1]


def current(srv, grp):
    """The group's current server as this server's daemon answers it (talk 8)."""
    return re.search(r'text "([^"]*)"', talk(srv, srv.name, "8", grp)).group(1)


def grp_stat(srv, grp):
    """The group's status on this server (talk 2)."""
    return int(re.search(r"int\[0\] (-?\d+)", talk(srv, srv.name, "2", grp)).group(1))


AGENT_POLICY = ("<root><exec><type>exec</type><path>bin/agent.sh</path></exec>"
                "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")


def start_servers(c, servers, text, agent, hbinfo=("3000", "1000"), up=True):
    """Every server prepared with `text` and the shell agent `agent` for the test resource
    type, its cluster started, the heartbeat time-out set and (`up`) every server reported
    up."""
    for s in servers:
        c.check_standins(s)
        srv = Server(c, s)
        prepare(srv, text)
        srv.write("etc/policy/exec.pol", AGENT_POLICY)
        srv.write("bin/agent.sh", agent, mode=0o755)
        srv.start_event()
    for s in servers:
        Server(c, s).start_pm()
    for s in servers:
        srv = Server(c, s)
        wait_running(srv)
        rcprobe(srv, "hbinfo", *hbinfo)
        if up:
            rcprobe(srv, "map", *(f"{n}=1" for n in servers))
    return [Server(c, s) for s in servers]
