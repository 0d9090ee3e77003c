"""The threshold actions in moxsrad after a real analysis, in one simulated server: CPU
burners started as "burn" and as "other" under PROCESS_KILL:15, first with the allow file
naming "burn", then with the not-stop file naming "other"; then a system CPU error whose
script exits 32 ends the agent."""

import os
import re
import sys

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/monitor/sra/daemon/test"))
from sradworld import srad_world  # noqa: E402

PLUGIN = f"{INSTALL_PATH}/ha/sra/lib/lib_bi_srmonitor.so"
LOG = f"{INSTALL_PATH}/log/ha/sra/"
DATA = f"{INSTALL_PATH}/ha/sra/data/"
TRACE = "log/ha/sra/srm_trace.log"
SYSLOG = "log/ha/sra/srm_syslog.log"
ANALYZE_CONF = "ha/sra/conf/vudod_analyze.conf"
ALLOW = "ha/sra/conf/vudod_action_stop_allow.conf"
NOTSTOP = "ha/sra/conf/vudod_action_notstop.conf"
W = f"{INSTALL_PATH}/work"
BURNERS = r"""
exec -a burn sh -c 'while :; do :; done' &
exec -a other sh -c 'while :; do :; done' &
wait
"""
CPU = "CPU_LOAD_CHECK_RATE 10\nCPU_LOAD_CHECK_COUNT 2\nCPU_ERROR_ACTION PROCESS_KILL:15\n"


def services():
    line = f"DLL:{PLUGIN}"
    return "\n".join([
        "_bi_srmonitor {",
        f"SERVICE_INIT {line}:init:DIRECT:::0:6:{LOG}:{DATA}:2:0:60:300",
        f"SERVICE_EXEC {line}:monitor:DIRECT::2:0:0",
        f"SERVICE_EXEC {line}:analyze:DIRECT::2:0:0",
        f"SERVICE_EXEC {line}:background_off:DIRECT::1:0:0",
        f"SERVICE_ACTION {line}:action:DIRECT:::0:0",
        f"SERVICE_QUIT {line}:quit:DIRECT:::0:0",
        "}", ""])


@pytest.fixture(scope="module")
def world():
    with srad_world() as s:
        original = s.read(ANALYZE_CONF)
        s.write("work/burners.sh", BURNERS, 0o755)
        s.write("work/exit32.sh", "#!/bin/sh\necho \"$*\" >> " + W + "/exit32.log\nexit 32\n",
                0o755)
        try:
            yield s
        finally:
            s.reset()
            for name in ("burn", "other"):
                for pid in s.run(["pgrep", "-x", "-f", f"{name} -c while :; do :; done"]).stdout.split():
                    s.run(["kill", "-9", pid])
            s.write(ANALYZE_CONF, original)
            for rel in (ALLOW, NOTSTOP):
                if os.path.exists(s.path(rel)):
                    os.unlink(s.path(rel))


def pids(s, name):
    return s.run(["pgrep", "-x", "-f", f"{name} -c while :; do :; done"]).stdout.split()


def start(s, conf):
    for rel in (TRACE, SYSLOG):
        s.write(rel, "")
    s.write(ANALYZE_CONF, conf)
    assert s.start_agent(services()) == 0
    # Out of background mode: events and scripts from now on (a marker left before the
    # agent's loop began is removed by its start).
    wait_for(lambda: "SERVCE EXEC loop start." in s.trace(), 20, what="the agent's loop")
    s.marker("start")
    wait_for(lambda: "background_off" in s.trace(), 20, what="background off")


def test_allow_file_stops_only_the_listed_burner(world):
    s = world
    s.write(ALLOW, "burn\n")
    job = s.c.start(s.name, ["bash", f"{W}/burners.sh"], name="burners")
    wait_for(lambda: pids(s, "burn") and pids(s, "other"), 10, what="burners")
    burn, = pids(s, "burn")
    start(s, CPU)
    cmd = "burn -c while :; do :; done"
    wait_for(lambda: f"A process was stopped. ({cmd}, pid = {burn}) [SIGNAL = 15]"
             in s.read(SYSLOG), 60, what="the burner stopped")
    assert not pids(s, "burn")
    wait_for(lambda: "not in the stop allowing configuration file. (other -c while"
             in s.read(SYSLOG), 30, what="the other refused")
    assert pids(s, "other")
    # Event 301 once for the burner's episode.
    first = [e for e in s.read("work/events.log").splitlines()
             if e.startswith("301 ") and f"pid {burn}" in e]
    assert len(first) == 1, s.read("work/events.log")
    s.stop_agent()
    os.unlink(s.path(ALLOW))

    s.write(NOTSTOP, "other\n")
    start(s, CPU)
    wait_for(lambda: "A process was not stopped because it is in notstop.conf. (other -c while"
             in s.read(SYSLOG), 60, what="the other kept")
    assert pids(s, "other")
    s.stop_agent()
    os.unlink(s.path(NOTSTOP))
    for pid in pids(s, "other"):
        s.run(["kill", "-9", pid])
    job.wait(20)


def test_system_script_exiting_32_ends_the_agent(world):
    s = world
    job = s.c.start(s.name, ["bash", "-c", "exec -a other sh -c 'while :; do :; done'"],
                    name="burner")
    try:
        start(s, "SYS_CPU_CHECK_RATE 1\nSYS_CPU_CHECK_TIME 0\n"
              f"SYSTEM_ERROR_ACTION SCRIPT_EXEC:{W}/exit32.sh system\n")
        wait_for(lambda: "Shared memory access error occurred. (32)" in s.read(SYSLOG), 60,
                 what="exit 32")
        s.wait_events("17")
        wait_for(lambda: not s.agent_pids(), 30, what="moxsrad gone")
        assert "Termination End" in s.read(TRACE)
        assert re.search(r"^system$", s.read("work/exit32.log"), re.M)
    finally:
        for pid in pids(s, "other"):
            s.run(["kill", "-9", pid])
        job.wait(20)
