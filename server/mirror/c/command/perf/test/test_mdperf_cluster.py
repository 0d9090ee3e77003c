"""The mirror performance collector on a simulated server beside its mirror agent: started
by the control command's caller although statistics are off, one CSV line per interval
from mirkern-sim's counters, refused a second time, stopped by SIGUSR1 (or SIGKILL when it
ignores it), started and stopped with the agent's stack, ended when the agent dies, and a
started program that never returns killed after 30 s."""

import os
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "common", "test"))
from mdnode import MdNode, mirror_conf  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
PERF_LOG = "perf/disk/nmp1.cur"  # where the event daemon keeps the mirrors' logs
HEADER = '"Date","Send, Toatal","Send, Avg"'
LINE = re.compile(r'^"[^"]+","\d+","\d+\.\d\d"$')


def set_policy(n, name, old, new):
    text = n.read(f"etc/policy/{name}.pol")
    assert old in text, (name, old)
    n.write(f"etc/policy/{name}.pol", text.replace(old, new))


def statistics(n, enable):
    text = n.read("etc/policy/mdagent.pol")
    text = re.sub(r"<enable>\d</enable>", f"<enable>{enable}</enable>", text)
    n.write("etc/policy/mdagent.pol", text)


@pytest.fixture(scope="module")
def s1():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        n = MdNode(c, "s1", MIRRORS)
        n.write("etc/mox.conf", mirror_conf(c, SERVERS, MIRRORS))
        set_policy(n, "mdagent", "<collectinterval>60</collectinterval>",
                   "<collectinterval>1</collectinterval>")
        set_policy(n, "mdagent", "<collectparam>0</collectparam>", "<collectparam>4</collectparam>")
        set_policy(n, "mdperf", "<kill>3</kill>", "<kill>2</kill>")
        n.prepare()
        try:
            start_agent(n)
            yield n
        finally:
            n.moxcl("-t", "--md", "--local", "--force")
            n.kill_programs(["moxmdagent", "moxmonp", "moxmdperf", "perf-hold"])
            n.stop_driver_stubs()


def start_agent(n):
    out, code = n.moxcl("-s", "--md", "--local", "--force")
    assert code == 0, out
    wait_for(lambda: n.probe("JupGetAgentStatus")["status"] == "2", 60, what="agent running")


def stop_agent(n):
    n.moxcl("-t", "--md", "--local", "--force")
    wait_for(lambda: not n.pids("moxmdagent"), 60, what="agent to end")


def collectors(n):
    return n.pids("moxmdperf")


def perf_log(n):
    return n.read("log/mdperf.log.cur")


def test_started_by_the_control_command_logs_each_interval_and_refuses_a_second(s1):
    assert s1.probe("NmpPerfRestartCheck")["result"] == "1"  # statistics off: not started
    r = s1.probe("NmpPerfStart", "all", "mdctrl")
    assert (r["result"], r["code"]) == ("1", "0x200000"), perf_log(s1)
    first = collectors(s1)
    assert len(first) == 1
    try:
        wait_for(lambda: len(s1.read(PERF_LOG).splitlines()) >= 3, 30, what="two CSV lines")
    except TimeoutError:
        pytest.fail(f"{s1.read(PERF_LOG)!r}\n{perf_log(s1)}")
    lines = s1.read(PERF_LOG).splitlines()
    assert lines[0] == HEADER
    assert all(LINE.match(line) for line in lines[1:]), lines

    again = s1.probe("NmpPerfStart", "all", "mdctrl")
    assert (again["result"], again["code"]) == ("0", "0x240220")
    assert collectors(s1) == first
    check = s1.probe("NmpPerfRestartCheck")
    assert (check["result"], check["pid"]) == ("0", str(first[0]))

    r = s1.probe("NmpPerfTerminate")
    assert r["result"] == "1"
    wait_for(lambda: not collectors(s1), 10, what="collector to end on SIGUSR1")
    assert "end daemon." in perf_log(s1) and "all threads end." in perf_log(s1)
    assert s1.probe("NmpPerfRestartCheck")["result"] == "1"

    # No column group: the thread only sleeps, writing nothing.
    set_policy(s1, "mdagent", "<collectparam>4</collectparam>", "<collectparam>0</collectparam>")
    try:
        written = s1.read(PERF_LOG)
        assert s1.probe("NmpPerfStart", "all", "mdctrl")["result"] == "1"
        wait_for(lambda: "not write log. <flag=0x0>" in perf_log(s1), 20, what="thread without log")
        time.sleep(2.5)  # more than two intervals
        assert s1.read(PERF_LOG) == written
        assert s1.probe("NmpPerfTerminate")["result"] == "1"
        wait_for(lambda: not collectors(s1), 10, what="collector to end")
    finally:
        set_policy(s1, "mdagent", "<collectparam>0</collectparam>",
                   "<collectparam>4</collectparam>")


