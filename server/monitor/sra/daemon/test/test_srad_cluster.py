"""moxsrad in one simulated server: its start and single instance, the configuration's
refusals, the calls of the test plug-in with their results, the marker files, the
programs it runs and its stop signals."""

import os

import pytest

from mox_harness import INSTALL_PATH, wait_for
from sradworld import AGENT, HEARTBEAT, PLUGIN, bi_block, mtime, srad_world

BASIC = bi_block(("INIT", "init", "DIRECT", "", "", "2:a:b"),
                 ("EXEC", "exec", "DIRECT", "", "2", "0"),
                 ("ACTION", "action", "DIRECT", "", "", "1:x"),
                 ("QUIT", "quit", "DIRECT", "", "", "0"))


@pytest.fixture(scope="module")
def s():
    with srad_world() as world:
        yield world


def test_start_calls_heartbeat_and_results(s):
    assert s.start_agent(BASIC) == 0
    s.wait_calls("exec", 2)
    pids = s.agent_pids()
    assert len(pids) == 1
    init = s.calls("init")
    assert len(init) == 1
    assert {k: init[0][k] for k in ("arg", "prev", "interval", "pid")} == {
        "arg": "2:a:b", "prev": "0", "interval": "1", "pid": str(pids[0])}
    assert s.calls("exec")[0]["prev"] == "0"
    assert s.trace().startswith("**** HA TRACE FILE HEADER ****\n")
    assert "SERVCE EXEC loop start." in s.trace()
    # The daemon's stop signals stay blocked.
    status = s.run(["cat", f"/proc/{pids[0]}/status"]).stdout
    blocked = int(next(l for l in status.splitlines() if l.startswith("SigBlk")).split()[1], 16)
    assert blocked & 0x4022 == 0x4022
    assert oct(os.stat(s.path(HEARTBEAT)).st_mode & 0o777) == "0o700"
    before = mtime(s, HEARTBEAT)
    wait_for(lambda: mtime(s, HEARTBEAT) != before, 10, what="heartbeat touched")

    # A failed EXEC calls the ACTION entry in the same pass, with the failed result.
    s.answer("exec", 5)
    s.wait_calls("action", 1)
    assert s.calls("action")[0]["arg"] == "1:x"
    assert s.calls("action")[0]["prev"] == "5"
    assert "EXEC EVENT error end. call ACTION EVENT. [entry=exec]" in s.trace()
    s.answer("exec", None)
    # The next EXEC gets the service's last result: the ACTION's 0.
    n = len(s.calls("exec"))
    s.wait_calls("exec", n + 1)
    assert s.calls("exec")[n]["prev"] == "0"

    # 99 stops the daemon with its QUIT calls.
    s.answer("exec", 99)
    wait_for(lambda: not s.agent_pids(), 20, what="moxsrad stopped by 99")
    assert len(s.calls("quit")) == 1
    assert "SERVCE QUIT end." in s.trace()


def test_second_instance_and_other_path(s):
    assert s.start_agent(BASIC) == 0
    wait_for(lambda: s.agent_pids(), 10, what="first moxsrad")
    assert s.run([AGENT], timeout=60).returncode == 1
    s.wait_events("18", "5")
    assert len(s.agent_pids()) == 1
    s.stop_agent()
    # One started under another command text is not seen by a start by the full path.
    s.reset()
    s.write("ha/sra/local/conf/dovuze.conf", "")
    s.write("ha/sra/local/conf/vudod_event.conf", BASIC)
    r = s.run(["python3", "-c", f"import os; os.execv('{AGENT}', ['moxsrad'])"], timeout=60)
    assert r.returncode == 0
    wait_for(lambda: s.agent_pids("moxsrad"), 10, what="moxsrad under its base name")
    assert s.run([AGENT], timeout=60).returncode == 0
    wait_for(lambda: s.agent_pids(), 10, what="moxsrad by full path")
    assert "18" not in s.events()
    s.reset()


@pytest.mark.parametrize("config, events", [
    (None, ["3"]),
    ("SERVICE_FILE\n", ["12", "3"]),
    ("FOO bar\n", ["11", "3"]),
], ids=["missing", "key alone", "unknown key"])
def test_configuration_refused(s, config, events):
    s.reset()
    if config is None:
        os.unlink(s.path("ha/sra/local/conf/dovuze.conf"))
        rc = s.run([AGENT], timeout=60).returncode
    else:
        rc = s.start_agent(BASIC, config)
    assert rc == 1
    s.wait_events(*events)
    assert not s.agent_pids()


def test_missing_symbol_stops_background_start(s):
    services = bi_block(("INIT", "init", "DIRECT", "", "", "0"),
                        ("EXEC", "missing", "DIRECT", "", "", "0"))
    assert s.start_agent(services) == 0
    s.wait_events("13", "6")
    wait_for(lambda: not s.agent_pids(), 10, what="moxsrad ended")
    assert "DLL address not found. [entry=missing]" in s.trace()
    assert s.calls("init") == []


