"""Two servers and a management network whose BMC simulator (ipmi_sim) runs in the hub, so
it outlives s1: s1 is lost, s2 forces it off through its BMC with the real ipmitool, then
fails its group over. The password never shows in a process's arguments. And a server lost
while s2 waited for its first node map is forced off the same way before s2 starts the
groups, where one never seen online then is not; and so is one that goes down between
s2's first node map and the placement of the groups, or while a later node map is handled."""

import os
import re
import threading

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.bmc import start_recording_bmc
from rcworld import Server, clear_rc_logs, group, mox_conf, rcprobe, resource, start_servers

SERVERS = ["s1", "s2"]
PASSWORD = "Fs-i20-pw"
AGENT = """#!/bin/sh
echo "$1 $3" >> /opt/vek/kestravion/work/agent.log
exit 0
"""


def forcestop_conf(c, base, packed):
    bmc = c.router("mgmt")
    cluster_part = ("<forcestop><use>1</use><trigger>1</trigger><action>reset</action>"
                    "<timeout>3</timeout><retrynum>1</retrynum>"
                    "<commandlist>ipmitool</commandlist><command>ipmitool</command>"
                    '<bmc name="b0"><device>1</device></bmc></forcestop>'
                    "<cialert><commandlist>ipmitool</commandlist><command>ipmitool</command>"
                    "</cialert>")
    # The simulator speaks IPMI 1.5 over the LAN only.
    tools = ("<ipmi><forcestop><ipmitool><path>/usr/bin/ipmitool</path>"
             "<option><ifname>lan</ifname></option></ipmitool></forcestop>"
             "<cialert><ipmitool><path>/usr/bin/ipmitool</path></ipmitool></cialert></ipmi>")
    conf = base.replace("</cluster>", cluster_part + "</cluster>", 1)
    conf = re.sub(r'(<server name="s1">.*?)</server>',
                  lambda m: m.group(1) + f'<device id="1"><info>{bmc}</info><user>admin</user>'
                  f"<password>{packed}</password></device></server>", conf, count=1)
    return conf.replace("</root>", tools + "</root>")


def grp_stat(srv, grp):
    out = rcprobe(srv, "talk", srv.name, "2", grp, check=False)
    m = re.search(r"int\[0\] (-?\d+)", out)
    return int(m.group(1)) if m else None


def g_conf(c, servers, policy, packed):
    """The cluster with group g of resource rg, s1 forced off through its BMC."""
    return forcestop_conf(c, mox_conf(c, servers, groups=group("g", ["rg"], policy=policy),
                                      resources=resource("rg", act_timeout=20,
                                                         deact_timeout=20)), packed)


def resets(chassis_log):
    """The resets s1's recording BMC carried out."""
    return open(chassis_log).read().count("set reset") if os.path.exists(chassis_log) else 0


def three_with_a_slow_fence(c, seconds):
    """s1, s2 and s3 up, g online on s1 (s3 its other server); s3's forced stop of s2 (its
    partition script) takes `seconds`. Returns s3 and s1's chassis log."""
    servers = ["s1", "s2", "s3"]
    s3 = Server(c, "s3")
    c.check_standins("s3")
    packed = rcprobe(s3, "packpwd", PASSWORD).strip()
    conf = g_conf(c, servers, ["s1", "s3"], packed)
    conf = conf.replace("</cluster>", "<npscript><use>1</use><path>"
                        f"{INSTALL_PATH}/work/fstop.sh</path><timeout>30</timeout>"
                        "<trigger>1</trigger></npscript></cluster>", 1)
    chassis_log = start_recording_bmc(c, "s1", c.router("mgmt"), PASSWORD)
    s1 = start_servers(c, servers, conf, AGENT)[0]
    wait_for(lambda: grp_stat(s1, "g") == 1, 60, what="g online on s1")
    s3.write("work/fstop.sh",
             f'#!/bin/sh\n[ "$MOX_SERVER_DOWN" = s2 ] && sleep {seconds}\nexit 0\n', mode=0o755)
    clear_rc_logs(s3)
    return s3, chassis_log


