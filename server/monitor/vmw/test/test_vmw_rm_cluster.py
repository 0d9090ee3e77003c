"""moxvmw started, watched and ended by the resource monitor moxrm under the real process
manager in simulated server s1, against libvirt's test driver: the registered daemon, the
results 10 and 11 the resource monitor's VM thread reads from the row, and the end by
SIGUSR1 at the cluster's stop."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/process/rm/test"))
from mox_harness import INSTALL_PATH, cluster, conf, wait_for  # noqa: E402
from rmworld import Server, current_run, kill_mon, mon_row, prepare_mon, start_mon, tmon  # noqa: E402
from test_vmw_cluster import DOMAIN, LIBVIRT, NODE, VMSHM  # noqa: E402


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        server = Server(c, "s1")
        mon = tmon("vmw1", interval=1, timeout=10, type_="vmw",
                   extra="<way><start>1</start></way><parameters><object>vm1</object>"
                         "</parameters>")
        rsc = conf.fields({"vmtype": 1, "reqtimeout": 5, "starttimeout": 0, "stoptimeout": 5,
                           "vmname": "vm1", "libpath": LIBVIRT}, sep="/")
        prepare_mon(server, [mon], types=("vmw",),
                    groups=f'<resource><types name="vm"/><vm name="vm1"><parameters>{rsc}'
                           "</parameters></vm></resource>")
        server.write("work/node.xml", DOMAIN.format(state=1))
        server.write("work/libvirt.conf", f'uri_default = "test://{NODE}"\n')
        server.run(["mount", "--bind", f"{INSTALL_PATH}/work/libvirt.conf",
                    "/etc/libvirt/libvirt.conf"], check=True)
        server.start_event()
        yield server
        kill_mon(server)


def test_vm_monitor_under_the_resource_monitor(s):
    start_mon(s)
    wait_for(lambda: mon_row(s, "vmw1")["monret"] == "10", 40, what="result 10 in the row")
    row = mon_row(s, "vmw1")
    assert s.pids("moxvmw") == [int(row["monpid"])], row
    r = s.run([VMSHM, "mon", "vmw1"])
    assert r.stdout.endswith("descript=monitor success, virtual machine is running.\n"), r
    assert "monitor failed. (type=vmw rsc=vmw1" not in current_run(s)
    s.write("work/node.xml", DOMAIN.format(state=5))
    wait_for(lambda: "monitor failed. (type=vmw rsc=vmw1" in current_run(s), 30,
             what="the VM thread's failure on 11")
    line = next(x for x in current_run(s).splitlines()
                if "monitor failed. (type=vmw rsc=vmw1" in x)
    assert "stat=11 err=monitor success, virtual machine is not running." in line, line
    s.stop_cluster()
    wait_for(lambda: not s.pids("moxvmw"), 40, what="daemon ended by SIGUSR1")
    s.wait_line("log/vmw.log.cur", "end daemon.")
