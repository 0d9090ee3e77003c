"""moxawsazw run each interval by the real resource monitor moxrm under moxpm, with the
installed policy and the helper stand-in: the monitor's row is normal while the zone
check passes, an error with the zone in its description once the helper reports the zone
unavailable, and normal again after."""

import json
import os
import sys

import pytest

from mox_harness import cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rm",
                                "test"))
from rmworld import RCPROBE, Server, kill_mon, mon_row, prepare_mon, start_mon, tmon  # noqa: E402

SERVER = "s1"
MON = "az1"
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = Server(c, SERVER)
        prepare_mon(server, [])
        server.start_event()
        yield server
        kill_mon(server)


def calls(s):
    return [json.loads(x)["argv"] for x in s.read("work/moxaws/calls.log").splitlines()]


def test_resource_monitor_runs_the_zone_monitor(s):
    params = ("<parameters><availabilityzone>ap-1a</availabilityzone><mode>2</mode>"
              "</parameters>")
    prepare_mon(s, [tmon(MON, interval=1, timeout=10, type_="awsazw", extra=params)],
                types=("tmon", "awsazw"))
    with open(os.path.join(HERE, "moxaws.py")) as f:
        s.write("cloud/aws/moxaws.py", f.read(), 0o755)
    s.write("work/moxaws/scenario.json", "{}")
    start_mon(s)
    wait_for(lambda: len(calls(s)) >= 2, 60, what="two cycles")
    assert calls(s)[0] == ["azmon", "--check-az", "-a", "ap-1a", "-t", "7"]  # (10 - margin 1) x 0.8
    assert mon_row(s, MON)["status"] == "1"
    assert "descript=Success." in s.run([RCPROBE, "mon-show", "awsazw", MON]).stdout

    s.write("work/moxaws/scenario.json", json.dumps({"azmon --check-az": {"exit": 6}}))
    wait_for(lambda: mon_row(s, MON)["status"] == "257", 60, what="monitor error")
    assert ("descript=Failed to monitor the availability zone ap-1a."
            in s.run([RCPROBE, "mon-show", "awsazw", MON]).stdout)
    s.write("work/moxaws/scenario.json", "{}")
    wait_for(lambda: mon_row(s, MON)["status"] == "1", 60, what="normal again")
    s.stop_cluster()
