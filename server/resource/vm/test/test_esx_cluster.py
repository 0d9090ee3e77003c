"""The ESX rows of moxvm and moxvmw, and moxvmwcmd, inside one simulated server against the
vSphere simulator (tests/tools/vsphere-sim) on its loopback: the session's checks and
faults, a direct host that registers, starts (answering the VM's question) and stops a VM
from /vmfs, vCenter migrations and stops, registration by command line through the ssh and
vim-cmd stand-ins, and the power-state readings. Each case sets the simulator's world
afresh; the request log shows what the programs asked, in order."""

import os
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for
from mox_harness import vsphere

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
VMSHM = os.path.join(BUILD, "test-bin", "vm-shm")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
VM = f"{INSTALL_PATH}/bin/moxvm"
VMW = f"{INSTALL_PATH}/bin/moxvmw"
VMWCMD = f"{INSTALL_PATH}/bin/moxvmwcmd"
STAGE = os.environ.get("MOX_STAGE", "")

pytestmark = pytest.mark.skipif(not os.path.exists(os.path.join(STAGE, "bin", "moxvmwcmd")),
                                reason="the ESX client is not built yet")

PASSWORD = 'p<&"w'            # reaches the simulator as it is, never a trace
ESX2 = "198.18.1.12"
FSID = "52f0a1b2-c3d4e5f6-0718-293a4b5c6d7e"
LOOKUP_HOST = ["RetrieveProperties SessionManager currentSession", "FindByIp",
               "RetrieveProperties HostSystem parent"]
VM_PROPS = ("RetrieveProperties VirtualMachine name,runtime.powerState,runtime.host,"
            "runtime.question,summary.config.uuid,summary.config.vmPathName")
INIT = ["RetrieveServiceContent", "Login", "RetrieveProperties Datacenter vmFolder,hostFolder"]


def world(s1_ip, vms=(), files=None, datacenters=None, about=None):
    """Two datacenters: dc1 with the cluster cl1 (esx1 = this server's address, esx2; a
    child pool "pool1") and the stand-alone esx3; dc2 (in a folder) with esx4."""
    spec = vsphere_default(s1_ip)
    spec["vms"] = list(vms)
    spec["files"] = files or {}
    if datacenters is not None:
        spec["datacenters"] = datacenters
    if about:
        spec["about"].update(about)
    if spec["about"]["apiType"] == "HostAgent":
        spec["ids"] = "host"   # a host agent's VM ids are plain numbers
    return spec


def vsphere_default(s1_ip):
    return {
        "about": {"name": "VMware vCenter Server", "fullName": "VMware vCenter Server 5.5.0",
                  "vendor": "VMware, Inc.", "version": "5.5.0", "build": "1312298",
                  "localeVersion": "INTL", "localeBuild": "000", "osType": "linux-x64",
                  "productLineId": "vpx", "apiType": "VirtualCenter", "apiVersion": "5.5"},
        "users": {"root": PASSWORD},
        "datacenters": [
            {"name": "dc1", "computes": [
                {"name": "cl1", "cluster": True,
                 "hosts": [{"name": "esx1", "ip": s1_ip}, {"name": "esx2", "ip": ESX2}],
                 "pools": [{"name": "pool1"}]},
                {"name": "esx3", "hosts": [{"name": "esx3", "ip": "198.18.1.13"}]}]},
            {"name": "dc2", "folder": "far", "computes": [
                {"name": "esx4", "hosts": [{"name": "esx4", "ip": "198.18.1.14"}]}]}],
    }


HOST_AGENT = {"name": "VMware ESXi", "fullName": "VMware ESXi 5.5.0", "osType": "vmnix-x86",
              "productLineId": "embeddedEsx", "apiType": "HostAgent"}


def vm(name, host="esx1", power="poweredOn", **kw):
    return {"name": name, "host": host, "power": power,
            "path": kw.pop("path", f"[ds1] {name}/{name}.vmx"), **kw}


