"""pytest plugin for a cluster test run by hand against the ThreadSanitizer build:

    cmake --preset tsan && cmake --build --preset tsan -j6
    ctest --test-dir build/tsan -R '^stage_install_tree$'
    MOX_STAGE=build/tsan/stage MOX_BUILD_DIR=$PWD/build/tsan MOX_SOURCE_DIR=$PWD \\
    PYTHONPATH=tests/harness MOX_TIME_SCALE=4 MOX_TSAN_DIR=/some/dir \\
        python3 -m pytest -p mox_harness.fixtures -p mox_harness.tsan FILE

Process ids repeat between the servers of a cluster, so one report file per process id
would be overwritten by another server's process: each server writes its reports into its
own /tmp, and they are copied to MOX_TSAN_DIR/<cluster>/<server>/ before the cluster goes.
A report does not change a program's exit status (tests judge statuses); the run ends
by naming the files that hold one.
"""

import glob
import os

import pytest

from .cluster import Cluster

OUT = os.environ.get("MOX_TSAN_DIR", "")
os.environ.setdefault("TSAN_OPTIONS", "halt_on_error=0:exitcode=0:log_exe_name=1:"
                      "second_deadlock_stack=1:history_size=4:log_path=/tmp/tsan")

_down = Cluster.down


def _collect_then_down(self):
    for server in list(self.pids):
        if not OUT or not self.running(server):
            continue
        into = os.path.join(OUT, self.name, server)
        os.makedirs(into, exist_ok=True)
        try:
            self.exec(server, f"cp /tmp/tsan.* '{into}'/ 2>/dev/null; true")
        except Exception:  # a server that cannot be entered any more has nothing to give
            pass
    _down(self)


Cluster.down = _collect_then_down


def pytest_configure(config):
    if not OUT:
        raise pytest.UsageError("mox_harness.tsan needs MOX_TSAN_DIR")


def pytest_terminal_summary(terminalreporter):
    found = [f for f in sorted(glob.glob(os.path.join(OUT, "*", "*", "tsan.*")))
             if "WARNING: ThreadSanitizer" in open(f, errors="replace").read()]
    terminalreporter.write_line(f"ThreadSanitizer reports: {len(found)} file(s)")
    for f in found:
        terminalreporter.write_line(f"  {f}")
