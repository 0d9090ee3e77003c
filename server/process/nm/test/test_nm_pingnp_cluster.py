"""The network-partition process with the real ping plug-in libmoxpingnp in a simulated
server: a SERVER_DOWN request resolved by what the ping resource sees (Green: the server
lives on; Red: a network partition, answered with the configured final action through the
process manager or the final-action control), and every ping resource offline when a
timed-out boot wait starts the cluster, which stops the service when so configured."""

import os

import pytest

from mox_harness import wait_for
from test_nm_cluster import PEER, SERVER, prepare, s, srv  # noqa: F401  (fixtures)
from nmworld import events, probe, results, sanitizer_reports, start_pm, statuses
from test_nm_np_cluster import halts, peer_down

# A floating address of the server's own while the target answers; once it is taken away
# the pings go out on the server's network, where nobody has it.
TARGET = "198.18.1.150"


def np_config(target):
    return ('<networkpartition><types name="pingnp"/><pingnp name="np1"><priority>0</priority>'
            '<device>d1</device><interval>1</interval><timeout>1</timeout><count>1</count>'
            f'<grp name="0"><list name="0"><ip>{target}</ip></list></grp></pingnp>'
            '</networkpartition>')


def target(s, present):
    s.run(["ip", "addr", "add" if present else "del", f"{TARGET}/32", "dev", "lo"])


def start_with_ping(s, nm="", cluster="", hbto=30000, seen=(SERVER, PEER)):
    """moxpm with the ping resource np1 pinging the target, Green at first; `hbto` also
    delays the plug-in's Red report, so a short one lets the resource go offline."""
    target(s, True)
    prepare(s, nm=nm, hbto=hbto)
    conf = open(s.path("etc/mox.conf")).read()
    for name in (SERVER, PEER):
        conf = conf.replace(f'<server name="{name}">',
                            f'<server name="{name}"><device name="d1"><info>on</info></device>')
    conf = conf.replace("</heartbeat></cluster>", f"</heartbeat>{cluster}</cluster>")
    s.write("etc/mox.conf", conf.replace("</root>", np_config(TARGET) + "</root>"))
    if os.path.exists(s.path("log/pingnp.log.cur")):
        os.unlink(s.path("log/pingnp.log.cur"))
    results(s, "hbone", [f"lan1 {n} 1" for n in seen])
    results(s, "hbtwo", [f"com1 {n} 1" for n in seen])
    start_pm(s)
    wait_for(lambda: "shmnm pingnp status ONLINE set." in s.log("nm"), 20, what="ping resource online")


def pinglog(s):
    try:
        with open(s.path("log/pingnp.log.cur"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@pytest.fixture
def sp(s):
    yield s
    target(s, False)


def test_green_target_lets_the_server_live_on(sp):
    s = sp
    before = halts(s)
    start_with_ping(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    peer_down(s)
    wait_for(lambda: "SUCCESS: np resolve complete" in s.log("nm"), 20, what="request answered")
    assert "NP resolve > (np1)(result:SUCCESS)" in s.log("nm")
    assert "NP resolution completed." in s.log("nm")
    assert probe(s, "pm", "actstat") == "2" and halts(s) == before


# name, nm settings, cluster settings, event, log lines
RED_CASES = [
    ("invalid-action-halts", "<watch><nprecover>0</nprecover></watch>", "", 30,
     ["invalid nprecover(0x00000000)", "Execute npaction(0x02000002) by the network partition."]),
    ("sysrq-through-final-action-control", "<useactctrl>1</useactctrl>",
     "<networkpartition><npaction>4</npaction></networkpartition>", 43,
     ["Execute npaction(0x0200000b) by the network partition.", "actctrl start(type:nm"]),
]


@pytest.mark.parametrize("name,nm,cluster,event,lines", RED_CASES, ids=[c[0] for c in RED_CASES])
def test_red_target_is_a_network_partition_and_acts(sp, name, nm, cluster, event, lines):
    s = sp
    before = halts(s)
    start_with_ping(s, nm=nm, cluster=cluster)
    target(s, False)
    wait_for(lambda: "Total ping status changed(Green->Red)" in pinglog(s), 20, what="Red")
    peer_down(s)
    wait_for(lambda: "NP resolve > (np1)(result:NETWORK PARTITION)" in s.log("nm"), 20,
             what="resolution by the ping plug-in")
    wait_for(lambda: event in [i for i, _ in events(s)], 15, what=f"event {event}")
    for line in lines:
        wait_for(lambda: line in s.log("nm"), 10, what=line)
    if event == 43:
        # The sysrq recorder where the kernel has sysrq; without it the final-action
        # control's own fallback hands a halt to the process manager.
        wait_for(lambda: any(a.startswith("sysrq-trigger") for a in s.c.recorded_actions(SERVER))
                 or halts(s) > before, 60, what="sysrq or its fallback halt")
        if not any(a.startswith("sysrq-trigger") for a in s.c.recorded_actions(SERVER)):
            assert "final act sysrq(0x200000b) failed." in s.log("nm")
    else:
        wait_for(lambda: halts(s) == before + 1, 60, what="halt carried out")
        # The node manager ends cleanly on the halt that its partition process asked for.
        wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the halt")
        assert "nm process abnormal exit" not in s.log("pm")
        assert "nm process error exit" not in s.log("pm")
        assert sanitizer_reports(s) == []


def test_every_ping_resource_offline_at_cluster_start_stops_the_service(sp):
    # Boot wait of 24 s with only this server seen: the ping resource turns Red about 2 s
    # after its target goes and is reported offline 3 s later, some 8 s after the start,
    # so the timed-out wait starts the cluster with it offline.
    s = sp
    before = halts(s)
    start_with_ping(s, nm="<pingnpaction>1</pingnpaction>", hbto=3000,
                    cluster="<bootwait>24</bootwait>", seen=(SERVER,))
    target(s, False)
    wait_for(lambda: "OFFLINE : np1" in s.log("nm"), 20, what="ping resource offline")
    assert "boot wait end(" not in s.log("nm") and "btimeout flag is TRUE" not in s.log("nm")
    wait_for(lambda: "boot wait end(TIMEOUT)" in s.log("nm") or "btimeout flag is TRUE" in s.log("nm"),
             45, what="boot wait timed out")
    wait_for(lambda: "All PING resource offline." in s.log("nm"), 20, what="START_CLUSTER resolved")
    # The stop's line is written after the verdict's, by the thread that carries it out.
    wait_for(lambda: "Service stopping." in s.log("nm"), 20, what="the service stopping")
    wait_for(lambda: 41 in [i for i, _ in events(s)], 15, what="event 41")
    wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the stop")
    assert halts(s) == before
