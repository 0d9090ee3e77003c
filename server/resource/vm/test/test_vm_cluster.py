"""moxvm inside a simulated server: the command-line and settings faults with their exit
codes and messages, the KVM row against libvirt's own test driver (a node file that each
connection reads afresh), and against the scripted stand-in library: a guest that stays
up after its shutdown, failed status reads, a hung call, a migration's destination."""

import os
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf, wait_for

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
VMSHM = os.path.join(BUILD, "test-bin", "vm-shm")
STANDIN = os.path.join(BUILD, "test-bin", "virt_standin.so")
LIBVIRT = "/usr/lib/x86_64-linux-gnu/libvirt.so.0"
VM = f"{INSTALL_PATH}/bin/moxvm"
NODE = f"{INSTALL_PATH}/work/node.xml"
SCRIPT = f"{INSTALL_PATH}/work/virt.script"
UUID2 = "11111111-2222-3333-4444-555555555552"

DOMAIN = """<domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
  <name>{name}</name><uuid>{uuid}</uuid><memory>8192</memory><vcpu>1</vcpu>
  <os><type>hvm</type></os><test:runstate>{state}</test:runstate></domain>"""


def node_file(states):
    doms = "".join(DOMAIN.format(name=n, uuid=f"11111111-2222-3333-4444-55555555555{i + 1}",
                                 state=s) for i, (n, s) in enumerate(states.items()))
    return f"<node>{doms}</node>\n"


class VmServer(ServerTree):
    def prepare(self):
        self.configure({})
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.shm("setup", "g1", "vm1")

    def configure(self, params, drop=()):
        p = {"vmtype": 1, "reqtimeout": 5, "starttimeout": 0, "stoptimeout": 5,
             "vmname": "vm1", "libpath": LIBVIRT, **params}
        for k in drop:
            p.pop(k)
        body = conf.fields(p, sep="/")
        self.write("etc/mox.conf", '<?xml version="1.0"?>\n<root><cluster><name>c1</name>'
                   '</cluster><server name="s1"><priority>0</priority></server>'
                   f'<resource><types name="vm"/><vm name="vm1"><parameters>{body}'
                   "</parameters></vm></resource></root>\n")

    def shm(self, *args):
        r = self.run([VMSHM, *args])
        assert r.returncode == 0, f"vm-shm {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def message(self):
        return self.shm("show", "g1", "vm1").rstrip("\n")

    def vm(self, *words, uri=f"test://{NODE}", user=None):
        self.shm("clear", "g1", "vm1")
        self.write("log/vm.log.cur", "")
        env = ["env", f"LIBVIRT_DEFAULT_URI={uri}", f"VIRT_STANDIN={SCRIPT}"]
        pre = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups"] if user else []
        t0 = time.monotonic()
        r = self.run([*pre, *env, VM, *words], timeout=120)
        r.seconds = time.monotonic() - t0
        return r

    def act(self, action="--active", *extra, **kw):
        return self.vm(action, "-r", "vm1", "-g", "g1", *extra, **kw)

    def log(self):
        return self.read("log/vm.log.cur")

    def calls(self):
        return self.read("work/virt.script.log").splitlines()

    def script(self, text):
        self.write("work/virt.script", text)
        self.write("work/virt.script.log", "")


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        srv = VmServer(c, "s1")
        srv.prepare()
        yield srv


@pytest.fixture
def test_driver(s):
    s.write("work/node.xml", node_file({"vm1": 5, "vm2": 1}))
    yield s
    s.configure({})


def test_command_line_and_settings_faults(s):
    s.configure({})
    cases = [
        # words, settings, settings dropped, exit, message
        (["--active", "-r", "vm1", "-g", "g1", "x"], {}, (), 7, ""),
        (["--migrate", "-r", "vm1", "-g", "g1"], {}, (), 7, "Parameter is invalid."),
        (["-d", "s2", "--migrate", "-r", "vm1", "-g", "g1"], {}, (), 7, ""),
        (["--deactive", "-r", "vm1", "-g", "g1"], {}, ("reqtimeout",), 8,
         "Initialize error occured."),
        (["--active", "-r", "vm1", "-g", "g1"], {"vmtype": 3}, (), 8,
         "Initialize error occured."),
        # The ESX and XenServer rows without their settings refuse them.
        (["--active", "-r", "vm1", "-g", "g1"], {"vmtype": 2}, (), 8,
         "Initialize error occured."),
        (["--active", "-r", "vm1", "-g", "g1"], {"vmtype": 0}, (), 8,
         "Initialize error occured."),
    ]
    for words, params, drop, code, message in cases:
        s.configure(params, drop)
        r = s.vm(*words)
        assert (r.returncode, s.message()) == (code, message), (words, params, drop, r)
    s.configure({})
    r = s.act(user=65534)
    assert r.returncode == 6, r
    # A configuration that cannot be loaded: 1, and nothing is written for the resource.
    s.shm("clear", "g1", "vm1")
    s.write("etc/mox.conf", "not a configuration\n")
    r = s.run([VM, "--active", "-r", "vm1", "-g", "g1"])
    s.configure({})
    assert (r.returncode, s.message()) == (1, ""), r


