"""moxrd's slow and time-bound cases (label long): without the agent the check fails again
after each 60-s pause (three checks 5 s apart, about every 75 s) while the record keeps saying
that no agent runs; the stop request during the 600-s wait time ends the daemon within 2 s."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from rdworld import AGENT, PIPE, dump, kill_inside, rd_ipc, rd_policy, rd_world  # noqa: E402

LOST = "SRA pid get retry over. rdmain_monitor_sraproc abend."


@pytest.fixture(scope="module")
def world():
    with rd_world(with_agent=False) as w:
        yield w


def test_without_the_agent_the_check_repeats(world):
    c, s, rd = world
    rd.start()
    rd.wait_line(LOST, 30)
    assert dump(s).get("sra_exist_flg") == "1"
    first = rd.log().index(LOST) + len(LOST)
    rd.wait_line(LOST, 120, after=first)
    assert dump(s).get("sra_exist_flg") == "1"
    assert "rddata_control Start." not in rd.log()
    status, _ = rd.stop()
    assert status == 0


def test_stop_during_the_wait_time_within_two_seconds(world):
    c, s, rd = world
    rd_policy(s, waittime=600)
    c.start("s1", [AGENT], name="agent")
    try:
        rd.start()
        rd.wait_line("rdmain_read_policy_file End.", 30)
        status, took = rd.stop()
        assert status == 0
        assert took < 2, took
        assert not os.path.exists(s.path(PIPE))
        assert rd_ipc(s) == []
    finally:
        kill_inside(s, AGENT)
        rd_policy(s)
