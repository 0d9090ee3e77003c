"""The monitors of products that are not here, in one simulated server, against stand-ins
made from their call tables: an opmnctl script printing scripted status lines and exit
codes beside processes whose argument list reads ".../opmn/bin/opmn -d" (mox_oracleasw); a
java script that the domain environment script puts first on PATH, printing scripted
client output and recording its arguments (mox_wlsw); the Tuxedo client library stand-in
(tests/tools/tux-standin) scripted by the file TUXCONFIG names (mox_tuxw), whose runs have
a mount namespace of their own with throwaway overlays over /usr/lib, /etc and /var/cache,
so the links and the library cache they touch are never the machine's. Each run is made
as the resource monitor makes it."""

import os
import shutil
import stat

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import BUILD, RCPROBE, Bed, Daemon

S = "s1"


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        for kind in ("oracleasw", "wlsw", "tuxw"):
            b.trace_all(kind)
        yield b


def put(bed, rel, text, mode=0o644):
    bed.write(f"work/appmon/{rel}", text, mode)
    return f"{bed.work}/{rel}"


def host(bed, rel):
    return os.path.join(bed.host, rel)


def run(bed, kind, xml, name, prefix=()):
    bed.configure(xml, (kind,))
    bed.add_records([(kind, name)])
    return bed.run(kind, name, prefix=prefix)


# ----- application server ---------------------------------------------------------------

OPMNCTL = """#!/bin/sh
d=$(dirname "$0")
printf '%s\\n' "$@" > "$d/argv"
cat "$d/output"
exit "$(cat "$d/exitcode")"
"""
ALIVE = ("HTTP_Server | HTTP_Server | 4711 | 01:00:00 | http1:7777 | Alive\n"
         "OC4J | home | 4712 | 01:00:00 | ajp:12501 | Alive\n"
         "a | b | 4713 | 01:00:00 | N/A |  Alive \n")


def oas_monitor(installpath, instance="inst1", method=0, flag=1, components=""):
    return (f'<oracleasw name="oas1"><parameters><instance>{instance}</instance>'
            f"<installpath>{installpath}</installpath><monmethod>{method}</monmethod>"
            f"<componentflag>{flag}</componentflag><componentlist>{components}"
            f"</componentlist></parameters>"
            f"<relation><type>grp</type><name>g0</name></relation></oracleasw>")


@pytest.fixture
def oas(bed):
    """The installation (its opmnctl scripted by output and exit code) and a way to start
    process manager daemons; the daemons end with the test."""
    put(bed, "oas/opmn/bin/opmnctl", OPMNCTL, 0o755)
    started = []

    def daemons(n):
        for _ in range(n):
            started.append(Daemon(bed.c, S, ["bash", "-c", 'exec -a "$0" sleep 3600',
                                             f"{bed.work}/oas/opmn/bin/opmn -d"],
                                  lambda _: True, "opmn"))

    def script(output, exitcode=0):
        put(bed, "oas/opmn/bin/output", output)
        put(bed, "oas/opmn/bin/exitcode", f"{exitcode}\n")
    yield f"{bed.work}/oas", daemons, script
    for d in started:
        d.stop()


@pytest.mark.parametrize("daemons,output,exitcode,config,status,text", [
    (2, ALIVE, 0, {}, 0, "Success. "),
    (2, ALIVE + "OC4J | oc4j2 | 0 | 0 | N/A | Down\n", 0, {}, 9, "Detected error in ORACLEAS. "),
    (2, "Unable to connect to opmn.\n", 1, {}, 5, "Failed to connect to ORACLEAS server. [ret=-1] "),
    (0, ALIVE, 0, dict(method=2, flag=0, components=" a , OC4J ,"), 0, "Success. "),
    (0, ALIVE, 0, dict(method=2, flag=0, components="a,,b"), 99, ""),
    (0, ALIVE, 0, dict(method=2, flag=0, components="a,Discoverer"), 99, ""),
    (1, ALIVE, 0, dict(method=1), 99, ""),
    (0, "", 0, dict(method=2), 99, ""),
], ids=["alive", "down", "unreachable", "list", "empty-list-entry", "listed-missing",
        "one-daemon", "no-output"])
