"""The XenServer rows of moxvm and moxvmw inside a simulated server (s1): the SDK stand-in
posts every call through the driver's own HTTPS transport to the pool service stand-in
(tests/tools/xen-service) on 127.0.0.1 and 127.0.0.2, whose certificate the test CA signs;
an "xe" script on the agent's PATH logs its words. The pool has hosts s1 (this server) and
s2 and the VMs each case writes into the service's state."""

import json
import os
import re
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf, wait_for
from mox_harness.appmon import SYSTEM_BUNDLE, TESTCA

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
SOURCE = os.environ["MOX_SOURCE_DIR"]
VMSHM = os.path.join(BUILD, "test-bin", "vm-shm")
PACK = os.path.join(BUILD, "test-bin", "vmctrl-call")
SDK = os.path.join(BUILD, "test-bin", "xen_sdk_standin.so")
SERVICE = os.path.join(SOURCE, "tests", "tools", "xen-service", "xen-service")
VM = f"{INSTALL_PATH}/bin/moxvm"
VMW = f"{INSTALL_PATH}/bin/moxvmw"
XEBIN = f"{INSTALL_PATH}/work/xebin"
PASSWORD = "pool pw"
UUID1 = "aaaaaaaa-0000-0000-0000-000000000001"
# The pool command line: logs its words, ends with the status in work/xe.status (0 without).
XE = """#!/bin/sh
echo "$*" >> {inst}/work/xe.log
exit "$(cat {inst}/work/xe.status 2>/dev/null || echo 0)"
""".format(inst=INSTALL_PATH)


def pool(**vms):
    """State of the pool: VMs as name=(state, host, other_config) or a list of those."""
    out = {}
    for name, spec in vms.items():
        for i, (state, host, cfg) in enumerate(spec if isinstance(spec, list) else [spec]):
            n = len(out) + 1
            out[f"OpaqueRef:vm{n}"] = {
                "uuid": UUID1 if n == 1 else f"aaaaaaaa-0000-0000-0000-00000000000{n}",
                "name_label": name, "power_state": state,
                "resident_on": f"OpaqueRef:{host}" if host else "OpaqueRef:NULL",
                "other_config": cfg}
    return out


