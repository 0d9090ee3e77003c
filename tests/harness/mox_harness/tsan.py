"""pytest plugin for a cluster test run against the ThreadSanitizer build. The tsan build's
ctest loads it for every cluster test (`ctest --preset tsan-long`: the rc, rm and nm
suites); by hand:

    cmake --preset tsan && cmake --build --preset tsan -j4
    ctest --test-dir build/tsan -R '^stage_install_tree$'
    MOX_STAGE=build/tsan/stage MOX_BUILD_DIR=$PWD/build/tsan MOX_SOURCE_DIR=$PWD \\
    PYTHONPATH=tests/harness MOX_TIME_SCALE=4 MOX_TSAN_DIR=/some/dir \\
        python3 -m pytest -p mox_harness.fixtures -p mox_harness.tsan FILE

Every program of the run writes its reports below the run directory at
tsan-<pid of the test process>/. Inside a server that path is the server's own harness
directory (the rest of the run directory is hidden there), which lives on the host: a
report stays when its process, or the whole server, is killed, stops or reboots, and
process ids that repeat between servers or between boots of one server never share a file.
The reports are moved to MOX_TSAN_DIR/<cluster>/<server>/ when a server is killed, before
it boots again and when the cluster goes (once all its processes have ended); what
programs outside the servers wrote goes to MOX_TSAN_DIR/host/ at the end of the run.

A report does not change a program's exit status (tests judge statuses): the run fails
instead, naming every file that holds one and the test that was running when it was found.
"""

import os
import re
import shutil

import pytest

from . import alloc
from .cluster import Cluster

OUT = os.environ.get("MOX_TSAN_DIR", "")
REPORTS = os.path.join(alloc.RUN_DIR, f"tsan-{os.getpid()}")
DEFAULTS = "halt_on_error=0:exitcode=0:log_exe_name=1:second_deadlock_stack=1:history_size=4"
# Options given by hand are kept, but the reports must go where they are collected from.
os.environ["TSAN_OPTIONS"] = ":".join(
    o for o in (DEFAULTS, os.environ.get("TSAN_OPTIONS"), f"log_path={REPORTS}/report") if o)
REPORT = re.compile(r"^(?:==\d+==)?(?:WARNING|ERROR|FATAL): ThreadSanitizer.*$", re.M)

_found = []           # (file, first line of its first report, test running when moved)
_test = ["(outside a test)"]


def _move_reports(source, into):
    try:
        names = sorted(os.listdir(source))
    except FileNotFoundError:
        return
    for name in names:
        os.makedirs(into, exist_ok=True)
        target, n = os.path.join(into, name), 1
        while os.path.exists(target):  # the same program and pid in a later boot
            target, n = os.path.join(into, f"{name}.{n}"), n + 1
        shutil.move(os.path.join(source, name), target)
        with open(target, errors="replace") as f:
            first = REPORT.search(f.read())
        if first:
            _found.append((target, first.group(0), _test[0]))


def _collect(cluster, server):
    _move_reports(os.path.join(cluster.dir, "servers", server, "harness",
                               os.path.basename(REPORTS)),
                  os.path.join(OUT, cluster.name, server))


_kill, _boot = Cluster.kill, Cluster.boot


def _kill_then_collect(self, server):
    _kill(self, server)
    if not self.running(server):
        _collect(self, server)


def _collect_then_boot(self, server):
    # A server that ended by itself (its reboot(2), its PID 1 killed behind the harness).
    if not self.running(server):
        _collect(self, server)
    _boot(self, server)


def _collect_all(self):
    for server in self.servers:
        _collect(self, server)


Cluster.kill, Cluster.boot, Cluster.before_removal = (_kill_then_collect,
                                                      _collect_then_boot, _collect_all)


def pytest_configure(config):
    if not OUT:
        raise pytest.UsageError("mox_harness.tsan needs MOX_TSAN_DIR")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    _test[0] = item.nodeid
    yield
    _test[0] = "(outside a test)"


@pytest.hookimpl(tryfirst=True)
def pytest_sessionfinish(session):
    _move_reports(REPORTS, os.path.join(OUT, "host"))
    shutil.rmtree(REPORTS, ignore_errors=True)
    if _found and session.exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"ThreadSanitizer reports: {len(_found)} file(s)")
    for target, first, test in _found:
        terminalreporter.write_line(f"  {target}: {first} (in {test})")