def test_oracleas(bed, oas, daemons, output, exitcode, config, status, text):
    path, start, script = oas
    start(daemons)
    script(output, exitcode)
    got, descript, traces, _ = run(bed, "oracleasw", oas_monitor(path, **config), "oas1")
    assert (got, descript) == (status, text)
    if config.get("components") == " a , OC4J ,":
        assert any("componentlist=a,OC4J, componentnum=2" in t for t in traces)
    if config.get("method", 0) != 1 and status != 99:
        with open(host(bed, "oas/opmn/bin/argv")) as f:
            assert f.read().splitlines() == ["@instance:inst1", "status", "-noheaders", "-fmt",
                                             "%cmp%prt%pid%utm%por%sta"]


def test_oracleas_install_path_and_instance_reach_no_shell(bed, oas):
    path, _, script = oas
    got, descript, _, _ = run(bed, "oracleasw", oas_monitor(f"{bed.work}/nowhere"), "oas1")
    assert (got, descript) == (12, f"Can not found install path. (install path={bed.work}/nowhere) ")
    script(ALIVE)
    instance = f"x;touch {bed.work}/pwned"
    got, _, _, _ = run(bed, "oracleasw", oas_monitor(path, instance=instance, method=2), "oas1")
    assert got == 0
    assert not os.path.exists(host(bed, "pwned"))
    with open(host(bed, "oas/opmn/bin/argv")) as f:
        assert f.read().splitlines()[0] == f"@instance:{instance}"


# ----- WebLogic ---------------------------------------------------------------------------

PASSWORD = "We'b lo$gic"
JAVA = """#!/bin/sh
d={d}
n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$d/count"
printf '%s\\n' "$@" > "$d/argv.$n"
last=
for a; do last=$a; done
case " $* " in
*" weblogic.WLST "*) stat -c %a "$last" > "$d/mode.$n"; cat "$d/wlst.out";;
*) cat "$d/admin.out";;
esac
if [ -e "$d/hang" ]; then sleep 3600; fi
"""


def wls_monitor(domainenv, method=0, user="weblogic", password=PASSWORD, shadow=0):
    return (f'<wlsw name="wls1"><parameters><ipaddress>127.0.0.1</ipaddress><port>7001</port>'
            f"<configfile></configfile><keyfile></keyfile><authority>0</authority>"
            f"<keystorefile></keystorefile><domainenv>{domainenv}</domainenv>"
            f"<username>{user}</username><password>{password}</password>"
            f"<shadow>{shadow}</shadow><option></option><checkmethod>{method}</checkmethod>"
            f"</parameters><relation><type>grp</type><name>g0</name></relation></wlsw>")


@pytest.fixture
def wls(bed):
    """The domain (a blank in its path) whose environment script puts the fake java first
    on PATH; returns the script's path and a setter of the two clients' outputs."""
    rel = "wls dom"
    shutil.rmtree(host(bed, rel), ignore_errors=True)
    d = f"{bed.work}/{rel}"
    put(bed, f"{rel}/bin/java", JAVA.format(d=f"'{d}'"), 0o755)
    env = put(bed, f"{rel}/setDomainEnv.sh", f"PATH='{d}/bin':$PATH\nexport PATH\n")

    def outputs(admin="", wlst=""):
        put(bed, f"{rel}/admin.out", admin)
        put(bed, f"{rel}/wlst.out", wlst)
    return env, outputs, host(bed, rel)


def wls_run(bed, xml):
    got, descript, traces, events = run(bed, "wlsw", xml, "wls1")
    assert not [t for t in traces if "$gic" in t]
    assert not os.listdir(os.path.join(bed.path("work"), "wlsw")) if os.path.isdir(
        os.path.join(bed.path("work"), "wlsw")) else True
    return got, descript, traces


def calls(d):
    count = int(open(os.path.join(d, "count")).read()) if os.path.exists(
        os.path.join(d, "count")) else 0
    return [open(os.path.join(d, f"argv.{n}")).read().splitlines() for n in range(1, count + 1)]


CONNECTED = 'Successfully connected to Admin Server "AdminServer" that belongs to domain "d".\n'


