"""The analysis plug-in in moxsrad, with moxrd, in one simulated server: the samples reach
the prediction daemon once monitoring starts and not before, the monitor report grows
as a valid document, the init fields' fallbacks; the analysis finds the errors of test
processes made for each check, and a clear command past its time-out is ended."""

import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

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
        # The installed plug-in settings are read: no default taken for a missing file.
        assert "ActionScriptTimeOut = 300" in trace and "is nothing" not in trace, trace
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


ANALYZE_CONF = "ha/sra/conf/vudod_analyze.conf"
WORK = "work/srmtest"
# The test processes, each known by its command line ("srmtest" in every one but the
# zombie, whose name is its program's).
PROCESSES = r"""
cd "$(dirname "$0")"
exec -a srmtest-fd bash -c 'i=10; while [ $i -lt 200 ]; do eval "exec $i</dev/null"; i=$((i+1)); sleep 1; done' &
exec -a srmtest-threads /usr/bin/python3 threads.py &
exec -a srmtest-mem /usr/bin/python3 mem.py &
exec -a srmtest-burn sh -c 'while :; do :; done' &
bash -c '(sleep 1; exec ./srmzombie) & exec -a srmtest-zparent sleep 300' &
for i in 1 2 3; do exec -a 'srmtest same one' sleep 300 & done
for i in 1 2; do exec -a 'srmtest same two' sleep 300 & done
exec -a 'srmtest a<b&c' sleep 300 &
./'x y z' 300 &
setpriv --reuid 4242 --regid 4242 --clear-groups sleep 300 &
wait
"""
THREADS = """import threading, time
for _ in range(100):
    threading.Thread(target=time.sleep, args=(300,), daemon=True).start()
    time.sleep(1)
time.sleep(300)
"""
MEM = """import time
held = []
for _ in range(40):
    held.append(bytearray(8 << 20))
    time.sleep(1)
time.sleep(300)
"""


def last_analysis(s):
    """The processes of the newest "Analyze" element as [(name, element)], and the
    element; None while the report is not there or not whole."""
    try:
        root = ET.fromstring(s.read("ha/sra/data/vudod_analyze_list.xml"))
    except ET.ParseError:
        return None
    runs = root.findall("Analyze")
    if not runs:
        return None
    return [(p.findtext("PName") or "", p) for p in runs[-1].iter("Process")], runs[-1]


def flag(process, item):
    return process.find(item).findtext("ErrorFlag") == "True"


@pytest.fixture
def test_processes(world):
    s, _ = world
    original = s.read(ANALYZE_CONF)
    s.write(ANALYZE_CONF, "FILE_LEAK_CHECK_COUNT 3\nDEFUNCT_CHECK_COUNT 2\n"
            "PROC_COUNT_LIMITED_CHECK ENABLE\nCPU_LOAD_CHECK_RATE 10\nCPU_LOAD_CHECK_COUNT 2\n"
            "THREAD_LEAK_CHECK_COUNT 2\nMEMORY_LEAK_CHECK_COUNT 2\n")
    s.write(f"{WORK}/run.sh", PROCESSES, 0o755)
    s.write(f"{WORK}/threads.py", THREADS)
    s.write(f"{WORK}/mem.py", MEM)
    shutil.copy("/bin/true", s.path(WORK, "srmzombie"))
    shutil.copy("/bin/sleep", s.path(WORK, "x y z"))
    # The user "a&b" only inside the server: its servers share the host's /etc.
    s.write(f"{WORK}/passwd", open("/etc/passwd").read() + "a&b:x:4242:4242::/:/bin/sh\n")
    s.run(["mount", "--bind", f"{INSTALL_PATH}/{WORK}/passwd", "/etc/passwd"], check=True)
    job = s.c.start(s.name, ["bash", f"{INSTALL_PATH}/{WORK}/run.sh"], name="srmtest")
    try:
        yield s
    finally:
        s.stop_agent()
        for pattern in ("srmtest", "x y z", "^sleep 300$"):
            for pid in s.run(["pgrep", "-f", pattern]).stdout.split():
                s.run(["kill", "-9", pid])
        job.wait(20)
        s.run(["umount", "/etc/passwd"])
        s.write(ANALYZE_CONF, original)


