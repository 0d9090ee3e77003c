"""moxgenw started by the real resource monitor moxrm under moxpm, for a "genw" monitor
with the installed policy: each cycle runs the script, the row shows its result, and a
script exit outside the normal values turns the monitor into an error."""

import os
import shutil
import sys

import pytest

from mox_harness import cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rm", "test"))
from rmworld import (  # noqa: E402
    RCPROBE, Server, current_run, install_script, kill_mon, mon_row, prepare_mon, start_mon, tmon)

SERVER = "s1"
MON = "gw1"
# Logs each run and exits with the code in work/genw.code.
SCRIPT = ("#!/bin/sh\necho \"$MOX_RESOURCENAME\" >> \"$MOX_PATH/work/genw.runs\"\n"
          "exit $(cat \"$MOX_PATH/work/genw.code\" 2>/dev/null || echo 0)\n")


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = Server(c, SERVER)
        prepare_mon(server, [])
        server.start_event()
        yield server
        kill_mon(server)


def runs(s):
    try:
        with open(s.path("work/genw.runs")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def record(s):
    return s.run([RCPROBE, "mon-show", "genw", MON]).stdout


def test_resource_monitor_runs_moxgenw_each_cycle(s):
    params = "<parameters><path>genw.sh</path><normalval>0</normalval></parameters>"
    prepare_mon(s, [tmon(MON, interval=1, timeout=30, type_="genw", extra=params)],
               types=("tmon", "genw"))
    # The rm tests' own genw policy has no program: the installed one names bin/moxgenw.
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "monitor", "genw.pol"),
                s.path("etc", "policy", "monitor", "genw.pol"))
    install_script(s, f"scripts/monitor.s/{MON}/genw.sh", SCRIPT)
    s.write("work/genw.code", "0\n")
    start_mon(s)
    wait_for(lambda: len(runs(s)) >= 2, 60, what="two cycles")
    assert set(runs(s)) == {MON}
    assert mon_row(s, MON)["status"] == "1"
    assert 'descript=Success.' in record(s)

    s.write("work/genw.code", "3\n")
    wait_for(lambda: mon_row(s, MON)["status"] == "257", 60, what="monitor error")
    assert "descript=Termination code 3 was returned." in record(s)
    # The resource monitor reports the program's status and description.
    wait_for(lambda: f"monitor failed. (type=genw rsc={MON} try=0 lstat=0x1 stat=2 "
                     "err=Termination code 3 was returned.)" in current_run(s), 20,
             what="error logged")
    s.stop_cluster()
