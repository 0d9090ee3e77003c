"""moxuserw in simulated servers with the installed policies. The method that only
measures: run by hand (the option table, the refusals, the real-time policy), under the real
resource monitor and process manager (a stopped monitor's slow cycle, a ratio change, the
stop signal and the description it leaves, a refused method not started again), and in halt
mode on the second server (switched off by the cluster, SIGTERM ignored, SIGUSR1 ends it;
started by moxpm before its halt reaches the recorder). The software watchdog through the
test form of the program, whose device calls are recorded and whose module commands are
recording stubs of the tree: load, keep-alives, a stall, a ratio change, the stop, the module
search, the per-cycle dummy file on a full and a roomy tmpfs, halt mode. The IPMI tool
method with a recording tool: its argument words, the time-out cap, a template that is not a
format, the tool under the normal policy while the monitor runs first-in-first-out. The
keepalive method on the recording device: both drivers' nodes, links and loads, their
records byte for byte, the stop in reverse, and the kernel-heartbeat driver left alone when
its device is already open. The BMC watchdog through the BMC stand-in scripted from the
tree: its request bytes, the keep-alive, the stop, a timer in use, a refused start."""

import os
import shutil
import signal
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "process", "rm", "test"))
from rmworld import (  # noqa: E402
    alert_events, current_run, install_script, kill_mon, mon_row, prepare_mon, start_mon, tmon)

USERW = f"{INSTALL_PATH}/bin/moxuserw"
RECORDING = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxuserw-rec")
WDIOC_KEEPALIVE = "0x80045705"

# insmod, rmmod and mknod of the tree: each records "NAME ARGS"; mknod makes the node a
# plain file in the server's own /dev, and does nothing else.
STUB = r"""#!/bin/sh
echo "${0##*/} $*" >> "${0%/work/stubs/*}/work/stub.log"
[ "${0##*/}" = mknod ] && : > "$1"
exit 0
"""


def userw(name, method="none", schedule=0, interval=1, timeout=5, extra=""):
    params = (f"<parameters><method>{method}</method><usehb>0</usehb>"
              f"<sched><schedule>{schedule}</schedule><priority>1</priority></sched>"
              f"{extra}</parameters>")
    return tmon(name, interval=interval, timeout=timeout, type_="userw", extra=params)


# Every trace line of the monitor, so that the cases can read its level-8 lines too.
LOG8 = "<userw><log><level>8</level></log></userw><haltp><log><level>8</level></log></haltp>"


def configure(s, monitors, cluster_extra="<haltp>0</haltp>"):
    prepare_mon(s, monitors, cluster_extra=cluster_extra, types=("tmon", "userw"))
    text = s.read("etc/mox.conf")
    s.write("etc/mox.conf", text.replace("</root>", LOG8 + "</root>"))
    s.clear_logs("userw", "haltp")


def logged(s, module, text, timeout=10):
    """Waits for a line of the monitor's log: the event daemon writes the lines after the
    fact, so the last ones may come after the monitor has ended."""
    wait_for(lambda: text in s.log(module), timeout, what=f"{module} log: {text}")


def descript(s, name):
    """The monitor's description, which may hold blanks (the row's last field)."""
    for line in s.pm_probe("monitors").stdout.splitlines():
        if line.startswith(f"name={name} "):
            return line.split(" descript=", 1)[1]
    return None


@pytest.fixture(scope="module")
def world():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        for name in ("s1", "s2"):
            c.check_standins(name)
        s1, s2 = Server(c, "s1"), Server(c, "s2")
        configure(s1, [])
        halt_conf(s2)
        s1.start_event()
        s2.start_event()
        yield s1, s2
        kill_mon(s1)


