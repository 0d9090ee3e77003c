"""An httpw monitor of group g1 under the real cluster daemons on two simulated servers,
each with its own nginx: when nginx stops on the server that runs g1, the monitor's
failure moves g1 to the other server, where the monitor stays normal."""

import os
import sys

import pytest

from mox_harness import cluster, wait_for
from mox_harness.appmon import Bed

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests",
                                "scenarios"))
from moxworld import Group, Server, mox_conf  # noqa: E402

SERVERS = ["srv1", "srv2"]
PORT = 8080
MONITOR = ('<httpw name="web"><polling><timing>0</timing><interval>1</interval>'
           "<timeout>5</timeout><reconfirmation>0</reconfirmation></polling>"
           "<relation><type>grp</type><name>g1</name></relation>"
           "<emergency><action>1</action><threshold><script>0</script><restart>0</restart>"
           "<fo>1</fo></threshold></emergency><target></target>"
           f"<parameters><port>{PORT}</port><servername>127.0.0.1</servername>"
           "<requesturi>/index.html</requesturi></parameters></httpw>")


def configuration(c):
    conf = mox_conf(c, SERVERS, 5000, [Group("g1", resources=["r1"], monitor=True)])
    start = conf.index('<scnmon name="mon-g1">')
    end = conf.index("</scnmon>", start) + len("</scnmon>")
    conf = conf[:start] + MONITOR + conf[end:]
    return conf.replace('<types name="scnmon"/>', '<types name="httpw"/>')


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=["ic1"]) as c:
        conf = configuration(c)
        servers, webs = {}, {}
        for name in SERVERS:
            s = Server(c, name)
            s.prepare(conf)
            servers[name] = s
            webs[name] = Bed(c, name).nginx(PORT)
        for s in servers.values():
            s.start_cluster()
        for s in servers.values():
            s.wait_ready()
        yield servers, webs
        for w in webs.values():
            w.stop()


def test_stopped_web_server_moves_the_group(world):
    servers, webs = world
    s1, s2 = servers["srv1"], servers["srv2"]
    wait_for(lambda: s1.grp_current("g1") == "srv1", 120, what="g1 on srv1")
    # moxrm starts mox_httpw afresh each interval and the check takes milliseconds, so its
    # own log, not a process listing, tells that the monitor runs.
    wait_for(lambda: s1.log("httpw"), 30, what="the monitor started by moxrm")
    webs["srv1"].stop()
    wait_for(lambda: s2.grp_current("g1") == "srv2", 120, what="g1 moved to srv2")
    assert "monitor failed. (type=httpw rsc=web" in s1.log("rm")
    assert "monitor failed. (type=httpw" not in s2.log("rm")
