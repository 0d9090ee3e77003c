"""moxlanhb between three simulated servers over two interconnects, each started by the
node-manager stand-in: statuses in the node-manager segment as peers come, go silent,
lose their own address, stop with and without the down notice and restart; crafted
datagrams through the generator against the receiver's gate."""

import math
import os
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import log_times

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from hbnode import BUILD, CAUTION, CLI, ERROR, NORMAL, OFFLINE, ONLINE, Node  # noqa: E402

GEN = f"{BUILD}/test-bin/mox-lanhb-gen"
SERVERS = ["s1", "s2", "s3"]
NETWORKS = ["ic1", "ic2"]
RSC = {"ic1": "lanhb1", "ic2": "lanhb2"}
# Not a whole number of seconds: the cut case shows that the limit keeps the milliseconds.
HBTO, HBINT = 6500, 1000


def mox_conf(c):
    servers = ""
    for i, s in enumerate(SERVERS):
        servers += (f'<server name="{s}"><priority>{i}</priority>'
                    f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device>'
                    f'<device id="1"><info>{c.address(s, "ic2")}/24</info></device></server>')
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><heartbeat><timeout>{HBTO}</timeout><interval>{HBINT}</interval>"
            "</heartbeat></cluster>"
            "<lanhb><log><level>8</level></log><mlock>no</mlock></lanhb>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb>'
            '<lanhb name="lanhb2"><priority>1</priority><device>1</device></lanhb></heartbeat>'
            f"{servers}</root>\n")


def st(node, net):
    return node.status(RSC[net])


def all_online(nodes):
    views = (st(n, net) for n in nodes for net in NETWORKS)  # one query per resource view
    return all(v.get("rsc") == NORMAL and all(v.get(p) == ONLINE for p in SERVERS)
               for v in views)


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=NETWORKS) as c:
        c.check_standins("s1")
        conf = mox_conf(c)
        for s in SERVERS:
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf, check=True)
        nodes = {s: Node(c, s, "lanhb") for s in SERVERS}
        for n in nodes.values():
            n.start("-d", "128")
        wait_for(lambda: all_online(nodes.values()), 20, what="every server ONLINE")
        yield c, nodes


@pytest.mark.timed
def test_cut_link_times_the_peer_out_and_restore_brings_it_back(world):
    c, nodes = world
    s1 = nodes["s1"]
    mark = len(s1.log())
    # A watcher inside s1 notes when the status changes: polling from the host through a
    # new process in the server each time would add seconds on a loaded machine.
    poll = (f'until {CLI} nm-get lanhb lanhb1 | grep -x "s2 {OFFLINE}" >/dev/null; '
            'do sleep 0.01; done; echo "at $(date +%s.%N)"')
    watcher = c.start("s1", ["sh", "-c", poll])
    cut_from = time.time()
    c.cut("s2", "ic1")
    cut_to = time.time()
    try:
        wait_for(lambda: "at " in watcher.output(), 20, interval=0.1, what="s2 OFFLINE on ic1")
        assert float(watcher.output().split("at ")[-1]) >= cut_from
        # Timed by the daemon's own lines, which neither the test's polling nor a slow cut
        # delays: the last heartbeat came at most one interval before the cut, and the
        # silence it measured when it gave up is the time-out plus the watch's wake-up,
        # which is due when the time-out is; the next whole second would come 0.5 s later.
        log = s1.log()[mark:]
        offline_at = log_times(log, "rsc(lanhb1)/node(s2(1)) -> OFFLINE")[0]
        assert offline_at - cut_from >= HBTO / 1000 - 1.2, offline_at - cut_from
        assert offline_at - cut_to <= HBTO / 1000 + 2.5, offline_at - cut_to
        assert "**TIMEOUT(" in log
        diff, tck = re.search(r"\*\*TIMEOUT\(.*,diff:(\d+),hbto:\d+,tck:(\d+)/sec\)",
                              log).groups()
        assert HBTO / 1000 <= int(diff) / int(tck) < math.ceil(HBTO / 1000), (diff, tck)
        assert st(s1, "ic1")["rsc"] == CAUTION
        assert st(s1, "ic2")["s2"] == ONLINE  # still alive over the other link
        assert st(s1, "ic2")["rsc"] == NORMAL
    finally:
        c.restore("s2", "ic1")
    wait_for(lambda: all_online(nodes.values()), 20, what="every server ONLINE again")


