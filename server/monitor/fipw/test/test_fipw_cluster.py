"""moxfipw inside simulated servers h1 and h2 on ic1, after moxfip activated the target:
the address on the recorded alias, deleted, moved to another alias, the link cut, an empty
free area, a hanging interface listing against the time-out, and the command path."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/resource/fip/test"))
from fipworld import FIPW, FLOAT, FipServer, fixture_env  # noqa: E402
from mox_harness import cluster  # noqa: E402


@pytest.fixture(scope="module")
def c():
    with cluster(["h1", "h2"], networks=["ic1"]) as c:
        yield c


@pytest.fixture(scope="module")
def h1(c):
    h1 = FipServer(c, "h1")
    h1.prepare(["h1", "h2"])
    return h1


@pytest.fixture
def active(c, h1):
    """fip1 active on h1 (ic1:0), as its agent leaves it."""
    h1.configure(["h1", "h2"], params={"ping/timeout": 0})
    r = h1.fip("--active", "-r", "fip1", "-g", "g1")
    assert r.returncode == 0, r
    yield h1
    c.restore("h1", "ic1")
    h1.reset(c.address("h1", "ic1"))


def test_address_on_recorded_alias(active):
    h1 = active
    r = h1.fipw()
    assert r.returncode == 0, r
    assert h1.mon_descript() == "Command Succeeded."
    r = h1.fipw(env=fixture_env())  # the same through the old-format ifconfig
    assert r.returncode == 0, r
    assert "" in h1.fixture_calls()  # listed without "-a"


def test_address_deleted_or_moved(active):
    h1 = active
    h1.run(["ip", "addr", "del", f"{FLOAT}/24", "dev", "ic1"], check=True)
    assert h1.fipw().returncode == 4
    assert h1.mon_descript() == "IP address does not exist."
    h1.run(["ip", "addr", "add", f"{FLOAT}/24", "dev", "ic1", "label", "ic1:1"], check=True)
    assert h1.fipw().returncode == 5
    assert h1.mon_descript() == "Adapter Index is different."


def test_link_down_with_monmii(c, active):
    h1 = active
    h1.configure(["h1", "h2"], params={"ping/timeout": 0}, mon={"parameters/monmii": 1})
    assert h1.fipw().returncode == 0
    c.cut("h1", "ic1")
    assert h1.fipw().returncode == 9
    assert h1.mon_descript() == "Detected NIC Link Down."
    h1.configure(["h1", "h2"], params={"ping/timeout": 0},
                 mon={"parameters/monmii": 1, "parameters/defmethod": 5})
    assert h1.fipw().returncode == 8
    assert h1.mon_descript() == "Failed to get NIC status."


def test_empty_free_area(active):
    h1 = active
    h1.shm("setfree", "fip1", "")
    assert h1.fipw().returncode == 99
    assert h1.mon_descript() == "Internal error occurred. (status=15)"


def test_missing_settings_and_arguments(active):
    h1 = active
    h1.configure(["h1", "h2"], mon={"target": ""})
    assert h1.fipw().returncode == 3
    assert h1.mon_descript() == "Failed to get the value from cluster configuration date."
    # a name longer than its field is refused, never cut to another monitor's
    for args in (["--monitor", "-n"], ["--watch", "-n", "fipw1"], ["--monitor", "-x", "y"],
                 ["--monitor", "-n", "fipw1" + "x" * 27]):
        assert h1.run([FIPW, *args]).returncode == 2, args


def test_hanging_listing_times_out(active):
    h1 = active
    # A polling time-out of 3 counts as 5; less the margin of 1 that leaves 4 seconds.
    h1.configure(["h1", "h2"], params={"ping/timeout": 0}, mon={"polling/timeout": 3})
    h1.write("work/fixture/hang", "")
    start = time.monotonic()
    r = h1.fipw(env=fixture_env())
    took = time.monotonic() - start
    # The check was joined, not left behind: the hanging listing ended with it.
    left = h1.run(["pgrep", "-f", "fixture/[i]fconfig"])
    os.unlink(h1.path("work/fixture/hang"))
    assert r.returncode == 10, r
    assert took >= 3.5, took
    assert h1.mon_descript() == "Timeout occurred."
    assert left.returncode == 1, left