@pytest.mark.parametrize("admin,wlst,config,status,text,runs", [
    ("Sending 1 ping.\nRTT = 3 milliseconds\n", "", {}, 0, "Success. ", ["weblogic.Admin"]),
    ("java.net.ConnectException: refused\n", CONNECTED, {}, 0, "Success. ",
     ["weblogic.Admin", "weblogic.WLST"]),
    ("User weblogic failed to be authenticated.\n", "", dict(method=1), 6,
     "Detected authority error. ", ["weblogic.Admin"]),
    ("", "", dict(method=1), 9, "Detected error in WEBLOGIC. ", ["weblogic.Admin"]),
    ("", "", dict(shadow=1), 99, "Internal error. (status=99) ", []),
], ids=["ping", "wlst-after-refusal", "authentication", "no-output", "shadow-without-files"])
def test_weblogic(bed, wls, admin, wlst, config, status, text, runs):
    env, outputs, d = wls
    outputs(admin, wlst)
    got, descript, _ = wls_run(bed, wls_monitor(env, **config))
    assert (got, descript) == (status, text)
    made = calls(d)
    assert [next(a for a in argv if a.startswith("weblogic.")) for argv in made] == runs
    if runs[:1] == ["weblogic.Admin"]:
        assert made[0][made[0].index("-password") + 1] == PASSWORD
        assert made[0][made[0].index("-url") + 1] == "t3://127.0.0.1:7001"
    if "weblogic.WLST" in runs:
        assert open(os.path.join(d, "mode.2")).read().strip() == "600"


def test_weblogic_missing_domain_environment(bed, wls):
    _, _, d = wls
    got, descript, _ = wls_run(bed, wls_monitor(f"{bed.work}/none/env.sh"))
    assert (got, descript) == (8, f"Failed to access with {bed.work}/none/env.sh. ")
    assert calls(d) == []


def test_weblogic_sigterm_while_the_client_runs(bed, wls):
    env, outputs, d = wls
    outputs("", "")
    put(bed, "wls dom/hang", "")
    bed.configure(wls_monitor(env, method=2), ("wlsw",))
    bed.add_records([("wlsw", "wls1")])
    bed.c.exec(S, [RCPROBE, "mon-preset", "wlsw", "wls1"], check=True)
    at = bed.mark()
    job = bed.c.start(S, [f"{INSTALL_PATH}/bin/mox_wlsw", "--monitor", "-n", "wls1"])
    wait_for(lambda: os.path.exists(os.path.join(d, "mode.1")), 30, what="the client started")
    script = os.path.join(bed.path("work"), "wlsw", ".wls1.py")
    assert os.path.exists(script)
    line = next(t for t in bed.traces(at) if "command1" in t)
    pid = line.split("[", 1)[1].split(":", 1)[0].lstrip("0")
    bed.c.exec(S, ["kill", "-TERM", pid], check=True)
    assert job.wait(30) == 99
    assert bed.row("wlsw", "wls1")["descript"] == "Accept SIGTERM signal (15). "
    assert not os.path.exists(script)
    assert "sleep 3600" not in bed.c.exec(S, ["ps", "-eo", "args"]).stdout


# ----- Tuxedo -----------------------------------------------------------------------------

# The run's own mount namespace: overlays over /usr/lib (and so /lib), /etc and
# /var/cache on a tmpfs; "pre" makes a registry link first; afterwards the links below
# /usr/lib are reported.
NAMESPACE = """set -e
w={w}
mount -t tmpfs none "$w"
for d in usr/lib etc var/cache; do
  n=$(echo $d | tr / _)
  mkdir -p "$w/$n.u" "$w/$n.w"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$w/$n.u,workdir=$w/$n.w" "/$d"
done
if [ "$1" = pre ]; then ln -s {lib}/registry.so /usr/lib/registry.so; fi
shift
set +e
"$@"
rc=$?
ls /usr/lib | grep -E '^(registry.so|libother.so)$' > {report} || true
[ -e /usr/x ] && echo x >> {report}
exit $rc
"""


def tux_monitor(libpath, tuxconfig, server="SRV1", otherlib="libother.so"):
    return (f'<tuxw name="tux1"><parameters><servername>{server}</servername>'
            f"<tuxconfig>{tuxconfig}</tuxconfig><otherlibrary>{otherlib}</otherlibrary>"
            f"<lang>ja_JP.eucJP</lang><libraryfullpath>{libpath}</libraryfullpath>"
            f"</parameters><relation><type>grp</type><name>g0</name></relation></tuxw>")


