"""Two servers under the real process manager and control daemon: s1 is a virtual server
(`virtual` 1, its VM "vm A" on the manager vc1 in the configuration), forced stop is on.
s1's links are cut and s2's node manager reports it down: s2's moxrc calls the installed
VM control library, whose manager tool (a script logging its words) powers the VM off
once, the forced stop is traced and raises event 410, and the group fails over."""

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/process/rc/test"))
from mox_harness import INSTALL_PATH, cluster, wait_for  # noqa: E402
from rcworld import Server, group, grp_stat, mox_conf, rcprobe, resource, start_servers  # noqa: E402
from test_vmctrl_cluster import CALL, PASSWORD, TOOL, VCTOOL  # noqa: E402

SERVERS = ["s1", "s2"]
INPUT = "alert/log/alerttmp.alt"
AGENT = f"""#!/bin/sh
echo "$1 $3" >> {INSTALL_PATH}/work/agent.log
exit 0
"""


def vm_conf(base, packed):
    conf = base.replace("</cluster>", "<forcestop><use>1</use><trigger>1</trigger>"
                        "<timeout>3</timeout><retrynum>1</retrynum></forcestop></cluster>", 1)
    conf = re.sub(r'(<server name="s1">.*?)</server>',
                  lambda m: m.group(1) + '<virtual>1</virtual><vm><forcestop name="0">'
                  "<manager>vc1</manager><vmname>vm A</vmname><param1>dc1</param1>"
                  "</forcestop></vm></server>", conf, count=1)
    manager = ('<vmctrl><manager name="vc1"><ip>198.18.1.200</ip><username>admin</username>'
               f"<password>{packed}</password><forcestop><vcenter><action>poweroff</action>"
               f"<retrynum>0</retrynum><timeout>10</timeout><command>{TOOL}</command>"
               "</vcenter></forcestop></manager></vmctrl>")
    return conf.replace("</root>", manager + "</root>")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        s2 = Server(c, "s2")
        packed = s2.run([CALL, "pack", PASSWORD], check=True).stdout.strip()
        conf = vm_conf(mox_conf(c, SERVERS, groups=group("g", ["rg"], policy=SERVERS),
                                resources=resource("rg", act_timeout=20, deact_timeout=20)),
                       packed)
        for s in SERVERS:
            srv = Server(c, s)
            srv.write("work/vctool", VCTOOL, 0o755)
            srv.write("work/vctool.answer", "Task done: VM powered off.\n")
        start_servers(c, SERVERS, conf, AGENT)
        yield c
        Server(c, "s2").stop_cluster()


def test_lost_virtual_server_is_powered_off_through_its_manager(c):
    s1, s2 = Server(c, "s1"), Server(c, "s2")
    wait_for(lambda: grp_stat(s1, "g") == 1, 60, what="g online on s1")
    c.cut("s1", "ic1")
    rcprobe(s2, "map", "s1=2", "s2=1")
    wait_for(lambda: "FORCESTOP(VM): sv=s1 OK." in s2.log("rc"), 60, what="forced stop traced")
    runs = [line.split("\0") for line in s2.read("work/vctool.argv").splitlines()]
    assert runs == [["--server", "198.18.1.200", "--username", "admin", "--datacenter", "dc1",
                     "--vmname", "vm A", "--operation", "poweroff"]]
    assert s2.read("work/vctool.env") == PASSWORD + "\n"
    assert s1.read("work/vctool.argv") == ""
    # moxalert's line in the alert input file (fixed-width columns: times, server, module,
    # event, level, text), which moxaltd, not running here, would store.
    wait_for(lambda: re.search(r" s2 +rc +410 +\d+ +Virtual server s1 was forced off\.",
                               s2.read(INPUT)), 30, what="event 410 in s2's alert input")
    wait_for(lambda: grp_stat(s2, "g") == 1, 60, what="g failed over to s2")
    assert "--active rg" in s2.read("work/agent.log")
    for log in ("rc", "vmctrl"):
        assert PASSWORD not in s2.log(log), log
