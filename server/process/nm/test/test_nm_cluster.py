"""The node manager moxnm under the real moxpm in a simulated server: heartbeat programs
(the test heartbeat program under two type names) started and supervised, server status
from their results, alerts, the stop sequence and the restart after the start's end."""

import pytest

from mox_harness import cluster, wait_for
import nmworld
from nmworld import (PEER, SERVER, TESTBIN, TYPES, Server, alerts, events, hblog,  # noqa: F401
                     kill_all, probe, results, sanitizer_reports, start_pm, statuses, stop)


def prepare(s, **kw):
    # No case times the boot wait's first signal: one heartbeat interval instead of five.
    nmworld.prepare(s, sigratio=1, **kw)


@pytest.fixture(scope="module")
def srv():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        yield Server(c, SERVER)


@pytest.fixture
def s(srv):
    yield srv
    kill_all(srv)


def drain_nm_notices(s):
    while probe(s, "hb", "waitnm", "0") is not None:
        pass


def test_start_runs_both_heartbeat_programs_and_stop_ends_them(s):
    prepare(s)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 2"])
    start_pm(s)
    for t in TYPES:
        pid = int(probe(s, "hb", "pid", t))
        assert s.pids(t) == [pid]
        wait_for(lambda: [e[1] for e in hblog(s, t)] == ["start", "ready", "usr2"], 5,
                 what=f"{t} told to send")
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10, what="both servers online")
    resets = [a for a in alerts(s) if a.get("argv[5]") == "-r"]
    assert [(a["argv[2]"], a["argv[4]"]) for a in resets] == [("alt1", SERVER)]
    stop(s)
    for t in TYPES:
        assert [e[1] for e in hblog(s, t)][-1] == "end"
    wait_for(lambda: "nm shutting down" in s.log("nm"), 10, what="end of moxnm logged")
    text = s.log("nm")
    assert "all node status change to OFFLINE" in text
    # The stop raises this server's down alert with the reset option.
    assert len([a for a in alerts(s) if a.get("argv[5]") == "-r"]) == 2


def test_server_status_follows_the_results_with_alert_and_one_notice(s):
    prepare(s)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
    start_pm(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10, what="both servers online")
    wait_for(lambda: "status change to ONLINE" in s.log("nm"), 10)
    wait_for(lambda: "NODE(s2): stat=1" in s.log("nm"), 10, what="end of the boot wait")
    drain_nm_notices(s)
    before = len(alerts(s))
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 2"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 2"])
    assert probe(s, "hb", "waitnm", "10") is not None
    assert statuses(s)[PEER] == 2
    assert "node(s2) status change to OFFLINE" in s.log("nm")
    wait_for(lambda: len(alerts(s)) > before, 10, what="down alert")
    down = alerts(s)[before]
    assert [down[f"argv[{i}]"] for i in range(7)] == ["altprobe", "-n", "alt1", "-h", PEER,
                                                      "-s", "2"]
    assert down["fds"] == ""
    assert probe(s, "hb", "waitnm", "2") is None  # exactly one notice

    # Unused everywhere is offline too; back online, then an unknown result.
    results(s, "hbone", ["lan1 s2 1"])
    wait_for(lambda: statuses(s)[PEER] == 1, 10)
    results(s, "hbone", ["lan1 s2 15"])
    results(s, "hbtwo", ["com1 s2 15"])
    wait_for(lambda: statuses(s)[PEER] == 2, 10, what="all unused is offline")
    results(s, "hbtwo", ["com1 s2 7"])
    wait_for(lambda: "rsc(com1)/node(s2) -> UNKNOWN(7)" in s.log("nm"), 10)
    wait_for(lambda: (10, "Heartbeat resource com1 of server s2 is unknown.") in events(s), 10,
             what="event 10")
    # Alerts of another kind never run.
    assert all(a["argv[2]"] == "alt1" for a in alerts(s))