@pytest.fixture(scope="module")
def tux(bed):
    """The client library and registry.so in TUXDIR/lib; runs the monitor in its own
    namespace with the scripted TUXCONFIG, returning what a run returns, the links left
    below /usr/lib and the stand-in's log of the run."""
    lib = host(bed, "tux/lib")
    os.makedirs(lib, exist_ok=True)
    shutil.copy(os.path.join(BUILD, "test-lib", "tux", "libtux-standin.so"),
                os.path.join(lib, "libtux.so"))
    for name in ("registry.so", "libother.so"):
        with open(os.path.join(lib, name), "w") as f:
            f.write("")
    os.makedirs(host(bed, "tuxns"), exist_ok=True)
    report = f"{bed.work}/tux/links"
    script = NAMESPACE.format(w=f"{bed.work}/tuxns", report=report, lib=f"{bed.work}/tux/lib")

    def go(config, pre=False, background=False, **params):
        put(bed, "tux/tuxconfig", config)
        log = host(bed, "tux/tuxconfig.log")
        if os.path.exists(log):
            os.unlink(log)
        xml = tux_monitor(f"{bed.work}/tux/lib/libtux.so", f"{bed.work}/tux/tuxconfig", **params)
        prefix = ["unshare", "-m", "sh", "-c", script, "sh", "pre" if pre else "-"]
        if background:
            bed.configure(xml, ("tuxw",))
            bed.add_records([("tuxw", "tux1")])
            bed.c.exec(S, [RCPROBE, "mon-preset", "tuxw", "tux1"], check=True)
            return bed.c.start(S, [*prefix, f"{INSTALL_PATH}/bin/mox_tuxw", "--monitor", "-n",
                                   "tux1"]), log
        got, descript, traces, events = run(bed, "tuxw", xml, "tux1", prefix=prefix)
        links = open(host(bed, "tux/links")).read().split()
        calls = open(log).read().splitlines() if os.path.exists(log) else []
        alerts = [e[2].split(" tux1")[0] for e in events]
        return got, descript, alerts, links, calls
    return go


def test_tuxedo_state_and_links(bed, tux):
    got, descript, alerts, links, calls = tux("state.SRV1=ACTIVE\n")
    assert (got, descript, alerts) == (0, "Success. ", [])
    # registry.so was linked for the run and removed at its end; the further library stays.
    assert calls[0].startswith("tpinit registry=yes ")
    assert f"TUXDIR={bed.work}/tux LANG=ja_JP.eucJP LD_LIBRARY_PATH={bed.work}/tux/lib" in calls[0]
    assert calls[1] == "tpcall .TMIB GET T_SERVER SRV1"
    assert links == ["libother.so"]

    got, descript, alerts, links, _ = tux("state.SRV1=ACTIVE\n", pre=True, otherlib="../x")
    assert (got, links) == (0, ["registry.so"])  # a link there before the run is kept

    for config, server in (("state.SRV1=SHUTDOWN\n", "SRV1"), ("state.SRV1=ACTIVE\n", "NOPE")):
        got, descript, alerts, _, _ = tux(config, server=server)
        assert (got, descript, alerts) == (9, "Detected error in TUXEDO. ", [])


def test_tuxedo_errors_alert_once_until_a_good_run(bed, tux):
    seen = []
    for config in ("tpinit=6\n", "tpinit=6\n", "state.SRV1=ACTIVE\n", "tpinit=6\n",
                   "tpcall=30\n"):
        got, descript, alerts, _, _ = tux(config)
        seen.append((got, descript, alerts))
    assert seen == [
        (5, "Failed to connect to TUXEDO server. [ret=6] ", ["TPENOENT - no entry found"]),
        (5, "Failed to connect to TUXEDO server. [ret=6] ", []),
        (0, "Success. ", []),
        (5, "Failed to connect to TUXEDO server. [ret=6] ", ["TPENOENT - no entry found"]),
        (4, "Detected function exception. [tpcall, ret=30] ",
         ["Message not found for error code (30)"]),
    ]


def test_tuxedo_sigterm_during_the_mib_call_removes_the_registry_link(bed, tux):
    job, log = tux("state.SRV1=ACTIVE\nwait=3600\n", background=True)
    wait_for(lambda: os.path.exists(log) and "tpcall" in open(log).read(), 30,
             what="the MIB call")
    assert open(log).read().startswith("tpinit registry=yes")
    pid = bed.c.exec(S, ["pgrep", "-x", "mox_tuxw"], check=True).stdout.split()[0]
    bed.c.exec(S, ["kill", "-TERM", pid], check=True)
    assert job.wait(30) == 99
    assert bed.row("tuxw", "tux1")["descript"] == "Accept SIGTERM signal (15). "
    assert open(host(bed, "tux/links")).read().split() == ["libother.so"]
