"""libmoxmm under mm-harness in one simulated server: the outside library's messages and
status answers changing the monitors' rows, the recovery chain against the API test host,
scripts, the child process's recovery and the outside library's failures."""

import os

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

from mmworld import SERVER, MmServer, mm_policy, mrw


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        srv = MmServer(c, SERVER)
        srv.prepare()
        yield srv
        srv.stop()


@pytest.fixture
def world(s):
    yield s
    s.stop()
    assert s.sanitizer_reports() == []


def test_no_mrw_policy_starts_nothing(world):
    s = world
    s.configure([mrw("m1", target="T")])
    os.rename(s.path("etc/policy/mrw.pol"), s.path("etc/policy/mrw.pol.off"))
    try:
        assert s.start() == 0
        s.wait_line("log/mm.log.cur", "nothing mrw policy.(not exist)")
        assert s.child_pid() is None
        assert s.stop() == 0
    finally:
        os.rename(s.path("etc/policy/mrw.pol.off"), s.path("etc/policy/mrw.pol"))


def test_outside_message_restarts_the_group(world):
    s = world
    s.configure([mrw("m1", target="T", restart=1)])
    assert s.start("2 0\n") == 0
    s.ctl("send", "T", "  disk\nfailed \n", "--action", "1", "--seq", "1")
    s.wait_status("m1", 257)
    wait_for(lambda: s.row("m1")["currestart"] == 1, 10, what="restart counted")
    row = s.row("m1")
    assert row["monret"] == 0
    wait_for(lambda: (903, "Message of hardware from T: disk failed") in s.events(903), 10,
             what="event 903")
    wait_for(lambda: [e for e in s.events(905) if "m1" in e[1]], 10, what="event 905")
    assert os.listdir(s.path("work/reg/monitor/m1"))
    assert [(c, n) for c, n, _ in s.api_calls()] == [(2, "g1")], s.log("mm")[-6000:]
    # back to normal by a status answer
    s.ctl("status", "T", "2", "--seq", "2")
    s.wait_status("m1", 1)
    row = s.row("m1")
    assert row["currestart"] == 0 and row["curscript"] == 0
    wait_for(lambda: [e for e in s.events(26) if "m1" in e[1]], 10, what="event 26")
    s.ctl("unstatus", "T")
    # the outside service recovers itself: the status changes, no request is sent
    s.ctl("send", "T", "again", "--action", "0", "--final", "0", "--seq", "3",
          "--target-name", "svc")
    s.wait_status("m1", 257)
    wait_for(lambda: "restart.(target=svc)" in s.log("mm"), 10, what="own recovery line")
    assert len(s.api_calls()) == 1
    assert s.stop() == 0


