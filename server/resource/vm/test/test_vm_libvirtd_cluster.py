"""moxvm and moxvmw against a real libvirtd with its QEMU driver inside a simulated server
(label long): a diskless TCG guest that boots to nothing, so a shutdown request finds no
system to act on it. The daemon runs in a mount namespace of its own with its state on
tmpfs, its socket below the install path, and the QEMU user the package would create in a
passwd file of its own; the agent and the monitor are given its URI. Skipped, with the reason, where libvirtd cannot start
(scripts/setup --qemu installs it)."""

import os
import re
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from test_vm_cluster import LIBVIRT, VM, VmServer

LIBVIRTD = "/usr/sbin/libvirtd"
QEMU = "/usr/bin/qemu-system-x86_64"
WORK = f"{INSTALL_PATH}/work/libvirt"
URI = f"qemu:///system?socket={WORK}/libvirt-sock"
VMW = f"{INSTALL_PATH}/bin/moxvmw"
ASAN = "/lib/x86_64-linux-gnu/libasan.so.8"
TIRPC = "/lib/x86_64-linux-gnu/libtirpc.so.3"

GUEST = """<domain type='qemu'><name>vm1</name><uuid>11111111-2222-3333-4444-555555555551</uuid>
<memory unit='MiB'>32</memory><vcpu>1</vcpu>
<os><type arch='x86_64' machine='pc'>hvm</type></os><features><acpi/></features>
<devices><emulator>/usr/bin/qemu-system-x86_64</emulator><memballoon model='none'/></devices>
</domain>
"""
# No cgroups, per-guest namespaces, security driver or log daemon: nothing of this machine's
# own is touched, and the guest runs as root beside the daemon.
QEMU_CONF = """user = "root"
group = "root"
swtpm_user = "root"
swtpm_group = "root"
cgroup_controllers = [ ]
namespaces = [ ]
security_driver = "none"
stdio_handler = "file"
"""
DAEMON = ('mount -t tmpfs none /run && mount -t tmpfs none /var/log && '
          'mount -t tmpfs none /var/lib && mount -t tmpfs none /var/cache && '
          'mount -t tmpfs none /etc/libvirt && cp "$0/qemu.conf" /etc/libvirt/qemu.conf && '
          'mount --bind "$0/passwd" /etc/passwd && mount --bind "$0/group" /etc/group && '
          'echo "pid $$" && exec /usr/sbin/libvirtd --config "$0/libvirtd.conf"')


class LibvirtdServer(VmServer):
    def preload(self):
        """What a sanitized build needs before it loads libvirt: the address sanitizer
        finds the XDR functions it wraps only in the libraries of the start, and libvirt's
        remote driver reaches them in libtirpc, which it loads later; no preload for a
        plain build."""
        if "libasan" not in self.run(["ldd", VM], check=True).stdout:
            return []
        return [f"LD_PRELOAD={ASAN} {TIRPC}"]

    def vm(self, *words, uri=URI, user=None):
        self.shm("clear", "g1", "vm1")
        self.write("log/vm.log.cur", "")
        r = self.run(["env", *self.preload(), f"LIBVIRT_DEFAULT_URI={uri}", VM, *words],
                     timeout=120)
        return r

    def start_libvirtd(self):
        self.write("work/libvirt/libvirtd.conf",
                   f'unix_sock_dir = "{WORK}"\nauth_unix_rw = "none"\nauth_unix_ro = "none"\n'
                   'log_outputs = "3:stderr"\n')
        self.write("work/libvirt/qemu.conf", QEMU_CONF)
        passwd = self.run(["cat", "/etc/passwd"], check=True).stdout
        group = self.run(["cat", "/etc/group"], check=True).stdout
        self.write("work/libvirt/passwd",
                   passwd + "libvirt-qemu:x:64055:64055::/nonexistent:/usr/sbin/nologin\n")
        self.write("work/libvirt/group", group + "libvirt-qemu:x:64055:\nkvm:x:64056:\n")
        self.write("work/libvirt/vm1.xml", GUEST)
        self.daemon = self.c.start(self.name, ["unshare", "-m", "sh", "-c", DAEMON, WORK],
                                   name="libvirtd")
        try:
            wait_for(lambda: self.virsh("list").returncode == 0 or not self.daemon.running(),
                     30, what="libvirtd answering")
        except TimeoutError:
            pass
        if self.virsh("list").returncode != 0:
            return self.daemon.output()[-2000:] or "libvirtd did not answer"
        self.daemon_pid = int(re.search(r"^pid (\d+)", self.daemon.output(), re.M).group(1))
        r = self.virsh("define", f"{WORK}/vm1.xml")
        if r.returncode != 0:
            return r.stdout + r.stderr
        return None

    def virsh(self, *words):
        return self.run(["virsh", "-c", URI, *words], timeout=60)

    def state(self):
        return self.virsh("domstate", "vm1").stdout.strip()

    def end_libvirtd(self):
        self.virsh("destroy", "vm1")
        if self.daemon.running():
            self.run(["kill", "-TERM", str(self.daemon_pid)])
            self.daemon.wait(30)


