"""moxevent inside a simulated server, started by a parent that waits for its readiness
signal: lines of two writer processes reach the module's file between its banners, and
after kill -9 and a new start the modules known before are registered again from the
log settings segment."""

import os

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
SEND = os.path.join(BUILD, "test-bin", "moxlogsend")
SERVER = "s1"
DAEMON = f"{INSTALL_PATH}/bin/moxevent"

# The parent: blocks SIGUSR1, starts the daemon (with its own mask clear) and waits for
# the daemon's readiness signal; prints the daemon's PID and leaves it running.
PARENT = r"""
import signal, subprocess, sys, time
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
out = open(sys.argv[2], "ab")
child = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                         start_new_session=True,
                         preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_SETMASK, []))
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    info = signal.sigtimedwait([signal.SIGUSR1], 0.1)
    if info is not None and info.si_pid == child.pid:
        print(child.pid)
        sys.exit(0)
    if child.poll() is not None:
        sys.exit(f"moxevent exited {child.returncode}")
child.kill()
sys.exit("moxevent did not report readiness")
"""

# Sends one raw line record over the daemon's socket, with no registration before it.
RAW_LINE = r"""
import os, socket, struct, sys
body = struct.pack("!i512s", 4, sys.argv[2].encode())
rec = struct.pack("!16s16si32sii", b"tovi00001", b"evt10", 3, sys.argv[1].encode(),
                  os.getpid(), os.getpid()) + body
rec += bytes(2156 - len(rec))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(rec, sys.argv[3] + "/tmp/sockevent")
"""


@pytest.fixture(scope="module")
def c():
    with cluster([SERVER]) as c:
        c.check_standins(SERVER)
        tree = os.path.join(c.dir, "servers", SERVER, "tree")
        with open(os.path.join(tree, "etc", "mox.conf"), "w") as f:
            f.write("<root><cluster><name>test</name></cluster></root>\n")
        yield c


def tree_file(c, rel):
    try:
        with open(os.path.join(c.dir, "servers", SERVER, "tree", rel)) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start_daemon(c):
    r = c.exec(SERVER, ["python3", "-c", PARENT, DAEMON, "/tmp/moxevent.out"])
    assert r.returncode == 0, r.stderr + c.exec(SERVER, ["cat", "/tmp/moxevent.out"]).stdout
    return int(r.stdout)


def gone(c, pid):
    return c.exec(SERVER, ["test", "-e", f"/proc/{pid}"]).returncode != 0


def test_writers_banners_and_reregistration_after_kill(c):
    pid = start_daemon(c)
    r = c.exec(SERVER, f"{SEND} -t clmod -n 100 'I writer one' & a=$!; "
                       f"{SEND} -t clmod -n 100 'I writer two' & b=$!; wait $a && wait $b")
    assert r.returncode == 0, r.stderr

    wait_for(lambda: tree_file(c, "log/clmod.log.cur").count("***** END [") == 2, 20,
             what="both deregistrations")
    log = tree_file(c, "log/clmod.log.cur")
    assert log.count("I writer one") == 100
    assert log.count("I writer two") == 100
    lines = log.splitlines()
    first_start = next(i for i, l in enumerate(lines) if l.startswith("***** START ["))
    first_line = next(i for i, l in enumerate(lines) if "I writer " in l)
    assert first_start < first_line
    assert lines[-1].startswith("***** END [")

    c.exec(SERVER, ["kill", "-KILL", str(pid)], check=True)
    wait_for(lambda: gone(c, pid), 20, what="moxevent to end")

    pid = start_daemon(c)
    # No registration is sent: the daemon knows the module from the segment it left.
    for kind in ("clmod", "stranger"):
        c.exec(SERVER, ["python3", "-c", RAW_LINE, kind, "I after restart\n", INSTALL_PATH],
               check=True)
    wait_for(lambda: "I after restart" in tree_file(c, "log/clmod.log.cur"), 20,
             what="the line of the re-registered module")
    after = tree_file(c, "log/clmod.log.cur")[len(log):]
    assert after.index("***** START [") < after.index("I after restart")
    assert "[ref=1]" in after
    assert not os.path.exists(os.path.join(c.dir, "servers", SERVER, "tree", "log",
                                           "stranger.log.cur"))

    c.exec(SERVER, ["kill", "-USR1", str(pid)], check=True)
    wait_for(lambda: gone(c, pid), 20, what="orderly stop")
