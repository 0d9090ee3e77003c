"""The cloud monitors (moxawsazw, moxawseipw, moxawsvipw) run each interval by the real
resource monitor moxrm under moxpm, with the installed policies and the helper stand-in:
the monitor's row is normal while the check passes, an error with the monitor's own
description once the helper reports the fault, and normal again after."""

import json
import os
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rm",
                                "test"))
from rmworld import RCPROBE, Server, kill_mon, mon_row, prepare_mon, start_mon, tmon  # noqa: E402

SERVER = "s1"
MON = "az1"
HERE = os.path.dirname(os.path.abspath(__file__))
SHM = os.path.join(os.path.abspath(os.environ["MOX_BUILD_DIR"]), "test-bin", "cloud-shm")
PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
VIP = "198.19.200.5"
RESOURCES = conf.resources(
    '<awsvip name="avip"><parameters><ip>' + VIP + '</ip><vpcid>vpc-1</vpcid>'
    "<eniid>eni-1</eniid><awsclitimeout>10</awsclitimeout></parameters></awsvip>"
    '<awseip name="aeip"><parameters><allocid>eipalloc-1</allocid><eniid>eni-1</eniid>'
    "<awsclitimeout>10</awsclitimeout></parameters></awseip>", kinds=("awsvip", "awseip"))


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


def activate_vip(s):
    """avip in the resource segment and active here, as its group's start leaves it."""
    for args in (["setup", "g1", "awsvip:avip"], ["ratio", "1"]):
        r = s.run([SHM, *args])
        assert r.returncode == 0, r
    address = s.c.address(SERVER, "ic1")
    s.write("work/moxaws/scenario.json",
            json.dumps({"enichk --get-private-ip": {"workfile": address}}))
    r = s.run(["env", PATH, f"{INSTALL_PATH}/bin/moxawsvip", "--active", "-r", "avip", "-g", "g1"],
              timeout=120)
    assert r.returncode == 0, r


CASES = [
    # monitor type, name, target resource, check the helper gets, its failure, description
    ("awseipw", "eip1", "aeip", "eipctl --check-eip", {"exit": 4},
     "The EIP address does not exist. (EIP ALLOCATION ID=eipalloc-1)"),
    ("awsvipw", "vip1", "avip", "vipctl --check-route", {"exit": 5},
     f"The routing for VIP {VIP} was changed."),
]


@pytest.mark.parametrize("type_,name,target,check,failure,message", CASES,
                         ids=[x[0] for x in CASES])
def test_resource_monitor_runs_the_address_monitors(s, type_, name, target, check, failure,
                                                    message):
    params = "<parameters><mode>1</mode></parameters>"
    prepare_mon(s, [tmon(name, interval=1, timeout=10, type_=type_, target=target,
                         extra=params)], groups=RESOURCES, types=("tmon", type_))
    with open(os.path.join(HERE, "moxaws.py")) as f:
        s.write("cloud/aws/moxaws.py", f.read(), 0o755)
    s.write("work/moxaws/scenario.json", "{}")
    if os.path.exists(s.path("work/moxaws/calls.log")):
        os.unlink(s.path("work/moxaws/calls.log"))
    start_mon(s)
    if type_ == "awsvipw":
        activate_vip(s)
    show = lambda: s.run([RCPROBE, "mon-show", type_, name]).stdout
    wait_for(lambda: mon_row(s, name)["status"] == "1" and "descript=Success." in show(), 60,
             what="normal row")
    checks = lambda: [a for a in calls(s) if " ".join(a).startswith(check)]
    wait_for(lambda: checks(), 30, what="the check through the helper")

    s.write("work/moxaws/scenario.json", json.dumps({check: failure}))
    wait_for(lambda: mon_row(s, name)["status"] == "257", 60, what="monitor error")
    assert f"descript={message}" in show()
    s.write("work/moxaws/scenario.json", "{}")
    wait_for(lambda: mon_row(s, name)["status"] == "1", 60, what="normal again")
    s.stop_cluster()
    if type_ == "awsvipw":
        s.run(["ip", "addr", "del", f"{VIP}/32", "dev", "ic1"])