class EsxServer(ServerTree):
    def prepare(self, sim):
        self.sim = sim
        self.ip = self.c.address(self.name, "ic1")
        self.packed = self.run([RCPROBE, "packpwd", PASSWORD], check=True).stdout.strip()
        self.configure({})
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        vsphere.client(self.c, self.name, sim, {"vc": "127.0.0.1", "vcbad": "127.0.0.3",
                                                self.name: self.ip, "srv2": ESX2})
        vsphere.vmfs(self.c, self.name, {FSID: ["ds1"]})
        self.run(["mkdir", "-p", "/vmfs/volumes/ds1/vm1"], check=True)
        self.run(["touch", "/vmfs/volumes/ds1/vm1/vm1.vmx"], check=True)
        self.shm("setup", "g1", "vm1", "vmw1")

    # ----- configuration ---------------------------------------------------------------
    def configure(self, params, per_server=None, nodes=()):
        """params: the resource's parameters over a vCenter default; per_server: {server:
        {key: value}}; nodes: more configured servers as (name, first device address)."""
        p = {"vmtype": 0, "reqtimeout": 8, "starttimeout": 0, "stoptimeout": 6,
             "execretry": 8, "migratetimeout": 30, "waitregistertime": 10, "vmname": "vm1",
             "guestos/use": 0, "vcenter/use": 1, "vcenter/host": "vc",
             "vcenter/username": "root", "vcenter/password": self.packed, **params}
        p = {k: v for k, v in p.items() if v is not None}
        body = f"<parameters>{_fields(p)}</parameters>"
        for srv, values in (per_server or {}).items():
            body += f'<server name="{srv}"><parameters>{_fields(values)}</parameters></server>'
        servers = [(self.name, self.ip), *nodes]
        srv_xml = "".join(f'<server name="{n}"><priority>{i}</priority><device id="0">'
                          f"<type>lan</type><info>{a}</info></device></server>"
                          for i, (n, a) in enumerate(servers))
        self.write("etc/mox.conf", '<?xml version="1.0"?>\n<root><cluster><name>c1</name>'
                   f"</cluster>{srv_xml}"
                   '<resource><types name="vm"/><vm name="vm1">'
                   f"{body}</vm></resource>"
                   # The monitor's reading may last its time-out less the type's margin
                   # (5 s): a time-out of 5 would call a reading under way at the first look
                   # a time-out.
                   '<monitor><types name="vmw"/><vmw name="vmw1"><parameters><object>vm1'
                   "</object></parameters><polling><interval>1</interval><timeout>15</timeout>"
                   "</polling></vmw></monitor><vm><log><level>32</level></log></vm>"
                   "<vmw><log><level>32</level></log></vmw></root>\n")

    def direct_host(self, **params):
        self.configure({"vcenter/use": 0, "vcenter/host": None, "vcenter/username": None,
                        "vcenter/password": None, "vmconfigpath": "/vmfs/volumes/ds1/vm1/vm1.vmx",
                        **params},
                       {self.name: {"username": "root", "password": self.packed}})

    def guest_os(self, esxserverip=ESX2, **params):
        self.configure({"guestos/use": 1, "guestos/datastore": "ds1", **params},
                       {self.name: {"guestos/esxserverip": esxserverip}})

    # ----- runs ------------------------------------------------------------------------
    def shm(self, *args):
        r = self.run([VMSHM, *args])
        assert r.returncode == 0, f"vm-shm {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def act(self, action="--active", *extra, env=()):
        self.shm("clear", "g1", "vm1")
        self.write("log/vm.log.cur", "")
        self.mark = self.sim.mark()
        t0 = time.monotonic()
        r = self.run(["env", *env, VM, action, "-r", "vm1", "-g", "g1", *extra], timeout=150)
        r.seconds = time.monotonic() - t0
        return r

    def log(self):
        return self.read("log/vm.log.cur")

    def calls(self):
        return self.sim.labels(self.mark)

    def entries(self, method):
        return [e for e in self.sim.log(self.mark) if e["method"] == method]

    def vmwcmd(self, *words, password=PASSWORD):
        self.write("log/vmwcmd.log.cur", "")
        self.mark = self.sim.mark()
        return self.run([VMWCMD, *words], input=password + "\n", timeout=60)


