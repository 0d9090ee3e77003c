"""The network-partition process "moxnm --np" that the node manager's supervisor starts,
with the test plug-in as its "pingnp" type: resources started, their status followed,
requests of the node manager resolved and answered, fatal results turned into actions, the
stop; and a request left unanswered for its full 60 seconds, after which this server
halts through the process manager (slow)."""

import os
import shutil

from mox_harness import INSTALL_PATH, conf, wait_for
from test_nm_cluster import PEER, SERVER, TESTBIN, prepare, s, srv  # noqa: F401  (fixtures)
from nmworld import events, probe, results, start_pm, statuses, stop

NP = '<networkpartition><types name="pingnp"/><pingnp name="np1"><priority>0</priority>' \
     '<device>d1</device></pingnp></networkpartition>'
PLUGIN_LOG = "bin/nptest.so.log"


def device(name):
    return f'<server name="{name}"><device name="d1"><info>x</info></device>'


def start_with_np(s, ctl="", seen=(SERVER, PEER), cluster="", hbto=conf.HBTO):
    # A halt waits twice the heartbeat time-out before it is carried out: the short one
    # where the case does not time the resolution.
    prepare(s, hbto=hbto)
    text = open(s.path("etc/mox.conf")).read()
    for name in (SERVER, PEER):
        text = text.replace(f'<server name="{name}">', device(name))
    text = text.replace("</heartbeat></cluster>", f"</heartbeat>{cluster}</cluster>")
    s.write("etc/mox.conf", text.replace("</root>", NP + "</root>"))
    s.write("etc/policy/pingnp.pol", "<root><pingnp><path>bin/nptest.so</path></pingnp></root>")
    shutil.copy(os.path.join(TESTBIN, "mox-np-test-plugin.so"), s.path("bin/nptest.so"))
    for f in (PLUGIN_LOG,):
        if os.path.exists(s.path(f)):
            os.unlink(s.path(f))
    s.write("bin/nptest.so.ctl", ctl)
    results(s, "hbone", [f"lan1 {n} 1" for n in seen])
    results(s, "hbtwo", [f"com1 {n} 1" for n in seen])
    # A failing start may stop or halt the server before the start has ended.
    start_pm(s, sending=ctl == "", settles=not ctl.startswith(("control", "fatal")))
    wait_for(lambda: "nm_npmain initialized" in s.log("nm"), 15, what="network-partition process")


def halts(s):
    return len([a for a in s.c.recorded_actions(SERVER) if "shutdown -h now" in a])


def plugin_calls(s):
    try:
        with open(s.path(PLUGIN_LOG)) as f:
            return [l.split() for l in f if l.strip()]
    except FileNotFoundError:
        return []


def peer_down(s):
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 2"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 2"])


def test_np_process_from_a_shell_exits_56(s):
    prepare(s)
    assert s.run([f"{INSTALL_PATH}/bin/moxnm", "--np"]).returncode == 56


def test_started_resource_reports_online_and_a_server_down_is_resolved(s):
    start_with_np(s)
    wait_for(lambda: "shmnm pingnp status ONLINE set." in s.log("nm"), 15, what="ping status 1")
    calls = plugin_calls(s)
    assert [c[0] for c in calls[:4]] == ["dllinit", "init", "control", "setstatus"]
    assert calls[0][1] == "0"  # version
    # By name in the process, a plug-in finds this server's entry and the same callbacks.
    assert calls[0][3:] == [SERVER, "1", "1"]
    assert calls[2][1:] == ["np1", "1", "0"]
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    peer_down(s)
    wait_for(lambda: "SUCCESS: np resolve complete" in s.log("nm"), 15, what="request answered")
    resolve = [c for c in plugin_calls(s) if c[0] == "resolve"]
    assert resolve and resolve[0][1:] == ["np1", "2", "1", "s1:0:1", "s2:1:0"]
    assert probe(s, "pm", "actstat") == "2"

    # The stop: the resource goes offline and is terminated, then SIGUSR1 ends the process.
    stop(s)
    tail = [c[0] + (c[2] if c[0] == "control" else "") for c in plugin_calls(s)][-3:]
    assert tail == ["control3", "term", "dllterm"]
    assert "Resource stopping..." in s.log("nm")
    assert "npproc process error exit" not in s.log("nm")


def test_fatal_control_result_halts_through_the_process_manager(s):
    before = halts(s)
    start_with_np(s, "control 54\n")
    wait_for(lambda: "Ctrl start fatal error(shutdown start...)" in s.log("nm"), 15)
    wait_for(lambda: any(i == 32 for i, _ in events(s)), 15, what="event 32")
    wait_for(lambda: halts(s) == before + 1, 60, what="halt carried out")