def test_killed_heartbeat_program_is_restarted_and_told_to_send(s):
    prepare(s)
    results(s, "hbone", ["lan1 s1 1"])
    start_pm(s)
    old = int(probe(s, "hb", "pid", "hbone"))
    s.run(["kill", "-9", str(old)])
    wait_for(lambda: probe(s, "hb", "pid", "hbone") not in (None, str(old)), 15,
             what="new heartbeat process")
    new = int(probe(s, "hb", "pid", "hbone"))
    wait_for(lambda: any(int(e[0]) == new and e[1] == "usr2" for e in hblog(s, "hbone")), 10,
             what="SIGUSR2 to the new process")
    assert s.pids("hbone") == [new]
    text = s.log("nm")
    assert "hbone process will be restarted" in text
    assert f"send SIGUSR2(RESTART) -> TYPE:hbone,PID:{new}" in text
    wait_for(lambda: (24, "Process hbone will be restarted.") in events(s), 10, what="event 24")


def test_restart_during_the_first_starts_takes_no_other_programs_readiness(s):
    # hbone ends while the first start of hbtwo waits for its late readiness: the restart
    # must neither clear the handler that wait needs nor count hbtwo's signal as hbone's.
    prepare(s, nm="<watch><initwait>10</initwait></watch>")
    results(s, "hbone", ["lan1 s1 1"])
    results(s, "hbtwo", ["ready_after 3000"])
    start_pm(s, settles=False)
    wait_for(lambda: "exec hbtwo process(count:0" in s.log("nm"), 30, what="hbtwo started")
    s.run(["kill", "-9", probe(s, "hb", "pid", "hbone")])

    def waits_ended():
        text = s.log("nm")
        ends = {t: text.count(f"initialized({t})") + text.count(f"initialize({t}) timeout")
                for t in TYPES}
        return ends == {"hbone": 2, "hbtwo": 1}
    wait_for(waits_ended, 40, what="both first starts and the restart waited for")
    text = s.log("nm")
    waits = [l for l in text.splitlines() if "initialize" in l]
    assert not [l for l in waits if "timeout" in l], waits
    assert "hbone process will be restarted" in text
    wait_for(lambda: [e[1] for e in hblog(s, "hbtwo")] == ["start", "ready", "usr2"], 30,
             what="hbtwo told to send")


def test_late_readiness_of_one_program_does_not_count_for_the_next(s):
    # hbone signals after its wait ended; hbtwo never does, so its wait must time out too.
    prepare(s, nm="<watch><initwait>2</initwait></watch>")
    results(s, "hbone", ["ready_after 3000"])
    results(s, "hbtwo", ["no_ready"])
    start_pm(s, settles=False)
    wait_for(lambda: "initialize(hbtwo)" in s.log("nm") or "initialized(hbtwo)" in s.log("nm"),
             30, what="the first start of hbtwo waited for")
    text = s.log("nm")
    assert "initialize(hbone) timeout" in text
    assert "initialize(hbtwo) timeout" in text
    assert "initialized(" not in text


def test_retry_zero_gives_up_sets_resources_offline_and_stops(s):
    prepare(s, nm="<watch><retry>0</retry></watch>")
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    start_pm(s)
    wait_for(lambda: probe(s, "hb", "result", "lan1", PEER) == "1", 10)
    s.run(["kill", "-9", probe(s, "hb", "pid", "hbone")])
    wait_for(lambda: probe(s, "hb", "result", "lan1", PEER) == "2", 10, what="resource offline")
    assert "retry count is over(1). not restart(hbone)" in s.log("nm")
    # The stop posted by "nm" is carried out by the process manager.
    wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the stop")
    assert not s.pids("hbtwo")


def test_recover_none_posts_nothing(s):
    prepare(s, nm="<watch><recover>0</recover></watch>")
    start_pm(s)
    s.run(["kill", "-9", probe(s, "hb", "pid", "hbone")])
    wait_for(lambda: "recover:none" in s.log("nm"), 10)
    assert probe(s, "pm", "actstat") == "2"
    assert s.pids("hbtwo") and not s.pids("hbone")