class XenServer(ServerTree):
    def prepare(self):
        self.write("work/xebin/xe", XE, 0o755)
        self.packed = ""
        self.configure()
        self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.shm("setup", "g1", "vm1", "vmw1")
        self.packed = self.run([PACK, "pack", PASSWORD], check=True).stdout.strip()
        ca = f"{INSTALL_PATH}/work/ca"
        self.run([TESTCA, "init", ca], check=True)
        # The test CA's bundle in the place of the system's trusted list, in this server.
        self.run(["mount", "--bind", f"{ca}/bundle.crt", SYSTEM_BUNDLE], check=True)
        for name, by in (("pool", "ca"), ("rogue", "other")):
            self.run([TESTCA, "issue", ca, name, "--by", by, "--ip", "127.0.0.1", "--ip",
                      "127.0.0.2"], check=True)
        self.good = (f"{ca}/pool.crt", f"{ca}/pool.key")
        self.bad = (f"{ca}/rogue.crt", f"{ca}/rogue.key")
        self.service = None
        self.configure()

    # ----- the pool service ----------------------------------------------------------
    def serve(self, cert):
        if self.service is not None:
            self.service.stop()
        self.service = self.c.start(self.name, [
            SERVICE, f"{INSTALL_PATH}/work/xen.json", f"{INSTALL_PATH}/work/xen.log",
            cert[0], cert[1], "127.0.0.1", "127.0.0.2"], name="xen-service")
        wait_for(lambda: "ready" in self.service.output() or not self.service.running(), 20,
                 what="xen-service ready")
        assert self.service.running(), self.service.output()
        self.service.pid = int(re.search(r"^pid (\d+)", self.service.output(), re.M).group(1))
        self.service.stop = lambda job=self.service: self.end_service(job)

    def end_service(self, job):
        if job.running():
            self.run(["kill", "-TERM", str(job.pid)])
            job.wait(20)

    def set_pool(self, vms, **extra):
        st = {"user": "root", "password": PASSWORD,
              "hosts": {"OpaqueRef:h1": "s1", "OpaqueRef:h2": "s2"}, "vms": vms, **extra}
        self.write("work/xen.json", json.dumps(st))
        self.write("work/xen.log", "")
        self.write("work/xe.log", "")

    def state(self):
        return json.loads(self.read("work/xen.json"))

    def vm_state(self, ref="OpaqueRef:vm1"):
        v = self.state()["vms"][ref]
        return v["power_state"], v["resident_on"]

    def requests(self):
        return self.read("work/xen.log").splitlines()

    def methods(self):
        return [line.split()[1] for line in self.requests()]

    # ----- the agent and the monitor ---------------------------------------------------
    def configure(self, interval=1, **params):
        p = {"vmtype": 2, "reqtimeout": 5, "starttimeout": 0, "stoptimeout": 5,
             "vmname": "vm1", "uuid": "", "libpath": SDK, "username": "root",
             "password": self.packed, **params}
        rsc = conf.fields(p, sep="/")
        self.write("etc/mox.conf", '<?xml version="1.0"?>\n<root><cluster><name>c1</name>'
                   '</cluster><server name="s1"><priority>0</priority></server>'
                   f'<resource><types name="vm"/><vm name="vm1"><parameters>{rsc}'
                   '</parameters></vm></resource><monitor><types name="vmw"/>'
                   '<vmw name="vmw1"><parameters><object>vm1</object></parameters>'
                   f"<polling><interval>{interval}</interval><timeout>30</timeout></polling>"
                   "</vmw></monitor></root>\n")

    def shm(self, *args):
        r = self.run([VMSHM, *args])
        assert r.returncode == 0, f"vm-shm {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def message(self):
        return self.shm("show", "g1", "vm1").rstrip("\n")

    def act(self, action="--active", *extra, timeout=120):
        self.shm("clear", "g1", "vm1")
        self.write("log/vm.log.cur", "")
        t0 = time.monotonic()
        r = self.run(["env", f"PATH={XEBIN}:/usr/sbin:/usr/bin:/sbin:/bin", VM, action, "-r",
                      "vm1", "-g", "g1", *extra], timeout=timeout)
        r.seconds = time.monotonic() - t0
        return r

    def log(self):
        return self.read("log/vm.log.cur")

    def record(self):
        f = dict(kv.split("=", 1) for kv in self.shm("mon", "vmw1").rstrip("\n").split(" ", 2))
        return int(f["ret"]), int(f["pid"]), f["descript"]

    def monitor(self):
        self.shm("monreset", "vmw1")
        self.write("log/vmw.log.cur", "")
        return self.run([VMW, "--monitor", "-n", "vmw1"], timeout=60)

    def stop_monitor(self):
        pid = self.record()[1]
        if pid > 0 and self.pids("moxvmw"):
            self.run(["kill", "-USR1", str(pid)])
            wait_for(lambda: not self.pids("moxvmw"), 40, what="moxvmw ended")


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        srv = XenServer(c, "s1")
        srv.prepare()
        srv.set_pool(pool(vm1=("Halted", None, {})))
        srv.serve(srv.good)
        yield srv
        srv.stop_monitor()
        srv.service.stop()


@pytest.fixture
def x(s):
    yield s
    s.configure()
    if not s.service.running():
        s.serve(s.good)


def test_settings_faults(x):
    # A password of 256 characters does not fit the agent's field: the unpacking's 2.
    too_long = x.run([PACK, "pack", "p" * 256], check=True).stdout.strip()
    cases = [
        # settings, exit, trace
        ({"libpath": ""}, 8, "libpath(path=/root/resource/vm@vm1/parameters/libpath) is NULL"),
        ({"username": ""}, 8, "username(path="),
        ({"password": ""}, 8, "password(path="),
        ({"vmname": ""}, 8, "vmname and UUID are both NULL."),
        ({"libpath": "/nonexistent/sdk.so"}, 13, "dlopen(/nonexistent/sdk.so) error"),
        ({"password": too_long}, 2, "unpack password failed.(errno=2)"),
    ]
    x.set_pool(pool(vm1=("Halted", None, {})))
    for params, code, line in cases:
        x.configure(**params)
        r = x.act()
        assert (r.returncode, x.message()) == (code, "Initialize error occured."), (params, r)
        assert line in x.log(), (params, x.log())
    assert x.requests() == []
    assert PASSWORD not in x.log()


def test_login_at_a_pool_member_goes_to_the_master(x):
    x.set_pool(pool(vm1=("Halted", None, {})), master="127.0.0.2")
    r = x.act()
    assert (r.returncode, x.message()) == (0, ""), (r, x.log())
    reqs = x.requests()
    assert reqs[0] == "127.0.0.1 session.login_with_password root 1.6", reqs
    assert len(reqs) > 3 and all(line.startswith("127.0.0.2 ") for line in reqs[1:]), reqs
    assert x.vm_state() == ("Running", "OpaqueRef:h1")
    assert "Start VM successfully." in x.log()