def test_options_and_refusals_by_hand(world):
    s, _ = world
    configure(s, [userw("uh", schedule=1), userw("ubad", method="Softdog")])
    cases = [
        ([], "Invalid option. (argc=1)"),
        (["--bogus"], "Invalid option. (argv[1]: --bogus)"),
        (["--monitor"], "Invalid option."),
        (["--monitor", "-n"], "Invalid option. (-n ?)"),
        (["--monitor", "-n", "-x"], "Invalid option. (-n ?)"),
        (["--monitor", "-n", "x" * 32], "Invalid option. (-n ?)"),
        (["--monitor", "-n", "ubad"], "Method is invalid."),
        (["--halt"], "not use haltp configuration. (haltp=0)"),
    ]
    for args, line in cases:
        s.clear_logs("userw", "haltp")
        r = s.c.exec("s1", [USERW] + args)
        assert r.returncode == 1, (args, r.stdout, r.stderr)
        logged(s, "haltp" if args == ["--halt"] else "userw", line)
    r = s.c.exec("s1", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        USERW, "--monitor", "-n", "uh"])
    assert r.returncode == 1, r.stdout + r.stderr

    # Upper-case option words, an unknown word logged and skipped, the real-time policy.
    job = s.c.start("s1", [USERW, "--MONITOR", "-N", "uh", "-x"])
    wait_for(lambda: "rscname: uh" in s.log("userw"), 20, what="uh started")
    assert "Invalid option. (argv[i]: -x)" in s.log("userw")
    wait_for(lambda: "Maxprogress time: " in s.log("userw"), 20, what="a first cycle")
    pid = s.pids("moxuserw")[0]
    chrt = s.run(["chrt", "-p", str(pid)]).stdout
    assert "SCHED_FIFO" in chrt and "priority: 1" in chrt, chrt
    s.run(["kill", "-USR1", str(pid)])
    assert job.wait(20) == 0
    logged(s, "userw", "return(0)")
    assert "Receive signal." in s.log("userw")


def test_none_under_the_resource_monitor(world):
    s, _ = world
    configure(s, [userw("u1"), userw("ubad", method="Softdog")])
    start_mon(s)
    wait_for(lambda: mon_row(s, "u1")["monpid"] != "0", 30, what="u1 started")
    wait_for(lambda: mon_row(s, "ubad")["status"] == "3", 30, what="ubad refused")
    assert descript(s, "ubad") == "Option was invalid."
    pid = int(mon_row(s, "u1")["monpid"])
    wait_for(lambda: "timeout: 5, Progress time: " in s.log("userw"), 20, what="a normal cycle")
    assert "Reached 80 percent of the timeout." not in s.log("userw")
    assert "SCHED_OTHER" in s.run(["chrt", "-p", str(pid)]).stdout

    # Stopped for longer than 80 percent of the time-out: the cycle it was in is slow.
    s.run(["kill", "-STOP", str(pid)])
    time.sleep(5)  # the stall itself, not a wait for something
    s.run(["kill", "-CONT", str(pid)])
    wait_for(lambda: "timeout: 5, Progress time: " in
             s.log("userw").partition("Reached 80 percent of the timeout.")[2], 20,
             what="slow cycle")
    log = s.log("userw")
    slow = log.split("Reached 80 percent of the timeout.")[1]
    seconds = int(slow.split("timeout: 5, Progress time: ")[1].split()[0])
    assert seconds >= 5, slow[:400]

    # A ratio change recomputes the time-out at the next wait step.
    assert s.pm_probe("ratio", "2").returncode == 0
    try:
        wait_for(lambda: "ratio: 2, timeout: 10" in s.log("userw"), 20, what="ratio step")
    finally:
        s.pm_probe("ratio", "1")

    s.run(["kill", "-USR1", str(pid)])
    wait_for(lambda: "userw exit abnormally. (rsc=u1 stat=0x00000000)" in current_run(s), 20,
             what="exit 0 seen by moxrm")
    assert descript(s, "u1") == "Success."
    wait_for(lambda: mon_row(s, "u1")["monpid"] not in ("0", str(pid)), 20, what="u1 again")
    assert mon_row(s, "ubad")["status"] == "3"
    s.stop_cluster()


