"""The node manager's boot wait in a simulated server under the real moxpm: which end it
takes, when the heartbeat programs are told to send, the cancel flag, the events of its
end, the registry start time, and the stop of the service when this server is never seen.
Peers that answer through their control daemon are not part of these cases."""

import glob
import os
import re

from mox_harness import wait_for
from test_nm_cluster import PEER, SERVER, TESTBIN, prepare, s, srv  # noqa: F401  (fixtures)
from nmworld import events, probe, results, start_pm, statuses


def rcprobe(s, *args):
    r = s.run([os.path.join(TESTBIN, "rcprobe"), *args])
    return r.stdout.split()[-1] if r.returncode == 0 and r.stdout.split() else None


def ids(s):
    return [i for i, _ in events(s)]


def test_both_servers_seen_ends_normal_with_notices_and_a_start_time(s):
    prepare(s)
    results(s, "hbone", ["lan1 s1 1", "lan1 s2 1"])
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
    start_pm(s)
    wait_for(lambda: "NODE(s2): stat=1" in s.log("nm"), 20, what="end of the boot wait")
    text = s.log("nm")
    assert "send SIGUSR2(NO_ONLINE)" in text and "boot wait end(NORMAL)" in text
    assert text.count("set nmchange semaphore(nm -> rc)") == 1
    assert text.count("set nmdecision semaphore(nm -> rm)") == 1
    assert rcprobe(s, "wait") == "1"
    wait_for(lambda: 6 in ids(s), 10, what="event 6")
    assert ids(s).count(5) == 1
    files = glob.glob(s.path("work/reg", "**", "srvstart_t*"), recursive=True)
    assert files, "no registry start time"
    stamp = open(files[0], errors="replace").read()
    assert re.search(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \(\S+\)", stamp), stamp


def test_cancel_flag_is_checked_invalid_values_reset_and_one_cancels(s):
    prepare(s)
    results(s, "hbone", ["lan1 s1 1"])
    results(s, "hbtwo", ["com1 s1 1"])
    start_pm(s)
    wait_for(lambda: statuses(s).get(SERVER) == 1, 15, what="this server online")
    assert rcprobe(s, "bw", "2") is not None
    wait_for(lambda: "invalid bwflag(2)" in s.log("nm"), 10)
    wait_for(lambda: rcprobe(s, "bw") == "0", 5, what="flag reset")
    assert rcprobe(s, "bw", "1") is not None
    wait_for(lambda: "boot wait end(CANCEL)" in s.log("nm"), 10)
    wait_for(lambda: "NODE(s2): stat=2" in s.log("nm"), 20, what="end of the boot wait")
    assert "my status is ONLINE" in s.log("nm")
    assert rcprobe(s, "wait") == "1"
    wait_for(lambda: 9 in ids(s), 10, what="event 9")
    assert probe(s, "pm", "actstat") == "2"


def test_time_out_with_a_server_seen_without_api_raises_event_8(s):
    prepare(s)
    # Not the length of the wait is at stake: the shortest one one-second heartbeats allow.
    text = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", text.replace("</heartbeat></cluster>",
                                         "</heartbeat><bootwait>8</bootwait></cluster>"))
    results(s, "hbone", ["lan1 s1 1"])  # the API type never sees s2
    results(s, "hbtwo", ["com1 s1 1", "com1 s2 1"])
    start_pm(s)
    wait_for(lambda: "boot wait end(TIMEOUT)" in s.log("nm") or "btimeout flag is TRUE" in s.log("nm"),
             45, what="time-out of the boot wait")
    wait_for(lambda: "NODE(s2): stat=1,nuseapi=0" in s.log("nm"), 20, what="end of the boot wait")
    wait_for(lambda: 8 in ids(s), 10, what="event 8")
    assert 7 not in ids(s)


def test_this_server_never_seen_stops_the_service(s):
    prepare(s)
    start_pm(s)  # no results at all: nobody is ever online
    wait_for(lambda: "send SIGUSR2(NO_ONLINE)" in s.log("nm"), 15)
    assert rcprobe(s, "bw", "1") is not None
    wait_for(lambda: "invalid mystat: stop service" in s.log("nm"), 30)
    wait_for(lambda: 33 in ids(s), 10, what="event 33")
    assert any(i == 33 and "Own node was down." in m for i, m in events(s))
    wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the stop")
    assert "set nmchange semaphore" not in s.log("nm")