def test_a_server_lost_in_the_boot_wait_is_reset_before_the_groups_start():
    """s2 starts alone while s1 runs. A server never online while s2 waited for its first
    node map is left alone (it may be off, or still booting). One that was online then,
    and is down in that map, may still run its groups, cut off before it ever saw s2:
    s2 forces it off before the negotiation starts the group here. So it does with one
    online in that map and down before the groups are placed."""
    with cluster(SERVERS, networks=["ic1", "mgmt"]) as c:
        s2 = Server(c, "s2")
        c.check_standins("s2")
        packed = rcprobe(s2, "packpwd", PASSWORD).strip()
        conf = g_conf(c, SERVERS, SERVERS, packed)
        chassis_log = start_recording_bmc(c, "s1", c.router("mgmt"), PASSWORD)

        def start(s1_status):
            clear_rc_logs(s2)
            s2.write("work/agent.log", "")
            start_servers(c, ["s2"], conf, AGENT, up=False)
            rcprobe(s2, "node", "s1", s1_status)

        try:
            start("2")
            rcprobe(s2, "map", "s1=2", "s2=1")
            wait_for(lambda: "--active rg" in s2.read("work/agent.log"), 60, what="g on s2")
            assert resets(chassis_log) == 0
            assert "during the boot wait" not in s2.log("rc")
            s2.stop_cluster()

            start("1")
            wait_for(lambda: "s1 is online in the boot wait." in s2.log("rc"), 10,
                     what="s1 seen in the wait")
            rcprobe(s2, "map", "s1=2", "s2=1")
            wait_for(lambda: "--active rg" in s2.read("work/agent.log"), 60, what="g on s2")
            log = s2.log("rc")
            fenced = log.find("FORCESTOP: sv=s1,act=reset,to=3 OK.")
            assert "s1 was online during the boot wait and is down now" in log
            assert 0 <= fenced < log.find("bwflag synchronizing..."), log
            assert resets(chassis_log) == 1
            s2.stop_cluster()

            # Online in the first map, down before the groups are placed: with s1's cable
            # out, s2's calls to it take seconds, and s1 goes down meanwhile.
            c.cut("s1", "ic1")
            start("1")
            rcprobe(s2, "map", "s1=1", "s2=1")
            wait_for(lambda: "nodemap was decided" in s2.log("rc"), 20, what="first map")
            rcprobe(s2, "node", "s1", "2")
            wait_for(lambda: "--active rg" in s2.read("work/agent.log"), 90, what="g on s2")
            log = s2.log("rc")
            fenced = log.find("FORCESTOP: sv=s1,act=reset,to=3 OK.")
            assert "s1 went down after the first node map: forced stop." in log
            assert 0 <= fenced < log.find("groups are starting..."), log
            # The next map fails s1 over without a second reset.
            rcprobe(s2, "map", "s1=2", "s2=1")
            wait_for(lambda: "send(s1): already." in s2.log("rc"), 30, what="s1 failed over")
            assert resets(chassis_log) == 2
        finally:
            s2.stop_cluster()


def test_a_server_down_while_a_node_map_is_handled_is_reset_before_its_group_moves():
    """s3 takes a node map that lost s2, whose forced stop takes seconds (its script
    sleeps), and s1, online in that map, goes down meanwhile. The failover after that map
    reads the node states afresh and would start s1's group on s3 while s1 may still run
    it: s3 forces s1 off first, and the next map fails s1 over without a second reset."""
    with cluster(["s1", "s2", "s3"], networks=["ic1", "mgmt"]) as c:
        s3, chassis_log = three_with_a_slow_fence(c, 4)
        rcprobe(s3, "map", "s1=1", "s2=2", "s3=1")
        wait_for(lambda: "script for forced stop" in s3.log("rc"), 20, what="s2's script",
                 detail=lambda: "\n".join(line for line in s3.log("rc").splitlines()
                                          if re.search(r"forced stop|FORCESTOP|nodemap|fstop"
                                                       r"|script|discon|send\(", line)))
        rcprobe(s3, "node", "s1", "2")
        wait_for(lambda: "--active rg" in s3.read("work/agent.log"), 60, what="g on s3")
        log = s3.log("rc")
        fenced = log.find("FORCESTOP: sv=s1,act=reset,to=3 OK.")
        assert "s1 went down while the node map was handled: forced stop." in log
        assert 0 <= fenced < log.find("groups are failovering..."), log
        assert resets(chassis_log) == 1
        rcprobe(s3, "map", "s1=2", "s2=2", "s3=1")
        wait_for(lambda: "send(s1): already." in s3.log("rc"), 30, what="s1 failed over")
        assert resets(chassis_log) == 1