def test_status_rules(world):
    """Reconfirmation by polls and by messages, a suspended monitor, thresholds all 0, and
    the order of sequence numbers across a wrap."""
    s = world
    s.configure([mrw("r2", target="A", retry=2, restart=1),
                 mrw("msg2", target="B", retry=2, restart=1),
                 mrw("susp", target="C", restart=1),
                 mrw("none", target="D"),
                 mrw("seq1", target="seq1", interval=600),
                 mrw("seq2", target="seq2", interval=600)], final=0)
    s.pm_probe("mon-set", "mrw", "susp", "stat", "10")
    assert s.start("2 0\n") == 0
    # polls: error, error, error -> the third changes the status
    s.ctl("status", "A", "1", "--seq", "1")
    wait_for(lambda: s.log("mm").count("r2 retry.(") >= 2, 10, what="two reconfirmations")
    s.wait_status("r2", 257)
    s.wait_line("log/mm.log.cur", "r2 retry over.(retry=2/2,evttype=2)")
    # messages only start the count; a second one is ignored
    s.ctl("send", "B", "one", "--seq", "1")
    wait_for(lambda: "msg2 retry.(retry=0/2,evttype=1)" in s.log("mm"), 10, what="first")
    s.ctl("send", "B", "two", "--seq", "2")
    wait_for(lambda: "msg2 has started retry, ignore the message event.(retry=1/2)"
             in s.log("mm"), 10, what="second message ignored")
    assert s.row("msg2")["status"] == 1
    # a suspended monitor is left alone
    s.ctl("send", "C", "x", "--seq", "1")
    wait_for(lambda: "susp is not active.(stat=0xa)" in s.log("mm"), 10, what="suspended")
    assert s.row("susp")["status"] == 10
    # no threshold: error without a recovery
    s.ctl("send", "D", "x", "--seq", "1")
    s.wait_status("none", 257)
    wait_for(lambda: "not execute action.(name=none," in s.log("mm"), 10, what="no recovery")
    # sequence numbers: 5 after 10 is older; 5 after 70000 has wrapped and passes the
    # order check (the status it asks for is the one it has)
    for name, last, taken in (("seq1", 10, False), ("seq2", 70000, True)):
        s.ctl("send", name, f"last {last}", "--seq", str(last))
        s.wait_status(name, 257)
        s.ctl("send", name, "cur 5", "--seq", "5")
        older = f"ignore prev event.(mon={name},cur=5,last={last})"
        passed = f"{name} status not changed.(0x101)"
        wait_for(lambda: (passed if taken else older) in s.log("mm"), 10, what=name)
        assert (older if taken else passed) not in s.log("mm")
    assert [(c, n) for c, n, _ in s.api_calls()] == [(2, "g1")]
    assert s.stop() == 0


def test_recovery_chain(world):
    """A restart answered busy on every attempt, a final action at the sysrq recorder,
    an all-groups failover answered "no group concerned"."""
    s = world
    s.configure([mrw("busy", target="A", restart=1),
                 mrw("panic", target="B", action=8),
                 mrw("allfo", target="C", relname="", fo=1)],
                groups=("g1", "g2"))
    assert s.start("2 0x8000012\n59 0x8000016\n") == 0
    s.ctl("send", "A", "x", "--seq", "1")
    s.ctl("send", "C", "x", "--seq", "1")
    wait_for(lambda: s.row("busy")["currestart"] == 1, 20, what="busy restart counted")
    assert len([c for c in s.api_calls() if c[0] == 2]) == 4
    assert s.log("mm").count("retry restart.(rsc=busy ret=0x8000012") == 4
    wait_for(lambda: [e for e in s.events(19) if "busy" in e[1]], 10, what="event 19")
    wait_for(lambda: s.row("allfo")["curfo"] == 1, 20, what="all-groups failover counted")
    wait_for(lambda: [e for e in s.events(14) if "allfo" in e[1]], 10, what="event 14")
    assert [c for c in s.api_calls() if c[0] == 59]
    # last: the sysrq panic (or, in a kernel without sysrq, its fallback halt) ends moxpm
    before = len(s.c.recorded_actions(SERVER))
    s.ctl("send", "B", "x", "--seq", "1")
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="final action")
    recorded = s.c.recorded_actions(SERVER)[before]
    if os.path.exists("/proc/sysrq-trigger"):
        assert recorded.startswith("sysrq-trigger"), recorded
    else:
        assert recorded == "shutdown -h now"
    wait_for(lambda: [e for e in s.events(35) if "panic" in e[1]], 10, what="event 35")
    s.stop()


SCRIPT = r"""#!/bin/sh
env | grep '^MOX_' > "$MOX_PATH/work/mm/env.$MOX_MONITORNAME"
# No pipeline: while ls reads the list, the shell would still hold its own end of the pipe.
ls -l /proc/$$/fd > "$MOX_PATH/work/mm/fdlist.$MOX_MONITORNAME"
sed -n 's/.* \([0-9]*\) -> \(.*\)/\1 \2/p' "$MOX_PATH/work/mm/fdlist.$MOX_MONITORNAME" > "$MOX_PATH/work/mm/fds.$MOX_MONITORNAME"
"""