def _fields(values):
    tree = {}
    for key, value in values.items():
        node = tree
        *parents, leaf = key.split("/")
        for p in parents:
            node = node.setdefault(p, {})
        node[leaf] = value

    def xml(node):
        return "".join(f"<{k}>{xml(v) if isinstance(v, dict) else _esc(v)}</{k}>"
                       for k, v in node.items())
    return xml(tree)


def _esc(v):
    return str(v).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        sim = vsphere.VSphere(c, "s1", listen=["127.0.0.1:443"], names=["vc"],
                              ips=["127.0.0.1"])
        srv = EsxServer(c, "s1")
        srv.prepare(sim)
        yield srv


@pytest.fixture
def vc(s):
    """vCenter configuration; vm1 on esx1 (this server's host), powered on."""
    s.configure({})
    s.sim.call("clear_faults")
    s.sim.call("delays", set={"migrate": 6, "shutdown": 2, "poweroff": 0, "poweron": 0,
                              "register": 0.3})
    s.sim.call("world", spec=world(s.ip, [vm("vm1"), vm("vm2", power="poweredOff")]))
    yield s
    s.sim.call("release")
    s.sim.call("clear_faults")


def after_init(calls):
    assert calls[:3] == INIT, calls
    return calls[3:]


# ----- the session -------------------------------------------------------------------------
def test_session_checks(vc):
    s = vc
    cases = [
        # about fields, expected exit, trace that must be there, trace that must not be
        ({"apiType": "Other"}, 255, "unsupported VI API type 'Other'", None),
        ({"apiVersion": "6.0"}, 0, None, "unsupported VI API"),
        ({"apiVersion": "6.5"}, 0, "unsupported VI API major/minor version '6.5'", None),
        ({"productLineId": "vmx"}, 255, "unsupported product id 'vmx'", None),
    ]
    for about, code, present, absent in cases:
        s.sim.call("world", spec=world(s.ip, [vm("vm1", power="poweredOff")], about=about))
        r = s.act("--deactive")
        log = s.log()
        assert r.returncode == code, (about, r, log)
        if present:
            assert present in log, (about, log)
        if absent:
            assert absent not in log, (about, log)

    # A host agent of version 6.0.0 is taken as ESX 4: the stop goes on.
    s.direct_host()
    s.sim.call("world", spec=world(s.ip, [vm("vm1", power="poweredOff",
                                             path="[ds1] vm1/vm1.vmx")],
                                   about={**HOST_AGENT, "version": "6.0.0"}))
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    assert "unsupported ESX major/minor version '6.0.0'" in s.log()

    s.configure({})
    s.sim.call("world", spec=world(s.ip, datacenters=[]))
    r = s.act("--deactive")
    assert r.returncode == 255 and "could not retrieve the 'datacenter' object." in s.log(), r
    # The password crossed the wire escaped and arrived as it is; no trace holds it.
    login = s.entries("Login")[0]
    assert login["params"]["password"]["value"] == PASSWORD
    assert login["params"]["password"]["xsi_type"] == "xsd:string"
    assert PASSWORD not in s.log() and s.packed not in s.log()


def test_session_faults(vc):
    s = vc
    cases = [
        ({"kind": "soap", "code": "ServerFaultCode", "string": "no luck"},
         "response 500. fault: ServerFaultCode - no luck"),
        ({"kind": "text500", "text": "<html>oops"}, "failed to parse XML response."),
        ({"kind": "status", "status": 401}, "response 401"),
        ({"kind": "drop"}, "curl_easy_perform  error("),
        ({"kind": "pretty", "method": VM_PROPS}, "Wrong XML element type 3."),
    ]
    for fault, line in cases:
        s.sim.call("world", spec=world(s.ip, [vm("vm1")]))
        s.sim.call("fault", **{"method": "FindByIp", "times": 0, **fault})
        r = s.act("--deactive")
        # Every lookup fails, and with them the stop and the forced stop.
        assert r.returncode == 11 and line in s.log(), (fault, r, s.log())
        assert s.sim.vm("vm1")["power"] == "poweredOn"
        s.sim.call("clear_faults")

    # A session the service dropped is logged in again by the next check, and the stop
    # proceeds on it.
    s.sim.call("world", spec=world(s.ip, [vm("vm1", power="poweredOff")]))
    s.sim.call("fault", method="RetrieveProperties SessionManager", kind="forget")
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    calls = after_init(s.calls())
    assert calls[:3] == ["RetrieveProperties SessionManager currentSession", "Login",
                         "FindByIp"], calls