@pytest.fixture(scope="module")
def s():
    for program in (LIBVIRTD, QEMU):
        if not os.path.exists(program):
            pytest.skip(f"{program} is not installed (scripts/setup --qemu installs it)")
    with cluster(["s1"], networks=["ic1"]) as c:
        srv = LibvirtdServer(c, "s1")
        srv.prepare()
        failed = srv.start_libvirtd()
        if failed:
            pytest.skip(f"libvirtd cannot start here: {failed}")
        yield srv
        srv.end_libvirtd()


def test_guest_that_ignores_its_shutdown(s):
    s.configure({"libpath": LIBVIRT, "stoptimeout": 3, "reqtimeout": 20})
    r = s.vm("--active", "-r", "vm1", "-g", "g1", uri=URI)
    assert (r.returncode, s.message()) == (0, ""), (r, s.log())
    assert s.state() == "running"
    r = s.vm("--active", "-r", "vm1", "-g", "g1", uri=URI)
    assert r.returncode == 0 and "VM has been running already." in s.log(), r

    s.shm("setup", "g1", "vm1", "vmw1")
    s.write("etc/mox.conf", s.read("etc/mox.conf").replace(
        "</resource></root>", '</resource><monitor><types name="vmw"/><vmw name="vmw1">'
        "<parameters><object>vm1</object></parameters><polling><interval>1</interval>"
        "<timeout>30</timeout></polling></vmw></monitor></root>"))
    s.shm("monreset", "vmw1")
    assert s.run(["env", *s.preload(), f"LIBVIRT_DEFAULT_URI={URI}", VMW, "--monitor", "-n",
                  "vmw1"],
                 timeout=60).returncode == 0
    try:
        wait_for(lambda: "ret=10 " in s.shm("mon", "vmw1"), 20, what="moxvmw's 10")
        # The shutdown request reaches no system: the poll gives up after stoptimeout and
        # the forced stop ends the guest.
        t0 = time.monotonic()
        r = s.vm("--deactive", "-r", "vm1", "-g", "g1", uri=URI)
        took = time.monotonic() - t0
        assert (r.returncode, s.message()) == (0, "Failed to stop virtual machine kvm."), r
        assert "trying force stop" in s.log() and 3 <= took < 20, (took, s.log())
        assert s.state() == "shut off"
        wait_for(lambda: "ret=11 " in s.shm("mon", "vmw1"), 20, what="moxvmw's 11")
    finally:
        pid = int(re.search(r"pid=(\d+)", s.shm("mon", "vmw1")).group(1))
        if pid > 0:
            s.run(["kill", "-USR1", str(pid)])
            wait_for(lambda: not s.pids("moxvmw"), 40, what="moxvmw ended")
