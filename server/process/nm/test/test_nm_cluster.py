"""The node manager moxnm under the real moxpm in a simulated server: heartbeat programs
(the test heartbeat program under two type names) started and supervised, server status
from their results, alerts, the stop sequence and the restart after the start's end."""

import os
import shutil
import signal

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
TESTBIN = os.path.join(BUILD, "test-bin")
SERVER = "s1"
PEER = "s2"
PM = f"{INSTALL_PATH}/bin/moxpm"
NM = f"{INSTALL_PATH}/bin/moxnm"
TYPES = ("hbone", "hbtwo")
ALERT_OUT = f"{INSTALL_PATH}/work/alert.out"
ASAN_LOG = f"{INSTALL_PATH}/work/asan/report"  # sanitizer reports of the daemons, if any


def pm_policy(nm_recover=1, nm_retry=0):
    slots = [("nm", nm_recover, nm_retry), ("rc", 1, 0), ("rm", 1, 0)]
    body = "".join(f"<exec{i}><type>{t}</type><wait>10</wait><recover>{r}</recover>"
                   f"<retry>{n}</retry><abort>1</abort><waitexit>10</waitexit></exec{i}>"
                   for i, (t, r, n) in enumerate(slots))
    body += "<exec3><type></type></exec3>" + "".join(f"<exit{i}><type></type></exit{i}>"
                                                    for i in range(4))
    return (f"<root><pm><path>bin/moxpm</path><lockf>{INSTALL_PATH}/work/pm.lock</lockf>{body}"
            "<halt>exec /sbin/shutdown -h now</halt><reboot>exec /sbin/shutdown -r now</reboot>"
            "</pm><cluster><downnotify>1</downnotify></cluster></root>")


def config(servers, resources, nm="", hbint=1000, alerts=True):
    """mox.conf: servers with priorities, heartbeat types with their resources, one
    alert service of kind "nm" and one of another kind."""
    xml = "".join(f'<server name="{s}"><priority>{i}</priority></server>'
                  for i, s in enumerate(servers))
    hb = "".join(f'<types name="{t}"/>' for t in resources)
    for t, names in resources.items():
        hb += "".join(f'<{t} name="{n}"><priority>{i}</priority></{t}>'
                      for i, n in enumerate(names))
    alt = ('<alertservice><types name="altprobe"/>'
           '<altprobe name="alt1"><priority>0</priority><kind>nm</kind></altprobe>'
           '<altprobe name="alt2"><priority>1</priority><kind>rc</kind></altprobe>'
           '</alertservice>') if alerts else ""
    return (f"<root>{xml}<heartbeat>{hb}</heartbeat>{alt}<nm>{nm}</nm>"
            f"<cluster><heartbeat><interval>{hbint}</interval><timeout>5000</timeout>"
            f"</heartbeat></cluster></root>")


