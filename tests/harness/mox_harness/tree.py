"""One simulated server's install tree as a test sees it from the host: files written into
it, commands run inside the server, its processes found and killed."""

import os
import shutil
import threading

from .cluster import INSTALL_PATH, HarnessError, wait_for

DRIVER_STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                           "driver-stubs", "driver-stub")
DRIVER_COMMANDS = ("insmod", "rmmod", "mknod", "rm", "lsmod")


class ServerTree:
    def __init__(self, c, name):
        self.c, self.name = c, name
        self.tree = os.path.join(c.dir, "servers", name, "tree")

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def write(self, rel, text, mode=0o644):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if text == "" and os.path.isfile(p):
            # Emptied where it is: a log that the daemons hold open and append to must stay
            # the file they write, or their next lines go to a replaced one nobody reads.
            os.truncate(p, 0)
            os.chmod(p, mode)
            return
        if os.path.islink(p) or (os.path.exists(p) and not os.path.isfile(p)):
            # A link or a device: written where it leads, as it always was.
            with open(p, "w") as f:
                f.write(text)
            os.chmod(p, mode)
            return
        # Replaced whole: a program starting meanwhile (one an event starts, a monitor's run)
        # reads the old file or the new one, never an emptied or half-written one.
        tmp = os.path.join(os.path.dirname(p),
                           f".{os.path.basename(p)}.{os.getpid()}.{threading.get_ident()}.tmp")
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, p)

    def read(self, rel):
        """A file of the tree as text; "" while it does not exist."""
        try:
            with open(self.path(rel), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def mark(self, rel):
        """Where a file of the tree ends now: what `wait_line` reads starts there."""
        try:
            return os.path.getsize(self.path(rel))
        except FileNotFoundError:
            return 0

    def wait_line(self, rel, text, since=0, timeout=10.0, what=None):
        """The first whole line holding `text` that the file gained after `since` (a
        `mark`), waited for. A daemon's log line is written by the event daemon after the
        call that caused it has returned, so a look right after the action may come first.
        A file emptied after the mark is read from its start."""
        def line():
            try:
                with open(self.path(rel), "rb") as f:
                    f.seek(0, os.SEEK_END)
                    f.seek(since if f.tell() >= since else 0)
                    data = f.read().decode(errors="replace")
            except FileNotFoundError:
                return None
            whole = data[:data.rfind("\n") + 1]
            return next((ln for ln in whole.splitlines() if text in ln), None)
        return wait_for(line, timeout, what=what or f"{text!r} in {self.name}'s {rel}")

    def run(self, argv, **kw):
        return self.c.exec(self.name, argv, **kw)

    def pids(self, program):
        return self.c.program_pids(self.name, program)

    def kill_programs(self, programs, clear_ipc=False):
        """SIGKILL every process of the programs, wait until they are gone; with clear_ipc
        also remove the server's System V objects and IPC key files."""
        for program in programs:
            for pid in self.pids(program):
                self.run(["kill", "-9", str(pid)])
        wait_for(lambda: not any(self.pids(p) for p in programs), 10)
        if clear_ipc:
            self.run(["sh", "-c", "ipcrm -a; rm -f " + INSTALL_PATH + "/work/ipc/*"])

    def use_mirkern_sim(self):
        """Put the test build of libmoxmdfunc that talks to this server's mirkern-sim (its
        socket at work/mirkern.sock) in place of the installed one, so the programs that
        link the library run against the simulator."""
        build = os.environ["MOX_BUILD_DIR"]
        lib = self.path("lib", "libmoxmdfunc.so.1.0")
        shutil.copyfile(os.path.join(build, "lib-simdriver", "libmoxmdfunc.so.1.0"), lib)

    def use_driver_stubs(self):
        """Puts the driver commands' stand-ins (tests/tools/driver-stubs) in the tree's
        stub-bin, over this server's mirkern-sim and nmp-fuse, and returns the PATH that
        finds them first, for the programs that load the driver."""
        build = os.environ["MOX_BUILD_DIR"]
        os.makedirs(self.path("stub-bin"), exist_ok=True)
        with open(self.path("stub-bin", "stub.env"), "w") as f:
            f.write(f"INST={INSTALL_PATH}\n"
                    f"SIM={os.path.join(build, 'test-bin', 'mirkern-sim')}\n"
                    f"FUSE={os.path.join(build, 'test-bin', 'nmp-fuse')}\n")
        for name in DRIVER_COMMANDS:
            shutil.copyfile(DRIVER_STUB, self.path("stub-bin", name))
            os.chmod(self.path("stub-bin", name), 0o755)
        path = f"{INSTALL_PATH}/stub-bin:/usr/sbin:/usr/bin:/sbin:/bin"
        self.check_driver_stubs(path)
        return path

    def check_driver_stubs(self, path):
        """Refuses (HarnessError) unless insmod, rmmod and mknod found along `path` inside
        the server are the stand-ins: a driver module must never reach the host's kernel."""
        names = ["insmod", "rmmod", "mknod"]
        r = self.run(["env", f"PATH={path}", "sh", "-c",
                      'for n; do command -v "$n" || echo "(none)"; done', "sh", *names])
        found = r.stdout.split()
        want = [f"{INSTALL_PATH}/stub-bin/{n}" for n in names]
        if found != want:
            raise HarnessError(f"{self.name}: driver commands along {path} are {found}, "
                               f"not the stand-ins")

    def stop_driver_stubs(self):
        """What the stand-ins left loaded, undone (loop devices detached, nmp-fuse unmounted,
        the simulator ended): the loop devices are the host's and outlive the server. For a
        module's teardown, whatever its cases left."""
        for name in DRIVER_COMMANDS:
            for kind in ("exit", "sleep"):
                p = self.path("work", f"stub-{kind}-{name}")
                if os.path.exists(p):
                    os.unlink(p)
        if any(os.path.exists(self.path("work", f)) for f in ("mirkern-sim.pid", "nmp-loops")):
            self.run([f"{INSTALL_PATH}/stub-bin/rmmod", "mirkern"])