def test_no_resource_started_stops_the_cluster(s):
    before = halts(s)
    start_with_np(s, "control 9\n")
    wait_for(lambda: "All NP resource ctrl start failed.service stopping..." in s.log("nm"), 15)
    wait_for(lambda: any(i == 33 for i, _ in events(s)), 15, what="event 33")
    wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the stop")
    assert halts(s) == before


def test_two_fatal_server_calls_at_once_post_one_action(s):
    before = halts(s)
    start_with_np(s, "fatal 2\n")
    wait_for(lambda: "Already down request received. FatalServer ignore." in s.log("nm"), 15)
    assert s.log("nm").count("FatalServer(ModuleID:4") == 2
    wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the action")
    assert halts(s) == before + 1


def test_resolution_past_its_wait_limit_halts(s):
    # Heartbeat 1 s / 5 s: the resolution waits 2 x (1 + 1) = 4 s for the plug-in.
    before = halts(s)
    start_with_np(s, "sleep 8\n", hbto=5000)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    peer_down(s)
    wait_for(lambda: "npresolutionmain timeout." in s.log("nm"), 20, what="wait limit")
    assert "npresolutionmain wait time=4(s)" in s.log("nm")
    wait_for(lambda: 31 in [i for i, _ in events(s)], 15, what="event 31")
    wait_for(lambda: halts(s) == before + 1, 60, what="halt carried out")


def test_timed_out_boot_wait_starts_the_cluster_through_the_resolution(s):
    start_with_np(s, seen=(SERVER,), cluster="<bootwait>10</bootwait>")
    wait_for(lambda: "boot wait end(TIMEOUT)" in s.log("nm") or "btimeout flag is TRUE" in s.log("nm"),
             30, what="boot wait timed out")
    wait_for(lambda: any(c[0] == "resolve" for c in plugin_calls(s)), 20, what="resolution")
    resolve = [c for c in plugin_calls(s) if c[0] == "resolve"]
    assert resolve[0][1:3] == ["np1", "1"]  # START_CLUSTER
    assert resolve[0][4:] == ["s1:0:1", "s2:1:0"]
    wait_for(lambda: "NODE(s2): stat=2" in s.log("nm"), 20, what="end of the boot wait")
    text = s.log("nm")
    assert "NP resolution completed." in text
    assert text.count("set nmchange semaphore(nm -> rc)") >= 1
    wait_for(lambda: 7 in [i for i, _ in events(s)], 10, what="event 7")
    assert probe(s, "pm", "actstat") == "2"


def test_unanswered_server_down_request_halts_after_60_seconds(s):
    before = halts(s)
    start_with_np(s)
    wait_for(lambda: statuses(s) == {SERVER: 1, PEER: 1}, 10)
    # A network-partition process that no longer runs answers nothing.
    np_pid = int(s.run(["sh", "-c", "pgrep -f 'moxnm --np'"]).stdout.split()[0])
    s.run(["kill", "-STOP", str(np_pid)])
    peer_down(s)
    wait_for(lambda: "NPRESOLVE: start(nprsn:2" in s.log("nm"), 15, what="request sent")
    wait_for(lambda: "TIMEOUT: SERVER_DOWN -> shutdown" in s.log("nm"), 75, what="time-out")
    # The halt is posted. Resumed, the process lets moxnm end within the stop instead of
    # holding it in a second request until the process manager's exit wait runs out.
    s.run(["kill", "-CONT", str(np_pid)])
    wait_for(lambda: halts(s) == before + 1, 60, what="halt carried out")


def test_resume_takes_over_and_reconciles_the_resources(s):
    start_with_np(s)
    wait_for(lambda: "shmnm pingnp status ONLINE set." in s.log("nm"), 15, what="ping status 1")
    stop(s, "0x1000004")  # a suspend keeps the segments
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace('<pingnp name="np1">', '<pingnp name="np2">'))
    assert probe(s, "pm", "post", "0x1000005", "all", "cl") is not None
    start_pm(s)
    wait_for(lambda: "Resource resume starting..." in s.log("nm"), 15, what="resumed resources")
    # The boot-wait end is logged by its own thread, not always before the resources resume.
    wait_for(lambda: "send SIGUSR2(RESUME)" in s.log("nm"), 15, what="boot wait end")
    text = s.log("nm")
    assert "Resume start!" in text
    assert "remove resource(type:pingnp,name:np1)" in text
    assert "Add NP resource(type:pingnp,name:np2,pri:0)" in text
    assert "boot wait end(RESUME)" in text
    wait_for(lambda: ["control", "np2", "1", "0"] in plugin_calls(s), 10, what="np2 started")