def halt_conf(s):
    s.write("etc/mox.conf", conf.mox_conf(
        conf.cluster(api_port=29001, api_timeout=10, trns_port=29002, extra="<haltp>1</haltp>"),
        conf.servers(["s1", "s2"], lambda n: [(0, f"198.18.1.{n[1:]}/24", None)]),
        "<haltp><method>none</method><usehb>0</usehb><timeout>7</timeout><term>0</term>"
        "<sched><schedule>0</schedule></sched><log><level>8</level></log></haltp>"))


def test_halt_mode_waits_for_the_stop_signal(world):
    _, s = world
    job = s.c.start("s2", [USERW, "--halt"])
    wait_for(lambda: "ignore signal(SIGTERM)" in s.log("haltp"), 20, what="armed")
    log = s.log("haltp")
    assert "Watch shutdown stall. Starting..." in log and "ratio: 1, timeout: 7" in log
    pid = s.pids("moxuserw")[0]
    s.run(["kill", "-TERM", str(pid)])
    s.run(["kill", "-USR1", str(pid)])
    assert job.wait(20) == 0
    logged(s, "haltp", "return(0)")
    # SIGTERM came first and ended nothing: the one stop is SIGUSR1's.
    assert s.log("haltp").count("Receive signal.") == 1


def softdog(openrty=5):
    """A softdog monitor whose commands are the tree's recording stubs and whose module
    templates point below the tree."""
    stubs = f"{INSTALL_PATH}/work/stubs"
    return userw("usd", method="softdog", timeout=10, extra=(
        f"<execact>0</execact><openrty>{openrty}</openrty>"
        f"<insmod>{stubs}/insmod</insmod><rmmod>{stubs}/rmmod</rmmod>"
        f"<mknod>{stubs}/mknod</mknod>"
        f"<driverpath>{INSTALL_PATH}/work/mods/%s/char/softdog.ko</driverpath>"
        f"<sdriverpath>{INSTALL_PATH}/work/mods/%s/other/softdog.ko</sdriverpath>"))


def modules(s, *files):
    """Only these module files (relative to the running kernel's directory) exist."""
    release = s.run(["uname", "-r"]).stdout.strip()
    shutil.rmtree(s.path("work/mods"), ignore_errors=True)
    for f in files:
        s.write(f"work/mods/{release}/{f}", "")
    return f"{INSTALL_PATH}/work/mods/{release}"


def records(s, name):
    return s.read(f"work/{name}.log").splitlines()


@pytest.fixture
def recording(world):
    """s1 with the test form of moxuserw as bin/moxuserw, the stubs, and the common segment
    for the ratio; the installed program is put back afterwards."""
    s, _ = world
    kill_mon(s)
    program = s.path("bin", "moxuserw")
    shutil.copy(program, program + ".installed")
    shutil.copy(RECORDING, program)
    for name in ("insmod", "rmmod", "mknod"):
        install_script(s, f"work/stubs/{name}", STUB)
    assert s.pm_probe("create").returncode == 0
    try:
        yield s
    finally:
        for pid in s.pids("moxuserw"):
            s.run(["kill", "-9", str(pid)])
        os.replace(program + ".installed", program)
        kill_mon(s)


def clear_records(s):
    for name in ("stub", "userw-dev", "bmc"):
        if os.path.exists(s.path(f"work/{name}.log")):
            os.unlink(s.path(f"work/{name}.log"))
    s.clear_logs("userw")


