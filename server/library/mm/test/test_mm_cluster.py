"""libmoxmm under mm-harness in one simulated server: the outside library's messages and
status answers changing the monitors' rows, the recovery chain against the API test host,
scripts, the child process's recovery and the outside library's failures."""

import os

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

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


def test_no_mrw_policy_starts_nothing(world):
    s = world
    s.configure([mrw("m1", target="T")])
    os.rename(s.path("etc/policy/mrw.pol"), s.path("etc/policy/mrw.pol.off"))
    try:
        assert s.start() == 0
        assert "nothing mrw policy.(not exist)" in s.log("mm")
        assert s.child_pid() is None
        assert s.stop() == 0
    finally:
        os.rename(s.path("etc/policy/mrw.pol.off"), s.path("etc/policy/mrw.pol"))


def test_outside_message_restarts_the_group(world):
    s = world
    s.configure([mrw("m1", target="T", restart=1)])
    assert s.start("2 0\n") == 0
    s.ctl("send", "T", "  disk\nfailed \n", "--action", "1", "--seq", "1")
    s.wait_status("m1", 257)
    wait_for(lambda: s.row("m1")["currestart"] == 1, 10, what="restart counted")
    row = s.row("m1")
    assert row["monret"] == 0
    assert (903, "Message of hardware from T: disk failed") in s.events(903)
    assert [e for e in s.events(905) if "m1" in e[1]]
    assert os.listdir(s.path("work/reg/monitor/m1"))
    assert [(c, n) for c, n, _ in s.api_calls()] == [(2, "g1")], s.log("mm")[-6000:]
    # back to normal by a status answer
    s.ctl("status", "T", "2", "--seq", "2")
    s.wait_status("m1", 1)
    row = s.row("m1")
    assert row["currestart"] == 0 and row["curscript"] == 0
    assert [e for e in s.events(26) if "m1" in e[1]]
    s.ctl("unstatus", "T")
    # the outside service recovers itself: the status changes, no request is sent
    s.ctl("send", "T", "again", "--action", "0", "--final", "0", "--seq", "3",
          "--target-name", "svc")
    s.wait_status("m1", 257)
    wait_for(lambda: "restart.(target=svc)" in s.log("mm"), 10, what="own recovery line")
    assert len(s.api_calls()) == 1
    assert s.stop() == 0