def test_login_follows_redirects_to_https_only(vc):
    s = vc
    s.sim.call("world", spec=world(s.ip, [vm("vm1", power="poweredOff")]))
    # Followed, the Login's body would go on to the new address: in clear there, so the
    # transfer is refused (libcurl's 1, a protocol not allowed) and nothing more is sent.
    s.sim.call("fault", method="Login", kind="redirect", location="http://vc:443/sdk")
    r = s.act("--deactive")
    assert r.returncode == 255 and "curl_easy_perform  error(1)." in s.log(), (r, s.log())
    assert s.calls() == ["RetrieveServiceContent", "Login"], s.calls()
    s.sim.call("fault", method="Login", kind="redirect", status=308,
               location="https://vc:443/sdk")
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    assert s.calls()[:3] == ["RetrieveServiceContent", "Login", "Login"], s.calls()


def test_lookup_that_hangs_at_the_service(vc):
    s = vc
    # The worker is given up at its deadline: the start fails instead of waiting on.
    s.configure({"reqtimeout": 2})
    s.sim.call("fault", method=VM_PROPS, kind="hang", times=0)
    r = s.act()
    assert r.returncode == 9 and "exec_func_with_timeout failed." in s.log(), (r, s.log())


def test_certificate_of_another_ca(vc, s):
    other = vsphere.VSphere(s.c, "s1", listen=["127.0.0.3:443"], names=["vcbad"],
                            ips=["127.0.0.3"], label="vsphere-other", by="other")
    try:
        s.configure({"vcenter/host": "vcbad"})
        r = s.act("--deactive")
        assert r.returncode == 255, r
        assert "Context Connect failed." in s.log() or "curl_easy_perform" in s.log(), s.log()
        assert other.labels() == [], "the client sent a request past a certificate it " \
            "cannot trust"
    finally:
        other.stop()


# ----- direct host -------------------------------------------------------------------------
@pytest.fixture
def host(vc):
    vc.direct_host()
    return vc


def test_direct_host_registers_starts_and_stops(host):
    s = host
    # The file is registered on the first start; its power-on stops at a question.
    spec = world(s.ip, [], files={"[ds1] vm1/vm1.vmx": {
        "name": "vm1", "question_on_poweron": {"id": "_vmx1", "after_reads": 2}}},
        about=HOST_AGENT)
    s.sim.call("world", spec=spec)
    r = s.act()
    assert r.returncode == 0, (r, s.log())
    assert "is not FSID" in s.log()
    calls = after_init(s.calls())
    lookup = LOOKUP_HOST + [VM_PROPS, VM_PROPS]   # two datacenters, nothing found
    assert calls[:len(lookup)] == lookup, calls
    calls = calls[len(lookup):]
    register = ["RetrieveProperties SessionManager currentSession", "FindByIp",
                "RetrieveProperties HostSystem parent",
                "RetrieveProperties ComputeResource resourcePool",
                "RetrieveProperties ResourcePool name,resourcePool",
                "RegisterVM_Task", "CreateFilter"]
    assert calls[:len(register)] == register, calls
    calls = calls[len(register):]
    waits = 0
    while calls[0] == "WaitForUpdates":
        calls, waits = calls[1:], waits + 1
    assert waits >= 1 and calls[:4] == ["DestroyPropertyFilter", "CreateFilter",
                                        "WaitForUpdates", "DestroyPropertyFilter"], calls
    calls = calls[4:]
    assert calls[:4] == LOOKUP_HOST + [VM_PROPS], calls
    assert calls[4] == "PowerOnVM_Task", calls
    rest = calls[5:]
    assert rest[-1] == "AnswerVM", rest
    lookups = rest[:-1]
    # The question comes up at the second look-up after the power-on: one more finds it.
    assert lookups == (LOOKUP_HOST + [VM_PROPS]) * 3, lookups
    answer = s.entries("AnswerVM")[0]["params"]
    assert (answer["questionId"]["value"], answer["answerChoice"]["value"]) == ("_vmx1", "1")
    path = s.entries("RegisterVM_Task")[0]["params"]["path"]["value"]
    assert path == "[ds1] vm1/vm1.vmx"
    assert s.sim.vm("vm1")["power"] == "poweredOn" and s.sim.vm("vm1")["host"] == "esx1"

    # Registered and on: two lookups and nothing else.
    r = s.act()
    assert r.returncode == 0, (r, s.log())
    assert after_init(s.calls()) == (LOOKUP_HOST + [VM_PROPS]) * 2

    # The stop shuts the guest down, sees it off 2 s later, and unregisters it.
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    calls = after_init(s.calls())
    assert calls[:5] == LOOKUP_HOST + [VM_PROPS, "ShutdownGuest"], calls
    assert calls[-1] == "UnregisterVM", calls
    assert "vm1" not in s.sim.vms()