def test_softdog_on_the_recording_device(recording):
    s = recording
    configure(s, [softdog()])
    direc = modules(s, "char/softdog.ko")
    clear_records(s)
    job = s.c.start("s1", [USERW, "--monitor", "-n", "usd"])
    wait_for(lambda: records(s, "userw-dev").count(f"ioctl 100 {WDIOC_KEEPALIVE}") >= 2, 30,
             what="two keep-alives")
    stub = [line for line in records(s, "stub") if not line.startswith("mknod")]
    assert stub[:2] == ["rmmod softdog",
                        f"insmod {direc}/char/softdog.ko soft_noboot=1 nowayout=0 soft_margin=10"]
    if not os.path.exists(f"/proc/{s.c.pid('s1')}/root/dev/watchdog"):
        assert "mknod /dev/watchdog c 10 130" in records(s, "stub")
    assert records(s, "userw-dev")[:3] == ["open /dev/watchdog 100", "write 100 VVVVV",
                                          f"ioctl 100 {WDIOC_KEEPALIVE}"]

    # Stopped for 9 s of its 10: no keep-alive meanwhile, and the slow cycle's event.
    pid = s.pids("moxuserw")[0]
    s.run(["kill", "-STOP", str(pid)])
    wait_for(lambda: s.run(["cat", f"/proc/{pid}/stat"]).stdout.split(") ")[1][:1] == "T", 10,
             what="monitor stopped")
    before = len(records(s, "userw-dev"))
    time.sleep(9)  # the stall itself, not a wait for something
    assert len(records(s, "userw-dev")) == before
    s.run(["kill", "-CONT", str(pid)])
    # nsenter, which started the monitor, stopped itself with its child: it goes on too.
    os.kill(job.popen.pid, signal.SIGCONT)
    wait_for(lambda: any("Monitor usd delayed: time-out 10 s" in m for _, m in alert_events(s, 1)),
             30, what="event 1")
    (_, message), = [e for e in alert_events(s, 1) if "usd" in e[1]]
    assert "more than 80 percent" in message

    # The ratio doubled: the module is loaded again with twice the margin.
    assert s.pm_probe("ratio", "2").returncode == 0
    # The device is opened again last, after the close and the load with the new margin.
    wait_for(lambda: "open /dev/watchdog 101" in records(s, "userw-dev"), 20, what="reopen")
    assert "close 100" in records(s, "userw-dev")
    assert (f"insmod {direc}/char/softdog.ko soft_noboot=1 nowayout=0 soft_margin=20"
            in records(s, "stub"))
    s.pm_probe("ratio", "1")
    clear_records(s)
    s.run(["kill", "-USR1", str(pid)])
    assert job.wait(20) == 0
    assert records(s, "userw-dev")[-1].startswith("close 10")
    assert records(s, "stub")[-1] == "rmmod softdog"


def test_softdog_module_search_and_refusals(recording):
    s = recording
    configure(s, [softdog()])
    cases = [
        # (module files, the loaded module, or the exit status and log line)
        (["char/softdog.ko.xz"], "char/softdog.ko.xz", None),
        (["other/softdog.o"], "softdog", None),
        ([], 1, "softdog driver not found"),
    ]
    for files, loaded, line in cases:
        direc = modules(s, *files)
        clear_records(s)
        job = s.c.start("s1", [USERW, "--monitor", "-n", "usd"])
        if line is not None:
            assert job.wait(20) == loaded, files
            logged(s, "userw", line)
            continue
        target = loaded if loaded == "softdog" else f"{direc}/{loaded}"
        wait_for(lambda: f"insmod {target} soft_noboot=1 nowayout=0 soft_margin=10"
                 in records(s, "stub"), 20, what=f"load of {target}")
        wait_for(lambda: f"ioctl 100 {WDIOC_KEEPALIVE}" in records(s, "userw-dev"), 20,
                 what="a keep-alive")
        s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
        assert job.wait(20) == 0, files

    configure(s, [softdog(openrty=0)])
    modules(s, "char/softdog.ko")
    clear_records(s)
    assert s.c.exec("s1", [USERW, "--monitor", "-n", "usd"]).returncode == 99
    logged(s, "userw", "open(/dev/watchdog, O_RDWR) failed.")
    assert records(s, "stub")[-1] == "rmmod softdog"