def test_test_driver(test_driver):
    s = test_driver
    r = s.act()
    assert (r.returncode, s.message()) == (0, ""), r
    s.configure({"vmname": "vm2"})
    r = s.act()
    assert r.returncode == 0 and "VM has been running already." in s.log(), r
    # The shutdown ends the guest at once: the poll's first check sees it off.
    r = s.act("--deactive")
    assert (r.returncode, s.message()) == (0, ""), r
    assert "function(stop) ret:20" in s.log(), s.log()
    assert "stopping vm(kvm) is finished." in s.log() and "force stop" not in s.log()
    s.configure({"vmname": "vm1"})
    r = s.act("--deactive")
    assert r.returncode == 0 and "VM has been halted already." in s.log(), r
    s.configure({"vmname": "", "uuid": UUID2})
    r = s.act()
    assert r.returncode == 0 and f"uuid is [{UUID2}]" in s.log(), r
    assert "VM has been running already." in s.log()
    for params, code, line in [({"vmname": ""}, 8, "vmname and uuid's length both are zero."),
                               ({"libpath": ""}, 7, "library path does not exist."),
                               ({"libpath": "/nonexistent/libvirt.so"}, 13, "dlopen "),
                               # A library without the table's first name.
                               ({"libpath": "/lib/x86_64-linux-gnu/libc.so.6"}, 13,
                                "dlsym(virConnectOpen) error"),
                               ({"vmname": "vm9"}, 9, "fail to look for domain.")]:
        s.configure(params)
        r = s.act()
        assert r.returncode == code and line in s.log(), (params, r, s.log())


@pytest.fixture
def standin(s):
    s.configure({"libpath": STANDIN})
    yield s
    s.configure({})


def test_stop_that_does_not_end(standin):
    s = standin
    s.configure({"libpath": STANDIN, "stoptimeout": 3})
    s.script("state 1\nafter_shutdown 1\n")
    r = s.act("--deactive")
    assert (r.returncode, s.message()) == (0, "Failed to stop virtual machine kvm."), r
    assert 3 <= r.seconds < 10, r.seconds
    assert "virDomainDestroy" in s.calls()

    s.configure({"libpath": STANDIN, "stoptimeout": 3, "forcestop": 0})
    s.script("state 1\nafter_shutdown 1\n")
    r = s.act("--deactive")
    assert (r.returncode, s.message()) == (11, "Failed to stop virtual machine kvm."), r
    assert "virDomainDestroy" not in s.calls()


def test_failed_checks_end_the_poll_at_the_sixth(standin):
    s = standin
    s.configure({"libpath": STANDIN, "stoptimeout": 60, "forcestop": 0, "execretry": 5})
    # The stop's own reading succeeds; every check after it fails.
    s.script("state 1\nafter_shutdown 1\nfail virDomainGetInfo 2\n")
    r = s.act("--deactive")
    assert r.returncode == 11, r
    assert s.calls().count("virDomainGetInfo") == 7, s.calls()
    assert r.seconds < 30


def test_failed_forced_stop(standin):
    s = standin
    s.configure({"libpath": STANDIN, "stoptimeout": 1})
    s.script("state 1\nafter_shutdown 1\nfail virDomainDestroy\n")
    r = s.act("--deactive")
    assert (r.returncode, s.message()) == (11, "Failed to forcestop virtual machine kvm."), r


def test_hung_create_ends_by_the_deadline(standin):
    s = standin
    s.configure({"libpath": STANDIN, "reqtimeout": 2, "starttimeout": 1})
    s.script("state 5\nhang virDomainCreate\n")
    r = s.act()
    assert (r.returncode, s.message()) == (9, "Failed to start virtual machine kvm."), r
    assert 3 <= r.seconds < 3 + 5, r.seconds
    assert "pthread_cond_timedwait() timeout" in s.log()


def test_migration_destination(standin):
    s = standin
    s.script("state 1\n")
    r = s.act("--migrate", "-d", "srv2")
    assert (r.returncode, s.message()) == (0, ""), r
    assert "virConnectOpen qemu+ssh://srv2/system" in s.calls()
    assert "virDomainMigrate flags=1" in s.calls()

    s.script("state 1\n")
    r = s.act("--migrate", "-d", "srv2?command=/x")
    assert (r.returncode, s.message()) == (10, "Failed to migrate virtual machine kvm."), r
    assert not [c for c in s.calls() if c.startswith("virConnectOpen")], s.calls()
