"""A simulated server prepared for the node manager moxnm under the real moxpm: the test
heartbeat program under two type names (its results written by the test), an alert
recorder, stand-ins in the rc and rm slots; what the programs recorded read back."""

import os
import shutil

from mox_harness import INSTALL_PATH, conf, wait_for
from mox_harness.world import TESTBIN, Server  # noqa: F401  (the tests' server)

SERVER = "s1"
PEER = "s2"
NM = f"{INSTALL_PATH}/bin/moxnm"
TYPES = ("hbone", "hbtwo")
ALERT_OUT = f"{INSTALL_PATH}/work/alert.out"
ASAN_LOG = f"{INSTALL_PATH}/work/asan/report"  # sanitizer reports of the daemons, if any
PROGRAMS = ("moxpm", "moxnm", "moxrc", "moxrm", *TYPES, "altprobe")


def pm_policy(nm_recover=1, nm_retry=0):
    slots = [conf.slot(t, wait=10, recover=r, retry=n, waitexit=10)
             for t, r, n in (("nm", nm_recover, nm_retry), ("rc", 1, 0), ("rm", 1, 0))]
    return conf.pm_policy(slots, elog=False)


def config(servers, resources, nm="", hbint=1000, alerts=True, hbto=conf.HBTO, sigratio=None,
           waitratio=None):
    """mox.conf: servers with priorities, heartbeat types with their resources, one
    alert service of kind "nm" and one of another kind. `sigratio`: heartbeat intervals
    the boot wait lets pass before it tells the heartbeat programs to send while no server
    is online; `waitratio`: heartbeat time-outs the node-map comparison lasts (each the
    daemon's default when None)."""
    ratios = "".join(f"<{k}>{v}</{k}>" for k, v in (("sigratio", sigratio),
                                                    ("waitratio", waitratio)) if v is not None)
    if ratios:
        nm += f"<bootwait>{ratios}</bootwait>"
    alt = ('<alertservice><types name="altprobe"/>'
           '<altprobe name="alt1"><priority>0</priority><kind>nm</kind></altprobe>'
           '<altprobe name="alt2"><priority>1</priority><kind>rc</kind></altprobe>'
           '</alertservice>') if alerts else ""
    return conf.mox_conf(conf.servers(servers), conf.heartbeat(resources, devices=False), alt,
                         f"<nm>{nm}</nm>", conf.cluster(hbto=hbto, hbint=hbint))


def prepare(s, resources=None, nm="", hbint=1000, pm_recover=1, alerts=True,
            servers=(SERVER, PEER), hbto=conf.HBTO, sigratio=None, waitratio=None):
    resources = resources if resources is not None else {"hbone": ["lan1"], "hbtwo": ["com1"]}
    s.write("etc/policy/pm.pol", pm_policy(pm_recover, 1 if pm_recover == 4 else 0))
    s.write("etc/mox.conf", config(servers, resources, nm, hbint, alerts, hbto, sigratio,
                                   waitratio))
    for t in TYPES:
        s.write(f"etc/policy/{t}.pol",
                f"<root><{t}><path>bin/{t}</path><useapi>{1 if t == 'hbone' else 0}"
                f"</useapi></{t}></root>")
        shutil.copy(os.path.join(TESTBIN, "mox-hb-probe"), s.path("bin", t))
    s.write("etc/policy/altprobe.pol",
            "<root><altprobe><path>bin/altprobe</path></altprobe></root>")
    shutil.copy(os.path.join(TESTBIN, "mox-argv-probe"), s.path("bin", "altprobe"))
    # The event daemon runs the "alert" destination of every event: a recorder here.
    s.write("etc/policy/alert.pol", "<root><alert><path>bin/evtprobe</path></alert></root>")
    shutil.copy(os.path.join(TESTBIN, "mox-argv-probe"), s.path("bin", "evtprobe"))
    s.standins({"moxrc": {"notice": 2}, "moxrm": {"notice": 3}}, daemons=("moxrc", "moxrm"))
    for d in ("work/hbprobe", "work/asan"):
        shutil.rmtree(s.path(d), ignore_errors=True)
        os.makedirs(s.path(d))
    for f in ("work/alert.out", "work/npproc.ctl", "log/nm.log.cur", "bin/evtprobe.out"):
        if os.path.exists(s.path(f)):
            os.unlink(s.path(f))


def results(s, type_, lines):
    s.write(f"work/hbprobe/{type_}.ctl", "".join(l + "\n" for l in lines))


def start_pm(s, sending=True, settles=True):
    """`settles`: the start is expected to end (a start that fails may turn into a
    stop or a halt before it does)."""
    s.start_event()
    s.start_pm(env=[f"MOX_PROBE_OUT={ALERT_OUT}", f"ASAN_OPTIONS=log_path={ASAN_LOG}"])
    if not settles:
        return
    wait_for(lambda: probe(s, "pm", "actstat") == "2", 60, what="start end")
    # The heartbeat programs only listen until the boot wait lets them send.
    if sending:
        wait_for(lambda: "send SIGUSR2" in s.log("nm"), 30, what="heartbeat programs sending")


def probe(s, tool, *args):
    exe = {"pm": "mox-pm-probe", "hb": "mox-hb-probe"}[tool]
    r = s.run([os.path.join(TESTBIN, exe), *args])
    return r.stdout.strip() if r.returncode == 0 else None


def statuses(s):
    out = probe(s, "hb", "status") or ""
    return dict((l.split()[0], int(l.split()[1])) for l in out.splitlines() if l.strip())


def hblog(s, type_):
    return [l.split() for l in s.read(f"work/hbprobe/{type_}.log").splitlines() if l.strip()]


def alerts(s):
    records = []
    for rec in s.read("work/alert.out").split("end\n"):
        fields = dict(l.split("=", 1) for l in rec.splitlines() if "=" in l)
        if "argc" in fields:
            records.append(fields)
    return records


def events(s):
    """(id, message) of every event the event daemon handed to its "alert" destination."""
    out = []
    for rec in s.read("bin/evtprobe.out").split("end\n"):
        argv = [v for k, v in (l.split("=", 1) for l in rec.splitlines() if "=" in l)
                if k.startswith("argv[")]
        if "-i" in argv and "-m" in argv:
            out.append((int(argv[argv.index("-i") + 1]), argv[argv.index("-m") + 1]))
    return out


def sanitizer_reports(s):
    reports = [s.read(f"work/asan/{name}") for name in os.listdir(s.path("work/asan"))]
    # A report names the program only through its frames' paths.
    return [r for r in reports if "moxnm" in r or "/process/nm/" in r]


def stop(s, code="0x1000001"):
    assert probe(s, "pm", "post", code, "all", "cl") is not None
    s.wait_pm_gone(60)


def kill_all(s):
    if os.environ.get("MOX_NM_KEEPLOG"):
        for f in ("log/nm.log.cur", "log/pm.log.cur"):
            if os.path.exists(s.path(f)):
                shutil.copy(s.path(f), os.environ["MOX_NM_KEEPLOG"] + os.path.basename(f))
    s.kill_all(PROGRAMS)
