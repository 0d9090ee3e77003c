"""Directed cases of a server booting into a running cluster of real daemons: what happens
inside its boot wait must not hand it the groups its live peer runs."""

import time

from mox_harness import wait_for
from mox_harness.world import log_time
from scenario import Run, Watcher

NETWORKS = ["ic1", "ic2"]


def since(text, t0):
    """The lines of a log written at t0 or later. What the killed server's processes had
    spooled for the event daemon reaches the log only after the boot, with its own times,
    so a place in the file does not tell old lines from new ones."""
    keep, out = False, []
    for line in text.splitlines(keepends=True):
        t = log_time(line)
        if t is not None:
            keep = t >= t0
        if keep:
            out.append(line)
    return "".join(out)


def test_heartbeat_restarted_in_the_boot_wait_keeps_the_peer_online(cluster):
    """The booting server's heartbeat process is killed once it has seen the peer that
    runs the groups, before its boot wait ends: the restarted process takes the peer's
    ONLINE over, so the node manager never reports it lost, the first node map shows both
    servers, and the groups stay where they run, on one server only."""
    servers = ["s1", "s2"]
    c = cluster(servers, networks=NETWORKS)
    run = Run(c, servers, 1, 0, log=lambda t: print(t, flush=True))
    run.start()
    holder = run.where()["g1"][0]
    booter = next(s for s in servers if s != holder)
    held = sorted(g for g, places in run.where().items() if places == [holder])
    srv = run.srv[booter]
    watcher = Watcher(run)
    watcher.start()
    try:
        run.kill_server(booter)
        nm_mark = time.time()
        run.boot(booter)
        # The heartbeat process runs from the node manager's start; the boot wait ends only
        # after it has asked the peer and confirmed this server online, seconds later.
        wait_for(lambda: f"node({holder}) status change to ONLINE" in
                 since(srv.log("nm"), nm_mark), 60, interval=0.02, what=f"{holder} seen")
        killed = srv.pids("moxlanhb")
        for pid in killed:
            c.exec(booter, ["kill", "-9", str(pid)])
        run.step(f"kill -9 moxlanhb on {booter} (pids {killed})")
        assert killed
        wait_for(lambda: "nodemap was decided" in srv.rc_log_since_start() or
                 not run.alive(booter), 120, what=f"{booter}'s first node map")
        assert run.alive(booter), run.steps
        # The node manager's lines reach its log through the event daemon, after the node
        # map that the control daemon has already logged.
        decided = "set nmdecision semaphore(nm -> rm)"
        wait_for(lambda: decided in since(srv.log("nm"), nm_mark), 30,
                 what="the boot wait's end in the node manager's log")
        nm = since(srv.log("nm"), nm_mark)
        restarted = nm.find("lanhb process will be restarted")
        ended = nm.find(decided)
        assert 0 <= restarted < ended, f"the restart did not come inside the boot wait:\n{nm}"
        assert f"node({holder}) status change to OFFLINE" not in nm, nm
        rc = srv.rc_log_since_start()
        assert "nodemap was decided (o,o,)" in rc, rc
        # The negotiation that followed leaves the groups with their holder.
        wait_for(lambda: "groups are starting..." in srv.rc_log_since_start(), 60,
                 what=f"{booter}'s negotiation")
        assert all(run.where()[g] == [holder] for g in held), run.where()
    finally:
        watcher.stop_.set()
        watcher.join()
    run.check_overlaps()
    assert not run.violations
    assert not any(" down (" in s and "c.kill" not in s for s in run.steps), run.steps
    assert c.recorded_actions(booter) == [] and c.recorded_actions(holder) == []