def test_own_address_gone_is_an_error_of_the_resource(world):
    c, nodes = world
    s1 = nodes["s1"]
    addr = c.address("s1", "ic2")
    c.exec("s1", ["ip", "addr", "del", f"{addr}/24", "dev", "ic2"], check=True)
    try:
        wait_for(lambda: st(s1, "ic2")["rsc"] == ERROR, 15, interval=0.1,
                 what="ic2 ERROR on s1")
        assert st(s1, "ic2")["s1"] == OFFLINE
        wait_for(lambda: st(nodes["s2"], "ic2")["rsc"] == CAUTION, 15, what="CAUTION on s2")
    finally:
        c.exec("s1", ["ip", "addr", "add", f"{addr}/24", "dev", "ic2"], check=True)
    wait_for(lambda: all_online(nodes.values()), 20, what="every server ONLINE again")


@pytest.mark.timed
def test_stop_with_and_without_the_down_notice(world):
    c, nodes = world
    s1, s3 = nodes["s1"], nodes["s3"]
    # With the notice raised (-d): the peers see s3 OFFLINE at once.
    mark = len(s1.log())
    assert s3.stop() == "exit 0"
    stopped_at = time.monotonic()
    wait_for(lambda: st(s1, "ic1")["s3"] == OFFLINE, 5, interval=0.1, what="s3 OFFLINE")
    assert time.monotonic() - stopped_at < HBTO / 1000
    assert "DOWNPACKET recv(" in s1.log()[mark:]
    assert "send downpacket : YES" in s3.log()

    # Without it: nothing is sent, the peers only time s3 out.
    s3.start()
    wait_for(lambda: all_online(nodes.values()), 20, what="s3 ONLINE again")
    mark, s3mark = len(s1.log()), len(s3.log())
    assert s3.stop() == "exit 0"
    assert "send downpacket : NO" in s3.log()[s3mark:]
    wait_for(lambda: st(s1, "ic1")["s3"] == OFFLINE, 15, interval=0.1, what="s3 timed out")
    assert "**TIMEOUT(" in s1.log()[mark:]
    assert "DOWNPACKET recv(" not in s1.log()[mark:]
    s3.start("-d", "128")
    wait_for(lambda: all_online(nodes.values()), 20, what="s3 ONLINE again")


def test_stop_before_permission_never_sends(world):
    c, nodes = world
    s1, s3 = nodes["s1"], nodes["s3"]
    s3.stop()
    wait_for(lambda: st(s1, "ic1")["s3"] == OFFLINE, 15, what="s3 OFFLINE")
    s3.start("-n")  # no SIGUSR2
    seen = []
    deadline = time.monotonic() + 3 * HBINT / 1000
    while time.monotonic() < deadline:
        seen += [st(s1, net)["s3"] for net in NETWORKS]
        seen += [st(s3, net)["s3"] for net in NETWORKS]
        time.sleep(0.2)
    assert s3.stop() == "exit 0"
    assert ONLINE not in seen
    s3.start("-d", "128")
    wait_for(lambda: all_online(nodes.values()), 20, what="s3 ONLINE again")


def test_restart_in_resume_mode_keeps_online_peers(world):
    c, nodes = world
    s1 = nodes["s1"]
    assert s1.stop() == "exit 0"
    # A restart under one node manager: the IPC objects stay (-k) and the second start
    # finds the wait word at 1, so the daemon takes the statuses over.
    s1.start("-k")
    wait_for(lambda: all_online([s1]), 20, what="s1 sees everybody")
    assert s1.stop() == "exit 0"
    mark = len(s1.log())
    s1.start("-r", "-w", "1")  # removes the objects at its end
    wait_for(lambda: "change mode to resume" in s1.log()[mark:], 10, what="resume load")
    # The statuses taken over are logged after the mode line, so they are waited for too.
    wait_for(lambda: "prev stat:0x00000001" in s1.log()[mark:], 10, what="statuses taken over")
    wait_for(lambda: "START: hbsend" in s1.log()[mark:], 10, what="sending again")
    assert all_online([s1])
    assert not re.search(r"node\(s[23]\(\d\)\) -> OFFLINE", s1.log()[mark:])
    assert s1.stop() == "exit 0"
    s1.start("-d", "128")
    wait_for(lambda: all_online(nodes.values()), 20, what="every server ONLINE again")