def test_recovery_scripts(world):
    s = world
    odd = "a b$(touch x)'q\".sh"
    pre = ("<preaction><use>1</use><userestart>1</userestart><path>{p}</path>"
           "<default>1</default><timeout>{t}</timeout></preaction>")
    s.configure([mrw("sc", target="A", script=1, preaction=pre.format(p="env.sh", t=5)),
                 mrw("odd", target="B", script=1, preaction=pre.format(p=odd, t=5))])
    for name, rel in (("sc", "env.sh"), ("odd", odd)):
        s.write(f"scripts/monitor.s/{name}/{rel}", SCRIPT, mode=0o755)
    s.pm_probe("mon-set", "mrw", "sc", "scriptcnt", "2")
    assert s.start() == 0
    s.ctl("send", "A", "x", "--seq", "1")
    s.ctl("send", "B", "x", "--seq", "1")
    wait_for(lambda: os.path.exists(s.path("work/mm/env.odd")), 20, what="odd script ran")
    wait_for(lambda: s.row("sc")["curscript"] == 3, 20, what="script counted")
    env = s.read("work/mm/env.sc").splitlines()
    got = dict(line.split("=", 1) for line in env)
    assert got["MOX_RECOVERYCOUNT"] == "3"
    assert got["MOX_RESTARTCOUNT"] == "0" and got["MOX_FAILOVERCOUNT"] == "0"
    assert got["MOX_ACTION"] == "RECOVERY" and got["MOX_MONITORSTATUS"] == "FAILURE"
    assert got["MOX_PATH"] == f"{INSTALL_PATH}/" and got["MOX_VERSION_MAJOR"] == "1"
    # the shell exports its variables in an order of its own: the names only
    assert set(got) >= {
        "MOX_MONITORNAME", "MOX_MONITORSTATUS", "MOX_ACTION", "MOX_RECOVERYCOUNT",
        "MOX_RESTARTCOUNT", "MOX_FAILOVERCOUNT", "MOX_VERSION_FULL", "MOX_VERSION_MAJOR",
        "MOX_PATH", "MOX_OSNAME", "MOX_OSVER"}
    # descriptors 0-2 only: no socket, pipe or event descriptor of the library; the
    # shell itself holds its script and a copy of its output while it redirects
    fds = dict(line.split(" ", 1) for line in s.read("work/mm/fds.sc").splitlines())
    assert {"0", "1", "2"} <= set(fds)
    assert all(n in ("0", "1", "2") or "env.sh" in t or "/harness/job" in t
               for n, t in fds.items()), str(fds)[-600:]
    assert not os.path.exists(s.path("x")) and not os.path.exists("/x")
    wait_for(lambda: [e for e in s.events(170) if "sc" in e[1].split()], 10, what="event 170")
    assert s.stop() == 0


def test_script_that_ignores_sigterm_is_killed(world):
    s = world
    pre = ("<preaction><path>hang.sh</path><default>1</default><timeout>1</timeout>"
           "</preaction>")
    s.configure([mrw("hang", target="A", script=1, preaction=pre)])
    s.write("scripts/monitor.s/hang/hang.sh", "#!/bin/sh\ntrap '' TERM\nsleep 30 & wait\n",
            mode=0o755)
    assert s.start() == 0
    s.ctl("send", "A", "x", "--seq", "1")
    try:
        wait_for(lambda: "SIGKILL) success." in s.log("mm"), 20,
                 what="SIGKILL after the fourth check")
    except TimeoutError as e:
        raise AssertionError("\n".join(x for x in s.log("mm").splitlines()
                                       if "hang" in x or "kill" in x or "script" in x)) from e
    s.wait_line("log/mm.log.cur", "precess timeout")
    wait_for(lambda: [e for e in s.events(171) if "hang" in e[1]], 10, what="event 171")
    s.wait_line("log/mm.log.cur", "end - (rsc=hang ret=13)")
    assert s.stop() == 0