def test_dummy_file_on_a_full_and_a_roomy_tmpfs(recording):
    s = recording
    for size, fails in (("1m", True), ("8m", False)):
        point = f"/tmp/uw{size}"
        s.c.exec("s1", f"mkdir -p {point} && mount -t tmpfs -o size={size} tmpfs {point}",
                 check=True)
        try:
            configure(s, [softdog()[:-len("</parameters></userw>")] +
                          f"<repopen>1</repopen><repwrite>1</repwrite><optdev>{point}</optdev>"
                          "<writesize>2000000</writesize></parameters></userw>"])
            modules(s, "char/softdog.ko")
            clear_records(s)
            job = s.c.start("s1", [USERW, "--monitor", "-n", "usd"])
            keepalives = lambda: records(s, "userw-dev").count(f"ioctl 100 {WDIOC_KEEPALIVE}")  # noqa: E731
            if fails:
                wait_for(lambda: s.log("userw").count("userw_exec_option() failed. (ret=1)") >= 2,
                         30, what="two failed checks")
                assert "write() failed." in s.log("userw")
                assert keepalives() == 1  # the one of the start, none of the cycles
            else:
                wait_for(lambda: keepalives() >= 3, 30, what="keep-alives of two cycles")
                assert "userw_exec_option() failed." not in s.log("userw")
                # Removed at the end of every cycle (truncate 0).
                assert s.c.exec("s1", ["test", "-e", f"{point}/usd"]).returncode != 0
            s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
            assert job.wait(20) == (1 if fails else 0), size
        finally:
            s.c.exec("s1", f"umount {point}")


def test_halt_mode_started_by_the_process_manager_before_the_halt(world):
    _, s = world
    halt_conf(s)
    s.write("etc/policy/pm.pol", conf.pm_policy(
        [conf.slot("nm"), conf.slot("rc"), conf.slot("rm")], exits=[("haltp", 1, "")]))
    s.standins({"moxnm": {"notice": 1}, "moxrc": {"notice": 2}, "moxrm": {"notice": 3}})
    s.clear_logs("haltp", "pm")
    before = len(s.c.recorded_actions("s2"))
    s.start_pm(wait_state=2)
    try:
        assert s.pm_probe("post", "0x1000002", "all", "rc").returncode == 0
        wait_for(lambda: len(s.c.recorded_actions("s2")) > before, 30, what="the halt")
        assert s.c.recorded_actions("s2")[before:] == ["shutdown -h now"]
        logged(s, "pm", "HALTP:start shutdown stall monitor")
        wait_for(lambda: "ignore signal(SIGTERM)" in s.log("haltp"), 20, what="armed")
        pids = s.pids("moxuserw")
        assert len(pids) == 1
        s.run(["kill", "-USR1", str(pids[0])])
        wait_for(lambda: not s.pids("moxuserw"), 20, what="halt-mode monitor ended")
        logged(s, "haltp", "return(0)")
        wait_for(s.pm_gone, 30)
    finally:
        s.kill_all()
        for pid in s.pids("moxuserw"):
            s.run(["kill", "-9", str(pid)])


def test_softdog_in_halt_mode_is_armed_and_never_fed(recording):
    s = recording
    configure(s, [softdog()], cluster_extra="<haltp>1</haltp>")
    stubs = f"{INSTALL_PATH}/work/stubs"
    direc = modules(s, "char/softdog.ko")
    halt = ("<haltp><log><level>8</level></log><method>softdog</method><usehb>0</usehb>"
            "<timeout>12</timeout><sched><schedule>0</schedule></sched>"
            f"<insmod>{stubs}/insmod</insmod><rmmod>{stubs}/rmmod</rmmod>"
            f"<mknod>{stubs}/mknod</mknod>"
            f"<driverpath>{INSTALL_PATH}/work/mods/%s/char/softdog.ko</driverpath></haltp>")
    s.write("etc/mox.conf", s.read("etc/mox.conf").replace(
        "<haltp><log><level>8</level></log></haltp>", halt))
    clear_records(s)
    job = s.c.start("s1", [USERW, "--halt"])
    wait_for(lambda: "ignore signal(SIGTERM)" in s.log("haltp"), 20, what="armed")
    assert f"insmod {direc}/char/softdog.ko nowayout=0 soft_margin=12" in records(s, "stub")
    assert records(s, "userw-dev") == ["open /dev/watchdog 100", "write 100 VVVVV"]
    s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
    assert job.wait(20) == 0
    assert records(s, "userw-dev")[-1] == "close 100"
    assert records(s, "stub")[-1] == "rmmod softdog"


