"""The analysis plug-in in moxsrad, with moxrd, in one simulated server: the samples reach
the prediction daemon once monitoring starts and not before, the monitor report grows
as a valid document, the init fields' fallbacks."""

import os
import re
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/monitor/sra/daemon/test"))
sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/monitor/rd/core/test"))
from sradworld import srad_world  # noqa: E402
from rdworld import PROBE, Rd, rd_policy  # noqa: E402

PLUGIN = f"{INSTALL_PATH}/ha/sra/lib/lib_bi_srmonitor.so"
LOG = f"{INSTALL_PATH}/log/ha/sra/"
DATA = f"{INSTALL_PATH}/ha/sra/data/"
TRACE = "log/ha/sra/srm_trace.log"


def services(init, monitor=2, analyze=10, store=10):
    line = f"DLL:{PLUGIN}"
    return "\n".join([
        "_bi_srmonitor {",
        f"SERVICE_INIT {line}:init:DIRECT:::0:{init}",
        f"SERVICE_EXEC {line}:monitor:DIRECT::{monitor}:0:0",
        f"SERVICE_EXEC {line}:analyze:DIRECT::{analyze}:0:0",
        f"SERVICE_EXEC {line}:store_data:DIRECT::{store}:0:0",
        f"SERVICE_EXEC {line}:background_off:DIRECT::1:0:0",
        f"SERVICE_ACTION {line}:action:DIRECT:::0:0",
        f"SERVICE_QUIT {line}:quit:DIRECT:::0:0",
        "}", ""])


@pytest.fixture(scope="module")
def world():
    with srad_world() as s:
        rd_policy(s)
        rd = Rd(s.c, s)
        rd.start()
        try:
            yield s, rd
        finally:
            s.reset()
            if rd.job is not None and rd.job.running():
                rd.stop()


def probe(s):
    m = re.search(r"ret=0 use=\d+ cpu=([\d.]+) mem=(\d+)", s.run([PROBE, "get"]).stdout)
    return (float(m.group(1)), int(m.group(2))) if m else None


def test_samples_reach_moxrd_once_monitoring_starts(world):
    s, rd = world
    for rel in (TRACE, "ha/sra/data/vudod_monitor_list.xml"):
        if os.path.exists(s.path(rel)):
            os.unlink(s.path(rel))
    # A busy loop, so the CPU figure is not zero on an idle machine.
    burner = s.c.start(s.name, ["sh", "-c", "while :; do :; done"], name="burner")
    try:
        assert s.start_agent(services(f"6:{LOG}:{DATA}:1:0:60:word")) == 0
        wait_for(lambda: s.read(TRACE).count("dovuze: Monitor Start") >= 3, 30,
                 what="three monitor calls")
        trace = s.read(TRACE)
        assert ("MONITOR_INTERVAL was smaller than 2, so it was changed to the minimum "
                "value (2).") in trace
        assert ("DISKCAPACITY_MONITOR_INTERVAL had an invalid value, so it was changed to the "
                "default value (300).") in trace
        # In background mode nothing is handed to the prediction daemon.
        assert "srmonitor_mon_monitor_lumeno start" not in trace
        assert "first start" not in rd.log()

        s.marker("start")
        wait_for(lambda: "srmonitor_mon_monitor_lumeno end" in s.read(TRACE), 20,
                 what="first sample sent")
        # moxrd publishes its figures once it has stored ten samples.
        wait_for(lambda: (probe(s) or (0, 0))[1] > 0, 60, what=f"figures: {s.run([PROBE, 'get']).stdout}")
        cpu, mem = probe(s)
        assert cpu > 0 and mem > 0

        wait_for(lambda: "<Monitor>" in s.read("ha/sra/data/vudod_monitor_list.xml"), 20,
                 what="monitor report")
        r = s.run(["xmllint", "--noout", f"{DATA}vudod_monitor_list.xml"])
        assert r.returncode == 0, r.stderr
        # Nothing to clear without a script: traced, tried at every call.
        assert "g_execcmd is NULL" in s.read(TRACE)
    finally:
        for pid in s.run(["pgrep", "-x", "-f", "sh -c while :; do :; done"]).stdout.split():
            s.run(["kill", "-9", pid])
        burner.wait(10)
    s.stop_agent()
    assert "Termination End" in s.read(TRACE)


def test_missing_exclude_file_stops_the_start(world):
    s, rd = world
    exclude = "ha/sra/local/conf/.vudod_analyze_exclude"
    assert os.path.exists(s.path(exclude))
    os.unlink(s.path(exclude))
    try:
        s.start_agent(services(f"6:{LOG}:{DATA}:2:0:60:300"))
        s.wait_events("1", "2")
        s.wait_trace("Creating a daemon process failed.")
        wait_for(lambda: not s.agent_pids(), 20, what="moxsrad gone")
        assert "Opening an ignore file failed." in s.read(TRACE)
    finally:
        s.write(exclude, "")
