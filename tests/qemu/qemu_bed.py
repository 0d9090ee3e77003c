"""The virtual-machine test bed: guests of Debian's kernel (the release the module was built
for) booted by qemu under software emulation, from an initramfs of busybox, the guest
modules that virtio disks and 9p need, and the driver modules. The host's /usr and /etc,
the source tree and the build tree are mounted read-only over 9p at their own paths, so
the host's programs run in the guest unchanged. Commands go over the serial console and
end with a marker that carries their exit status."""

import ctypes
import fcntl
import glob
import os
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

CACHE = os.environ.get("MOX_QEMU_CACHE", "/var/cache/mox-qemu")
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
READY = "MK-GUEST-READY"
BOOT_TIMEOUT = 240
# Guest modules the bed needs, with what they depend on; ext4 (and the crc32c its checksums
# need) for the file systems mounted on an NMP; overlay for a writable installed tree.
GUEST_MODULES = ["virtio_pci", "virtio_blk", "virtio_net", "9pnet_virtio", "9p",
                 "crc32c_generic", "ext4", "overlay"]
# kmod's commands in the guest's /kmod (not on its PATH: a test puts it first where it
# wants them).
KMOD_COMMANDS = ["insmod", "rmmod", "lsmod", "modprobe", "depmod", "modinfo"]
# A guest under KVM reaches its init within seconds, loaded or not; one that has not by
# then never will in useful time (a nested host whose /dev/kvm opens but whose guests
# crawl through the kernel's decompressor), and the guests run under TCG.
KVM_PROBE_SECONDS = 20
# The sanitizers' settings of the run, for the sanitized programs of a ci build that the
# guests run from the build tree.
GUEST_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS")
# How the guest kernel begins the report of a fault of its own.
CRASH_MARKS = (b"BUG:", b"Oops", b"general protection fault", b"WARNING:", b"Kernel panic")


def missing(text):
    """A piece of the bed is missing: the test skips with `text`, or fails where the build
    requires the bed (MOX_QEMU_BED, as CI builds), so that CI never passes without it."""
    import pytest
    if os.environ.get("MOX_QEMU_REQUIRED") == "1":
        pytest.fail(f"qemu bed required: {text}", pytrace=False)
    pytest.skip(text)


def modinfo(path):
    """The .modinfo fields of a module file (the key=value strings it carries)."""
    with open(path, "rb") as f:
        data = f.read()
    info = {}
    for key in (b"vermagic", b"depends", b"name"):
        m = re.search(b"\\x00" + key + b"=([^\\x00]*)\\x00", data)
        if m:
            info[key.decode()] = m.group(1).decode()
    return info


def module_release(ko):
    return modinfo(ko).get("vermagic", "").split(" ")[0]


def guest_kernel(release):
    """(vmlinuz, module directory) of the cached guest kernel, or None."""
    root = os.path.join(CACHE, f"linux-image-{release}")
    kernel = os.path.join(root, "boot", f"vmlinuz-{release}")
    mods = os.path.join(root, "lib", "modules", release)
    if os.path.isfile(kernel) and os.path.isdir(mods):
        return kernel, mods
    return None


def module_order(mods_dir, wanted):
    """Module files of `wanted` and their dependencies, each after what it needs. The
    unpacked image has no modules.dep (depmod writes it at installation): the
    dependencies come from each module's own list."""
    files = {}
    for path in glob.glob(os.path.join(mods_dir, "kernel", "**", "*.ko"), recursive=True):
        files[os.path.basename(path)[:-3].replace("-", "_")] = path
    order, seen = [], set()

    def visit(name):
        name = name.replace("-", "_")
        if name in seen:
            return
        seen.add(name)
        if name not in files:
            raise FileNotFoundError(f"guest module {name} not in {mods_dir}")
        for dep in filter(None, modinfo(files[name]).get("depends", "").split(",")):
            visit(dep)
        order.append(files[name])

    for w in wanted:
        visit(w)
    return order


