"""moxvmw inside a simulated server: the launcher's faults, the daemon's registration and
results against libvirt's test driver (a node file each reading opens afresh), a reading
that hangs in the stand-in library, and the end on SIGUSR1."""

import os
import signal
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf, wait_for

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
VMSHM = os.path.join(BUILD, "test-bin", "vm-shm")
STANDIN = os.path.join(BUILD, "test-bin", "virt_standin.so")
LIBVIRT = "/usr/lib/x86_64-linux-gnu/libvirt.so.0"
VMW = f"{INSTALL_PATH}/bin/moxvmw"
NODE = f"{INSTALL_PATH}/work/node.xml"
SCRIPT = f"{INSTALL_PATH}/work/virt.script"

DOMAIN = """<node><domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
  <name>vm1</name><uuid>11111111-2222-3333-4444-555555555551</uuid><memory>8192</memory>
  <vcpu>1</vcpu><os><type>hvm</type></os><test:runstate>{state}</test:runstate></domain></node>
"""
RUNNING = "monitor success, virtual machine is running."
NOT_RUNNING = "monitor success, virtual machine is not running."


class VmwServer(ServerTree):
    def prepare(self):
        self.configure()
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.shm("setup", "g1", "vm1", "vmw1")

    def configure(self, vmtype=1, libpath=LIBVIRT, reqtimeout=5, interval=1):
        rsc = conf.fields({"vmtype": vmtype, "reqtimeout": reqtimeout, "starttimeout": 0,
                           "stoptimeout": 5, "vmname": "vm1", "libpath": libpath}, sep="/")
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

    def record(self):
        f = dict(kv.split("=", 1) for kv in self.shm("mon", "vmw1").rstrip("\n").split(" ", 2))
        return int(f["ret"]), int(f["pid"]), f["descript"]

    def start(self, *words):
        self.shm("monreset", "vmw1")
        self.write("log/vmw.log.cur", "")
        t0 = time.monotonic()
        env = ["env", f"LIBVIRT_DEFAULT_URI=test://{NODE}", f"VIRT_STANDIN={SCRIPT}"]
        r = self.run([*env, VMW, *words], timeout=60)
        r.seconds = time.monotonic() - t0
        return r

    def log_changes(self):
        return self.read("log/vmw.log.cur").count("status changed")

    def stop(self):
        pid = self.record()[1]
        if pid > 0:
            self.run(["kill", "-USR1", str(pid)])
            wait_for(lambda: not self.pids("moxvmw"), 40, what="moxvmw ended")


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        srv = VmwServer(c, "s1")
        srv.prepare()
        yield srv


@pytest.fixture
def vmw(s):
    s.write("work/node.xml", DOMAIN.format(state=1))
    yield s
    s.stop()
    s.configure()


def test_launcher_faults(vmw):
    s = vmw
    for words in (["-n", "vmw1"], ["--monitor", "-n", "vmw1", "x"], ["--monitor", "-n", "-x"]):
        r = s.start(*words)
        assert r.returncode == 1, (words, r)
    assert not s.pids("moxvmw")
    s.configure(vmtype=3)
    r = s.start("--monitor", "-n", "vmw1")
    assert r.returncode == 1, r
    assert s.record() == (1, 0, "initialize error occured.")
    assert not s.pids("moxvmw")


def test_running_then_stopped(vmw):
    s = vmw
    r = s.start("--monitor", "-n", "vmw1")
    assert r.returncode == 0 and r.seconds < 5, r
    wait_for(lambda: s.record()[0] == 10, 15, what="result 10")
    ret, pid, text = s.record()
    assert (text, s.pids("moxvmw")) == (RUNNING, [pid])
    s.write("work/node.xml", DOMAIN.format(state=5))
    t0 = time.monotonic()
    wait_for(lambda: s.record()[0] == 11, 1 + 6 + 2, what="result 11")
    assert time.monotonic() - t0 < 1 + 6 + 2
    assert s.record()[2] == NOT_RUNNING
    # Sent before the result was written; the event daemon writes it when it gets to it.
    s.wait_line("log/vmw.log.cur", "status changed: 0xa->0xb")
    time.sleep(4)  # several readings more, all of them 11
    assert s.log_changes() == 2, s.read("log/vmw.log.cur")
    s.stop()
    assert not s.pids("moxvmw")


def test_hung_reading_is_a_timeout(vmw):
    s = vmw
    s.configure(libpath=STANDIN, reqtimeout=2)
    s.write("work/virt.script", "state 1\nhang virDomainGetInfo\n")
    s.write("work/virt.script.log", "")
    r = s.start("--monitor", "-n", "vmw1")
    assert r.returncode == 0, r
    wait_for(lambda: s.record()[0] == 13, 15, what="result 13")
    assert s.record()[2] == "timeout occured."

    # Each hung reading is followed at once by the next, until three of them hang: then
    # no further one starts while they do, and the result stays 13.
    def hung():
        return s.read("work/virt.script.log").splitlines().count("virDomainGetInfo")

    wait_for(lambda: "3 readings still running" in s.read("log/vmw.log.cur"), 30,
             what="the readings held back")
    assert hung() == 3
    time.sleep(2 + 1)  # one more request time-out held back
    assert (hung(), s.record()[0]) == (3, 13)
