"""PID 1 of a simulated server (or of a cluster's hub namespace).

Started by `unshare` inside fresh namespaces. It gives the server its private mounts
(/proc, /opt with the install tree, /tmp, a /dev of its own), covers everything that could
stop or reboot the host with recording stand-ins, sets the hostname and brings lo up.
Then it reports its host PID (or the error) on the ready pipe and reaps orphans until
the harness kills it, which ends every process of the server with it.

    serverinit.py CONFIG.json READY_FD
"""

import ctypes
import fcntl
import json
import os
import signal
import socket
import stat
import struct
import sys

MS_RDONLY = 0x1
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_MOVE = 0x2000

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]


def mount(source, target, fstype=None, flags=0, data=None):
    def enc(s):
        return s.encode() if s is not None else None
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


def bind(source, target, readonly=False):
    mount(source, target, None, MS_BIND)
    if readonly:
        mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY)


def loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = fcntl.ioctl(s, siocgifflags, struct.pack("16sh22x", b"lo", 0))
        flags = struct.unpack("16sh22x", req)[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sh22x", b"lo", flags | iff_up))


def file_id(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


# Character devices by number; loop0-loop255 follow, the host's loop devices, so that
# losetup works inside and a device the kernel adds later is already there.
DEV_NODES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
             ("urandom", 1, 9), ("tty", 5, 0), ("ptmx", 5, 2), ("fuse", 10, 229),
             ("loop-control", 10, 237)]
DEV_LINKS = [("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")]


def private_dev():
    """A /dev of the server's own: nodes made here (mknod of a test or a daemon, such as a
    driver's node, stays in this server), the host's devpts, a fresh /dev/shm. Built aside
    on /opt and moved over the host's /dev, which still lends its devpts meanwhile."""
    dev = "/opt/.mox-dev"
    os.mkdir(dev)
    mount("mox-dev", dev, "tmpfs", MS_NOSUID, "mode=0755")
    nodes = [(name, stat.S_IFCHR, major, minor, 0o666) for name, major, minor in DEV_NODES]
    nodes += [(f"loop{n}", stat.S_IFBLK, 7, n, 0o660) for n in range(256)]
    for name, kind, major, minor, mode in nodes:
        os.mknod(f"{dev}/{name}", mode | kind, os.makedev(major, minor))
        os.chmod(f"{dev}/{name}", mode)  # past the umask
    for name, target in DEV_LINKS:
        os.symlink(target, f"{dev}/{name}")
    os.mkdir(f"{dev}/pts")
    bind("/dev/pts", f"{dev}/pts")
    os.mkdir(f"{dev}/shm")
    mount("mox-shm", f"{dev}/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    mount(dev, "/dev", None, MS_MOVE)
    os.rmdir(dev)


def prepare_server(cfg):
    # Every name of a final action, resolved: on Debian they all land on systemctl,
    # so one bind mount covers several names and the stand-in tells them apart.
    targets = sorted({os.path.realpath(p) for p in cfg["final_actions"] if os.path.exists(p)})

    mount("mox-opt", "/opt", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    os.makedirs(cfg["install_path"])
    bind(cfg["tree"], cfg["install_path"])
    disks_park = "/opt/.mox-disks"
    os.mkdir(disks_park)
    bind(cfg["disks"], disks_park)
    # The source and build trees stay visible at their paths even when they lie below
    # /tmp: parked on /opt while the private /tmp is mounted, then moved back.
    parked = []
    for n, keep in enumerate(cfg["keep"]):
        park = f"/opt/.mox-keep{n}"
        os.mkdir(park)
        bind(keep, park)
        parked.append((park, keep))
    mount("mox-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    for park, keep in parked:
        os.makedirs(keep)
        mount(park, keep, None, MS_MOVE)
        os.rmdir(park)
    private_dev()
    for target in targets:
        bind(cfg["standin"], target, readonly=True)
    # Files the kernel would act on when written (sysrq, watchdogs) become plain files.
    for path, standin in cfg["write_standins"]:
        if path.startswith("/dev/"):
            open(path, "a").close()
        bind(standin, path)
    # Identities taken before the harness directories are hidden below.
    expected = [(t, file_id(cfg["standin"])) for t in targets]
    expected += [(path, file_id(standin)) for path, standin in cfg["write_standins"]]
    # The server sees only its own harness directory (action log, job logs), at the
    # path where all clusters' directories live on the host.
    bind(cfg["harness_dir"], cfg["hide"])
    # The disk images stay at their host paths, where the kernel names a loop device's
    # backing file: a simulated driver writes there below a read-only device, as the
    # kernel driver's requests pass below that flag.
    os.makedirs(cfg["disks"], exist_ok=True)
    mount(disks_park, cfg["disks"], None, MS_MOVE)
    os.rmdir(disks_park)
    for path, ident in expected:
        if file_id(path) != ident:
            raise RuntimeError(f"stand-in not in place over {path}")
    socket.sethostname(cfg["hostname"])


def reap_forever():
    # SIGCHLD stays blocked and is taken with sigwaitinfo, so an exit between the last
    # waitpid and the wait cannot be missed.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
        signal.sigwaitinfo({signal.SIGCHLD})


def main():
    cfg_path, ready_fd = sys.argv[1], int(sys.argv[2])
    # Python turns SIGINT into an exception; PID 1 must not end on a stray ^C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        with open(cfg_path) as f:
            cfg = json.load(f)
        # Still the host's /proc here, so "self" names our PID as the harness sees it.
        host_pid = int(os.readlink("/proc/self"))
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
        if cfg["role"] == "server":
            prepare_server(cfg)
        loopback_up()
        os.chdir("/")
        reply = {"pid": host_pid}
    except Exception as e:  # reported to the harness, which tears the server down
        reply = {"error": f"{type(e).__name__}: {e}"}
    os.write(ready_fd, (json.dumps(reply) + "\n").encode())
    os.close(ready_fd)
    if "error" in reply:
        sys.exit(1)
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)
    reap_forever()


if __name__ == "__main__":
    main()
