"""Monitors of moxrm at work in a simulated server under the real moxpm: a test monitor
type whose program is a shell script told by a plan file what to do, the API test host
answering as the control daemon, and the instruction words the control daemon writes."""

import os
import shutil
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import log_times

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "pm", "test"))
from test_pm_cluster import start_event_daemon  # noqa: E402
from test_rm_cluster import RmServer, current_run, rm_pid, sanitizer_reports  # noqa: E402,F401

BUILD = os.environ["MOX_BUILD_DIR"]
HOST = f"{BUILD}/test-bin/moxapisv_host"
RCPROBE = f"{BUILD}/test-bin/rcprobe"
SERVER = "s1"
API_PORT = 29411
NM_DECISION = 7
# Callback codes of the recovery requests: resource restart, group restart, group stop,
# group failover, server stop, all-group failover.
RECOVERY_CALLS = (1, 2, 4, 6, 7, 59)
RC_ACTION = 9
CHANGE_CONF = 15

# The monitor program: each run appends "PID ARGS" to NAME.runs and takes the first line of
# NAME.plan (the last line stays): an exit code, "sleep:N", "hang:N" (ignores SIGTERM),
# "sig" (killed by SIGKILL) or "core:N" (writes bin/core.PID on SIGSEGV, then sleeps).
TMON = r"""#!/bin/sh
base=${0%/bin/tmon.sh}
d=$base/work/tmon
n=$3
echo "$$ $*" >> "$d/$n.runs"
line=$(head -n 1 "$d/$n.plan" 2>/dev/null)
if [ "$(wc -l < "$d/$n.plan")" -gt 1 ]; then sed -i 1d "$d/$n.plan"; fi
[ -f "$d/$n.msg" ] && "$(cat "$d/probe")" mon-set tmon "$n" descript "$(cat "$d/$n.msg")"
case "$line" in
    sleep:*) exec sleep "${line#sleep:}" ;;
    hang:*) trap '' TERM; exec sleep "${line#hang:}" ;;
    core:*) trap 'echo core > "$base/bin/core.$$"; exit 139' SEGV
            sleep "${line#core:}" & wait; exit 0 ;;
    sig) kill -9 $$ ;;
    *) exit "${line:-0}" ;;
esac
"""

RECOVERY_SCRIPT = r"""#!/bin/sh
echo "$MOX_MONITORNAME $MOX_ACTION $MOX_RECOVERYCOUNT" >> "$MOX_PATH/work/tmon/recovery.log"
"""