def test_markers(s):
    services = bi_block(("EXEC", "exec", "DIRECT", "", "1", "0"),
                        ("EXEC", "background_off", "DIRECT", "", "1", "0"),
                        ("EXEC", "slow", "DIRECT", "", "3600", "0"))
    # A marker left from before the start is removed, not acted on.
    s.reset()
    s.marker("stop")
    assert s.start_agent(services) == 0
    s.wait_calls("exec", 2)
    assert not os.path.exists(s.path("ha/sra/local/.srmadmin_stop"))
    s.marker("stop")
    s.wait_trace("SERVCE EXEC loop start.")
    wait_for(lambda: not os.path.exists(s.path("ha/sra/local/.srmadmin_stop")), 10,
             what="stop marker removed")
    suspended = len(s.calls("exec"))
    before = mtime(s, HEARTBEAT)
    wait_for(lambda: mtime(s, HEARTBEAT) != before, 10, what="heartbeat while suspended")
    before = mtime(s, HEARTBEAT)
    wait_for(lambda: mtime(s, HEARTBEAT) != before, 10, what="heartbeat while suspended")
    # At most the call of the cycle the marker landed in.
    assert len(s.calls("exec")) <= suspended + 1
    assert s.calls("background_off") == []

    # The first start marker resumes and calls background_off, but makes nothing due.
    s.marker("start")
    s.wait_calls("background_off", 1)
    s.wait_trace("Start monitoring.")
    s.wait_calls("exec", suspended + 3)
    assert s.calls("slow") == []
    # The second makes every EXEC event due.
    s.marker("start")
    s.wait_calls("background_off", 2)
    s.wait_calls("slow", 1)

    # Both at once: background_off runs, then the error; monitoring goes on.
    s.marker("start", "stop")
    s.wait_trace("Multiple execute check failed.")
    wait_for(lambda: not any(os.path.exists(s.path(f"ha/sra/local/.srmadmin_{m}"))
                             for m in ("start", "stop")), 10, what="markers removed")
    n = len(s.calls("exec"))
    s.wait_calls("exec", n + 2)

    # Flush: the analyze entry is called at once, its failure calls no ACTION.
    s.stop_agent()
    services = bi_block(("EXEC", "analyze", "DIRECT", "", "3600", "0"),
                        ("ACTION", "action", "DIRECT", "", "", "0"))
    assert s.start_agent(services) == 0
    s.wait_trace("SERVCE EXEC loop start.")
    s.answer("analyze", 7)
    s.marker("flush")
    s.wait_calls("analyze", 1)
    s.wait_trace("EXEC EVENT(flush) end.")
    assert s.calls("action") == []
    s.stop_agent()


def test_programs_fork_and_disabled_service(s):
    work = f"{INSTALL_PATH}/work"
    s.write("work/args.sh", f"#!/bin/sh\necho \"$SERVICERESULT $*\" > {work}/apargs.tmp\n"
            f"while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$k $v\"; done"
            f" < /proc/$$/status >> {work}/apargs.tmp\n"
            f"mv {work}/apargs.tmp {work}/apargs\n", 0o755)
    services = (bi_block(("EXEC", "exec", "DIRECT", "", "1", "0"),
                         ("EXEC", "fork", "FORK", "60", "1", "1:f"))
                + "apsvc {\n"
                  "SERVICE_EXEC AP:/nonexistent:ap:DIRECT::1:0:0\n"
                  f"SERVICE_ACTION AP:/bin/touch:act:DIRECT:::0:1:{work}/apaction\n"
                  "}\n"
                  "other {\n"
                  f"SERVICE_EXEC AP:{work}/args.sh:args:FORK:60:1:0:2:a\\:b:c\n"
                  "}\n")
    assert s.start_agent(services) == 0
    s.wait_calls("fork", 2)
    daemon = s.agent_pids()[0]
    assert all(c["pid"] != str(daemon) for c in s.calls("fork"))
    assert s.calls("fork")[0]["arg"] == "1:f"
    # a forked entry has the daemon's blocked signals: the stop signals and no other
    assert s.calls("fork")[0]["blk"] == "4022"
    wait_for(lambda: os.path.exists(s.path("work/apargs")), 20, what="AP program ran")
    args, sigblk = s.read("work/apargs").splitlines()
    assert args == "0 2:a:b:c"
    # The daemon's blocked stop signals (SIGINT, SIGABRT, SIGTERM) reach the shell, but a
    # /bin/sh that is dash clears its blocked signals at its start, so neither the shell nor
    # what it runs keeps them; the README tells a script author so. Dash blocks every
    # signal for the moment it starts a command, and a command reading the shell's status
    # can catch it there: the script reads its own status with builtins.
    blocked = int(sigblk.split()[1], 16) & 0x4022
    assert blocked == (0 if os.path.realpath("/bin/sh").endswith("dash") else 0x4022), sigblk
    # The program the shell cannot find disables its service without its ACTION.
    n = len(s.calls("exec"))
    s.wait_calls("exec", n + 3)
    trace = s.trace()
    assert trace.count("EXEC EVENT start. [service=apsvc, entry=ap]") == 1
    assert not os.path.exists(s.path("work/apaction"))
    # SIGUSR2 ends the daemon without its QUIT calls.
    s.stop_agent("USR2")
    assert "SERVCE QUIT start." not in s.trace()
    for rel in ("work/apargs", "work/args.sh"):
        os.unlink(s.path(rel))
