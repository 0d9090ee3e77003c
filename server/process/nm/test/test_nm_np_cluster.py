"""The node manager's network-partition request against the "--np" process that its
supervisor starts: an answered SERVER_DOWN request, and one left unanswered for its full
60 seconds, after which this server halts through the process manager (slow)."""

from mox_harness import wait_for
from test_nm_cluster import PEER, SERVER, s, srv  # noqa: F401  (fixtures)

NP = '<networkpartition><types name="pingnp"/><pingnp name="np1"><priority>0</priority>' \
     '</pingnp></networkpartition>'


def start_with_np(s, answer):
    s.prepare()
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace("</root>", NP + "</root>"))
    if not answer:
        s.write("work/npproc.ctl", "silent\n")
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 1"])
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10)
    wait_for(lambda: "npproc thread initialized" in s.log(), 10, what="network-partition process")
    s.results("hbone", ["lan1 s1 1", "lan1 s2 2"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 2"])


def test_answered_server_down_request_succeeds(s):
    start_with_np(s, answer=True)
    wait_for(lambda: "SUCCESS: np resolve complete" in s.log(), 15, what="request answered")
    assert s.statuses()[PEER] == 2
    assert s.probe("pm", "actstat") == "2"


def test_unanswered_server_down_request_halts_after_60_seconds(s):
    start_with_np(s, answer=False)
    wait_for(lambda: "NPRESOLVE: start(nprsn:2" in s.log(), 15, what="request sent")
    wait_for(lambda: "TIMEOUT: SERVER_DOWN -> shutdown" in s.log(), 75, what="time-out")
    wait_for(lambda: "shutdown -h now" in " ".join(s.c.recorded_actions(SERVER)), 60,
             what="halt carried out")
