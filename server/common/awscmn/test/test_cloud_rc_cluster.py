"""The cloud virtual IP and elastic IP resources of a group started and stopped by the real
control daemon moxrc under moxpm, with the installed policies and the helper stand-in: the
daemon takes the configuration, runs both agents, and the address is on an alias of ic1
while the group runs."""

import json
import os
import sys

import pytest

from mox_harness import cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rc",
                                "test"))
from rcworld import (Server, group, mox_conf, prepare, rcprobe, stop_clusters,  # noqa: E402
                     talk_code, wait_running)

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = ["s1"]
VIP = "198.19.200.5"
RESOURCES = ('<resource><types name="awsvip"/><types name="awseip"/>'
             '<awsvip name="avip"><parameters><ip>198.19.200.5</ip><vpcid>vpc-1</vpcid>'
             "<eniid>eni-1</eniid><awsclitimeout>10</awsclitimeout></parameters></awsvip>"
             '<awseip name="aeip"><parameters><allocid>eipalloc-1</allocid><eniid>eni-1</eniid>'
             "<awsclitimeout>10</awsclitimeout></parameters></awseip></resource>")


@pytest.fixture(scope="module")
def s1():
    with cluster(SERVERS, networks=["ic1"]) as c:
        c.check_standins("s1")
        srv = Server(c, "s1")
        prepare(srv, mox_conf(c, SERVERS, groups=group("g1", ["awsvip@avip", "awseip@aeip"],
                                                          policy=SERVERS, start=0))
                .replace("</root>", RESOURCES + "</root>"))
        with open(os.path.join(HERE, "moxaws.py")) as f:
            srv.write("cloud/aws/moxaws.py", f.read(), 0o755)
        srv.write("work/moxaws/scenario.json", json.dumps(
            {"enichk --get-private-ip": {"workfile": c.address("s1", "ic1")}}))
        srv.start_event()
        srv.start_pm()
        wait_running(srv)
        rcprobe(srv, "map", "s1=1")
        wait_for(lambda: "nodemap was decided" in srv.log("rc"), 20, what="map")
        wait_for(lambda: srv.log("rc").count("memory was synchronized") >= 3, 60,
                 what="synchronised")
        yield srv
        stop_clusters(c, SERVERS)


def labels(s):
    r = s.run(["ip", "-j", "-4", "addr", "show", "dev", "ic1"], check=True)
    return {i["local"]: i.get("label", "ic1")
            for link in json.loads(r.stdout or "[]") for i in link.get("addr_info", [])}


def subcommands(s):
    return [" ".join(json.loads(x)["argv"][:2])
            for x in s.read("work/moxaws/calls.log").splitlines()]


def test_group_start_and_stop_run_the_cloud_agents(s1):
    code, out = talk_code(s1, "s1", "11", "g1", "1")
    if code != 0:
        print("\n".join(x for x in s1.log("rc").splitlines() if x.startswith(("E", "W"))))
    assert code == 0, out
    assert labels(s1)[VIP] == "ic1:0"
    # The two resources depend on nothing, so their agents run side by side.
    calls = subcommands(s1)
    assert sorted(calls) == ["eipctl --associate", "enichk --get-private-ip",
                             "enichk --get-private-ip", "vipctl --check-subnet",
                             "vipctl --replace-route"]
    assert calls.index("vipctl --check-subnet") < calls.index("vipctl --replace-route")
    assert talk_code(s1, "s1", "12", "g1", "0")[0] == 0
    wait_for(lambda: VIP not in labels(s1), 30, what="alias taken down")
    assert subcommands(s1)[-1] == "eipctl --disassociate"