# The IPMI watchdog tool: records its argument words, one line a run, each in brackets.
WDT = r"""#!/bin/sh
line=
for a in "$@"; do line="$line[$a]"; done
echo "$line" >> "${0%/work/stubs/*}/work/ipmi.log"
# Replaced whole, so that a reader never meets it half written by the next run.
sched=${0%/work/stubs/*}/work/ipmi.sched
chrt -p $$ | head -n 1 > "$sched.$$" && mv "$sched.$$" "$sched"
"""


def test_ipmi_tool_runs(recording):
    s = recording
    install_script(s, "work/stubs/wdt", WDT)
    tool = f"{INSTALL_PATH}/work/stubs/wdt"
    cases = [
        # (time-out, ipmiset or None, the set word, the cap line)
        (90, None, "-t 90", None),
        (90, "%s-t %d", "%s-t 90", None),
        (300, None, "-t 255", "timeout 300sec over. set timeout=255sec"),
    ]
    for timeout, ipmiset, word, cap in cases:
        extra = f"<ipmipath>{tool}</ipmipath>"
        if ipmiset is not None:
            extra += f"<ipmiset>{ipmiset}</ipmiset>"
        configure(s, [userw("uip", method="ipmi", timeout=timeout, extra=extra, schedule=1)])
        if os.path.exists(s.path("work/ipmi.log")):
            os.unlink(s.path("work/ipmi.log"))
        job = s.c.start("s1", [USERW, "--monitor", "-n", "uip"])
        wait_for(lambda: len(records(s, "ipmi")) >= 5, 30, what="two cycles' refreshes")
        assert records(s, "ipmi")[:5] == ["[-e]", f"[{word}]", "[-r]", "[-r]", "[-r]"], word
        if cap is not None:
            logged(s, "userw", cap)
        # The monitor runs first-in-first-out; the tool does not.
        pid = s.pids("moxuserw")[0]
        assert "SCHED_FIFO" in s.run(["chrt", "-p", str(pid)]).stdout
        assert "SCHED_OTHER" in s.read("work/ipmi.sched")
        s.run(["kill", "-USR1", str(pid)])
        assert job.wait(20) == 0, word
        assert records(s, "ipmi")[-1] == "[-d]"


def keepalive(extra=""):
    stubs = f"{INSTALL_PATH}/work/stubs"
    return userw("uka", method="keepalive", interval=3, timeout=90, extra=(
        f"<insmod>{stubs}/insmod</insmod><rmmod>{stubs}/rmmod</rmmod><mknod>{stubs}/mknod</mknod>"
        + extra))