class Cpio:
    """A newc archive, as the kernel unpacks an initramfs."""

    def __init__(self):
        self.parts = []
        self.ino = 1

    def _entry(self, name, mode, data=b"", nlink=1):
        name_b = name.encode() + b"\0"
        head = "070701" + "".join(f"{v:08X}" for v in (
            self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0))
        self.ino += 1
        blob = head.encode() + name_b
        blob += b"\0" * (-len(blob) % 4) + data
        blob += b"\0" * (-len(blob) % 4)
        self.parts.append(blob)

    def dir(self, name):
        self._entry(name, stat.S_IFDIR | 0o755, nlink=2)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def write(self, path):
        self._entry("TRAILER!!!", 0)
        with open(path, "wb") as f:
            f.write(b"".join(self.parts))


def init_script(mounts):
    lines = [
        "#!/bb/busybox sh",
        "/bb/busybox --install -s /bb",
        "export PATH=/bb:/usr/sbin:/usr/bin",
        "mount -t proc proc /proc",
        "mount -t sysfs sysfs /sys",
        "mount -t devtmpfs devtmpfs /dev",
        "mount -t tmpfs tmpfs /tmp",
    ] + [f"export {k}={shlex.quote(os.environ[k])}" for k in GUEST_ENV if k in os.environ] + [
        "for m in $(cat /mods/order); do insmod /mods/$m || echo MK-INSMOD-FAILED $m; done",
    ]
    # Cached: the host's programs start many times in a guest (Python took seconds every
    # time under TCG), and nothing the guest reads there changes under it; the files the
    # host writes for a guest during a run are new names, looked up afresh.
    for tag, path in mounts:
        lines.append(f"mkdir -p {path} && mount -t 9p -o trans=virtio,version=9p2000.L,ro,"
                     f"cache=loose,msize=262144 {tag} {path} || echo MK-MOUNT-FAILED {path}")
    lines += [
        "ln -s usr/lib /lib",
        "ln -s usr/lib64 /lib64",
        "stty -echo 2>/dev/null",
        f"echo {READY}",
        "export PS1= PS2=",
        # The command shell is not process 1: an interactive ash as init leaves its console
        # when orphans handed to it end (a daemon's double fork), and the kernel panics.
        # Process 1 only reaps.
        "sh </dev/console >/dev/console 2>&1 &",
        "while :; do wait; sleep 3600; done",
    ]
    return ("\n".join(lines) + "\n").encode()


def kmod_binary():
    """The guest's kmod (busybox's insmod takes no -f), unpacked into the cache, or None."""
    path = os.path.join(CACHE, "kmod", "bin", "kmod")
    return path if os.path.isfile(path) else None


def build_initramfs(path, mods_dir, driver_modules, mounts, files=()):
    """`files`: (directory, host file) pairs, each file put into that top-level directory of
    the guest as an executable (the host's own tree does not hold it)."""
    order = module_order(mods_dir, GUEST_MODULES)
    c = Cpio()
    dirs = ["bb", "proc", "sys", "dev", "tmp", "mods", "mnt", "root", "kmod"]
    for d in dirs + sorted({d for d, _ in files} - set(dirs)):
        c.dir(d)
    for d, host in files:
        with open(host, "rb") as f:
            c.file(f"{d}/{os.path.basename(host)}", f.read(), 0o755)
    with open(BUSYBOX, "rb") as f:
        c.file("bb/busybox", f.read(), 0o755)
    if kmod_binary():
        with open(kmod_binary(), "rb") as f:
            c.file("kmod/kmod", f.read(), 0o755)
        for name in KMOD_COMMANDS:
            c.symlink(f"kmod/{name}", "kmod")
    names = []
    for ko in order + list(driver_modules):
        name = os.path.basename(ko)
        with open(ko, "rb") as f:
            c.file(f"mods/{name}", f.read())
        if ko in order:
            names.append(name)
    c.file("mods/order", ("\n".join(names) + "\n").encode())
    c.file("init", init_script(mounts), 0o755)
    c.write(path)


