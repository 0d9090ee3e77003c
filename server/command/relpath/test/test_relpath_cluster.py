"""moxrelpath in simulated servers (own PID and mount namespaces, proven before anything
is released): victims by working directory, open descriptor, mapping and argument below a
tmpfs at /tmp/a are killed, a bystander in /tmp/ab lives; a rerun finds nothing; usage
errors; the time-out; and "/" in a server of its own leaves only the server's init."""

import os

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

RELPATH = f"{INSTALL_PATH}/bin/moxrelpath"
USAGE = "\nUsage: moxrelpath <path>  : kill process\n\n"
MAPPER = ("import mmap, time\n"
          "f = open('/tmp/a/lib', 'r+b')\n"
          "m = mmap.mmap(f.fileno(), 0)\n"
          "f.close()\n"
          "print('mapped', flush=True)\n"
          "time.sleep(1000)\n")


def prepare(c, server):
    """A configuration to load, and proof that the server has its own PID namespace."""
    ServerTree(c, server).write("etc/mox.conf", "<root><cluster><name>r</name></cluster></root>\n")
    prove_own_pid_namespace(c, server)


def prove_own_pid_namespace(c, server):
    inside = c.exec(server, ["readlink", "/proc/self/ns/pid"], check=True).stdout.strip()
    assert inside != os.readlink("/proc/self/ns/pid")
    init = c.exec(server, ["cat", "/proc/1/cmdline"], check=True).stdout
    assert "serverinit" in init, init


@pytest.fixture(scope="module")
def c():
    with cluster(["r1"], networks=["ic1"]) as c:
        prepare(c, "r1")
        c.exec("r1", "mkdir -p /tmp/a /tmp/ab && mount -t tmpfs none /tmp/a && "
                     "mkdir /tmp/a/sub && echo data > /tmp/a/f && "
                     "head -c 8192 /dev/zero > /tmp/a/lib", check=True)
        yield c


def victims(c):
    jobs = {
        "cwd": c.start("r1", ["sh", "-c", "cd /tmp/a/sub && exec sleep 1000"]),
        "fd": c.start("r1", ["sh", "-c", "exec sleep 1000 3</tmp/a/f"]),
        "map": c.start("r1", ["python3", "-c", MAPPER]),
        "arg": c.start("r1", ["python3", "-c", "import time; time.sleep(1000)", "/tmp/a/x"]),
    }
    bystander = c.start("r1", ["sh", "-c", "cd /tmp/ab && exec sleep 1000"])
    wait_for(lambda: "mapped" in jobs["map"].output(), 20, what="mapping in place")
    return jobs, bystander


def test_victims_are_killed_and_the_bystander_lives(c):
    jobs, bystander = victims(c)
    try:
        r = c.exec("r1", [RELPATH, "/tmp/a/"])
        assert (r.returncode, r.stdout) == (1, "Some process was killed.\n"), r
        for what, job in jobs.items():
            wait_for(lambda: not job.running(), 10, what=f"{what} victim killed")
        assert bystander.running()
        r = c.exec("r1", [RELPATH, "/tmp/a"])
        assert (r.returncode, r.stdout) == (0, ""), r
        assert bystander.running()
    finally:
        bystander.popen.kill()


@pytest.mark.parametrize("args, code, out", [
    (["rel"], 7,
     "Specify an absolute path as the destination of the files to be collected.\n" + USAGE),
    (["/" + "x" * 1023], 7,
     "Specify an absolute path as the destination of the files to be collected.\n" + USAGE),
    ([], 16, USAGE + "Invalid option.\n"),
    (["/tmp/a", "/tmp/ab"], 16, USAGE + "Invalid option.\n"),
    (["--HELP"], 0, USAGE + "  path  kill process of specified path.\n\n"),
])
def test_arguments(c, args, code, out):
    r = c.exec("r1", [RELPATH, *args])
    assert (r.returncode, r.stdout) == (code, out), r


def test_timeout(c):
    tree = ServerTree(c, "r1")
    pol = tree.path("etc/policy/relpath.pol")
    with open(pol) as f:
        original = f.read()
    tree.write("etc/policy/relpath.pol", original.replace("<timeout>60</timeout>",
                                                          "<timeout>0</timeout>"))
    try:
        # A zero time-out kills the scan at the parent's first look, unless the scan has
        # already reported: on a loaded machine it sometimes has, so a few tries.
        for _ in range(5):
            r = c.exec("r1", [RELPATH, "/tmp/a"])
            if r.returncode != 0:
                break
        assert (r.returncode, r.stdout) == (8, "Command timeout.\n"), r
    finally:
        tree.write("etc/policy/relpath.pol", original)


def test_root_path_leaves_only_init(c):
    with cluster(["r2"], networks=["ic1"]) as c2:
        prepare(c2, "r2")
        sleepers = [c2.start("r2", ["sleep", "1000"]) for _ in range(3)]
        r = c2.exec("r2", [RELPATH, "/"])
        assert r.returncode == 1, r
        for job in sleepers:
            wait_for(lambda: not job.running(), 10, what="sleeper killed")
        left = c2.exec("r2", ["ps", "-eo", "pid=,args="], check=True).stdout.splitlines()
        assert len(left) == 2, left  # the server's init and this very ps
        assert left[0].split()[0] == "1" and "serverinit" in left[0], left