def test_keepalive_drivers_on_the_recording_device(recording):
    s = recording
    configure(s, [keepalive()])
    release = s.run(["uname", "-r"]).stdout.strip()
    for mod in (f"khb/distribution/current/moxkhb-{release}.ko",
                f"ka/distribution/current/moxka-{release}.ko"):
        s.write(f"drivers/{mod}", "")
    khb_link, ka_link = (f"{INSTALL_PATH}/drivers/khb/moxkhb.ko",
                         f"{INSTALL_PATH}/drivers/ka/moxka.ko")
    zeros16 = "00" * 16
    for khb_open in (False, True):
        s.c.exec("s1", "rm -f /dev/moxkhb /dev/moxka", check=True)
        if khb_open:
            s.c.exec("s1", ": > /dev/moxkhb", check=True)
        clear_records(s)
        job = s.c.start("s1", [USERW, "--monitor", "-n", "uka"])
        wait_for(lambda: "ioctl 101 0x8" in records(s, "userw-dev"), 30, what="a keep-alive")
        s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
        assert job.wait(20) == 0, khb_open
        dev = records(s, "userw-dev")
        stub = records(s, "stub")
        if khb_open:
            # The heartbeat's driver: this monitor's own descriptor and nothing more.
            assert [line for line in dev if " 100" in line] == ["open /dev/moxkhb 100", "close 100"]
            assert not [line for line in stub if "khb" in line], stub
            continue
        assert dev[0] == "open-failed /dev/moxkhb"
        assert dev[1] == "open /dev/moxkhb 100"
        khbinit = dev[2].split()
        assert khbinit[:3] == ["ioctl", "100", "0x1"] and len(khbinit[3]) == 2 * 88
        assert khbinit[3].startswith("7573657277" + "00" * 27)  # "userw"
        assert dev[3] == "open /dev/moxka 101"
        kainit = dev[4].split()
        assert kainit[:3] == ["ioctl", "101", "0x66"] and len(kainit[3]) == 2 * 84
        assert kainit[3][2 * 64:2 * 68] == "02000000"  # sendcount
        assert dev[5:9] == [
            "ioctl 101 0x4 905f0100" "b80b0000" "00000000" + zeros16,  # 90000 ms, 3000 ms, reset
            "ioctl 101 0x6", "ioctl 101 0xc 00000000" + zeros16, "ioctl 101 0x8"]
        assert dev[-5:] == ["ioctl 101 0x7", "ioctl 101 0x3 " + "7573657277" + "00" * 27 + zeros16,
                            "close 101", "ioctl 100 0x66 " + "7573657277" + "00" * 27 + zeros16,
                            "close 100"]
        assert stub == ["mknod /dev/moxkhb c 10 240", f"insmod {khb_link} g_major=10 g_minor=240",
                        "mknod /dev/moxka c 10 241", f"insmod {ka_link} g_major=10 g_minor=241",
                        "rmmod moxka", "rmmod moxkhb"]
        assert os.readlink(s.path("drivers/khb/moxkhb.ko")) == (
            f"{INSTALL_PATH}/drivers/khb/distribution/current/moxkhb-{release}.ko")


# Get Watchdog Timer answers: completion code, timer use, actions, pre-timeout, flags and the
# initial and present counts.
GET_STOPPED = "cmd=0x25 always 00 04 01 00 00 84 03 84 03"


def test_bmc_watchdog_through_the_scripted_bmc(recording):
    s = recording
    configure(s, [userw("ubm", method="ipmi(Tallmast Option)", timeout=90,
                        extra="<iofencingaction>RESET</iofencingaction>")])
    cases = [
        # (script, exit status or None for a run stopped by the test, the requests' data)
        (GET_STOPPED, None,
         ["", "44 01 00 3e 84 03", "", "", ""]),
        ("cmd=0x25 00 44 01 00 00 84 03 10 02", 99, [""]),
        (GET_STOPPED + "\ncmd=0x22 80", 99, ["", "44 01 00 3e 84 03", "", "04 01 00 3e 84 03"]),
    ]
    for script, status, data in cases:
        s.write("work/bmc-script", script + "\n")
        clear_records(s)
        job = s.c.start("s1", [USERW, "--monitor", "-n", "ubm"])
        if status is None:
            wait_for(lambda: len(records(s, "bmc")) >= 5, 30, what="a keep-alive")
            s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
            assert job.wait(20) == 0
            bmc = records(s, "bmc")
            assert [line.split("data=")[1] for line in bmc[:5]] == data
            assert bmc[-1] == "netfn=0x06 cmd=0x24 data=04 01 00 3e 84 03"
            continue
        assert job.wait(20) == status, script
        assert [line.split("data=")[1] for line in records(s, "bmc")] == data, script
        if len(data) == 1:
            logged(s, "userw", "already wdt used by other process.")