def test_direct_host_forced_stop_and_no_vcenter_migration(host):
    s = host
    s.sim.call("world", spec=world(s.ip, [vm("vm1")], about=HOST_AGENT))
    s.sim.call("delays", set={"shutdown": 600})
    s.direct_host(stoptimeout=2)
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    calls = s.calls()
    assert "PowerOffVM_Task" in calls and calls[-1] == "UnregisterVM", calls
    assert "vm1" not in s.sim.vms()

    s.sim.call("world", spec=world(s.ip, [vm("vm1")], about=HOST_AGENT))
    r = s.act("--migrate", "-d", "srv2")
    assert r.returncode == 15, r
    assert "vcenter is not be set, can not migrate" in s.log()


# ----- vCenter -----------------------------------------------------------------------------
def test_vcenter_migration(vc):
    s = vc
    r = s.act("--migrate", "-d", "srv2")
    assert r.returncode == 0, (r, s.log())
    calls = after_init(s.calls())
    lookup = LOOKUP_HOST + [VM_PROPS]
    assert calls[:4] == lookup, calls
    calls = calls[4:]
    migrate = calls[:calls.index("MigrateVM_Task") + 1]
    want = ["RetrieveProperties SessionManager currentSession", "FindByUuid", None,
            "FindByIp", "RetrieveProperties HostSystem parent",
            "RetrieveProperties ComputeResource resourcePool",
            "RetrieveProperties ResourcePool name,resourcePool", "ValidateMigration",
            "MigrateVM_Task"]
    assert len(migrate) == len(want) and all(
        w is None or m == w for m, w in zip(migrate, want)), migrate
    assert migrate[2].startswith("RetrieveProperties VirtualMachine"), migrate
    task = s.entries("MigrateVM_Task")[0]["params"]
    hosts = s.sim.call("state")["hosts"]
    assert task["host"]["value"] == ["HostSystem", hosts["esx2"]["id"]]
    assert task["priority"]["value"] == "defaultPriority"
    pool = task["pool"]["value"]
    assert pool[0] == "ResourcePool"
    assert s.sim.vm("vm1")["host"] == "esx2" and s.sim.vm("vm1")["pool"] == "Resources"
    log = s.sim.log(s.mark)
    at = [e["method"] for e in log].index("MigrateVM_Task")
    ip = [e for e in log[:at] if e["method"] == "FindByIp"][-1]["params"]["ip"]["value"]
    assert ip == ESX2

    s.sim.call("vm", name="vm1", set={"host": "esx1"})
    s.configure({"migratetimeout": 5})
    r = s.act("--migrate", "-d", "srv2")
    assert r.returncode == 10, r
    assert "Migration is not finished, but migrate timeout occured.(5)" in s.log()