def test_analysis_finds_the_test_processes(test_processes):
    s = test_processes
    for rel in (TRACE, "ha/sra/data/vudod_analyze_list.xml", "ha/sra/data/vudod_monitor_list.xml"):
        if os.path.exists(s.path(rel)):
            os.unlink(s.path(rel))
    assert s.start_agent(services(f"6:{LOG}:{DATA}:2:0:60:300")) == 0

    def found():
        last = last_analysis(s)
        if last is None:
            return False
        procs, _ = last
        named = lambda prefix: [p for n, p in procs if n.startswith(prefix)]
        fd, threads, mem, burn = (named(f"srmtest-{k}") for k in ("fd", "threads", "mem", "burn"))
        zombie = named("srmzombie")
        return (fd and flag(fd[0], "FileLeak") and threads and flag(threads[0], "ThreadLeak")
                and mem and flag(mem[0], "MemoryLeak") and burn and flag(burn[0], "CPU")
                and zombie and flag(zombie[0], "Defunct"))
    wait_for(found, 60, what="the test processes' errors in the analysis report")
    procs, run = last_analysis(s)
    counts = sorted(int(p.find("SameNameProc").findtext("CurrentCount"))
                    for n, p in procs if n.startswith("srmtest same"))
    assert counts == [2, 2, 3, 3, 3]
    # Same-name counts of 2 and 3 are no error at the limit of 100.
    assert not any(flag(p, "SameNameProc") for n, p in procs if n.startswith("srmtest same"))
    assert "srmtest a<b&c 300" in [n for n, _ in procs]
    assert "&lt;b&amp;c" in s.read("ha/sra/data/vudod_analyze_list.xml")
    # A name with blanks does not shift the stat line's fields into a false CPU error.
    idle = [p for n, p in procs if n.endswith("/x y z 300")]
    assert idle and not flag(idle[0], "CPU")
    assert int(idle[0].find("CPU").findtext("MaxUtilization")) < 10
    users = {u.findtext("Name"): u for u in run.iter("UserInfo")}
    assert "a&b" in users and "root" not in users
    for report in ("vudod_analyze_list.xml", "vudod_monitor_list.xml"):
        r = s.run(["xmllint", "--noout", f"{DATA}{report}"])
        assert r.returncode == 0, r.stderr
    # A run with errors calls the action entry.
    s.wait_trace("EXEC EVENT error end. call ACTION EVENT. [entry=analyze]")
    assert "dovuze: Analyze End. [return -1]" in s.read(TRACE)


def test_clear_command_past_its_time_out(world):
    s, _ = world
    conf_before = s.read("etc/mox.conf")
    s.write("ha/sra/bin/srmclear.sh", f"#!/bin/sh\necho run >> {INSTALL_PATH}/{WORK}/clear.log\n"
            "exec sleep 30\n", 0o755)
    os.makedirs(s.path(WORK), exist_ok=True)
    for rel in (TRACE, f"{WORK}/clear.log"):
        if os.path.exists(s.path(rel)):
            os.unlink(s.path(rel))
    monitor = ('<monitor><types name="sraw"/><sraw name="srw1"><parameters><system><action>'
               '<script_exec>srmclear.sh</script_exec></action></system></parameters></sraw>'
               '</monitor>')
    s.write("etc/mox.conf", conf_before.replace("</root>", monitor + "</root>"))
    try:
        # A command time-out of 2 s.
        assert s.start_agent(services(f"6:{LOG}:{DATA}:2:0:2:300")) == 0
        # A marker from before the agent's start is removed, not acted on.
        wait_for(lambda: "dovuze: Monitor Start" in s.read(TRACE), 20, what="monitoring")
        s.marker("start")
        wait_for(lambda: s.read(f"{WORK}/clear.log").count("run") >= 2, 40,
                 what="the clear command run at two monitor calls")
        trace = s.read(TRACE)
        assert (f"Time out occurred wait for {INSTALL_PATH}/ha/sra/bin/srmclear.sh clear system "
                "event.") in trace
        # Each sleeper ended with its time-out: at most the current one runs.
        assert len(s.run(["pgrep", "-x", "-f", "sleep 30"]).stdout.split()) <= 1
        s.stop_agent()
        wait_for(lambda: not s.run(["pgrep", "-x", "-f", "sleep 30"]).stdout.split(), 20,
                 what="no sleeper left")
    finally:
        s.stop_agent()
        s.write("etc/mox.conf", conf_before)
        os.unlink(s.path("ha/sra/bin/srmclear.sh"))
