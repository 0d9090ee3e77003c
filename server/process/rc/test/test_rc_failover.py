"""Three servers: the server failover after s1 is reported down (the group goes to the
next policy server, the manual-failover group stays offline, a high-exclusive group skips
the server holding another), the fast heartbeat time-out request with its checks and its
bounded ping wait, no failover while a live server cannot be reached over an interconnect,
and the server and cluster stop requests."""

import os
import re
import subprocess

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from rcworld import (Server, agent_log, current, group, grp_stat, ic_seen, mox_conf, rcprobe,
    resource, start_servers, stop_clusters)

SERVERS = ["s1", "s2", "s3"]
CLI = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxapicl_cli")
GROUPS = [("g", {}), ("fo0", {"failover": 0}), ("hx1", {"exclusive": 2}),
          ("hx2", {"exclusive": 2})]
TIMES = {"act_timeout": 20, "deact_timeout": 20}
AGENT = f"""#!/bin/sh
echo "$1 $3 event=$MOX_EVENT fo=$MOX_FACTOR_FO" >> {INSTALL_PATH}/work/agent.log
exit 0
"""
FAST_TIMEOUT, SRV_STOP, ALLSRV_STOP = "0x1000005c", "0x10000008", "0x10000009"


def status_of(out):
    m = re.search(r"code (0x[0-9a-f]+) status (0x[0-9a-f]+|0) size (\d+)", out)
    assert m, out
    return int(m.group(2), 16)


def raw(srv, code, *fields):
    r = srv.run([CLI, srv.name, "raw", code, *fields], timeout=120)
    return status_of(r.stdout + r.stderr)


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        groups = "".join(group(g, [f"r{g}"], policy=SERVERS, **a) for g, a in GROUPS)
        rscs = "".join(resource(f"r{g}", **TIMES) for g, _ in GROUPS)
        # The API client's trace shows when it has seen an interconnect change.
        conf = mox_conf(c, SERVERS, groups=groups, resources=rscs).replace(
            "<rc><log>", "<apicl><log><level>4</level></log></apicl><rc><log>")
        start_servers(c, SERVERS, conf, AGENT)
        yield c
        stop_clusters(c, SERVERS)


def test_failover_fast_timeout_and_stops(c):
    s1, s2, s3 = (Server(c, s) for s in SERVERS)

    # All online: the group and the first high-exclusive group on s1, the second on s2.
    placed = {"g": "s1", "fo0": "s1", "hx1": "s1", "hx2": "s2"}
    for g, where in placed.items():
        for srv in (s1, s2, s3):
            wait_for(lambda: current(srv, g) == where, 30, what=f"{srv.name}: {g} at {where}")
        try:
            wait_for(lambda: grp_stat(Server(c, where), g) == 1, 30, what=f"{g} online")
        except TimeoutError:
            # Which server held the start up shows only in the daemons' own lines.
            pytest.fail(f"{g} not online on {where}:\n" + "\n".join(
                f"--- {srv.name} rc.log\n{srv.log('rc')[-6000:]}" for srv in (s1, s2, s3)))

    # Fast heartbeat time-out: refused for an unknown server and for the server itself.
    assert raw(s3, FAST_TIMEOUT, "t256:nosuch") == 0x8000040
    assert raw(s3, FAST_TIMEOUT, "t256:s3") == 0x8000011
    # For s1, whose link stays up: s3 takes it as down at once. g falls to s2 (rank 1),
    # which got no request and does nothing; hx1 skips s2 (holding hx2) for s3, which
    # starts it; fo0 (manual failover) gets the offline marker everywhere. A second
    # request meanwhile starts nothing; the ping wait ends after the heartbeat time-out
    # (3 s) and frees the slot for a new request.
    assert raw(s3, FAST_TIMEOUT, "t256:s1") == 0
    assert raw(s3, FAST_TIMEOUT, "t256:s1") == 0
    assert "rc_api_svr_fast_hbtimeout(s1) is running." in s3.log("rc")
    wait_for(lambda: grp_stat(s3, "hx1") == 1, 30, what="hx1 on s3")
    assert [line for line in agent_log(s3) if line.startswith("--active")] == [
        "--active rhx1 event=FAILOVER fo=SERVERDOWN"]
    assert "fo0 [] (FO_MANUAL)" in s3.log("rc")
    wait_for(lambda: "ping wait for s1 ended after 3 sec." in s3.log("rc"), 30, what="ping wait")
    wait_for(lambda: "rc_grpmgr_srv_fast_hbtimeout() end" in s3.log("rc"), 10, what="slot freed")
    assert raw(s3, FAST_TIMEOUT, "t256:s1") == 0
    wait_for(lambda: s3.log("rc").count("rc_grpmgr_srv_fast_hbtimeout() end") == 2, 30,
             what="second handling")
    assert s3.log("rc").count("rc_grpmgr_srv_fast_hbtimeout() start") == 2
    assert not [line for line in agent_log(s2) if line.startswith("--active rg")]
    rcprobe(s3, "map", "s1=1", "s2=1", "s3=1")

    # s2 stays up on s3 without a usable interconnect: s3 refuses to fail s1 over, as s2
    # might still run what s1 ran, and only notes s1's loss.
    ic_seen(s3, 1, 2)
    rcprobe(s3, "map", "s1=2", "s2=1", "s3=1")
    wait_for(lambda: "cannot comm with some servers." in s3.log("rc"), 30, what="s3 refuses")
    assert "cannot comm : s2" in s3.log("rc")
    rcprobe(s3, "nm-set", "lanhb", "lanhb1", "1", "1")

    # s1 is reported down on s2 (s3 saw it already): s2 starts g (rank 1) as a server-down
    # failover; fo0 stays offline.
    for srv in (s2, s3):
        rcprobe(srv, "map", "s1=2", "s2=1", "s3=1")
    wait_for(lambda: grp_stat(s2, "g") == 1, 30, what="g on s2")
    assert "--active rg event=FAILOVER fo=SERVERDOWN" in agent_log(s2)
    for srv in (s2, s3):
        wait_for(lambda: (current(srv, "g"), current(srv, "hx1"), current(srv, "fo0")) ==
                 ("s2", "s3", ""), 20, what=f"{srv.name} agrees")
    assert [line for line in agent_log(s3) if line.startswith("--active")] == [
        "--active rhx1 event=FAILOVER fo=SERVERDOWN"]

    # Stops: a kind that a server stop does not know is refused; a cluster stop on s2
    # reaches s3 (s1 is down for both), a second stop on s3 meanwhile starts nothing,
    # and both process managers carry out the stop action.
    assert raw(s2, SRV_STOP, "i:4") == 0x8000011
    # The reply comes once the whole stop has run: sent from a process of its own.
    stop = subprocess.Popen(c.nsenter("s2") + [CLI, "s2", "raw", ALLSRV_STOP, "i:1"],
                            stdout=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: "receive srv stop! (all)" in s3.log("rc"), 60, what="s3 stops")
        assert raw(s3, ALLSRV_STOP, "i:1") == 0
        out, _ = stop.communicate(timeout=120)
    finally:
        if stop.poll() is None:
            stop.kill()
    assert status_of(out) == 0
    log2 = s2.log("rc")
    assert "waiting..." in log2 and log2.index("waiting...") < log2.index("groups are stopped")
    assert s3.log("rc").count("receive srv stop!") == 1
    assert "--deactive rg" in s2.read("work/agent.log")
    assert "--deactive rhx1" in s3.read("work/agent.log")
    for srv in (s2, s3):
        srv.wait_pm_gone()
        assert "get action(0x02000001)" in srv.log("pm")