def test_vcenter_migration_to_no_such_pool_or_host(vc):
    s = vc
    cases = [
        ({"vcenter/pool": "pool9"}, "srv2", "failed to get resourcePool."),
        ({}, "vcbad", "failed to lookup host."),   # an address no datacenter knows
    ]
    for params, dest, line in cases:
        s.configure(params)
        r = s.act("--migrate", "-d", dest)
        assert r.returncode == 10 and line in s.log(), (params, r, s.log())
        assert "MigrateVM_Task" not in s.calls(), s.calls()
    assert s.sim.vm("vm1")["host"] == "esx1"


def test_direct_host_skips_a_vm_of_the_same_file_on_another_host(host):
    s = host
    s.sim.call("world", spec=world(s.ip, [vm("vm0", host="esx2", path="[ds1] vm1/vm1.vmx"),
                                         vm("vm1")], about=HOST_AGENT))
    r = s.act("--deactive")
    assert r.returncode == 0 and "found 2 vms." in s.log(), (r, s.log())
    assert s.sim.vm("vm0")["power"] == "poweredOn"
    assert "vm1" not in s.sim.vms()   # shut down and unregistered


def test_vcenter_destination_by_address_and_unknown_api(vc):
    s = vc
    # "-d 198.18.5.1" names the first node whose first address begins with it: n12, whose
    # pool is pool1.
    s.configure({"migratetimeout": 5}, {"n12": {"vcenter/pool": "pool1"},
                                         "n1": {"vcenter/pool": "Resources"}},
                nodes=[("n12", "198.18.5.12"), ("n1", "198.18.5.1")])
    s.sim.call("delays", set={"migrate": 1})
    spec = world(s.ip, [vm("vm1")], about={"apiVersion": "6.5"})
    spec["datacenters"][0]["computes"][0]["hosts"][1]["ip"] = "198.18.5.1"
    s.sim.call("world", spec=spec)
    r = s.act("--migrate", "-d", "198.18.5.1")
    assert r.returncode == 10, (r, s.log())
    assert "ValidateMigration" not in s.calls(), s.calls()
    assert "MigrateVM_Task" in s.calls(), s.calls()
    state = s.sim.call("state")
    pool = s.entries("MigrateVM_Task")[0]["params"]["pool"]["value"][1]
    wait_for(lambda: s.sim.vm("vm1")["host"] == "esx2", 15, what="the VM moved")
    assert s.sim.vm("vm1")["pool"] == "pool1", (pool, state)


def test_vcenter_stop_at_server_shutdown(vc):
    s = vc
    s.guest_os(esxserverip=s.ip, stoptimeout=2)
    # The stop leaves the VM alone; the poll sees it running until the stop's time-out and
    # the forced stop leaves it too: a success with the VM running.
    r = s.act("--deactive", env=["MOX_FACTOR=SERVERSHUTDOWN"])
    assert r.returncode == 0, (r, s.log())
    calls = after_init(s.calls())
    assert set(calls) <= set(LOOKUP_HOST + [VM_PROPS]), calls
    assert s.sim.vm("vm1")["power"] == "poweredOn"

    s.guest_os(esxserverip=s.ip, stoptimeout=8)
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    calls = s.calls()
    assert "ShutdownGuest" in calls and "PowerOffVM_Task" not in calls, calls
    assert "UnregisterVM" not in calls, calls
    assert s.sim.vm("vm1")["power"] == "poweredOff"

    # Without a paired host the server's shutdown stops the VM as any stop does.
    s.sim.call("vm", name="vm1", set={"power": "poweredOn"})
    s.configure({"stoptimeout": 8})
    r = s.act("--deactive", env=["MOX_FACTOR=SERVERSHUTDOWN"])
    assert r.returncode == 0 and "ShutdownGuest" in s.calls(), (r, s.calls())
    assert s.sim.vm("vm1")["power"] == "poweredOff"


