"""The whole cluster stopped and started again through the web manager, the web managers
restarted, and the cluster rebooted, on the running cluster of test_webmc_live."""

from mox_harness import wait_for
from test_webmc_live import BIN, SERVERS, c, g1_on, get  # noqa: F401 (the module's cluster)


def test_cluster_stop_and_start(c):
    assert get(c, "/clusterstop.js") == (200, "ErrorCode=0\n")
    wait_for(lambda: not any(c.program_pids(s, "moxpm") for s in SERVERS), 120, interval=0.5,
             what="the cluster services stopped on both servers")
    assert get(c, "/clusterstart.js") == (200, "ErrorCode=0\n")
    wait_for(lambda: all(c.program_pids(s, "moxpm") for s in SERVERS), 120, interval=0.5,
             what="moxpm on both servers")
    wait_for(lambda: g1_on(c, "s1") in SERVERS, 120, interval=0.5, what="g1 started again")


def test_manager_service_restart(c):
    # The web managers under their keepers, as the cluster's web service runs them: the
    # restart goes through the cluster command, which knows only those.
    for s in SERVERS:
        for pid in c.program_pids(s, "moxwebmc"):
            c.exec(s, ["kill", str(pid)])
        wait_for(lambda s=s: not c.program_pids(s, "moxwebmc"), 15, what=f"moxwebmc gone on {s}")
        r = c.exec(s, [f"{BIN}/moxwebmc.sh", "start"], timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: all(get(c, "/Login.js", s)[0] == 200 for s in SERVERS), 30,
             what="moxwebmc on both servers")
    before = {s: set(c.program_pids(s, "moxwebmc")) for s in SERVERS}
    assert get(c, "/ManagerServiceRestart.js") == (200, "ErrorCode=0\n")

    def renewed():
        now = {s: set(c.program_pids(s, "moxwebmc")) for s in SERVERS}
        return all(now[s] and not now[s] & before[s] for s in SERVERS)

    wait_for(renewed, 120, interval=0.5, what="new moxwebmc processes on both servers")
    wait_for(lambda: all(get(c, "/Login.js", s)[0] == 200 for s in SERVERS), 60,
             what="both web managers answering again")


def test_cluster_reboot(c):
    # Last: the servers' reboot commands are recording stand-ins, proven first.
    for s in SERVERS:
        c.check_standins(s)
    seen = {s: len(c.recorded_actions(s)) for s in SERVERS}
    assert get(c, "/clusterreboot.js") == (200, "ErrorCode=0\n")

    def rebooted(s):
        return "shutdown -r now" in c.recorded_actions(s)[seen[s]:]

    wait_for(lambda: all(rebooted(s) for s in SERVERS), 120, interval=0.5,
             what="the reboot recorded on both servers")