class Server:
    def __init__(self, c, name):
        self.c, self.name = c, name
        self.tree = os.path.join(c.dir, "servers", name, "tree")

    def path(self, *parts):
        return os.path.join(self.tree, *parts)

    def write(self, rel, text):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)

    def run(self, argv, **kw):
        return self.c.exec(self.name, argv, **kw)

    def prepare(self, resources=None, nm="", hbint=1000, pm_recover=1, alerts=True,
                servers=(SERVER, PEER)):
        resources = resources if resources is not None else {"hbone": ["lan1"], "hbtwo": ["com1"]}
        self.write("etc/policy/pm.pol", pm_policy(pm_recover, 1 if pm_recover == 4 else 0))
        self.write("etc/mox.conf", config(servers, resources, nm, hbint, alerts))
        for t in TYPES:
            self.write(f"etc/policy/{t}.pol",
                       f"<root><{t}><path>bin/{t}</path><useapi>{1 if t == 'hbone' else 0}"
                       f"</useapi></{t}></root>")
            shutil.copy(os.path.join(TESTBIN, "mox-hb-probe"), self.path("bin", t))
        self.write("etc/policy/altprobe.pol",
                   "<root><altprobe><path>bin/altprobe</path></altprobe></root>")
        shutil.copy(os.path.join(TESTBIN, "mox-argv-probe"), self.path("bin", "altprobe"))
        # The event daemon runs the "alert" destination of every event: a recorder here.
        self.write("etc/policy/alert.pol", "<root><alert><path>bin/evtprobe</path></alert></root>")
        shutil.copy(os.path.join(TESTBIN, "mox-argv-probe"), self.path("bin", "evtprobe"))
        shutil.copy(os.path.join(TESTBIN, "mox-pm-standin"), self.path("bin", "moxrc"))
        shutil.copy(os.path.join(TESTBIN, "mox-pm-standin"), self.path("bin", "moxrm"))
        for d in ("work/hbprobe", "work/standin", "work/asan"):
            shutil.rmtree(self.path(d), ignore_errors=True)
            os.makedirs(self.path(d))
        self.write("work/standin/moxrc", "notice=2\n")
        self.write("work/standin/moxrm", "notice=3\n")
        for f in ("work/alert.out", "work/npproc.ctl", "log/nm.log.cur", "bin/evtprobe.out"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))

    def results(self, type_, lines):
        self.write(f"work/hbprobe/{type_}.ctl", "".join(l + "\n" for l in lines))

    def start_event_daemon(self):
        if self.pids("moxevent"):
            return
        if os.path.exists(self.path("tmp/sockevent")):
            os.unlink(self.path("tmp/sockevent"))
        self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent socket")

    def start_pm(self, sending=True, settles=True):
        """`settles`: the start is expected to end (a start that fails may turn into a
        stop or a halt before it does)."""
        self.start_event_daemon()
        env = [f"MOX_PROBE_OUT={ALERT_OUT}", f"ASAN_OPTIONS=log_path={ASAN_LOG}"]
        assert self.run(["env", *env, PM]).returncode == 0
        if not settles:
            return
        wait_for(lambda: self.probe("pm", "actstat") == "2", 60, what="start end")
        # The heartbeat programs only listen until the boot wait lets them send.
        if sending:
            wait_for(lambda: "send SIGUSR2" in self.log(), 30, what="heartbeat programs sending")

    def probe(self, tool, *args):
        exe = {"pm": "mox-pm-probe", "hb": "mox-hb-probe"}[tool]
        r = self.run([os.path.join(TESTBIN, exe), *args])
        return r.stdout.strip() if r.returncode == 0 else None

    def statuses(self):
        out = self.probe("hb", "status") or ""
        return dict((l.split()[0], int(l.split()[1])) for l in out.splitlines() if l.strip())

    def pids(self, program):
        return self.c.program_pids(self.name, program)

    def log(self, module="nm"):
        try:
            with open(self.path(f"log/{module}.log.cur"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def hblog(self, type_):
        try:
            with open(self.path(f"work/hbprobe/{type_}.log")) as f:
                return [l.split() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def alerts(self):
        try:
            with open(self.path("work/alert.out")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        records = []
        for rec in text.split("end\n"):
            fields = dict(l.split("=", 1) for l in rec.splitlines() if "=" in l)
            if "argc" in fields:
                records.append(fields)
        return records

    def events(self):
        """(id, message) of every event the event daemon handed to its "alert" destination."""
        try:
            with open(self.path("bin/evtprobe.out"), errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        for rec in text.split("end\n"):
            argv = [v for k, v in (l.split("=", 1) for l in rec.splitlines() if "=" in l)
                    if k.startswith("argv[")]
            if "-i" in argv and "-m" in argv:
                out.append((int(argv[argv.index("-i") + 1]), argv[argv.index("-m") + 1]))
        return out

    def sanitizer_reports(self):
        reports = []
        for name in os.listdir(self.path("work/asan")):
            with open(self.path("work/asan", name), errors="replace") as f:
                reports.append(f.read())
        # A report names the program only through its frames' paths.
        return [r for r in reports if "moxnm" in r or "/process/nm/" in r]

    def stop(self, code="0x1000001"):
        assert self.probe("pm", "post", code, "all", "cl") is not None
        wait_for(lambda: not self.pids("moxpm"), 60, what="moxpm ended")

    def kill_all(self):
        if os.environ.get("MOX_NM_KEEPLOG"):
            for f in ("log/nm.log.cur", "log/pm.log.cur"):
                if os.path.exists(self.path(f)):
                    shutil.copy(self.path(f), os.environ["MOX_NM_KEEPLOG"] + os.path.basename(f))
        for program in ("moxpm", "moxnm", "moxrc", "moxrm", *TYPES, "altprobe"):
            for pid in self.pids(program):
                self.run(["kill", "-9", str(pid)])
        wait_for(lambda: not any(self.pids(p) for p in ("moxpm", "moxnm", *TYPES)), 10)
        self.run(["sh", "-c", "ipcrm -a; rm -f " + INSTALL_PATH + "/work/ipc/*"])


@pytest.fixture(scope="module")
def srv():
    with cluster([SERVER], networks=["ic1"]) as c:
        c.check_standins(SERVER)
        yield Server(c, SERVER)


@pytest.fixture
def s(srv):
    yield srv
    srv.kill_all()


def drain_nm_notices(s):
    while s.probe("hb", "waitnm", "0") is not None:
        pass


def test_start_runs_both_heartbeat_programs_and_stop_ends_them(s):
    s.prepare()
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 2"])
    s.start_pm()
    for t in TYPES:
        pid = int(s.probe("hb", "pid", t))
        assert s.pids(t) == [pid]
        wait_for(lambda: [e[1] for e in s.hblog(t)] == ["start", "ready", "usr2"], 5,
                 what=f"{t} told to send")
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10, what="both servers online")
    resets = [a for a in s.alerts() if a.get("argv[5]") == "-r"]
    assert [(a["argv[2]"], a["argv[4]"]) for a in resets] == [("alt1", SERVER)]
    s.stop()
    for t in TYPES:
        assert [e[1] for e in s.hblog(t)][-1] == "end"
    wait_for(lambda: "nm shutting down" in s.log(), 10, what="end of moxnm logged")
    text = s.log()
    assert "all node status change to OFFLINE" in text
    # The stop raises this server's down alert with the reset option.
    assert len([a for a in s.alerts() if a.get("argv[5]") == "-r"]) == 2


def test_server_status_follows_the_results_with_alert_and_one_notice(s):
    s.prepare()
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 1"])
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10, what="both servers online")
    wait_for(lambda: "status change to ONLINE" in s.log(), 10)
    wait_for(lambda: "NODE(s2): stat=1" in s.log(), 10, what="end of the boot wait")
    drain_nm_notices(s)
    before = len(s.alerts())
    s.results("hbone", ["lan1 s1 1", "lan1 s2 2"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 2"])
    assert s.probe("hb", "waitnm", "10") is not None
    assert s.statuses()[PEER] == 2
    assert "node(s2) status change to OFFLINE" in s.log()
    wait_for(lambda: len(s.alerts()) > before, 10, what="down alert")
    down = s.alerts()[before]
    assert [down[f"argv[{i}]"] for i in range(7)] == ["altprobe", "-n", "alt1", "-h", PEER,
                                                      "-s", "2"]
    assert down["fds"] == ""
    assert s.probe("hb", "waitnm", "2") is None  # exactly one notice

    # Unused everywhere is offline too; back online, then an unknown result.
    s.results("hbone", ["lan1 s2 1"])
    wait_for(lambda: s.statuses()[PEER] == 1, 10)
    s.results("hbone", ["lan1 s2 15"])
    s.results("hbtwo", ["com1 s2 15"])
    wait_for(lambda: s.statuses()[PEER] == 2, 10, what="all unused is offline")
    s.results("hbtwo", ["com1 s2 7"])
    wait_for(lambda: "rsc(com1)/node(s2) -> UNKNOWN(7)" in s.log(), 10)
    wait_for(lambda: (10, "Heartbeat resource com1 of server s2 is unknown.") in s.events(), 10,
             what="event 10")
    # Alerts of another kind never run.
    assert all(a["argv[2]"] == "alt1" for a in s.alerts())


def test_killed_heartbeat_program_is_restarted_and_told_to_send(s):
    s.prepare()
    s.results("hbone", ["lan1 s1 1"])
    s.start_pm()
    old = int(s.probe("hb", "pid", "hbone"))
    s.run(["kill", "-9", str(old)])
    wait_for(lambda: s.probe("hb", "pid", "hbone") not in (None, str(old)), 15,
             what="new heartbeat process")
    new = int(s.probe("hb", "pid", "hbone"))
    wait_for(lambda: any(int(e[0]) == new and e[1] == "usr2" for e in s.hblog("hbone")), 10,
             what="SIGUSR2 to the new process")
    assert s.pids("hbone") == [new]
    text = s.log()
    assert "hbone process will be restarted" in text
    assert f"send SIGUSR2(RESTART) -> TYPE:hbone,PID:{new}" in text
    wait_for(lambda: (24, "Process hbone will be restarted.") in s.events(), 10, what="event 24")


def test_retry_zero_gives_up_sets_resources_offline_and_stops(s):
    s.prepare(nm="<watch><retry>0</retry></watch>")
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.start_pm()
    wait_for(lambda: s.probe("hb", "result", "lan1", PEER) == "1", 10)
    s.run(["kill", "-9", s.probe("hb", "pid", "hbone")])
    wait_for(lambda: s.probe("hb", "result", "lan1", PEER) == "2", 10, what="resource offline")
    assert "retry count is over(1). not restart(hbone)" in s.log()
    # The stop posted by "nm" is carried out by the process manager.
    wait_for(lambda: not s.pids("moxpm"), 60, what="moxpm carried out the stop")
    assert not s.pids("hbtwo")


def test_recover_none_posts_nothing(s):
    s.prepare(nm="<watch><recover>0</recover></watch>")
    s.start_pm()
    s.run(["kill", "-9", s.probe("hb", "pid", "hbone")])
    wait_for(lambda: "recover:none" in s.log(), 10)
    assert s.probe("pm", "actstat") == "2"
    assert s.pids("hbtwo") and not s.pids("hbone")


def test_api_heartbeat_loss_of_a_live_server_is_reported_and_its_return(s):
    s.prepare(hbint=1000)
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 1"])
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10)
    wait_for(lambda: "NODE(s2): stat=1" in s.log(), 10, what="end of the boot wait")
    s.results("hbone", ["lan1 s1 1", "lan1 s2 2"])  # the API type no longer sees s2
    wait_for(lambda: "create commerrth(sv:s2" in s.log(), 10)
    wait_for(lambda: "put syslog(USEAPI: sv=s2,cur=0)" in s.log(), 15, what="loss reported")
    assert "wait time: 3 -> use 6" in s.log()
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    wait_for(lambda: "USEAPI: sv=s2,cur=1" in s.log(), 10, what="return reported")


def test_stop_during_a_communication_error_watch_ends_promptly(s):
    s.prepare(hbint=3000)
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 1"])
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10)
    # The watch starts only once the boot wait is over.
    wait_for(lambda: "NODE(s2): stat=1" in s.log(), 10, what="end of the boot wait")
    s.results("hbone", ["lan1 s1 1", "lan1 s2 2"])
    wait_for(lambda: "create commerrth(sv:s2" in s.log(), 10)
    s.stop()
    text = s.log()
    assert "nm shutting down" in text
    assert "put syslog(USEAPI" not in text
    pm_log = open(s.path("log/pm.log.cur"), errors="replace").read()
    assert "wait nm end" not in pm_log and "nm process error exit" not in pm_log
    assert s.sanitizer_reports() == []


def test_suspend_ends_the_programs_and_keeps_the_statuses(s):
    s.prepare()
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["com1 s1 1", "com1 s2 2"])
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10)
    before = len(s.alerts())
    s.stop("0x1000004")
    wait_for(lambda: "nm shutting down" in s.log(), 10, what="end of moxnm logged")
    for t in TYPES:
        assert [e[1] for e in s.hblog(t)][-1] == "end"
    assert s.statuses() == {SERVER: 1, PEER: 1}
    assert "all node status change to OFFLINE" not in s.log()
    assert len(s.alerts()) == before  # no down alert on a suspend


def test_moxnm_killed_after_start_is_restarted_and_takes_over(s):
    s.prepare(pm_recover=4)
    s.results("hbone", ["lan1 s1 1", "lan1 s2 1"])
    s.results("hbtwo", ["ignore_usr1", "com1 s1 1", "com1 s2 2"])  # left over, killed
    s.start_pm()
    wait_for(lambda: s.statuses() == {SERVER: 1, PEER: 1}, 10)
    wait_for(lambda: "NODE(s2): stat=1" in s.log(), 10, what="end of the boot wait")
    old = {t: int(s.probe("hb", "pid", t)) for t in TYPES}
    # s2 leaves the configuration; the restarted node manager removes it from the segment.
    conf = open(s.path("etc/mox.conf")).read()
    s.write("etc/mox.conf", conf.replace('<server name="s2"><priority>1</priority></server>', ""))
    (nm,) = s.pids("moxnm")
    s.run(["kill", "-9", str(nm)])
    wait_for(lambda: s.pids("moxnm") and s.pids("moxnm") != [nm], 30, what="moxnm restarted")
    wait_for(lambda: all(s.probe("hb", "pid", t) not in (None, "0", str(old[t])) for t in TYPES),
             30, what="heartbeat programs replaced")
    for t in TYPES:
        assert old[t] not in s.pids(t)
    text = s.log()
    assert "nm recovery(START_END)" in text
    assert "send SIGUSR2(ERROR) -> TYPE:hbone" in text
    assert f"pid:{old['hbtwo']} still exists -> SIGKILL" in text
    assert s.statuses() == {SERVER: 1}


def test_restart_leaves_a_recycled_pid_of_another_program_alone(s):
    s.prepare(pm_recover=4)
    s.start_pm()
    old = int(s.probe("hb", "pid", "hbone"))
    (event_daemon,) = s.pids("moxevent")
    # The table now names a process of another program under the type.
    assert s.probe("hb", "setpid", "hbone", str(event_daemon)) is not None
    (nm,) = s.pids("moxnm")
    s.run(["kill", "-9", str(nm)])
    wait_for(lambda: s.probe("hb", "pid", "hbone") not in (None, "0", str(event_daemon)), 30,
             what="heartbeat program started by the new moxnm")
    assert s.pids("moxevent") == [event_daemon]
    assert f"pid:{event_daemon}," not in s.log()
    assert old in s.pids("hbone")  # not in the table, so not stopped either