def test_vcenter_start_without_a_vm_or_a_path(vc):
    s = vc
    # Found by name nowhere, and no file to register: a failure, after the lookup alone.
    s.sim.call("world", spec=world(s.ip, [vm("vm2")]))
    r = s.act()
    assert r.returncode == 9, (r, s.log())
    assert after_init(s.calls()) == LOOKUP_HOST + [VM_PROPS, VM_PROPS], s.calls()


def test_host_and_vm_of_the_second_datacenter(vc):
    s = vc
    # The first datacenter knows neither the paired host's address nor the VM: both are
    # looked for in the second one too, and the stop goes on there.
    s.guest_os(esxserverip="198.18.1.14", vmname="vm5")
    s.sim.call("world", spec=world(s.ip, [vm("vm1"), vm("vm5", host="esx4")]))
    r = s.act("--deactive")
    assert r.returncode == 0, (r, s.log())
    calls = after_init(s.calls())
    assert calls[:7] == ["RetrieveProperties SessionManager currentSession", "FindByIp",
                         "FindByIp", "RetrieveProperties HostSystem parent", VM_PROPS,
                         VM_PROPS, "ShutdownGuest"], calls
    assert s.sim.vm("vm5")["power"] == "poweredOff"


# ----- registration by command line --------------------------------------------------------
def test_registration_by_command_line(vc):
    s = vc
    name = "a b'c"
    # The registration runs ssh and vim-cmd, two programs of the simulator's, within one
    # request's time: on a loaded machine their starts alone took over 8 s. The power
    # polls stay a second apart (the time divided by the retries).
    s.guest_os(esxserverip=ESX2, vmname=name, waitregistertime=0, reqtimeout=40,
               execretry=40)
    s.sim.call("delays", set={"migrate": 1})
    for output, code in [(None, 0), ("(vim.fault.Other) {\n   msg = \"no\"\n}\n", 9)]:
        s.sim.call("world", spec=world(s.ip, [vm(name, power="poweredOff")]))
        if output:
            s.sim.call("fault", method="vim-cmd", kind="output", text=output)
        r = s.act()
        assert r.returncode == code, (output, r, s.log())
        ssh = s.entries("ssh")
        assert len(ssh) == 1 and ssh[0]["params"]["argv"][:2] == [ESX2, "-C"], ssh
        cmd = s.entries("vim-cmd")
        assert cmd[0]["params"]["argv"] == [
            "solo/registervm", f"/vmfs/volumes/ds1/{name}/{name}.vmx"], cmd
        if code == 0:
            # AlreadyExists counted as done: the VM reached esx2 and runs there.
            assert (s.sim.vm(name)["host"], s.sim.vm(name)["power"]) == ("esx2", "poweredOn")


def test_registration_through_the_service_keeps_the_name(vc):
    s = vc
    # Not found: the datastore path is registered on the paired host, with the name's
    # markup characters as they are.
    name = 'v<&"1'
    s.guest_os(esxserverip=ESX2, vmname=name)
    s.sim.call("world", spec=world(s.ip, [vm("vm1")]))
    r = s.act()
    assert r.returncode == 0, (r, s.log())
    path = f"[ds1] {name}/{name}.vmx"
    entry = s.entries("RegisterVM_Task")[0]["params"]
    hosts = s.sim.call("state")["hosts"]
    assert (entry["path"]["value"], entry["host"]["value"]) == (
        path, ["HostSystem", hosts["esx2"]["id"]])
    assert (s.sim.vm(name)["host"], s.sim.vm(name)["power"]) == ("esx2", "poweredOn")


