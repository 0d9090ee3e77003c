"""Two servers running a script group, as a local user of one of them and an
administrator who replaced one server's key file meet them. Without a key, a local user
of s1 sends s1's down notices from s1's own addresses: s2 must not take them and start
the group beside s1. With a key, s2's key file is replaced and its heartbeat process
restarted: each server's heartbeats then fail the other's key check, yet they still come
from root's port, so neither takes the other for lost and starts the group too."""

import os
import re
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import Group, Server, mox_conf, offline_times, wait_group_on  # noqa: E402

SERVERS = ["s1", "s2"]
NETWORKS = ["ic1", "ic2"]
T_MS = 6000
BIN = f"{INSTALL_PATH}/bin"
GEN = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "mox-lanhb-gen")
KEYFILE = f"{INSTALL_PATH}/etc/hb.key"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def active(srv):
    """The servers on which g1 is active, each as its own control daemon says."""
    return sorted(s for s in SERVERS if srv[s].grp_current("g1") == s)


def running_cluster(c, conf, keys=None):
    srv = {s: Server(c, s) for s in SERVERS}
    for s in SERVERS:
        srv[s].prepare(conf)
        if keys:
            srv[s].write("etc/hb.key", keys[s], 0o600)
    pm_err = {}
    for s in SERVERS:
        srv[s].rc_mark = len(srv[s].log("rc"))
        for kind in ("event", "trnsv"):
            srv[s].run([f"{BIN}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
                       check=True, timeout=90)
        pm_err[s] = srv[s].run([f"{BIN}/moxpm"], check=True, timeout=90).stderr
    for s in SERVERS:
        srv[s].wait_ready()
        wait_for(lambda: "nodemap was decided" in srv[s].log("rc"), 90, what=f"node map on {s}")
    wait_group_on(srv, "g1", "s1")
    return srv, pm_err


def test_a_local_user_cannot_speak_for_its_server_without_a_key():
    with cluster(SERVERS, networks=NETWORKS) as c:
        srv, pm_err = running_cluster(c, mox_conf(c, SERVERS, T_MS, [Group("g1", ["r1"])]))
        s2 = srv["s2"]
        # Said at start where the administrator sees it.
        for s in SERVERS:
            assert "the cluster runs without a key" in pm_err[s], pm_err[s]
            assert "the cluster runs without a key" in srv[s].log("pm")
        mark, offline_before = len(s2.log("lanhb")), len(offline_times(s2, "s1"))
        for j, n in enumerate(NETWORKS):
            c.exec("s1", NOBODY + [GEN, "-s", c.address("s1", n), "-n", "0", "-r", str(j),
                                   "-m", "hbdown", "-c", "30", c.address("s2", n)], check=True)
        # Today's s2 takes the first and goes OFFLINE; the fixed one reports the first drop
        # of each interconnect.
        wait_for(lambda: "DOWNPACKET" in s2.log("lanhb")[mark:] or
                 all(f"on lanhb{j + 1} come from port" in s2.log("lanhb")[mark:]
                     for j in range(len(NETWORKS))), 30, what="the forged notices at s2")
        time.sleep(2)
        after = s2.log("lanhb")[mark:]
        if "DOWNPACKET" in after:
            try:  # what a taken notice does: give s2 the time to start the group
                wait_for(lambda: active(srv) == SERVERS, 60, what="g1 starting on s2")
            except Exception:
                pass
        assert active(srv) == ["s1"], "g1 is active on two servers"
        assert "DOWNPACKET" not in after and "-> OFFLINE" not in after, after[-3000:]
        assert len(offline_times(s2, "s1")) == offline_before
        for j in range(len(NETWORKS)):
            assert len(re.findall(rf"datagrams from s1 \(198\.[0-9.]+\) on lanhb{j + 1} come from "
                                  r"port \d+, which any user binds: dropped \(1 dropped\)",
                                  after)) == 1, after[-3000:]


def test_a_peer_whose_key_differs_is_not_taken_for_lost():
    with cluster(SERVERS, networks=NETWORKS) as c:
        conf = mox_conf(c, SERVERS, T_MS, [Group("g1", ["r1"])])
        conf = conf.replace("</interval></heartbeat>",
                            f"</interval><keyfile>{KEYFILE}</keyfile></heartbeat>", 1)
        srv, pm_err = running_cluster(c, conf, {s: "the cluster's key\n" for s in SERVERS})
        s1, s2 = srv["s1"], srv["s2"]
        assert not any("without a key" in e for e in pm_err.values()), pm_err
        nm_marks = {s: len(srv[s].log("nm")) for s in SERVERS}
        s2.write("etc/hb.key", "the key of another cluster\n", 0o600)
        pids = c.program_pids("s2", "moxlanhb")
        c.exec("s2", ["kill", "-9", *map(str, pids)], check=True)
        wait_for(lambda: c.program_pids("s2", "moxlanhb") not in ([], pids), 60,
                 what="moxlanhb restarted on s2")
        wait_for(lambda: "fail the cluster key check" in s1.log("lanhb")
                 and "fail the cluster key check" in s2.log("lanhb"), 30,
                 what="both servers failing the other's key")
        try:  # today's loss after the time-out: give s2 the time to start the group
            wait_for(lambda: active(srv) == SERVERS, 3 * T_MS / 1000 + 30, what="g1 on s2")
        except Exception:
            pass
        assert active(srv) == ["s1"], "g1 is active on two servers"
        for s, peer in (("s1", "s2"), ("s2", "s1")):
            assert f"node({peer}) status change to OFFLINE" not in srv[s].log("nm")[nm_marks[s]:]
        # The stop of the whole cluster returns.
        r = s1.run([f"{BIN}/moxcl", "-t", "-a", "-w"], timeout=200)
        assert active(srv) != SERVERS, r.stdout + r.stderr