def test_start(x):
    # Resident on s2, which is gone: its power state is reset and it starts here.
    x.set_pool(pool(vm1=("Running", "h2", {})))
    r = x.act()
    assert (r.returncode, x.message()) == (0, ""), (r, x.log())
    assert x.methods().count("VM.start_on") == 2, x.requests()
    assert "VM.power_state_reset" in x.methods() and "host.enable" in x.methods()
    assert x.vm_state() == ("Running", "OpaqueRef:h1")
    # Running here already.
    x.write("work/xen.log", "")
    r = x.act()
    assert r.returncode == 0 and "VM has been started already!" in x.log(), (r, x.log())
    assert "VM.power_state_reset" not in x.methods()
    # By UUID.
    x.configure(vmname="", uuid=UUID1)
    x.set_pool(pool(vm1=("Halted", None, {})))
    r = x.act()
    assert r.returncode == 0 and x.vm_state() == ("Running", "OpaqueRef:h1"), r
    assert f"VM.get_by_uuid {UUID1}" in x.read("work/xen.log")
    # Any other failure of the start.
    x.configure()
    x.set_pool(pool(vm1=("Halted", None, {})), fail={"VM.start_on": ["VM_REQUIRES_SR", "x"]})
    r = x.act()
    assert (r.returncode, x.message()) == (9, "Failed to start virtual machine xenserver."), r
    assert "Start VM failed(VM_REQUIRES_SR)." in x.log()
    # A start that is never answered: 18 by the deadline, the worker left behind.
    x.configure(reqtimeout=2)
    x.set_pool(pool(vm1=("Halted", None, {})), hang=["VM.start_on"])
    r = x.act()
    x.set_pool(pool(vm1=("Halted", None, {})))
    assert (r.returncode, x.message()) == (18, "Failed to start virtual machine xenserver."), r
    # The unanswered call is released only after the agent has ended.
    assert 2 <= r.seconds < 2 + 15, r.seconds
    # Released, the call still starts the VM and writes the pool back: awaited here, or that
    # write can land on the next test's pool.
    wait_for(lambda: x.vm_state()[0] == "Running", 20, what="the released start")


def test_a_name_shared_by_two_vms(x):
    x.set_pool(pool(vm1=[("Halted", None, {}), ("Halted", None, {"a": "b"})]))
    line = "There are 2 VMs named vm1. Please use UUID to retry."
    for words, code in [(["--active"], 9), (["--deactive"], 11),
                        (["--migrate", "-d", "s2"], 10)]:
        x.configure(forcestop=0)
        r = x.act(*words)
        assert r.returncode == code and line in x.log(), (words, r, x.log())
    assert "VM.start_on" not in x.methods() and "VM.clean_shutdown" not in x.methods()
    x.configure()
    assert x.monitor().returncode == 0
    try:
        wait_for(lambda: x.record()[0] == 12, 20, what="result 12")
        assert x.record()[2] == "failed to get virtual machine status."
    finally:
        x.stop_monitor()


def test_stop(x):
    # Running on s2: the stop is left to the poll, whose first check finds it elsewhere.
    x.set_pool(pool(vm1=("Running", "h2", {})))
    r = x.act("--deactive")
    assert (r.returncode, x.message()) == (0, ""), (r, x.log())
    assert "VM is not running on localhost !" in x.log()
    assert not {"VM.clean_shutdown", "VM.hard_shutdown"} & set(x.methods()), x.requests()
    assert x.vm_state() == ("Running", "OpaqueRef:h2")
    # Running here.
    x.set_pool(pool(vm1=("Running", "h1", {})))
    r = x.act("--deactive")
    assert (r.returncode, x.message()) == (0, ""), (r, x.log())
    assert x.vm_state() == ("Halted", "OpaqueRef:NULL") and "VM.hard_shutdown" not in x.methods()
    # Halted already.
    r = x.act("--deactive")
    assert r.returncode == 0 and "VM has been halted already." in x.log(), (r, x.log())
    # Staying up after its shutdown: the forced stop after stoptimeout.
    x.configure(stoptimeout=2)
    x.set_pool(pool(vm1=("Running", "h1", {})), stays_up=True)
    r = x.act("--deactive")
    assert (r.returncode, x.message()) == (0, "Failed to stop virtual machine xenserver."), r
    assert "Stop VM successfully." in x.log() and x.vm_state()[0] == "Halted"
    assert r.seconds >= 2, r.seconds


def test_migration(x):
    x.set_pool(pool(vm1=("Running", "h1", {})))
    r = x.act("--migrate", "-d", "s2")
    assert (r.returncode, x.message()) == (10, "Failed to migrate virtual machine xenserver."), r
    assert "Could not find any config field." in x.log()
    assert "VM.pool_migrate" not in x.methods()
    x.set_pool(pool(vm1=("Running", "h1", {"live": "true"})))
    r = x.act("--migrate", "-d", "s2")
    assert (r.returncode, x.message()) == (0, ""), (r, x.log())
    assert "127.0.0.1 VM.pool_migrate OpaqueRef:vm1 OpaqueRef:h2 live=true" in x.requests()
    assert x.vm_state() == ("Running", "OpaqueRef:h2")
    r = x.act("--migrate", "-d", "s9")
    assert r.returncode == 10 and "Could not find any host named s9." in x.log(), r