def test_stop_waits_for_a_recovery_action_in_progress(world):
    s = world
    pre = "<preaction><path>slow.sh</path><default>1</default><timeout>8</timeout></preaction>"
    s.configure([mrw("slow", target="A", script=1, preaction=pre)])
    s.write("scripts/monitor.s/slow/slow.sh", "#!/bin/sh\nsleep 2\n", mode=0o755)
    assert s.start() == 0
    s.ctl("send", "A", "x", "--seq", "1")
    wait_for(lambda: "start - (rsc=slow " in s.log("mm"), 20, what="script started")
    assert s.stop() == 0
    # the action ends in the child, with its lines, before the child goes
    log = s.log("mm")
    done = log.find("recovery script success")
    assert 0 <= done < log.rfind("child process end -"), log[-3000:]


def test_too_many_variables_refused_before_the_fork(world):
    s = world
    pre = "<preaction><path>x.sh</path><default>1</default><timeout>5</timeout></preaction>"
    s.configure([mrw("envs", target="A", script=1, preaction=pre)])
    s.write("scripts/monitor.s/envs/x.sh", "#!/bin/sh\ntouch $MOX_PATH/work/mm/ran\n",
            mode=0o755)
    # with the eleven of the monitor, the block holds more than 255 strings
    assert s.start(env=[f"V{i}=x" for i in range(250)]) == 0
    s.ctl("send", "A", "x", "--seq", "1")
    wait_for(lambda: "too many envs(" in s.log("mm"), 20, what="refused")
    assert not os.path.exists(s.path("work/mm/ran"))
    assert s.stop() == 0


def test_process_recovery_restarts_then_gives_up(world):
    s = world
    s.configure([mrw("m1", target="T")], policy=mm_policy(recover=4, retry=2))
    assert s.start() == 0
    for n in (1, 2, 3):
        child = s.child_pid()
        assert child is not None
        s.run(["kill", "-9", child])
        if n < 3:
            wait_for(lambda: f"process restart({n}/2)." in s.log("mm"), 20, what=f"restart {n}")
            wait_for(lambda: s.child_pid() not in (None, child), 20, what="new child")
    wait_for(lambda: "process restart retry count over(2)." in s.log("mm"), 20, what="over")
    assert s.child_pid() is None
    assert s.stop() == 0


def test_process_recovery_halts_after_readiness_only(world):
    s = world
    s.configure([mrw("m1", target="T")], policy=mm_policy(recover=2))
    # a death during the readiness wait: no recovery
    s.ctl("slow", "reg", "5000")
    s.start("7 0\n", wait=False)
    child = wait_for(s.logged_child, 10, what="child")
    s.run(["kill", "-9", child])
    assert s.init_result() == 1
    # The log reaches its file through the event daemon, maybe after the result.
    wait_for(lambda: "mm start failed." in s.log("mm"), 10, what="the failed start logged")
    assert f"process({child}) aborted(0x9)." in s.log("mm")
    s.stop()
    assert s.api_calls((7,)) == [] and "halt." not in s.log("mm")
    s.ctl("clear")
    s.ctl("remove")
    assert s.start("7 0\n") == 0
    s.run(["kill", "-9", s.child_pid()])
    wait_for(lambda: s.api_calls((7,)), 20, what="server stop request")
    assert [(c, int.from_bytes(d[0:4], "little")) for c, _, d in s.api_calls((7,))] == [(7, 2)]
    # events reach their file through the event daemon and the alert command, after the call
    wait_for(lambda: s.events(908), 10, what="event 908")
    assert s.stop() == 0


@pytest.mark.parametrize("policy, line, code", [
    (dict(path="/nonexistent/libvulo.so"),
     "skipped to create vulo threads, vulo functions are not found.", 9),
    (dict(stat="vf_missing"), "skipped to create vulo threads, vulo functions are not found.", 9),
    (dict(), "skipped to create vulo threads, vulo queue register failed.", 10),
], ids=["no-library", "no-entry-point", "registration-failed"])
def test_outside_library_unusable(world, policy, line, code):
    s = world
    s.configure([mrw("m1", target="T")], policy=mm_policy(**policy))
    if code == 10:
        s.ctl("fail", "reg", "-3")
    assert s.start() == 0
    wait_for(lambda: line in s.log("mm"), 10, what=line)
    assert ("dlopen() failed." in s.log("mm") or "dlsym(stat) failed." in s.log("mm")
            or "failed.(ret=-3" in s.log("mm"))
    assert s.stop() == 0