class Guest:
    """One qemu guest. Disks: (name, image path, extra virtio-blk properties)."""

    def __init__(self, workdir, kernel, initrd, disks=(), nics=(), name="g1", append="",
                 wait=True):
        """`wait`: until the guest's shell is up; else the caller's wait_ready() waits
        (guests booting side by side)."""
        self.workdir = workdir
        self.name = name
        self.monitor_path = os.path.join(workdir, f"{name}.mon")
        self.console = b""
        self.serial = 0
        # Why the shell no longer answers: its commands run one after the other, so one that
        # overran its time would hold up every later one, and each would wait its own time.
        self.stuck = None
        argv = [QEMU, *accelerator(kernel), "-smp", "2", "-m", "1536", "-nographic",
                "-no-reboot", "-kernel", kernel, "-initrd", initrd,
                "-append", "console=ttyS0 printk.time=0 panic=-1 loglevel=3 " + append,
                "-serial", "stdio", "-monitor", f"unix:{self.monitor_path},server=on,wait=off",
                "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        for i, (tag, path) in enumerate(mounts_of_host()):
            argv += ["-virtfs", f"local,path={path},mount_tag={tag},security_model=none,"
                     f"readonly=on,id=fs{i}"]
        for disk, image, props in disks:
            # An image given as "blkdebug:CONFIG:IMAGE" fails the I/O its rules name.
            argv += ["-drive", f"if=none,id={disk},file={image},format=raw,cache=unsafe",
                     "-device", f"virtio-blk-pci,drive={disk}" + (f",{props}" if props else "")]
        for nic in nics:
            argv += nic
        # A guest outlives no test run: killed with the run (a time-out of its own) it
        # would go on taking the cores of the runs beside it.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        # A guest that connects to this one's links must find them listening: qemu makes
        # one attempt and leaves a refused link down for good, so a guest started beside
        # this one would boot without its link.
        listening = [int(part.rsplit(":", 1)[1]) for a in argv if a.startswith("socket,")
                     for part in a.split(",") if part.startswith("listen=")]
        try:
            self._wait_listening(listening)
        except BaseException:
            self.kill()
            raise
        if wait:
            self.wait_ready()

    def _wait_listening(self, ports, timeout=60.0):
        deadline = time.monotonic() + timeout
        while ports:
            if self.proc.poll() is not None:
                raise EOFError(f"{self.name} ended before its links listened")
            if set(ports) <= listening_ports():
                return
            if time.monotonic() > deadline:
                raise TimeoutError(f"{self.name}: links {ports} not listening after {timeout} s")
            time.sleep(0.05)

    def wait_ready(self):
        try:
            self._wait_text(READY, BOOT_TIMEOUT)
        except BaseException:
            self.kill()
            raise

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.proc.stdout], [], [], min(left, 1.0))
        if ready:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError(f"{self.name} ended:\n{self.crash()}")
            self.console += chunk
        return True

    def tail(self, n=4000):
        return self.console[-n:].decode(errors="replace")

    def crash(self, n=16000):
        """The console from the kernel's first report of a fault on (a panic's own lines
        come after it and would push it out of a plain tail), else its tail."""
        found = [i for i in (self.console.find(m) for m in CRASH_MARKS) if i >= 0]
        if not found:
            return self.tail()
        return self.console[min(found):min(found) + n].decode(errors="replace")

    def _wait_text(self, text, timeout, start=0):
        deadline = time.monotonic() + timeout
        needle = text.encode()
        while needle not in self.console[start:]:
            if not self._read(deadline):
                raise TimeoutError(f"{self.name}: no '{text}' in {timeout}s:\n{self.tail()}")
        return self.console.index(needle, start)

    def run(self, command, timeout=120):
        """(exit status, output) of one shell command in the guest, run in a subshell with
        its input from /dev/null. The guest's shell reads the console, and an ash that meets
        the end of a child of its own while it waits for input takes that for the end of its
        input and exits: what a command starts in the background is the subshell's, and goes
        to process 1 when the subshell ends, within the command. (What a command read from
        the console would be the commands after it.)"""
        if self.stuck:
            raise TimeoutError(f"{self.name}: not run, an earlier command never ended:\n"
                               f"{command}\n{self.stuck}")
        self.serial += 1
        n = self.serial
        start = len(self.console)
        # The marker is split in the command, so only its output matches.
        self.proc.stdin.write(f'( {command}\n) </dev/null\necho "MK-""END {n} $?"\n'.encode())
        self.proc.stdin.flush()
        pattern = re.compile(rb"MK-END %d (\d+)\r?\n" % n)
        deadline = time.monotonic() + timeout
        while not pattern.search(self.console, start):
            if not self._read(deadline):
                self.stuck = f"'{command}' ran past {timeout}s:\n{self.tail()}"
                raise TimeoutError(f"{self.name}: {self.stuck}")
        m = pattern.search(self.console, start)
        out = self.console[start:m.start()].decode(errors="replace").replace("\r", "")
        return int(m.group(1)), out

    def ok(self, command, timeout=120):
        rc, out = self.run(command, timeout)
        assert rc == 0, f"{command} -> {rc}:\n{out}"
        return out

    def dmesg(self):
        return self.ok("dmesg -r").splitlines()

    def reach(self, address):
        """Pings `address` until it answers, up to a minute: a first echo whose ARP request
        met a peer still bringing its link up goes unanswered."""
        self.ok(f"i=0; until ping -c 1 -W 5 {address}; do i=$((i + 1)); [ $i -lt 10 ] || "
                "exit 1; sleep 1; done", timeout=120)

    def monitor(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(30)
            s.connect(self.monitor_path)
            s.sendall(command.encode() + b"\n")
            time.sleep(0.2)
            return s.recv(65536).decode(errors="replace")

    def wait_exit(self, timeout):
        """qemu's exit status once the guest has ended (kept reading its console)."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            try:
                if not self._read(deadline):
                    raise TimeoutError(f"{self.name} still runs:\n{self.tail()}")
            except EOFError:
                break
        return self.proc.wait(timeout=30)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)

    def exit(self):
        """Ends the guest through the debug-exit port: qemu exits with 3."""
        if self.proc.poll() is None:
            self.proc.stdin.write(b"printf '\\001' | dd of=/dev/port bs=1 seek=244 count=1\n")
            self.proc.stdin.flush()
            try:
                return self.wait_exit(60)
            except TimeoutError:
                self.proc.kill()
        return self.proc.wait(timeout=30)


def _die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def kvm_boots(kernel):
    """Whether `kernel` boots to its init under KVM with the host's CPU model, within
    KVM_PROBE_SECONDS: a guest of one CPU from an initramfs of busybox alone."""
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
    except OSError:
        return False
    with tempfile.TemporaryDirectory(prefix="mox-kvm-probe-") as work:
        c = Cpio()
        for d in ("bb", "proc", "sys", "dev"):
            c.dir(d)
        with open(BUSYBOX, "rb") as f:
            c.file("bb/busybox", f.read(), 0o755)
        c.file("init", b"#!/bb/busybox sh\n/bb/busybox echo MK-KVM-UP\n"
               b"/bb/busybox poweroff -f\n", 0o755)
        initrd = os.path.join(work, "probe.cpio")
        c.write(initrd)
        argv = [QEMU, "-accel", "kvm", "-cpu", "host", "-smp", "1", "-m", "256", "-display",
                "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-kernel", kernel,
                "-initrd", initrd, "-append", "console=ttyS0 panic=-1 loglevel=3"]
        try:
            out = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, timeout=KVM_PROBE_SECONDS).stdout
        except subprocess.TimeoutExpired:
            return False
    return b"MK-KVM-UP" in out


def accelerator(kernel):
    """qemu's accelerator arguments: KVM with the host's CPU where a probe guest of `kernel`
    boots under it, else TCG. MOX_QEMU_ACCEL=kvm|tcg skips the probe. The answer is kept
    for the machine's boot, so that the probe runs once however many guests and runs."""
    tcg = ["-accel", "tcg,thread=multi"]
    kvm = ["-accel", "kvm", "-cpu", "host"]
    forced = os.environ.get("MOX_QEMU_ACCEL", "")
    if forced in ("kvm", "tcg"):
        return kvm if forced == "kvm" else tcg
    with open("/proc/sys/kernel/random/boot_id") as f:
        key = f"{f.read().strip()} {os.path.realpath(kernel)}"
    # One file for every run on this machine: the second run waits for the first's probe.
    path = os.path.join(tempfile.gettempdir(), "mox-qemu-accel")
    with open(os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644),
              "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        kept = dict(line.rsplit(" ", 1) for line in f.read().splitlines() if " " in line)
        if key not in kept:
            kept[key] = "kvm" if kvm_boots(kernel) else "tcg"
            f.seek(0)
            f.truncate()
            f.write("".join(f"{k} {v}\n" for k, v in kept.items()))
    return kvm if kept[key] == "kvm" else tcg


def prepare(work, ko_dir, modules=("mirkern.ko",)):
    """(kernel, initramfs) of a bed with the driver `modules` of `ko_dir`, or a text
    saying what is missing."""
    tools = tools_missing()
    if tools:
        return f"not installed: {tools} (scripts/setup)"
    kos = [os.path.join(ko_dir, m) for m in modules]
    if not all(os.path.isfile(ko) for ko in kos):
        return f"{', '.join(modules)} not built (no kernel headers)"
    release = module_release(kos[0])
    found = guest_kernel(release)
    if not found:
        return (f"no guest kernel of the module's release {release} in {CACHE} "
                "(scripts/setup)")
    kernel, mods = found
    initrd = os.path.join(work, "initramfs.cpio")
    build_initramfs(initrd, mods, kos, mounts_of_host())
    return kernel, initrd


def bench_bed(root, argv):
    """For a bench run as `bench [build dir]` from source tree `root`: (build tree,
    mirkern.ko, guest kernel, its module directory), the trees' variables set for the
    guests' mounts."""
    build = os.path.realpath(argv[1] if len(argv) > 1 else
                             os.path.join(root, "build", "default"))
    os.environ["MOX_SOURCE_DIR"] = root
    os.environ["MOX_BUILD_DIR"] = build
    ko = os.path.join(build, "server", "mirror", "mirkern", "ko", "mirkern.ko")
    release = module_release(ko)
    found = guest_kernel(release)
    if not found:
        raise SystemExit(f"no guest kernel {release} (scripts/setup --qemu)")
    return (build, ko) + found


def listening_ports():
    """The host's TCP ports in the LISTEN state on 127.0.0.1 or any address."""
    found = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state = fields[1], fields[3]
            addr, port = local.split(":")
            if state == "0A" and addr in ("0100007F", "00000000"):
                found.add(int(port, 16))
    return found


def socket_nics(index, ports):
    """qemu arguments of guest `index`'s NICs, one socket link over host loopback per port
    (eth0 on the first): guest 0 listens, the others connect."""
    return [["-netdev", f"socket,id=ic{k + 1}," + (f"listen=127.0.0.1:{port}" if index == 0
                                                   else f"connect=127.0.0.1:{port}"),
             "-device", f"virtio-net-pci,netdev=ic{k + 1},mac=52:54:00:00:0{k + 1}:0{index + 1}"]
            for k, port in enumerate(ports)]


def mounts_of_host():
    """(9p tag, path) pairs: the host's system directories and the trees of this build."""
    out = [("usr", "/usr"), ("etc", "/etc")]
    for i, key in enumerate(("MOX_SOURCE_DIR", "MOX_BUILD_DIR")):
        path = os.environ.get(key)
        if path:
            out.append((f"tree{i}", os.path.realpath(path)))
    return out


def tools_missing():
    return [t for t in (QEMU, BUSYBOX) if not shutil.which(t) and not os.path.exists(t)]