# Stands in for the event daemon's alert program: one line "ID MESSAGE" per event.
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/tmon/events.log"
"""

# Error-log collection script: records its arguments, then sleeps as long as its plan says.
ELOG = r"""#!/bin/sh
d=${0%/elog.sh}
echo "$$ $*" >> "$d/elog.runs"
sleep "$(cat "$d/elog.sleep" 2>/dev/null || echo 0)"
"""


def tmon(name, interval=1, timeout=10, retry=0, reltype="cls", relname="", action=1, script=0,
         restart=0, fo=0, extra="", emergency="", type_="tmon"):
    return (f'<{type_} name="{name}"><polling><timing>0</timing><interval>{interval}</interval>'
            f"<timeout>{timeout}</timeout><reconfirmation>{retry}</reconfirmation></polling>"
            f"<relation><type>{reltype}</type><name>{relname}</name></relation>"
            f"<emergency><action>{action}</action><threshold><script>{script}</script>"
            f"<restart>{restart}</restart><fo>{fo}</fo></threshold>{emergency}</emergency>"
            f"<target></target>{extra}</{type_}>")


class MonServer(RmServer):
    def prepare_mon(self, monitors, rm="", cluster_extra="", groups="", types=("tmon",)):
        # A port of its own per test: the last test's connections may still hold the old one.
        self.api_port = getattr(self, "api_port", API_PORT - 1) + 1
        self.prepare_rm([], recover=4, retry=5)  # moxpm restarts an ended moxrm
        self.write("bin/tmon.sh", TMON)
        os.chmod(self.path("bin/tmon.sh"), 0o755)
        self.write("bin/tbad", "\x7fELF not a program\n")
        os.chmod(self.path("bin/tbad"), 0o755)
        for t, program in (("tmon", "bin/tmon.sh"), ("tmiss", "bin/nothing"), ("tbad", "bin/tbad")):
            self.write(f"etc/policy/monitor/{t}.pol",
                       f"<root><{t}><path>{program}</path><cpbin></cpbin></{t}>"
                       f"<monitor><{t}><way><stop>0</stop></way></{t}></monitor></root>")
        self.write("etc/policy/lanhb.pol", "<root><lanhb><useapi>1</useapi></lanhb></root>")
        self.write("bin/moxalert", ALERT)
        os.chmod(self.path("bin/moxalert"), 0o755)
        work = self.path("work/tmon")
        os.makedirs(work, exist_ok=True)
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        self.write("work/tmon/probe", f"{BUILD}/test-bin/mox-pm-probe")
        servers = "".join(
            f'<server name="s{i}"><priority>{i - 1}</priority><device id="0">'
            f"<info>{self.c.address(f's{i}', 'ic1') if i == 1 else '198.18.1.9'}/24</info>"
            "</device></server>" for i in (1, 2))
        self.write("etc/mox.conf",
                   "<root><cluster><bootwait>0</bootwait><heartbeat><timeout>2000</timeout>"
                   f"</heartbeat><api><port>{self.api_port}</port><timeout>10</timeout></api>"
                   f"<trns><port>29400</port></trns>{cluster_extra}</cluster>"
                   '<heartbeat><types name="lanhb"/><lanhb name="lanhb1"><priority>0</priority>'
                   "<device>0</device></lanhb></heartbeat>"
                   f"{servers}{groups}<rm>{rm}</rm>"
                   "<monitor>" + "".join(f'<types name="{t}"/>' for t in types)
                   + "".join(monitors) + "</monitor></root>")

    def kill_all(self):
        super().kill_all()
        for program in ("moxapisv_host", "sleep"):
            for pid in self.pids(program):
                self.run(["kill", "-9", str(pid)])
        wait_for(lambda: not self.pids("moxapisv_host"), 10, what="API test host gone")

    def events(self, event_id=None):
        try:
            with open(self.path("work/tmon/events.log"), errors="replace") as f:
                out = [line.rstrip("\n").split(" ", 1) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        out = [(int(e[0]), e[1] if len(e) > 1 else "") for e in out]
        return [e for e in out if event_id is None or e[0] == event_id]

    def script(self, rel, text):
        self.write(rel, text)
        os.chmod(self.path(rel), 0o755)

    def plan(self, name, *lines):
        self.write(f"work/tmon/{name}.plan", "".join(f"{line}\n" for line in lines))

    def runs(self, name):
        try:
            with open(self.path(f"work/tmon/{name}.runs")) as f:
                return [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def row(self, name):
        return next(r for r in self.rows() if r["name"] == name)

    def start(self, api_script=None):
        """moxpm with moxrm past its boot wait, and the API test host answering."""
        self.calls_path = self.path("work/api.calls")
        if os.path.exists(self.calls_path):
            os.unlink(self.calls_path)
        if api_script is not None:
            # The server list (callback 11) is what the host asks its callback first.
            self.write("work/api.script", "11 0 names s1 s2\n" + api_script)
            self.host = self.c.start(SERVER, [HOST, "--script", f"{INSTALL_PATH}/work/api.script",
                                              "--calls", f"{INSTALL_PATH}/work/api.calls",
                                              "--port", str(self.api_port), "--maxsv", "2",
                                              "--myindex", "0", "--allow", "198.18.0.0/15"])
            wait_for(lambda: "ready" in self.host.output() or not self.host.running(), 10,
                     what="API test host")
            assert "ready" in self.host.output(), self.host.output()
        self.start_pm()
        assert self.run([RCPROBE, "nm-up"]).returncode == 0
        assert self.probe("sem-post", str(NM_DECISION)).returncode == 0
        wait_for(lambda: "NM decision OK!" in current_run(self), 20, what="decision")

    def calls(self):
        """(callback code, input bytes) of every call the API test host served."""
        try:
            with open(self.calls_path) as f:
                out = []
                for line in f:
                    parts = line.split()
                    code, data = parts[0], parts[-1]
                    if int(code) in RECOVERY_CALLS:
                        out.append((int(code), bytes.fromhex(data) if data != "-" else b""))
                return out
        except FileNotFoundError:
            return []

    def instruct(self, name, word):
        assert self.probe("mon-set", "tmon", name, "inst", hex(word)).returncode == 0
        assert self.probe("sem-post", str(RC_ACTION)).returncode == 0
        wait_for(lambda: int(self.row(name)["instruct"], 16) & 0xffff == 0x8000, 40,
                 what=f"answer to {word:#x}")
        return int(self.row(name)["instruct"], 16)


def opt_at(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def text_at(data, offset):
    return data[offset:offset + 256].split(b"\0", 1)[0].decode()


@pytest.fixture(scope="module")
def s():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        server = MonServer(c, SERVER)
        server.prepare_mon([])
        start_event_daemon(server)
        yield server
        server.kill_all()


@pytest.fixture(autouse=True)
def clean(s):
    yield
    print("moxrm log, latest start:", current_run(s)[-6000:])  # shown when a test fails
    s.kill_all()


def log_count(s, text):
    return current_run(s).count(text)


def notreconfirm(*codes):
    listed = "".join(f"<code{i}><code>{c}</code></code{i}>" for i, c in enumerate(codes, 1))
    return (f"<timeout><notreconfirmation><use>1</use></notreconfirmation>"
            f"<codenum>{len(codes)}</codenum>{listed}</timeout>")


# name, plan, interval, settings, status after the first cycle, tries of a confirmed error
# ("try=" of "monitor failed.", None when the run is not an error).
CLASSES = [
    ("ok", "0", 60, "", 1, None),
    ("e1", "1", 1, "", 257, 1),
    ("e99", "99", 1, "", 257, 1),
    ("w100", "100", 60, "", 3, None),
    ("w150", "150", 60, notreconfirm(150), 3, None),  # the list applies to errors only
    ("e200", "200", 1, "", 257, 1),
    ("e200n", "200", 1, notreconfirm(), 257, 2),
    ("listed", "5", 1, notreconfirm(5), 257, 2),
    ("n201", "201", 60, "", 1, None),
    ("n255", "255", 60, "", 1, None),
    ("killed", "sig", 1, "", 257, 1),
    ("late", "sleep:30", 1, "", 257, 1),
]


def test_exit_statuses_are_classified_with_reconfirmation(s):
    mons = [tmon(n, interval=i, timeout=1, retry=1, emergency=x) for n, _, i, x, _, _ in CLASSES]
    mons += [tmon("missing", retry=1, type_="tmiss"), tmon("noload", retry=1, type_="tbad")]
    s.prepare_mon(mons, types=("tmon", "tmiss", "tbad"))
    for name, plan, *_ in CLASSES:
        s.plan(name, plan)
    s.start()
    for name, _, interval, _, status, tries in CLASSES:
        # The row shows 1 from the thread's start on, before the first run.
        wait_for(lambda: s.runs(name), 20, what=f"{name} ran")
        wait_for(lambda: s.row(name)["status"] == str(status), 20, what=f"{name} status {status}")
        if tries is not None:
            wait_for(lambda: f"rsc={name} try={tries} " in current_run(s), 10,
                     what=f"{name} confirmed after try {tries}")
    for name, *_, tries in CLASSES:
        if tries is None:
            assert len(s.runs(name)) == 1, name  # one run per cycle, no reconfirmation
    assert "monitor e200n no reconfirmation." in current_run(s)
    assert "monitor listed no reconfirmation." in current_run(s)
    assert "monitor e200 no reconfirmation." not in current_run(s)
    assert "monitor late timeout." in current_run(s)
    for name in ("missing", "noload"):
        wait_for(lambda: s.row(name)["status"] == "257", 20, what=f"{name} error")
    assert "not exist or permission denied. (err=2 type=tmiss name=missing" in current_run(s)
    assert re.search(r"rsc=noload try=1 lstat=0x[0-9a-f]+ stat=7 ", current_run(s))
    # Arguments of the contract: name of the program, --monitor, -n and the monitor name.
    assert s.runs("ok")[0][1:] == ["--monitor", "-n", "ok"]
    s.stop_pm()


def test_reconfirmation_and_status_changes_raise_each_event_once(s):
    s.prepare_mon([tmon("flaky", retry=2), tmon("warn"), tmon("back"), tmon("late", retry=1)],
                  rm="<log><level>8</level></log><polling><reconfirmation><intvflg>1</intvflg></reconfirmation></polling>")
    s.plan("flaky", "1", "1", "0")  # fails twice, then succeeds within one cycle
    s.plan("warn", "100", "100", "0")
    s.plan("back", "1", "0")
    s.plan("late", "1")
    s.start()
    wait_for(lambda: len(s.runs("warn")) >= 3 and len(s.runs("back")) >= 2, 20, what="runs")
    wait_for(lambda: s.events(49) and s.events(26), 20, what="back to normal")
    wait_for(lambda: len(s.runs("flaky")) >= 4, 20, what="flaky's next cycle")
    assert s.row("flaky")["status"] == "1"
    events = s.events()
    assert [e for e in events if e[0] == 4 and e[1].startswith("Monitor warn ")] == \
        [(4, "Monitor warn is in the warning status. (100 : )")]
    assert len([e for e in events if e[0] == 9 and "Monitor back " in e[1]]) == 1
    assert [e[0] for e in events if "flaky" in e[1]] == [1]  # started, nothing else
    # With intvflg the failure is confirmed one interval after the last try.
    wait_for(lambda: "rsc=late try=1 " in current_run(s), 20, what="late confirmed")
    text = current_run(s)
    assert text.index("retry monitor. (type=tmon name=late retry=2/1)") < \
        text.index("monitor failed. (type=tmon rsc=late")
    s.stop_pm()


GROUPS = '<group name="g1"><resource name="exec@r1"/></group>'


def test_recovery_chain_script_restart_failover_group_stop_final(s):
    """Relation "rsc": script twice, a busy restart (one attempt with rcretry 0), a failover
    that finds no server (0x8000045), then the group stop before the final action."""
    name = "rec $(exit 3) 'q'.sh"  # a file name that must not act as shell text
    mon = tmon("m", reltype="rsc", relname="r1", action=3, script=2, restart=1, fo=1,
               emergency="<prefailover><migration>1</migration></prefailover>"
                         f"<preaction><path>{name}</path><timeout>5</timeout></preaction>")
    s.prepare_mon([mon], rm="<recovery><retry>0</retry><interval>1</interval></recovery>",
                  groups=GROUPS)
    s.script(f"scripts/monitor.s/m/{name}", RECOVERY_SCRIPT)
    s.plan("m", "1")
    s.start("1 0x8000012\n6 0x8000045\n4 0\n7 0\n")
    assert s.probe("grp", "g1", "1", "exec", "r1", "1").returncode == 0
    wait_for(lambda: [c for c, _ in s.calls()] == [1, 6, 4, 7], 60, what="the whole chain")
    calls = s.calls()
    assert text_at(calls[0][1], 0) == "r1"
    assert (text_at(calls[1][1], 0), text_at(calls[1][1], 256), opt_at(calls[1][1], 512)) == \
        ("g1", "m", 6)
    assert text_at(calls[2][1], 0) == "g1"
    assert opt_at(calls[3][1], 0) == 1
    with open(s.path("work/tmon/recovery.log")) as f:
        assert f.read().splitlines() == ["m RECOVERY 1", "m RECOVERY 2"]
    text = current_run(s)
    assert text.count("retry restart.") == 1
    assert "group stop succeeded before final action." in text
    wait_for(lambda: s.events(15), 10, what="event of the cluster stop")
    ids = [e for e, _ in s.events()]
    assert [ids.count(e) for e in (170, 19, 20, 15)] == [2, 1, 1, 1]
    row = s.row("m")
    assert (row["curscript"], row["currestart"], row["curfo"], row["curfinact"]) == \
        ("2", "1", "1", "1")
    runs = len(s.runs("m"))
    wait_for(lambda: len(s.runs("m")) >= runs + 3, 20, what="further failed cycles")
    assert len(s.calls()) == 4  # the chain is used up: nothing more
    s.plan("m", "0")
    wait_for(lambda: s.row("m")["status"] == "1", 20, what="normal again")
    row = s.row("m")
    assert (row["curscript"], row["currestart"], row["curfo"], row["curfinact"]) == \
        ("0", "0", "0", "0")
    s.stop_pm()


def test_two_monitors_of_one_group_never_recover_it_at_once(s):
    mons = [tmon(n, reltype="grp", relname="g1", restart=1) for n in ("a", "b")]
    s.prepare_mon(mons, rm="<recovery><retry>0</retry><interval>1</interval></recovery>",
                  groups=GROUPS)
    s.plan("a", "1")
    s.plan("b", "1")
    s.start("2 0 delay=3000\n")
    assert s.probe("grp", "g1", "1").returncode == 0
    wait_for(lambda: len(s.calls()) == 2, 30, what="both restarts, one after the other")
    assert re.search(r"target\(g1\) is busy\. \(mon=[ab] cur=[ab]\)", current_run(s))
    wait_for(lambda: len(s.events(13)) == 2, 10, what="both restart events")
    assert sorted(e[1].split()[-1] for e in s.events(13)) == ["a.", "b."]
    s.stop_pm()


def post_words(s, words):
    """Writes several instruction words, then posts the control-action semaphore once."""
    for name, word in words:
        assert s.probe("mon-set", "tmon", name, "inst", hex(word)).returncode == 0
    assert s.probe("sem-post", str(RC_ACTION)).returncode == 0
    for name, _ in words:
        wait_for(lambda: int(s.row(name)["instruct"], 16) & 0xffff == 0x8000, 40, what="answers")


@pytest.mark.timed
def test_instructions_of_the_control_daemon(s):
    s.prepare_mon([tmon("a", extra="<exctrl>0</exctrl>"),
                   tmon("b", interval=1, extra="<setsimu>1</setsimu>"),
                   tmon("c", timeout=0), tmon("d", interval=1)])
    for name, plan in (("a", "0"), ("b", "0"), ("c", "sleep:60"), ("d", "0")):
        s.plan(name, plan)
    s.start()
    wait_for(lambda: s.runs("c") and s.runs("b"), 20, what="programs running")
    # Suspend refused where the monitor forbids it: answered, bits 16-23 kept, still running.
    assert s.instruct("a", 0x00050021) == 0x00058000
    assert "*** permisson deny (type=tmon rsc=a) ***" in current_run(s)
    assert s.row("a")["status"] == "1"
    # Get and set of the interval ratio.
    assert s.instruct("b", 0x12340042) == 0x12018000
    assert s.instruct("b", 0x00030041) == 0x00038000
    assert s.instruct("b", 0x12000042) == 0x12038000
    # Resume of a running monitor and start of a suspended one are refused.
    s.instruct("b", 0x11)
    assert "*** not suspended (type=tmon rsc=b" in current_run(s)
    s.instruct("b", 0x21)
    assert (s.row("b")["status"], s.row("b")["instdata"]) == ("10", "0x21")
    s.instruct("b", 0x10)
    assert "*** suspended (type=tmon rsc=b" in current_run(s)
    assert s.row("b")["status"] == "10"
    s.instruct("b", 0x11)
    wait_for(lambda: s.row("b")["status"] == "1", 10, what="resumed")
    assert s.row("b")["instdata"] == "0x11"
    assert [e[0] for e in s.events() if e[1].startswith("Monitor b ")].count(30) == 1
    # An invalid code is answered and stored.
    s.instruct("d", 0x55)
    assert "invalid instruction. (inst=00000055)" in current_run(s)
    assert s.row("d")["instdata"] == "0x55"
    # Dummy failure: refused without the setting, on with it, refused in the error state.
    s.instruct("a", 0x90)
    assert "monitor(a) isn't allow to enable DummyFailure." in current_run(s)
    s.instruct("b", 0x90)
    wait_for(lambda: s.row("b")["status"] == "257", 10, what="dummy failure")
    assert s.row("b")["simulation"] == "1"
    assert "Monitor failed for failure verification." in s.events(9)[-1][1]
    s.instruct("b", 0xa0)
    wait_for(lambda: s.row("b")["status"] == "1", 10, what="dummy failure off")
    assert [len(s.events(e)) for e in (180, 181)] == [1, 1]
    # Two monitors set in the all-monitors form within one pass: one event.
    post_words(s, [("b", 0x00020141), ("d", 0x00020141)])
    assert len(s.events(34)) == 1
    # Ratio 0: no pause of its own, yet at most one cycle a second.
    post_words(s, [("d", 0x00000041)])
    before = len(s.runs("d"))
    time.sleep(5)  # the measured span itself, not a wait for a condition
    assert len(s.runs("d")) - before <= 6
    # A stop ends a running 60 s program within about a second plus the kill grace.
    s.instruct("c", 0x20)
    # Timed on moxrm's own log clock, from taking the instruction to its completion.
    taken = log_times(current_run(s), "*** stop monitor (type=tmon rsc=c ")[-1]
    done = log_times(current_run(s), "*** stop monitor completed (ret=0 type=tmon rsc=c)")[-1]
    assert done - taken < 4.5
    assert (s.row("c")["status"], s.row("c")["instdata"]) == ("2", "0x20")
    assert not s.run(["kill", "-0", s.runs("c")[0][0]]).returncode == 0
    s.stop_pm()


def test_recovery_switched_off_and_on_by_a_configuration_change(s):
    s.prepare_mon([tmon("m", action=3)])
    s.plan("m", "0")
    s.start("7 0\n")
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace(
        "<rm></rm>", "<rm><errordetect><norecovery>1</norecovery></errordetect></rm>"))
    assert s.probe("sem-post", str(CHANGE_CONF)).returncode == 0
    wait_for(lambda: s.events(190), 10, what="recovery off")
    s.plan("m", "1")
    wait_for(lambda: s.events(192), 20, what="failure without recovery")
    runs = len(s.runs("m"))
    wait_for(lambda: len(s.runs("m")) >= runs + 2, 10, what="more failed cycles")
    assert s.calls() == []
    s.write("etc/mox.conf", conf)
    assert s.probe("sem-post", str(CHANGE_CONF)).returncode == 0
    wait_for(lambda: s.events(191), 10, what="recovery on")
    wait_for(lambda: [c for c, _ in s.calls()] == [7], 20, what="the final action asked")
    assert "Recovery act_mode not change." not in current_run(s)
    s.stop_pm()


ERRINFO = ("<infocollect><use>1</use><timeout>10</timeout></infocollect>"
           "<errinfo><timing>0</timing><gennum>1</gennum></errinfo>")


def errinfo_dirs(s, name):
    root = s.path("work", "rm")
    out = []
    for dirpath, _dirs, files in os.walk(root):
        if f"/{name}/" in dirpath + "/" and os.path.basename(dirpath).startswith("errinfo."):
            out.append((dirpath, sorted(files)))
    return out


def test_hung_program_is_killed_and_its_information_and_core_collected(s):
    s.prepare_mon([tmon("hung", timeout=1, emergency=ERRINFO),
                   tmon("core", timeout=1, emergency=ERRINFO +
                        "<dumpcollect><set>1</set><use>1</use></dumpcollect>")])
    s.plan("hung", "hang:60")
    s.plan("core", "core:60")
    s.start()
    wait_for(lambda: s.row("hung")["status"] == "257" and s.row("core")["status"] == "257", 30,
             what="both confirmed failures")
    text = current_run(s)
    hung_pid = s.runs("hung")[0][0]
    assert f"process({hung_pid}) is still existing, try 9 signal." in text
    assert re.search(rf"process\({hung_pid}\) killed\. \(sig=9 ", text)
    dirs = errinfo_dirs(s, "hung")
    assert [os.path.basename(d) for d, _ in dirs] == ["errinfo.cur"]
    with open(os.path.join(dirs[0][0], "pid.txt")) as f:
        assert f.read().strip() == hung_pid  # the script got "-p" and the hung pid
    core_pid = s.runs("core")[0][0]
    wait_for(lambda: any(f"core.{core_pid}" in files for _, files in errinfo_dirs(s, "core")),
             10, what="the core in the error-information directory")
    # gennum 1: later failed cycles collect nothing more.
    runs = len(s.runs("hung"))
    wait_for(lambda: len(s.runs("hung")) >= runs + 2, 30, what="later cycles")
    assert len([e for e in s.events(130) if "monitor hung started" in e[1]]) == 1
    assert len(errinfo_dirs(s, "hung")) == 1
    s.stop_pm()


@pytest.mark.timed
def test_error_log_collection_once_per_reset_interval(s):
    s.prepare_mon([tmon("a"), tmon("b")],
                  rm="<elog><path>work/tmon/elog.sh</path><reset>60</reset></elog>")
    s.script("work/tmon/elog.sh", ELOG)
    s.write("work/tmon/elog.sleep", "60")
    s.plan("a", "0")
    s.plan("b", "0")
    s.start()
    s.plan("a", "1")
    wait_for(lambda: os.path.exists(s.path("work/tmon/elog.runs")), 20, what="collection")
    s.plan("b", "1")
    wait_for(lambda: "elog busy... (remain=" in current_run(s), 20, what="second trigger")
    with open(s.path("work/tmon/elog.runs")) as f:
        runs = [line.split() for line in f]
    assert len(runs) == 1
    assert runs[0][1:] == ["-t", "rm", "-l", "-o", f"{INSTALL_PATH}/log", "-r", "10"]
    # A stop during the collection ends the script within the stop sequence's wait.
    start = time.monotonic()
    s.probe("post", "0x1000001", "all", "cl")
    wait_for(lambda: rm_pid(s) is None, 20, what="moxrm ended")
    assert time.monotonic() - start < 15
    assert s.run(["kill", "-0", runs[0][0]]).returncode != 0
    wait_for(s.pm_gone, 30)


NO_FINAL_LIMIT = "<monitors><emergency><threshold><final>0</final></threshold></emergency></monitors>"


def test_survival_check_cancels_a_reboot_while_no_other_server_lives(s):
    s.prepare_mon([tmon("r", action=5)], cluster_extra="<survive><monitor>1</monitor></survive>")
    s.plan("r", "1")
    s.start("7 0\n")
    assert s.run([RCPROBE, "node", "s2", "2"]).returncode == 0
    wait_for(lambda: s.events(200), 20, what="reboot cancelled")
    runs = len(s.runs("r"))
    wait_for(lambda: len(s.runs("r")) >= runs + 2, 10, what="more failed cycles")
    assert current_run(s).count("cancel act(5) of r.") == 1
    assert len(s.events(200)) == 1
    assert s.calls() == []
    s.stop_pm()


def test_halt_counter_withholds_the_second_shutdown(s):
    s.prepare_mon([tmon("h", action=4)], cluster_extra=NO_FINAL_LIMIT,
                  rm="<recovery><retry>0</retry><interval>1</interval></recovery>")
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace("</root>", "<reg><rm><halt><count>1</count>"
                                         "</halt></rm></reg></root>"))
    s.plan("h", "1")
    s.start("7 0\n")
    wait_for(lambda: s.events(100), 20, what="halt counter at its maximum")
    runs = len(s.runs("h"))
    wait_for(lambda: len(s.runs("h")) >= runs + 2, 10, what="more failed cycles")
    calls = s.calls()
    assert [(c, opt_at(d, 0)) for c, d in calls] == [(7, 2)]  # one shutdown asked, then none
    assert len(s.events(100)) == 1
    assert s.row("h")["curfinact"] == "0"  # no limit on final actions: nothing counted
    s.stop_pm()


def test_final_action_8_panics_through_sysrq(s):
    s.prepare_mon([tmon("p", action=8)])
    s.plan("p", "1")
    before = len(s.c.recorded_actions(SERVER))
    s.start()
    wait_for(lambda: len(s.c.recorded_actions(SERVER)) > before, 30, what="final action")
    wait_for(lambda: s.events(35), 10, what="event of the panic")
    recorded = s.c.recorded_actions(SERVER)[before]
    if os.path.exists("/proc/sysrq-trigger"):
        assert recorded.startswith("sysrq-trigger"), recorded
    else:
        # No sysrq in this kernel: the final-action control falls back to a halt.
        assert recorded == "shutdown -h now"
        wait_for(lambda: s.events(36), 10, what="event of the failed panic")


def test_start_during_a_cluster_stop_ends_a_leftover_resident_process(s):
    """Start status 3: the rows are set stopped, a resident monitor's process recorded in
    the row is ended, no monitor thread starts, and moxrm exits 0."""
    s.prepare_mon([tmon("res", extra="<way><start>1</start></way>"), tmon("m")])
    s.plan("m", "0")
    s.start()
    # A process of the resident monitor's program, left from an earlier life.
    s.script("bin/tmon-resident", "#!/bin/sh\nexec sleep 120\n")
    shutil.copy("/bin/sleep", s.path("bin/tmon.sh.res"))
    left = s.c.start(SERVER, [f"{INSTALL_PATH}/bin/tmon.sh.res", "120"])
    wait_for(lambda: s.pids("tmon.sh.res"), 10, what="leftover process")
    pid = s.pids("tmon.sh.res")[0]
    s.write("etc/policy/monitor/tmon.pol",
            "<root><tmon><path>bin/tmon.sh.res</path><cpbin></cpbin></tmon>"
            "<monitor><tmon><way><stop>0</stop></way></tmon></monitor></root>")
    assert s.probe("mon-set", "tmon", "res", "pid", str(pid)).returncode == 0
    assert s.probe("setactstat", "3").returncode == 0
    starts = s.log().count("start Resource Monitor")
    s.run(["kill", "-TERM", str(rm_pid(s))])
    wait_for(lambda: "srvinfo stat=3" in s.log().split("start Resource Monitor")[-1], 20,
             what="moxrm started in state 3")
    wait_for(lambda: "terminate resource monitor (exit=0)" in current_run(s), 20)
    assert s.log().count("start Resource Monitor") > starts
    text = current_run(s)
    assert f"running!!! ({pid})" in text
    assert "start - (type=tmon name=" not in text  # no monitor thread
    wait_for(lambda: not left.running(), 10, what="leftover process ended")
    assert [(r["status"], r["monpid"]) for r in s.rows()] == [("2", "0"), ("2", "0")]
    s.probe("setactstat", "2")


def test_all_group_failover_without_groups_is_success(s):
    s.prepare_mon([tmon("all", reltype="grp", relname="", fo=1)], groups=GROUPS,
                  rm="<recovery><retry>0</retry><interval>1</interval></recovery>")
    s.plan("all", "1")
    s.start("59 0x8000016\n")
    assert s.probe("grp", "g1", "1").returncode == 0
    wait_for(lambda: s.events(14), 20, what="failover of all groups")
    assert s.events(14)[0][1].startswith("Recovery target all groups failed over")
    assert [c for c, _ in s.calls()] == [59]
    assert text_at(s.calls()[0][1], 0) == "all"  # the monitor's name as destination
    s.stop_pm()
