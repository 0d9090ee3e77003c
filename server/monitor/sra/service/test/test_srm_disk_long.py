"""Disk capacity's long cases: the agent's quit while a file-system query still hangs
waits about 30 s for the sampling thread, then leaves it behind and ends; the agent's start
while a query hangs is not held by it."""

import os
import sys
import time

from mox_harness import wait_for

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_srm_disk_cluster import (HUNG, TRACE, sanitizer_reports, start_agent,  # noqa: E402,F401
                                   wait_srm, world)


def test_quit_with_a_hung_query(world):
    s = world
    s.write(TRACE, "")
    assert start_agent(s) == 0
    wait_srm(s, "diskcapacity monitor processing end")
    s.write("work/hangctl", "statfs\n")
    try:
        wait_srm(s, f"diskcapacity monitor processing retry timeout: mount_point({HUNG})")
        pids = s.agent_pids()
        assert pids
        start = time.monotonic()
        for pid in pids:
            s.run(["kill", "-QUIT", str(pid)])
        wait_for(lambda: not s.agent_pids(), 90, what="moxsrad gone")
        took = time.monotonic() - start
        assert 28 <= took < 60, took
        trace = s.read(TRACE)
        assert f"diskcapacity monitor processing retry clr : mount_point({HUNG})" in trace
        assert "Termination End" in trace
    finally:
        s.write("work/hangctl", "")
    # The query's return after the agent's end finds nothing released under it.
    assert not sanitizer_reports(s), sanitizer_reports(s)


def test_start_with_a_hung_mount(world):
    """The plug-in's start takes its first figures through the sampling thread too: a mount
    that hangs then is given up after one attempt, not waited for."""
    s = world
    s.write(TRACE, "")
    s.write("work/hangctl", "statfs\n")
    try:
        assert start_agent(s) == 0
        wait_srm(s, "Initialization End")
        start = s.read(TRACE).split("Initialization End")[0]
        assert f"diskcapacity monitor processing retry timeout: mount_point({HUNG})" in start
    finally:
        s.write("work/hangctl", "")
    wait_srm(s, f"diskcapacity pthread proc was late and ended. : mount-point({HUNG})")
    s.stop_agent()
    assert not sanitizer_reports(s), sanitizer_reports(s)
