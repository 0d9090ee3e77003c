"""Directed cases of a server booting into a running cluster of real daemons: what happens
inside its boot wait must not hand it the groups its live peer runs."""

import time

from mox_harness import INSTALL_PATH, wait_for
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


# Kills the heartbeat processes the moment the node manager's log holds the line (argv[2]) with
# a time from argv[1] on, and prints their pids. The boot wait may end a second after the peer
# is seen, so the watch runs inside the server: a loaded test host reacts too late.
KILL_ON_LINE = r"""
import os, re, signal, sys, time
t0, text = float(sys.argv[1]), sys.argv[2]
path = "%s/log/nm.log.cur"
stamp = re.compile(r"\S (\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})")
at, rest = 0, ""
def seen():
    global at, rest
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_size < at:
                at, rest = 0, ""
            f.seek(at)
            chunk = f.read().decode(errors="replace")
            at = f.tell()
    except OSError:
        return False
    *lines, rest = (rest + chunk).split("\n")
    for line in lines:
        m = stamp.match(line)
        if m and text in line:
            y, mo, d, h, mi, sec, ms = map(int, m.groups())
            if time.mktime((2000 + y, mo, d, h, mi, sec, 0, 0, -1)) + ms / 1000 >= t0 - 0.001:
                return True
    return False
while not seen():
    time.sleep(0.005)
pids = []
for p in os.listdir("/proc"):
    try:
        if p.isdigit() and open(f"/proc/{p}/comm").read().strip() == "moxlanhb":
            os.kill(int(p), signal.SIGKILL)
            pids.append(p)
    except OSError:
        pass
print(" ".join(pids), flush=True)
""" % INSTALL_PATH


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
        c.boot(booter)
        run.step(f"boot {booter}")
        seen = f"node({holder}) status change to ONLINE"
        killer = c.start(booter, ["python3", "-c", KILL_ON_LINE, str(nm_mark), seen],
                         name="kill-lanhb")
        run.boot(booter, booted=True)
        # The heartbeat process runs from the node manager's start; the boot wait ends only
        # after it has asked the peer and confirmed this server online.
        wait_for(lambda: not killer.running(), 60, what=f"{holder} seen and moxlanhb killed")
        killed = killer.output().split()
        run.step(f"kill -9 moxlanhb on {booter} (pids {killed})")
        assert killed, killer.output()
        # The restarted process must be seen within the boot wait's check of this server's
        # own status (8 s here); on a machine loaded past that the server stops its cluster
        # instead, the safe end, and the groups must still run on their holder only.
        unconfirmed = "invalid mystat: stop service"
        wait_for(lambda: "nodemap was decided" in srv.rc_log_since_start() or
                 unconfirmed in since(srv.log("nm"), nm_mark) or not run.alive(booter), 120,
                 what=f"{booter}'s first node map",
                 detail=lambda: f"nm:\n{since(srv.log('nm'), nm_mark)}\n"
                                f"rc:\n{srv.rc_log_since_start()[-20000:]}")
        assert run.alive(booter), run.steps
        if "nodemap was decided" not in srv.rc_log_since_start():
            run.step(f"{booter} stopped its cluster: the restart outlasted its own-status check")
            wait_for(lambda: "nodemap watch is stopped" in srv.rc_log_since_start(), 60,
                     what=f"the cluster stop on {booter}")
        else:
            # The node manager's lines reach its log through the event daemon, after the
            # node map that the control daemon has already logged.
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
