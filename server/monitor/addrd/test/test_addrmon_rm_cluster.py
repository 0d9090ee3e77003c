"""The route announcer started, watched and ended by the resource monitor moxrm under the
real process manager in simulated server s1: the starter's exit, the registered daemon,
its health reports and its end by SIGUSR1 at the cluster's stop."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/process/rm/test"))
from addrworld import ADDRSHM, vip_resource  # noqa: E402
from mox_harness import cluster, wait_for  # noqa: E402
from rmworld import Server, current_run, kill_mon, prepare_mon, start_mon, tmon  # noqa: E402


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        server = Server(c, "s1")
        mon = tmon("vipw1", interval=1, timeout=10, type_="vipw",
                   extra="<way><start>1</start></way><parameters><object>vip1</object>"
                         "</parameters>")
        res = vip_resource(params={"multicast/srcaddr": "198.18.1.1"})
        prepare_mon(server, [mon], types=("vipw",),
                    groups=f'<resource><types name="vip"/>{res}</resource>')
        server.start_event()
        yield server
        kill_mon(server)


def row(s):
    r = s.run([ADDRSHM, "show", "vipw", "vipw1"])
    assert r.returncode == 0, r
    return dict(line.split("=", 1) for line in r.stdout.splitlines())


def test_resident_announcer_under_the_resource_monitor(s):
    start_mon(s)
    wait_for(lambda: row(s)["monpid"] != "0" and row(s)["monret"] == "0", 40,
             what="daemon registered and normal")
    pid = int(row(s)["monpid"])
    # The starter leaves once the handshake is done, a moment after the row shows the daemon.
    wait_for(lambda: s.pids("moxvipw") == [pid], 10, what="the starter gone, the daemon running")
    assert "NG in starting" not in current_run(s)
    alive = row(s)["checkcnt"]
    wait_for(lambda: row(s)["checkcnt"] != alive, 10, what="health report")
    assert row(s)["descript"] == "Success."
    s.stop_cluster()
    wait_for(lambda: not s.pids("moxvipw"), 40, what="daemon ended by SIGUSR1")
    assert "end daemon." in s.log("vipw")
