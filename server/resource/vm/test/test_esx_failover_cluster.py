"""A VM resource in vCenter guest-OS mode (each server paired with an ESX host by address)
under the real cluster daemons on two simulated servers, with the vSphere simulator in the
hub on the cluster's network: g1 starts on srv1 with the VM on esx1; when srv1 is lost, srv2
takes g1 over, vCenter moves the VM to esx2, and srv2's VM monitor reports it running. A
vCenter that fails the lookups after the login first leaves g1 where its VM runs."""

import os
import sys

import pytest

from mox_harness import cluster, vsphere, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests",
                                "scenarios"))
from moxworld import RCPROBE, Group, Server, mox_conf  # noqa: E402

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
VMSHM = os.path.join(BUILD, "test-bin", "vm-shm")
STAGE = os.environ.get("MOX_STAGE", "")
SERVERS = ["srv1", "srv2"]
ESX = {"srv1": "198.18.1.201", "srv2": "198.18.1.202"}
PASSWORD = "vc-pw"

pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(STAGE, "bin", "moxvmwcmd")),
                                reason="the ESX client is not built yet")


def configuration(c, packed):
    conf = mox_conf(c, SERVERS, 5000, [Group("g1")])
    params = ("<vmtype>0</vmtype><reqtimeout>10</reqtimeout><starttimeout>0</starttimeout>"
              "<stoptimeout>20</stoptimeout><migratetimeout>30</migratetimeout>"
              "<waitregistertime>30</waitregistertime><vmname>vm1</vmname>"
              "<guestos><use>1</use><datastore>ds1</datastore></guestos>"
              f"<vcenter><use>1</use><host>vc</host><username>root</username>"
              f"<password>{packed}</password></vcenter>")
    per_server = "".join(f'<server name="{s}"><parameters><guestos><esxserverip>{ESX[s]}'
                         "</esxserverip></guestos></parameters></server>" for s in SERVERS)
    vm = (f'<vm name="vm1"><act><timeout>120</timeout></act><deact><timeout>60</timeout>'
          f"</deact><parameters>{params}</parameters>{per_server}</vm>")
    monitor = ('<monitor><types name="vmw"/><vmw name="vmw1"><polling><timing>1</timing>'
               "<interval>1</interval><timeout>20</timeout><reconfirmation>0</reconfirmation>"
               "</polling><relation><type>grp</type><name>g1</name></relation>"
               "<emergency><action>1</action><threshold><script>0</script><restart>0"
               "</restart><fo>0</fo></threshold></emergency><target>vm1</target>"
               "<parameters><object>vm1</object></parameters></vmw></monitor>")
    conf = conf.replace('<group name="g1">', '<group name="g1"><resource name="vm@vm1"/>')
    conf = conf.replace('<types name="exec"/>', f'<types name="exec"/><types name="vm"/>{vm}')
    return conf.replace("</root>", f"{monitor}</root>")


def world_spec():
    return {
        "users": {"root": PASSWORD},
        "datacenters": [{"name": "dc1", "computes": [
            {"name": "cl1", "cluster": True,
             "hosts": [{"name": "esx1", "ip": ESX["srv1"]}, {"name": "esx2", "ip": ESX["srv2"]}]}]}],
        "vms": [{"name": "vm1", "host": "esx1", "power": "poweredOff",
                 "path": "[ds1] vm1/vm1.vmx"}],
    }


def monitor_result(s):
    r = s.run([VMSHM, "mon", "vmw1"])
    if r.returncode != 0:
        return None
    return int(r.stdout.split(" ", 1)[0].split("=", 1)[1])


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=["ic1"]) as c:
        router = c.router("ic1")
        sim = vsphere.VSphere(c, None, listen=[f"{router}:443"], names=["vc"], ips=[router],
                              spec={**vsphere_spec_about(), **world_spec()})
        sim.call("delays", set={"migrate": 2})
        servers = {}
        for name in SERVERS:
            s = Server(c, name)
            packed = s.run([RCPROBE, "packpwd", PASSWORD], check=True).stdout.strip()
            s.prepare(configuration(c, packed))
            vsphere.client(c, name, sim, {"vc": router})
            servers[name] = s
        for s in servers.values():
            s.start_cluster()
        for s in servers.values():
            s.wait_ready()
        yield c, sim, servers


def vsphere_spec_about():
    return {"about": {"name": "VMware vCenter Server", "fullName": "VMware vCenter Server 5.5.0",
                      "vendor": "VMware, Inc.", "version": "5.5.0", "build": "1312298",
                      "localeVersion": "INTL", "localeBuild": "000", "osType": "linux-x64",
                      "productLineId": "vpx", "apiType": "VirtualCenter", "apiVersion": "5.5"}}


def test_failover_moves_the_vm_to_the_peers_host(world):
    c, sim, servers = world
    s1, s2 = servers["srv1"], servers["srv2"]
    wait_for(lambda: s1.grp_current("g1") == "srv1", 180, what="g1 on srv1")
    # g1 is placed on a server before its resources are up: the VM's start is waited for.
    wait_for(lambda: sim.vm("vm1")["power"] == "poweredOn", 60, what="vm1 powered on")
    assert sim.vm("vm1")["host"] == "esx1"
    wait_for(lambda: monitor_result(s1) == 10, 60, what="srv1's monitor reading 10")

    # vCenter fails every VM lookup after the login: the VM's state is unknown, not off, so
    # the monitor recovers nothing and g1 stays where its VM runs.
    mark = sim.mark()
    sim.call("fault", method="RetrieveProperties VirtualMachine", kind="status", status=503,
             times=0)
    try:
        wait_for(lambda: monitor_result(s1) == 12, 60, what="srv1's monitor reading 12")
        wait_for(lambda: sum(e["label"] and e["label"].startswith("RetrieveProperties Virtual")
                             for e in sim.log(mark)) >= 4, 60, what="four failed readings")
    finally:
        sim.call("clear_faults")
    assert (s1.grp_current("g1"), s2.grp_current("g1")) == ("srv1", "srv1")
    assert (sim.vm("vm1")["host"], sim.vm("vm1")["power"]) == ("esx1", "poweredOn")
    assert not [e for e in sim.log(mark) if e["method"] in ("PowerOffVM_Task",
                                                             "MigrateVM_Task")]
    wait_for(lambda: monitor_result(s1) == 10, 60, what="srv1's monitor reading 10 again")

    c.kill("srv1")
    wait_for(lambda: s2.grp_current("g1") == "srv2", 240, what="g1 taken over by srv2")
    wait_for(lambda: sim.vm("vm1")["host"] == "esx2", 120, what="vm1 moved to esx2")
    assert sim.vm("vm1")["power"] == "poweredOn"
    migrations = [e for e in sim.log() if e["method"] == "MigrateVM_Task"]
    hosts = sim.call("state")["hosts"]
    assert migrations[-1]["params"]["host"]["value"] == ["HostSystem", hosts["esx2"]["id"]]
    wait_for(lambda: monitor_result(s2) == 10, 60, what="srv2's monitor reading 10")
