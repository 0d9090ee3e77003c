"""moxlanhb (over two interconnects) and moxcomhb (over a socat line) started by the real
moxnm under moxpm in two simulated servers: the node manager's server status follows the
heartbeats as links are cut one by one and come back, a heartbeat program killed and
restarted by moxnm keeps its peers online, and a cluster stop sends the down notices."""

import os
import signal
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

sys.path.insert(0, os.path.dirname(__file__))
from hbnode import BUILD, CLI, OFFLINE, ONLINE, Line  # noqa: E402

SERVERS = ["s1", "s2"]
NETWORKS = ["ic1", "ic2"]
HBTO, HBINT = conf.HBTO, conf.HBINT
LINE = f"{INSTALL_PATH}/dev/line1"
HB_PROBE = f"{BUILD}/test-bin/mox-hb-probe"
RESOURCES = {"lanhb": ["lanhb1", "lanhb2"], "comhb": ["comhb1"]}


def pm_policy():
    return conf.pm_policy([conf.slot(t, wait=30, waitexit=30) for t in ("nm", "rc", "rm")],
                          elog=False)


def mox_conf(c):
    servers = ""
    for i, s in enumerate(SERVERS):
        servers += (f'<server name="{s}"><priority>{i}</priority>'
                    f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device>'
                    f'<device id="1"><info>{c.address(s, "ic2")}/24</info></device>'
                    f'<device id="2"><info>{LINE}</info></device></server>')
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><heartbeat><timeout>{HBTO}</timeout><interval>{HBINT}</interval>"
            "</heartbeat><bootwait>10</bootwait></cluster>"
            "<nm><bootwait><min>1</min><limit>10</limit></bootwait></nm>"
            "<lanhb><mlock>no</mlock></lanhb>"
            "<comhb><mlock>no</mlock><waitdp>0</waitdp>"
            "<downpacket><interval>300</interval><retry>1</retry></downpacket></comhb>"
            '<heartbeat><types name="lanhb"/><types name="comhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb>'
            '<lanhb name="lanhb2"><priority>1</priority><device>1</device></lanhb>'
            '<comhb name="comhb1"><priority>2</priority><device>2</device></comhb></heartbeat>'
            f"{servers}</root>\n")


def out(s, argv):
    r = s.run(argv)
    return r.stdout.strip() if r.returncode == 0 else None


def start(s):
    s.start_event()
    s.start_pm(wait_state=2, timeout=60)


def node_status(s):
    """The node manager's status of each server: 1 online, 2 offline."""
    text = out(s, [HB_PROBE, "status"]) or ""
    return dict((l.split()[0], int(l.split()[1])) for l in text.splitlines() if l.strip())


def rsc(s, hbtype, name):
    """One heartbeat resource's status per server, as the heartbeat program wrote it."""
    text = out(s, [CLI, "nm-get", hbtype, name]) or ""
    return {k: int(v) for k, v in (l.split() for l in text.splitlines() if " " in l)}


def peer_on_every_resource(s, peer):
    return {r: rsc(s, t, r).get(peer) for t, names in RESOURCES.items() for r in names}


def all_online(servers):
    return all(node_status(s) == {"s1": ONLINE, "s2": ONLINE} for s in servers)


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=NETWORKS) as c:
        c.check_standins("s1")
        c.check_standins("s2")
        line = Line(c, "s1", "s2")
        servers = [Server(c, s) for s in SERVERS]
        for s in servers:
            s.write("etc/mox.conf", mox_conf(c))
            s.write("etc/policy/pm.pol", pm_policy())
            # moxrc and moxrm are not what is tested here
            s.standins({"moxrc": {"notice": 2}, "moxrm": {"notice": 3}}, daemons=("moxrc", "moxrm"))
        try:
            for s in servers:
                start(s)
            wait_for(lambda: all_online(servers), 30, what="both servers ONLINE")
            yield c, servers, line
        finally:
            line.stop()


def test_links_cut_one_by_one_then_the_server_goes_offline_and_returns(world):
    c, (s1, s2), line = world
    wait_for(lambda: set(peer_on_every_resource(s1, "s2").values()) == {ONLINE}, 20)
    c.cut("s2", "ic1")
    c.cut("s2", "ic2")
    try:
        # Both interconnects silent: those resources time out, the serial line keeps s2.
        wait_for(lambda: peer_on_every_resource(s1, "s2") ==
                 {"lanhb1": OFFLINE, "lanhb2": OFFLINE, "comhb1": ONLINE}, 20,
                 what="the LAN resources of s2 OFFLINE")
        assert node_status(s1)["s2"] == ONLINE
        mark = len(s1.log("nm"))
        os.kill(line.proc.pid, signal.SIGSTOP)  # the last path goes silent too
        try:
            wait_for(lambda: node_status(s1)["s2"] == OFFLINE, 20, interval=0.1,
                     what="s2 OFFLINE in the node status of s1")
            # s2 times s1 out by its own clock, a moment later or sooner.
            wait_for(lambda: node_status(s2)["s1"] == OFFLINE, 20, interval=0.1,
                     what="s1 OFFLINE in the node status of s2")
            assert "node(s2) status change to OFFLINE" in s1.log("nm")[mark:]
        finally:
            os.kill(line.proc.pid, signal.SIGCONT)
        wait_for(lambda: node_status(s1)["s2"] == ONLINE, 20, what="s2 ONLINE over the line")
    finally:
        c.restore("s2", "ic1")
        c.restore("s2", "ic2")
    wait_for(lambda: set(peer_on_every_resource(s1, "s2").values()) == {ONLINE}, 20,
             what="every resource of s2 ONLINE again")
    assert all_online([s1, s2])


def test_killed_lan_heartbeat_is_restarted_and_keeps_its_peer_online(world):
    c, (s1, s2), _ = world
    (old,) = c.program_pids("s1", "moxlanhb")
    mark = len(s1.log("lanhb"))
    c.exec("s1", ["kill", "-9", str(old)], check=True)
    seen = set()

    def restarted():
        seen.add(node_status(s1)["s2"])
        seen.update(rsc(s1, "lanhb", r).get("s2") for r in RESOURCES["lanhb"])
        pids = c.program_pids("s1", "moxlanhb")
        return pids and pids != [old] and "START: hbsend" in s1.log("lanhb")[mark:]

    wait_for(restarted, 30, interval=0.2, what="moxlanhb restarted and sending")
    assert "change mode to resume" in s1.log("lanhb")[mark:]
    assert seen == {ONLINE}, seen  # the statuses were taken over, not reset
    assert "send SIGUSR2(RESTART) -> TYPE:lanhb" in s1.log("nm")


def test_cluster_stop_sends_the_down_notices(world):
    c, (s1, s2), _ = world
    wait_for(lambda: all_online([s1, s2]), 20)
    lan_mark, com_mark = len(s1.log("lanhb")), len(s1.log("comhb"))
    s2.stop_cluster()
    wait_for(lambda: node_status(s1)["s2"] == OFFLINE, 10, interval=0.1, what="s2 OFFLINE")
    # Taken down by the notices, not timed out: no heartbeat program waited for silence.
    assert "DOWNPACKET recv(lanhb1,s2(1))" in s1.log("lanhb")[lan_mark:]
    assert "recv down notice, changed to OFFLINE. (rsc:comhb1,sv:s2" in s1.log("comhb")[com_mark:]
    assert "**TIMEOUT(" not in s1.log("lanhb")[lan_mark:]
    start(s2)
    wait_for(lambda: all_online([s1, s2]), 30, what="s2 ONLINE again")