@pytest.mark.parametrize("reply, ret, line", [
    ("c1 00", 0, "child process finishes succeeded (pid="),
    ("send-errno 5", 1, "child process unknown error.(pid="),
], ids=["clean-end", "failed-end"])
def test_child_end_in_readiness_wait_decides_the_start(world, reply, ret, line):
    """A child that ends within the readiness wait, its signal not handled yet (held
    blocked in every thread of the resource monitor process): its exit status decides."""
    s = world
    s.configure([mrw("m1", target="T")], policy=mm_policy(path="/nonexistent/libvulo.so"))
    s.write("work/mm/bmc.script", f"sel=0x4a {reply}\n")
    assert s.start(bmc=f"{INSTALL_PATH}/work/mm/bmc.script", hold_usr1=True) == ret
    wait_for(lambda: line in s.log("mm"), 10, what=line)
    s.stop()


def test_outside_library_answers(world):
    """getfunc failing makes every outside monitor a candidate; statfunc answering -2
    changes nothing; texts without their terminating zero are read within their fields;
    mm_term ends the child within a tick."""
    s = world
    # an unterminated name fills its field: 127 characters once cut at its last byte
    s.configure([mrw("a", target="A" + "x" * 126), mrw("b", target="B")],
                policy=mm_policy(interval=200))
    assert s.start() == 0
    s.ctl("status", "B", "1", "--seq", "1", "--ret", "-2")
    wait_for(lambda: "vf_stat() timeout.(ret=-2" in s.log("mm"), 10, what="no answer in time")
    assert s.row("b")["status"] == 1
    s.ctl("unterminated", "1")
    s.ctl("send", "A", "y" * 2000, "--seq", "1", "--target-name", "t" * 100)
    s.wait_status("a", 257)
    s.ctl("unterminated", "0")
    # back to normal by a status answer, which also ends the reconfirmation count
    s.ctl("status", "A" + "x" * 126, "2", "--seq", "1")
    s.wait_status("a", 1)
    s.ctl("unstatus", "A" + "x" * 126)
    s.ctl("fail", "get", "-1")
    s.wait_status("a", 257)
    s.wait_status("b", 257)
    s.wait_line("log/mm.log.cur", "vf_get() invalid arg.(ret=-1")
    s.ctl("clear")
    child = s.child_pid()
    s.clear_logs("mm")
    assert s.stop() == 0
    assert child not in [p[0] for p in s.processes()]
    s.wait_line("log/mm.log.cur", f"child process({child}) normal end.")


@pytest.mark.parametrize("reply, line", [
    ("00 03", "Rusa mode! (SupportLevel=0x03)"),
    ("cc 01", "Doru mode! (SupportLevel=0x01)"),
    ("c1 00", "BaseLine mode! (SupportLevel=0x00)"),
    ("07", "Invalid Data Length. Use BaseLine mode"),
    ("send-errno 5", "child process unknown error.(pid="),
], ids=["rusa", "doru", "baseline", "short-answer", "query-failed"])
def test_bmc_support_level(world, reply, line):
    s = world
    s.configure([mrw("m1", target="T")])
    s.write("work/mm/bmc.script", f"sel=0x4a {reply}\n")
    ret = s.start(bmc=f"{INSTALL_PATH}/work/mm/bmc.script")
    wait_for(lambda: line in s.log("mm"), 10, what=line)
    # a failed query ends the child before its readiness: the start fails, no restart
    assert ret == (1 if reply.startswith("send") else 0)
    s.wait_line("log/mm.log.cur", "bmc_init() succeed.")
    s.stop()
