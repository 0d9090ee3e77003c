"""The resource monitor moxrm in the rm slot of the real process manager inside a simulated
server (the nm and rc slots keep the stand-in): start-up and the monitor rows, restarts
that remove and keep rows, the boot wait, stops posted to the manager, and the exits an
administrator meets when starting it by hand."""

import time

import pytest

from mox_harness import cluster, wait_for
from rmworld import (
    NM_DECISION, RM, SERVER, Server, current_run, mon_rows, monitor, prepare_rm, rm_pid,
    sanitizer_reports, start_decided, write_conf)


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = Server(c, SERVER)
        prepare_rm(server, [])
        server.start_event()
        yield server
        server.kill_all()


@pytest.fixture(autouse=True)
def clean(s):
    yield
    print("moxrm log, latest start:", current_run(s)[-4000:])  # shown when a test fails
    s.kill_all()


def restart_rm(s):
    """Ends moxrm; moxpm restarts its slot while the cluster runs."""
    old = rm_pid(s)
    starts = s.log("rm").count("start Resource Monitor")
    s.run(["kill", "-TERM", str(old)])
    wait_for(lambda: s.log("rm").count("start Resource Monitor") > starts, 20, what="moxrm restarted")
    wait_for(lambda: "NM decision OK!" in current_run(s), 20, what="restarted decision")


def names(table):
    return [r["name"] for r in table]


def test_rows_of_three_monitors_and_restarts_that_remove_and_keep_order(s):
    prepare_rm(s, [monitor("x"), monitor("m1"), monitor("m2", servers=["s2"]), monitor("m3")],
               recover=4, retry=5)
    start_decided(s)
    rows = mon_rows(s)
    assert names(rows) == ["x", "m1", "m2", "m3"]
    # The local monitors may already run by now; another server's monitor keeps its initial row.
    m2 = next(r for r in rows if r["name"] == "m2")
    assert m2["status"] == "2" and m2["instruct"] == "0x8000"
    assert current_run(s).count("monitor added.") == 4
    assert "monitor added. (genw:m2)" in current_run(s)  # another server's monitor too
    assert s.actstat() == 2  # moxpm went on after the readiness signal

    # Restart without m1: its row goes, the others keep their order and are not added again.
    write_conf(s, [monitor("x"), monitor("m2", servers=["s2"]), monitor("m3")])
    restart_rm(s)
    assert "m1 removed." in current_run(s)
    assert "monitor added." not in current_run(s)
    assert names(mon_rows(s)) == ["x", "m2", "m3"]
    # Once more: a one-character name first neither duplicates later rows nor keeps stale ones.
    restart_rm(s)
    assert names(mon_rows(s)) == ["x", "m2", "m3"]
    assert "monitor added." not in current_run(s) and "removed." not in current_run(s)
    s.stop_cluster()


@pytest.mark.timed
def test_cluster_stop_reaches_moxrm_and_other_types_are_ignored(s):
    prepare_rm(s, [monitor("m1")])
    start_decided(s)
    pid = rm_pid(s)
    wait_for(lambda: (s.pm_probe("health", "rm").stdout.strip() or "0") != "0", 10, what="health stamp")
    # Type "nm" never reaches moxrm; type "rm" does and is logged, then ignored.
    assert s.pm_probe("post", "0x1000001", "nm", "cl").returncode == 0
    assert s.pm_probe("post", "0x1000001", "rm", "cl").returncode == 0
    wait_for(lambda: "request ignored, unknown type. (req=0x1000001 type=rm" in current_run(s), 10)
    assert "type=nm" not in current_run(s)
    assert rm_pid(s) == pid
    start = time.monotonic()
    assert s.pm_probe("post", "0x1000001", "all", "cl").returncode == 0
    wait_for(lambda: rm_pid(s) is None, 10, what="moxrm ended")
    assert time.monotonic() - start < 5
    text = current_run(s)
    assert "<<< cluster stop. (type=all rsc=cl) >>>" in text
    assert "terminate resource monitor (exit=0)" in text
    # no message-receive monitor: the library starts nothing and ends cleanly
    assert "mm_init() success." in text and "mm_term() success." in text
    wait_for(s.pm_gone, 30)


@pytest.mark.timed
def test_stop_during_boot_wait_exits_promptly_and_starts_no_monitor(s):
    prepare_rm(s, [monitor("m1")], bootwait=60)
    s.start_pm(wait_state=2)
    wait_for(lambda: "waiting for action from NM" in current_run(s), 20)
    start = time.monotonic()
    s.pm_probe("post", "0x1000001", "all", "cl")
    wait_for(lambda: rm_pid(s) is None, 15, what="moxrm ended")
    assert time.monotonic() - start < 10
    last = current_run(s)
    assert "terminate resource monitor (exit=0)" in last
    assert "key=/root/genw/path" not in last  # no monitor thread looked for its program
    assert sanitizer_reports(s) == []
    wait_for(s.pm_gone, 30)


def test_boot_wait_decision_and_timeout(s):
    prepare_rm(s, [monitor("m1")], bootwait=60)
    s.start_pm(wait_state=2)
    wait_for(lambda: "waiting for action from NM" in current_run(s), 20)
    assert s.pm_probe("sem-post", str(NM_DECISION)).returncode == 0
    wait_for(lambda: "NM decision OK!" in current_run(s), 10, what="decision")
    s.stop_cluster()


def test_boot_wait_without_decision_ends_after_bootwait_plus_20(s):
    prepare_rm(s, [monitor("m1")], bootwait=1)
    s.start_pm(wait_state=2)
    wait_for(lambda: "NM decision NG! (wait=21sec)" in s.log("rm"), 40, what="boot wait over")
    s.stop_cluster()


def test_started_by_hand_from_a_shell(s):
    prepare_rm(s, [monitor("m1")])
    r = s.run([RM, "--GdB"])
    assert r.returncode == 1
    wait_for(lambda: "parent is not pm" in current_run(s), 10)
