"""The boot wait of two simulated servers that ask each other over the cluster API: started
together, both end NORMAL; a server started into a running cluster learns from its peer that
the wait is over there (ALREADY), compares the peer's node map with its own, and tells its
heartbeat programs to send exactly once. The peer's answers come from the real API server
library fed from the peer's node-manager segment (mox-rcapi-standin)."""

import os
import shutil

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import log_time
from test_nm_cluster import TESTBIN, Server
from nmworld import hblog, kill_all, prepare, results, sanitizer_reports, start_pm

A, B, ABSENT = "s1", "s2", "s3"


def api_config(s, c, servers, bootwait, waitratio=None):
    """The test configuration with API addresses on ic1 (a server outside the cluster gets
    one nobody has), the API port, the boot-wait time and the node-map comparison's ratio."""
    prepare(s, servers=servers, waitratio=waitratio)
    conf = open(s.path("etc/mox.conf")).read()
    for i, n in enumerate(servers):
        addr = c.address(n, "ic1") if n in c.servers else f"198.18.1.{100 + i}"
        conf = conf.replace(f'<server name="{n}"><priority>{i}</priority></server>',
                            f'<server name="{n}"><priority>{i}</priority><device id="0">'
                            f'<type>lan</type><info>{addr}/24</info></device></server>')
    for t, r in (("hbone", "lan1"), ("hbtwo", "com1")):
        conf = conf.replace(f'<{t} name="{r}"><priority>0</priority></{t}>',
                            f'<{t} name="{r}"><priority>0</priority><device>0</device></{t}>')
    conf = conf.replace("</heartbeat></cluster>",
                        f"</heartbeat><bootwait>{bootwait}</bootwait><api><port>29001</port>"
                        "<timeout>300</timeout></api><trns><port>29002</port></trns></cluster>")
    s.write("etc/mox.conf", conf)
    shutil.copy(os.path.join(TESTBIN, "mox-rcapi-standin"), s.path("bin", "mox-rcapi-standin"))


def sees(s, servers):
    results(s, "hbone", [f"lan1 {n} 1" for n in servers])
    results(s, "hbtwo", [f"com1 {n} 1" for n in servers])


def serve_api(s, *servers):
    job = s.c.start(s.name, [f"{INSTALL_PATH}/bin/mox-rcapi-standin", *servers])
    wait_for(lambda: "serving" in job.output(), 15, what="API stand-in serving")


def usr2_count(s):
    return [e[1] for e in hblog(s, "hbone")].count("usr2")


@pytest.fixture(scope="module")
def pair():
    with cluster([A, B], networks=["ic1"]) as c:
        for n in (A, B):
            c.check_standins(n)
        yield Server(c, A), Server(c, B)


@pytest.fixture
def ab(pair):
    yield pair
    for s in pair:
        for pid in s.pids("mox-rcapi-standin"):
            s.run(["kill", "-9", str(pid)])
        kill_all(s)


def test_started_together_both_end_normal(ab):
    for s in ab:
        api_config(s, s.c, (A, B), 20)
        sees(s, (A, B))
        serve_api(s, A, B)
        s.start_event()
    # One after the other within the 20-s wait: each boot wait sees the other's heartbeat.
    for s in ab:
        start_pm(s, sending=False)
    for s in ab:
        wait_for(lambda: f"NODE({B if s.name == A else A}): stat=1" in s.log("nm"), 30,
                 what=f"end of the boot wait on {s.name}")
        text = s.log("nm")
        assert "boot wait end(NORMAL)" in text
        assert text.count("set nmchange semaphore(nm -> rc)") == 1
        assert text.count("set nmdecision semaphore(nm -> rm)") == 1
        assert usr2_count(s) == 1


def test_server_started_into_a_running_cluster_ends_already_then_same(ab):
    a, b = ab
    # A runs with a third server configured that never comes: its wait times out.
    api_config(a, a.c, (A, B, ABSENT), 10)
    sees(a, (A, B))
    # A's control daemon answers with a table of two servers: shorter than B's.
    serve_api(a, A, B)
    start_pm(a)
    wait_for(lambda: "boot wait end(TIMEOUT)" in a.log("nm") or "btimeout flag is TRUE" in a.log("nm"),
             45, what="A's boot wait over")
    wait_for(lambda: "NODE(s2): stat=1" in a.log("nm"), 30, what="A's wait state 1")

    api_config(b, b.c, (A, B, ABSENT), 30)
    sees(b, (A, B))
    start_pm(b)
    wait_for(lambda: "boot wait end(ALREADY)" in b.log("nm"), 30, what="A's wait known to be over")
    wait_for(lambda: "boot wait end(NORMAL(nodemap(SAME)))" in b.log("nm"), 30, what="maps compared")
    wait_for(lambda: "NODE(s1): stat=1" in b.log("nm"), 20, what="end of B's boot wait")
    assert "boot wait end(TIMEOUT)" not in b.log("nm")
    assert usr2_count(b) == 1
    assert "nodemap differs" not in b.log("nm")
    assert not sanitizer_reports(b)


def test_map_compare_ends_by_its_limit_when_the_peer_goes_silent(ab):
    a, b = ab
    # A sees the absent server online, so B's map differs and B keeps comparing; then A's
    # link drops every packet: B's next call must end with the compare's own limit (the
    # heartbeat time-out times the wait ratio, 2 s x 8 here), not the API time-out (300 s).
    # Rounds that run out end the compare without that line, and with the default ratio
    # (4 s) a loaded machine could take that long to see the first difference and cut the link.
    api_config(a, a.c, (A, B, ABSENT), 10)
    sees(a, (A, B, ABSENT))
    serve_api(a, A, B, ABSENT)
    start_pm(a)
    wait_for(lambda: "NODE(s2): stat=1" in a.log("nm"), 45, what="A's wait state 1")

    api_config(b, b.c, (A, B, ABSENT), 30, waitratio=8)
    sees(b, (A, B))
    start_pm(b)
    try:
        wait_for(lambda: "nodemap differs" in b.log("nm"), 40, what="B comparing maps")
        a.c.loss(A, "ic1", 100)
        wait_for(lambda: "boot wait end(TIMEOUT(nodemap))" in b.log("nm"), 30,
                 what="B's map compare ended by its limit")
    finally:
        a.c.loss(A, "ic1", 0)
    text = b.log("nm")
    begun = next(log_time(l) for l in text.splitlines() if "CHECK: nodemap" in l)
    ended = next(log_time(l) for l in text.splitlines() if "boot wait end(TIMEOUT(nodemap))" in l)
    assert "waitratio:8" in text
    assert ended - begun < 16 + 1.5, text
    assert "boot wait end(NORMAL(nodemap(SAME)))" not in text
    wait_for(lambda: "NODE(s1): stat=1" in b.log("nm"), 20, what="end of B's boot wait")
    assert not sanitizer_reports(b)