def test_a_server_back_and_lost_again_while_a_node_map_is_handled_is_forced_off():
    """s1 announced its clean end to s3 and is down in the map s3 takes, which lost s2 too,
    whose forced stop takes seconds (its script sleeps). Meanwhile s1 is online again, in a
    life whose groups it runs, and down again: no map of s3 ever shows that life. The clean
    end was of the former life, so s3 forces s1 off before it starts s1's group."""
    with cluster(["s1", "s2", "s3"], networks=["ic1", "mgmt"]) as c:
        s3, chassis_log = three_with_a_slow_fence(c, 6)
        s3.write("work/agent.log", "")
        # s1's clean end (talk 28: its server id 0, flag 1), then its loss with s2's.
        assert "talk 0" in rcprobe(s3, "talk", "s3", "28", "0", "1")
        rcprobe(s3, "map", "s1=2", "s2=2", "s3=1")
        wait_for(lambda: "script for forced stop" in s3.log("rc"), 20, what="s2's script")
        assert "send(s1): deny." in s3.log("rc")
        rcprobe(s3, "node", "s1", "1")
        rcprobe(s3, "node", "s1", "2")
        wait_for(lambda: "--active rg" in s3.read("work/agent.log"), 60, what="g on s3")
        log = s3.log("rc")
        assert "s1 was online again and went down while the node map was handled" in log, log
        fenced = log.find("FORCESTOP: sv=s1,act=reset,to=3 OK.")
        assert 0 <= fenced < log.find("groups are failovering..."), log
        assert resets(chassis_log) == 1
        # The next map takes that life's loss in, without a second reset.
        rcprobe(s3, "map", "s1=2", "s2=2", "s3=1")
        wait_for(lambda: "send(s1): already." in s3.log("rc"), 30, what="s1 failed over")
        assert resets(chassis_log) == 1


def test_groups_are_held_when_a_server_lost_in_the_boot_wait_is_not_forced_off():
    """s1 was online while s2 waited for its first node map and is down in it; no BMC
    simulator answers at s1's BMC address, so its forced stop fails. s1 may still run the
    group, so s2's negotiation holds it instead of starting it, as a failover does."""
    with cluster(SERVERS, networks=["ic1", "mgmt"]) as c:
        s2 = Server(c, "s2")
        c.check_standins("s2")
        packed = rcprobe(s2, "packpwd", PASSWORD).strip()
        conf = g_conf(c, SERVERS, SERVERS, packed)
        s2.write("work/agent.log", "")
        try:
            start_servers(c, ["s2"], conf, AGENT, up=False)
            rcprobe(s2, "node", "s1", "1")
            wait_for(lambda: "s1 is online in the boot wait." in s2.log("rc"), 10,
                     what="s1 seen in the wait")
            rcprobe(s2, "map", "s1=2", "s2=1")
            wait_for(lambda: "g is not started: s1 has not been forced off." in s2.log("rc") or
                     "--active rg" in s2.read("work/agent.log"), 60, what="g held or started")
            assert "s1 was online during the boot wait and is down now" in s2.log("rc")
            assert "--active rg" not in s2.read("work/agent.log")
            assert grp_stat(s2, "g") != 1
        finally:
            s2.stop_cluster()


@pytest.fixture(scope="module")
def c():
    assert os.path.exists("/usr/bin/ipmi_sim"), "scripts/setup installs openipmi"
    assert os.path.exists("/usr/bin/ipmitool"), "scripts/setup installs ipmitool"
    with cluster(SERVERS, networks=["ic1", "mgmt"]) as c:
        packed = rcprobe(Server(c, SERVERS[0]), "packpwd", PASSWORD).strip()
        conf = g_conf(c, SERVERS, SERVERS, packed)
        c.chassis_log = start_recording_bmc(c, "s1", c.router("mgmt"), PASSWORD)
        start_servers(c, SERVERS, conf, AGENT)
        yield c
        Server(c, "s2").stop_cluster()


def test_lost_server_is_reset_through_its_bmc_then_failed_over(c):
    s1, s2 = Server(c, "s1"), Server(c, "s2")
    wait_for(lambda: grp_stat(s1, "g") == 1, 60, what="g online on s1")

    exposed = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read()
                    # The test's own packing of the password (here or in a run beside
                    # this one) carries it on purpose.
                    if PASSWORD.encode() in line and b"packpwd" not in line:
                        exposed.append(pid)
                except OSError:
                    pass
            done.wait(0.02)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        # s1 dies; its node manager on s2 reports it down.
        c.kill("s1")
        rcprobe(s2, "map", "s1=2", "s2=1")
        wait_for(lambda: "set reset 1" in open(c.chassis_log).read()
                 if os.path.exists(c.chassis_log) else False, 30, what="BMC reset")
        wait_for(lambda: "FORCESTOP: sv=s1,act=reset,to=3 OK." in s2.log("rc"), 30,
                 what="forced stop traced")
        wait_for(lambda: grp_stat(s2, "g") == 1, 60, what="g failed over to s2")
    finally:
        done.set()
        watcher.join()
    assert exposed == []
    assert "--active rg" in s2.read("work/agent.log")
    assert "forced stop is off" not in s2.log("rc")
