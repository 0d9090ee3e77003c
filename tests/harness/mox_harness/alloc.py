"""What a test takes from the host, handed out per run.

Two test runs on one machine (two clones, or a run beside the demo) must never meet: every
name the host holds for everybody (a directory, a loop device, a cluster) comes from here.

    RUN_DIR                 this run's harness directory: $MOX_HARNESS_DIR if set, else
                            /run/mox-harness-<checkout>-<hash>, one per checkout, so that two
                            clones' defaults differ while a shell in one checkout still finds
                            the clusters its tests made
    name(prefix)            "<prefix><pid>-<n>": no other live process on this machine
                            holds it (a cluster's name, a file's)
    loop_attach(path, sector=512, partitions=False)
                            a loop device over the file, found and bound in one call,
                            read-write whatever an earlier holder left; "/dev/loopN"
    loop_release(dev)       its read-only flag cleared, then detached
    release_loops(prefix)   every loop device whose backing file lies below prefix,
                            found through the kernel (a test that died between attach and
                            any record of it still leaves nothing behind)

A loop device bound inside a simulated server over a file of the server's own mounts (a
FUSE file) cannot be told apart once the server is gone; the driver commands' stand-ins
therefore hold such a device open with auto-clear set, so that it goes with the server.
"""

import glob
import hashlib
import itertools
import os
import subprocess
import time

_CHECKOUT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "..", "..", ".."))


def _default_run_dir():
    tag = hashlib.sha1(_CHECKOUT.encode()).hexdigest()[:8]
    base = "".join(ch if ch.isalnum() or ch in "_.-" else "_"
                   for ch in os.path.basename(_CHECKOUT))[:32]
    return f"/run/mox-harness-{base}-{tag}"


RUN_DIR = os.environ.get("MOX_HARNESS_DIR") or _default_run_dir()
_serial = itertools.count(1)


def name(prefix):
    """A name no other live process on this machine holds: PIDs are unique while they run,
    and the serial tells this process's names apart."""
    return f"{prefix}{os.getpid()}-{next(_serial)}"


def _run(argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise OSError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


def loop_attach(path, sector=512, partitions=False):
    """A loop device over `path`. losetup finds a free device and binds it in one call and
    retries when another process took that device first, so two runs never share one. A
    device whose earlier holder died with it read-only would come back read-only (the flag
    is the block device's and outlives a detach): cleared here."""
    argv = ["losetup", "--find", "--show", "--sector-size", str(sector)]
    if partitions:
        argv.append("--partscan")
    dev = _run(argv + [path]).stdout.strip()
    _run(["blockdev", "--setrw", dev], check=False)
    return dev


def loop_release(dev):
    """Detaches `dev`, its read-only flag cleared first (else the next attachment of that
    device inherits it)."""
    _run(["blockdev", "--setrw", dev], check=False)
    _run(["losetup", "-d", dev], check=False)


def _loops_below(prefix):
    found = []
    for backing in glob.glob("/sys/block/loop*/loop/backing_file"):
        try:
            with open(backing) as f:
                path = f.read().strip()
        except OSError:
            continue
        if path.startswith(prefix):
            found.append("/dev/" + backing.split("/")[3])
    return found


def release_loops(prefix, timeout=10.0):
    """Detaches every loop device backed by a file below `prefix` (a directory of ours),
    and waits until the kernel has: a device still open elsewhere (udev probing it after a
    change) is only marked for detaching at its last close."""
    prefix = prefix.rstrip("/") + "/"
    for dev in _loops_below(prefix):
        loop_release(dev)
    deadline = time.monotonic() + timeout
    while _loops_below(prefix) and time.monotonic() < deadline:
        time.sleep(0.05)