# ----- moxvmwcmd and moxvmw ----------------------------------------------------------------
def test_power_state_command(vc):
    s = vc
    s.sim.call("world", spec=world(s.ip, [vm("vm1"), vm("vm2", power="poweredOff"),
                                         vm("vm3", host="esx2"),
                                         vm("vm4", power="suspended"),
                                         vm("vm5", host="esx4")]))
    base = ["-u", "root", "-m", "vmw1", "-h", "vc", "-v"]
    cases = [
        (["-n", "vm1"], "10"),
        (["-n", "vm2"], "11"),
        (["-n", "vm3"], "11"),                           # on another host
        (["-n", "vm4"], "12"),                           # suspended
        (["-n", "x" * 33], ""),                          # too long: no output
        (["-n", "vm1", "-i", "1" * 46], ""),
        (["-x", "[ds1] vm2/vm2.vmx", "-n", "vm1"], "11"),  # the path wins
    ]
    s.shm("monreset", "vmw1")
    for words, out in cases:
        r = s.vmwcmd(*base, *words)
        assert (r.stdout, r.returncode) == (out, int(out or 12)), (words, r)
        if not out:
            # A start-up failure is the monitor's too.
            assert _mon(s)[::2] == (1, "initialize error occured."), (words, _mon(s))
            s.shm("monreset", "vmw1")
    trace = s.read("log/vmwcmd.log.cur")
    assert "vmw1" in trace and PASSWORD not in trace and s.packed not in trace, trace

    # With "-i" the monitored host is that address's: vm3's host esx2, and esx4 of the
    # second datacenter, whose address the first one does not know.
    for words in (["-n", "vm3", "-i", ESX2], ["-n", "vm5", "-i", "198.18.1.14"]):
        r = s.vmwcmd(*base, *words)
        assert (r.stdout, r.returncode) == ("10", 10), (words, r)

    # A service that fails after the login has not said that the VM is gone: unknown, never
    # off, or the monitor would recover a VM that runs.
    for method in ("RetrieveProperties SessionManager", "FindByIp", VM_PROPS):
        for fault in ({"kind": "drop"}, {"kind": "status", "status": 503},
                      {"kind": "soap", "code": "ServerFaultCode", "string": "busy"}):
            s.sim.call("fault", **{"method": method, "times": 0, **fault})
            r = s.vmwcmd(*base, "-n", "vm1")
            s.sim.call("clear_faults")
            assert (r.stdout, r.returncode) == ("12", 12), (method, fault, r)
    assert s.vmwcmd(*base, "-n", "vm1").stdout == "10"


def test_monitor_reports_changes_and_a_hang(vc):
    s = vc
    s.shm("monreset", "vmw1")
    s.write("log/vmw.log.cur", "")
    r = s.run([VMW, "--monitor", "-n", "vmw1"], timeout=60)
    assert r.returncode == 0, r
    try:
        wait_for(lambda: _mon(s)[0] == 10, 30, what="result 10")
        s.sim.call("vm", name="vm1", set={"power": "poweredOff"})
        wait_for(lambda: _mon(s)[0] == 11, 30, what="result 11")
        # The line is sent before the result is written, but the event daemon writes it
        # when it gets to it.
        s.wait_line("log/vmw.log.cur", "status changed: 0xa->0xb")
        assert s.read("log/vmw.log.cur").count("status changed") == 2, s.read("log/vmw.log.cur")
        # A reading that hangs at the service: its child is ended with it. A reading under
        # way when the fault is set may have been answered already; the hung one is the
        # reading whose call the service holds, and no other runs beside it.
        mark = s.sim.mark()
        s.sim.call("fault", method="RetrieveProperties VirtualMachine", kind="hang", times=0)
        wait_for(lambda: any(e["status"] == "held" for e in s.sim.log(mark)), 30,
                 what="a reading held at the service")
        hung = s.pids("moxvmwcmd")[0]
        argv = s.run(["cat", f"/proc/{hung}/cmdline"]).stdout.split("\0")
        assert PASSWORD not in argv and s.packed not in argv, argv
        wait_for(lambda: _mon(s)[0] == 13, 30, what="result 13")
        assert hung not in s.pids("moxvmwcmd")
    finally:
        s.sim.call("clear_faults")
        s.sim.call("release")
        pid = _mon(s)[1]
        if pid > 0:
            s.run(["kill", "-USR1", str(pid)])
            wait_for(lambda: not s.pids("moxvmw"), 40, what="moxvmw ended")


def _mon(s):
    f = dict(kv.split("=", 1) for kv in s.shm("mon", "vmw1").rstrip("\n").split(" ", 2))
    return int(f["ret"]), int(f["pid"]), f["descript"]