def test_a_collector_ignoring_sigusr1_is_killed(s1):
    # A collector is known by its program file: a copy of sleep there, with SIGUSR1 ignored.
    s1.run(["cp", "/bin/sleep", f"{INSTALL_PATH}/bin/perf-hold"], check=True)
    set_policy(s1, "mdperf", "<path>bin/moxmdperf</path>", "<path>bin/perf-hold</path>")
    try:
        s1.c.start(s1.name, ["sh", "-c", f"trap '' USR1; exec {INSTALL_PATH}/bin/perf-hold 600"])
        wait_for(lambda: s1.pids("perf-hold"), 10, what="stand-in collector")
        assert s1.probe("NmpPerfRestartCheck")["result"] == "0"
        assert s1.probe("NmpPerfTerminate")["result"] == "1"
        wait_for(lambda: not s1.pids("perf-hold"), 10, what="stand-in killed")
        assert "is still existing, try 9 signal." in s1.read("log/mdadmn.log.cur")

        # The stand-in started as a collector rejects the arguments and exits 1.
        r = s1.probe("NmpPerfStart", "all", "mdctrl")
        assert (r["result"], r["code"]) == ("0", "0x100")
    finally:
        set_policy(s1, "mdperf", "<path>bin/perf-hold</path>", "<path>bin/moxmdperf</path>")


def test_a_started_program_that_never_returns_is_killed_after_30_s(s1):
    s1.write("bin/perf-hang", "#!/bin/sh\nexec sleep 601\n", 0o755)
    set_policy(s1, "mdperf", "<path>bin/moxmdperf</path>", "<path>bin/perf-hang</path>")
    try:
        r = s1.probe("NmpPerfStart", "all", "mdctrl")
        assert (r["result"], r["code"]) == ("0", "0x200001")
        assert "timeout. (30sec)" in s1.read("log/mdadmn.log.cur")
        assert not s1.run(["pgrep", "-fx", "sleep 601"]).stdout.strip()
    finally:
        set_policy(s1, "mdperf", "<path>bin/perf-hang</path>", "<path>bin/moxmdperf</path>")


def test_started_and_stopped_with_the_agent_and_ended_when_it_dies(s1):
    # Last: the agent is left dead.
    statistics(s1, 1)
    try:
        stop_agent(s1)
        start_agent(s1)
        wait_for(lambda: collectors(s1), 30, what="collector started by the agent's stack")
        stop_agent(s1)
        wait_for(lambda: not collectors(s1), 15, what="collector stopped with the stack")

        start_agent(s1)
        wait_for(lambda: collectors(s1), 30, what="collector started again")
        s1.kill_programs(["moxmonp", "moxmdagent"])
        t0 = time.monotonic()
        wait_for(lambda: not collectors(s1), 40, what="collector to notice the agent gone")
        assert "mdagent doesn't exist. now mdperf process is ending." in perf_log(s1)
        assert time.monotonic() - t0 < 40
    finally:
        statistics(s1, 0)