def test_crafted_datagrams_against_the_gate(world):
    c, nodes = world
    s1, s2 = nodes["s1"], nodes["s2"]
    s2.stop()  # the generator speaks for s2 from its address
    wait_for(lambda: st(s1, "ic1")["s2"] == OFFLINE, 15, what="s2 OFFLINE")
    ident = re.search(r"edition:([^,]*),version:(\S*)", s1.log())
    # Without a key anyone on the interconnects is heard: said at start.
    assert "heartbeats run unkeyed" in s1.log()
    edition, version = ident.group(1), ident.group(2)
    src, dst = c.address("s2", "ic1"), c.address("s1", "ic1")
    # name, generator arguments, expected log text, s2 ONLINE afterwards
    cases = [
        ("575 bytes", ["-l", "575"], "recv size(576:575) is invalid", False),
        ("576 bytes", ["-l", "576"], "rsc(lanhb1)/node(s2(1)) -> ONLINE", True),
        ("577 bytes", ["-l", "577"], "rsc(lanhb1)/node(s2(1)) -> ONLINE", True),
        ("bad magic", ["-m", "lanhX"], "magic err", False),
        ("unknown resource", ["-r", "7"], "recv:invalid rsc priority(7)", False),
        ("wrong source", ["-n", "2"], f"recv:unknown address(::ffff:{src})", False),
        ("other version", ["-v", "9.9.9"], f"different version:{version} and 9.9.9", True),
        ("other edition", ["-e", "other"], f"different edition:{edition} and other", True),
    ]

    def one_case(name, args, text, online):
        """False when s2's time-out struck before the case was done (a loaded machine can
        take longer than the time-out between two steps); the case is then run again."""
        start = len(s1.log())
        r = c.exec("s2", [GEN, "-s", src, "-S", "700", "-n", "1", "-r", "0", "-e", edition,
                          "-v", version] + args + [dst])
        assert r.returncode == 0, name
        wait_for(lambda: text in s1.log()[start:], 5, what=f"{name}: {text}")
        state = st(s1, "ic1")["s2"]
        if online and "**TIMEOUT(" in s1.log()[start:]:
            return False
        assert (state == ONLINE) == online, name
        if online:  # a down datagram takes it back; a second one only logs at level 8
            mark = len(s1.log())
            c.exec("s2", [GEN, "-s", src, "-S", "700", "-n", "1", "-r", "0", "-m", "hbdown",
                          "-c", "2", dst], check=True)
            wait_for(lambda: st(s1, "ic1")["s2"] == OFFLINE, 5, what=f"{name}: hbdown")
            wait_for(lambda: s1.log()[mark:].count("DOWNPACKET recv(lanhb1,s2(1))") == 2, 5,
                     what="both down datagrams logged")
            if "**TIMEOUT(" in s1.log()[start:]:
                return False
            assert s1.log()[mark:].count("-> OFFLINE") == 1, name
        return True

    for case in cases:
        assert any(one_case(*case) for _ in range(3)), f"{case[0]}: s2 timed out every time"
    s2.start("-d", "128")
    wait_for(lambda: all_online(nodes.values()), 20, what="every server ONLINE again")


def test_a_local_user_of_a_peer_is_not_heard(world):
    """Without a key only root's port proves a server: down notices of s2 that a local user
    of s2 sends from s2's own addresses move nothing at s1; the drops are counted and
    reported (log line and alert) on the first."""
    c, nodes = world
    s1 = nodes["s1"]
    wait_for(lambda: all_online(nodes.values()), 20, what="every server ONLINE")
    mark = len(s1.log())
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    for rscpri, net in enumerate(NETWORKS):
        c.exec("s2", nobody + [GEN, "-s", c.address("s2", net), "-n", "1", "-r", str(rscpri),
                               "-m", "hbdown", "-c", "20", c.address("s1", net)], check=True)
    wait_for(lambda: s1.log()[mark:].count("recv:port") == 40, 10, what="every notice dropped")
    after = s1.log()[mark:]
    assert "DOWNPACKET" not in after and "-> OFFLINE" not in after, after[-3000:]
    assert all_online([s1])
    for j, net in enumerate(NETWORKS):
        line = (f"datagrams from s2 ({c.address('s2', net)}) on lanhb{j + 1} come from port ")
        assert [x for x in after.splitlines() if line in x] == \
            [x for x in after.splitlines() if line in x and x.endswith(" (1 dropped)")], after
        assert after.count(line) == 1, after[-3000:]