def test_service_certificate_of_another_ca(x):
    x.serve(x.bad)
    try:
        x.set_pool(pool(vm1=("Halted", None, {})))
        r = x.act()
        assert (r.returncode, x.message()) == (9, "Failed to start virtual machine xenserver."), r
        assert "Login session failed(TRANSPORT_FAULT)." in x.log(), x.log()
        assert x.requests() == [] and x.vm_state()[0] == "Halted"
    finally:
        x.serve(x.good)


def test_monitor(x):
    x.set_pool(pool(vm1=("Running", "h1", {})))
    r = x.monitor()
    assert r.returncode == 0, r
    # Each result may take the monitor's tries, each a few calls to the SDK stand-in, which
    # a loaded machine stretches well past a quiet one's seconds.
    try:
        wait_for(lambda: x.record()[0] == 10, 60, what="result 10")
        assert x.record()[2] == "monitor success, virtual machine is running."
        assert "127.0.0.1 session.login_with_password root 1.7" in x.requests()
        assert x.methods().count("session.login_with_password") == 1
        st = x.state()
        st["vms"]["OpaqueRef:vm1"]["resident_on"] = "OpaqueRef:h2"
        x.write("work/xen.json", json.dumps(st))
        wait_for(lambda: x.record()[0] == 11, 60, what="result 11")
        assert x.record()[2] == "monitor success, virtual machine is not running."
        # Transport faults: each try logs in again, the tries used up give 12.
        st["fail"] = {"VM.get_by_name_label": ["TRANSPORT_FAULT"]}
        x.write("work/xen.json", json.dumps(st))
        wait_for(lambda: x.record()[0] == 12, 60, what="result 12")
        assert x.methods().count("session.login_with_password") >= 1 + 4, x.requests()
        # A reading that hangs past reqtimeout is left with the session it holds; the next
        # one, at once, logs in afresh.
        mark = len(x.methods())
        del st["fail"]
        st["hang"] = ["VM.get_record"]
        x.write("work/xen.json", json.dumps(st))
        wait_for(lambda: x.record()[0] == 13, 60, what="result 13")
        assert x.record()[2] == "timeout occured."
        wait_for(lambda: x.methods()[mark:].count("VM.get_record") >= 2, 60,
                 what="the reading after the hung one")
        after = x.methods()[mark:]
        first = after.index("VM.get_record")
        assert "session.login_with_password" in after[first:after.index("VM.get_record",
                                                                        first + 1)], after
        del st["hang"]
        st["vms"]["OpaqueRef:vm1"]["power_state"] = "Halted"
        x.write("work/xen.json", json.dumps(st))
        wait_for(lambda: x.record()[0] == 11, 60, what="result 11 after the hang")
    finally:
        x.stop_monitor()
    assert PASSWORD not in x.read("log/vmw.log.cur")


def test_failed_takeover_command(x):
    x.configure(reqtimeout=1)
    x.set_pool(pool(vm1=("Halted", None, {})), hang=["session.login_with_password"])
    x.write("work/xe.status", "3")
    try:
        r = x.act()
        xe = x.read("work/xe.log").splitlines()
    finally:
        x.run(["rm", "-f", f"{INSTALL_PATH}/work/xe.status"])
        x.set_pool(pool(vm1=("Halted", None, {})))
    assert (r.returncode, x.message()) == (9, "Failed to start virtual machine xenserver."), r
    assert xe == ["pool-emergency-transition-to-master"], xe
    assert "execute xe pool-emergency-transition-to-master failed." in x.log(), x.log()


@pytest.mark.timed
def test_unanswered_login_takes_the_pool_over(x):
    x.configure(reqtimeout=5, execretry=1, starttimeout=0)
    x.set_pool(pool(vm1=("Halted", None, {})), hang=["session.login_with_password"])
    r = x.act(timeout=180)
    xe = x.read("work/xe.log").splitlines()
    x.set_pool(pool(vm1=("Halted", None, {})))  # lets the hung requests end
    assert (r.returncode, x.message()) == (18, "Failed to start virtual machine xenserver."), r
    assert xe == ["pool-emergency-transition-to-master", "pool-recover-slaves"], xe
    # Two logins of 5 s, the 20-s pause between the commands, 15 s after the last login.
    assert 44 <= r.seconds < 60, r.seconds
    assert x.log().count("session login timeout occurred!") == 2, x.log()
