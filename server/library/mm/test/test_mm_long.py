"""libmoxmm's time bounds and repeats: a message turns its monitor to error within a
second of being handed over, mm_term ends the child within one tick of the message poll,
and start, message and stop again and again."""

import pytest

from mox_harness import cluster, wait_for
from mox_harness.world import log_times

from mmworld import SERVER, MmServer, mm_policy, mrw


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        srv = MmServer(c, SERVER)
        srv.prepare()
        yield srv
        srv.stop()


@pytest.fixture
def world(s):
    yield s
    s.stop()
    assert s.sanitizer_reports() == []


def test_message_to_error_within_a_second(world):
    s = world
    s.configure([mrw(f"m{i}", target=f"T{i}", interval=600) for i in range(10)],
                policy=mm_policy(interval=200))
    assert s.start() == 0
    for i in range(10):
        sent = int(s.ctl("send", f"T{i}", "x", "--seq", "1")) / 1000
        s.wait_status(f"m{i}", 257)
        changed, = log_times(s.log("mm"), f"m{i} status changed.(0x1->0x101)")
        assert changed - sent < 1.0, (i, changed - sent)
    assert s.stop() == 0


def test_term_ends_the_child_within_a_tick(world):
    s = world
    s.configure([mrw("m1", target="T")], policy=mm_policy(interval=200))
    assert s.start() == 0
    assert s.stop() == 0
    text = s.log("mm")
    asked, = log_times(text, "send SIGUSR1.(pid=")
    ended, = log_times(text, "child process end - (")
    assert ended - asked < 0.2 + 0.1, ended - asked


@pytest.mark.parametrize("round_", range(5))
def test_start_message_stop_repeated(world, round_):
    s = world
    s.configure([mrw("m1", target="T", restart=1)])
    assert s.start("2 0\n") == 0
    s.ctl("send", "T", "x", "--seq", str(round_ + 1))
    s.wait_status("m1", 257)
    wait_for(lambda: s.row("m1")["currestart"] == 1, 10, what="restart counted")
    assert s.stop() == 0