def test_api_heartbeat_loss_of_a_live_server_is_reported_and_its_return(s):
    prepare(s, hbint=1000)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
    start_pm(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    wait_for(lambda: "NODE(s2): stat=1" in s.log("nm"), 10, what="end of the boot wait")
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 2"])  # the API type no longer sees s2
    wait_for(lambda: "create commerrth(sv:s2" in s.log("nm"), 10)
    wait_for(lambda: "put syslog(USEAPI: sv=s2,cur=0)" in s.log("nm"), 15, what="loss reported")
    assert "wait time: 3 -> use 6" in s.log("nm")
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    wait_for(lambda: "USEAPI: sv=s2,cur=1" in s.log("nm"), 10, what="return reported")


def test_stop_during_a_communication_error_watch_ends_promptly(s):
    prepare(s, hbint=3000, hbto=5000)  # the time-out above the interval
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
    start_pm(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    # The watch starts only once the boot wait is over.
    wait_for(lambda: "NODE(s2): stat=1" in s.log("nm"), 10, what="end of the boot wait")
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 2"])
    wait_for(lambda: "create commerrth(sv:s2" in s.log("nm"), 10)
    stop(s)
    text = s.log("nm")
    assert "nm shutting down" in text
    assert "put syslog(USEAPI" not in text
    pm_log = open(s.path("log/pm.log.cur"), errors="replace").read()
    assert "wait nm end" not in pm_log and "nm process error exit" not in pm_log
    assert sanitizer_reports(s) == []


def test_suspend_ends_the_programs_and_keeps_the_statuses(s):
    prepare(s)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 2"])
    start_pm(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    before = len(alerts(s))
    stop(s, "0x1000004")
    wait_for(lambda: "nm shutting down" in s.log("nm"), 10, what="end of moxnm logged")
    for t in TYPES:
        assert [e[1] for e in hblog(s, t)][-1] == "end"
    assert statuses(s) == {SERVER: 1, PEER: 1}
    assert "all node status change to OFFLINE" not in s.log("nm")
    assert len(alerts(s)) == before  # no down alert on a suspend


def test_moxnm_killed_after_start_is_restarted_and_takes_over(s):
    prepare(s, pm_recover=4)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["ignore_usr1", "com1 s1 1", "com1 s2 2"])  # left over, killed
    start_pm(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    wait_for(lambda: "NODE(s2): stat=1" in s.log("nm"), 10, what="end of the boot wait")
    old = {t: int(probe(s, "hb", "pid", t)) for t in TYPES}
    # s2 leaves the configuration; the restarted node manager removes it from the segment.
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace('<server name="s2"><priority>1</priority></server>', ""))
    (nm,) = s.pids("moxnm")
    s.run(["kill", "-9", str(nm)])
    wait_for(lambda: s.pids("moxnm") and s.pids("moxnm") != [nm], 30, what="moxnm restarted")
    wait_for(lambda: all(probe(s, "hb", "pid", t) not in (None, "0", str(old[t])) for t in TYPES),
             30, what="heartbeat programs replaced")
    for t in TYPES:
        assert old[t] not in s.pids(t)
    # The new pids are published before the new moxnm's lines reach the log file.
    wanted = ["nm recovery(START_END)", "send SIGUSR2(ERROR) -> TYPE:hbone",
              f"pid:{old['hbtwo']} still exists -> SIGKILL"]
    try:
        wait_for(lambda: all(w in s.log("nm") for w in wanted), 15, what="the takeover's lines")
    except TimeoutError:
        pytest.fail(f"{[w for w in wanted if w not in s.log('nm')]} missing from:\n"
                    f"{s.log('nm')[-4000:]}")
    assert statuses(s) == {SERVER: 1}


def test_restart_leaves_a_recycled_pid_of_another_program_alone(s):
    prepare(s, pm_recover=4)
    start_pm(s)
    old = int(probe(s, "hb", "pid", "hbone"))
    (event_daemon,) = s.pids("moxevent")
    # The table now names a process of another program under the type.
    assert probe(s, "hb", "setpid", "hbone", str(event_daemon)) is not None
    (nm,) = s.pids("moxnm")
    s.run(["kill", "-9", str(nm)])
    wait_for(lambda: probe(s, "hb", "pid", "hbone") not in (None, "0", str(event_daemon)), 30,
             what="heartbeat program started by the new moxnm")
    assert s.pids("moxevent") == [event_daemon]
    assert f"pid:{event_daemon}," not in s.log("nm")
    assert old in s.pids("hbone")  # not in the table, so not stopped either
