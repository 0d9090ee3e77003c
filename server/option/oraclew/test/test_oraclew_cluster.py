"""mox_oraclew in one simulated server against the OCI stand-in (tests/tools/oci-standin,
copied as <home>/lib/libclntsh.so.10.1): the listener check through a fake bin/tnsping
below the database home that prints, sleeps or exits as scripted and records its argument
vector, and the resident monitor's error-information collection through a fake
bin/moxdlog.sh that outlives its time-out, sampling the monitor's record meanwhile, or exits as
scripted. Each run is made as the resource monitor makes it."""

import itertools
import os
import re
import shutil
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, reads_until, wait_for
from mox_harness.appmon import BUILD, RCPROBE, Bed

S = "s1"
PASSWORD = "Ora-Secret-93"

TNSPING = """#!/bin/sh
d=$(dirname "$0")
printf '%s\\n' "$@" > "$d/tnsping.argv"
[ "$(cat "$d/tnsping.keep")" = 1 ] || trap 'kill $! 2>/dev/null; exit 143' TERM
cat "$d/tnsping.out"
s=$(cat "$d/tnsping.sleep")
[ "$s" = 0 ] || { sleep "$s" & wait; }
exit "$(cat "$d/tnsping.exit")"
"""

# moxdlog.mode holds one line per run: a test scripts every run before the first starts,
# since a loaded script reads its line only after its start event has reached the test. A
# sleeping run samples the monitor's record itself, so each sample is taken while it runs.
MOXDLOG = """#!/bin/sh
d=$(dirname "$0")/../work/appmon
printf '%s\\n' "$@" >> "$d/moxdlog.argv"
m=$(sed -n "$(grep -c -- '^-t$' "$d/moxdlog.argv")p" "$d/moxdlog.mode")
[ "$m" = sleep ] || exit "$m"
trap 'kill $! 2>/dev/null; exit 143' TERM
while :; do
    RCPROBE mon-show "$2" "$4" >> "$d/moxdlog.samples"
    sleep 0.2 &
    wait
done
"""


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("oraclew")
        b.configure("", ())
        c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
        lib = os.path.join(b.host, "ora", "lib")
        os.makedirs(lib, exist_ok=True)
        shutil.copy(os.path.join(BUILD, "test-lib", "oci", "liboci-standin.so"),
                    os.path.join(lib, "libclntsh.so.10.1"))
        b.write("work/appmon/ora/bin/tnsping", TNSPING, 0o755)
        b.write("bin/moxdlog.sh", MOXDLOG.replace("RCPROBE", RCPROBE), 0o755)
        b.home = f"{b.work}/ora"
        yield b
        for pid in c.program_pids(S, "mox_oraclew"):
            c.exec(S, ["kill", "-KILL", str(pid)])


def start_resident(bed, name):
    """The resident monitor started as the resource manager starts it; its pid."""
    bed.c.exec(S, [RCPROBE, "mon-preset", "oraclew", name], check=True)
    r = bed.c.exec(S, [f"{INSTALL_PATH}/bin/mox_oraclew", "--monitor", "-n", name], timeout=60)
    assert r.returncode == 0, r.stdout
    return int(bed.row("oraclew", name)["monpid"])


def stop_resident(bed, pid):
    bed.c.exec(S, ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in bed.c.program_pids(S, "mox_oraclew"), 10, what="the daemon's end")


def monitor(name, way=0, interval=60, timeout=20, reconfirmation=2, extra="", **p):
    params = "".join(f"<{k}>{v}</{k}>" for k, v in p.items())
    return (f'<oraclew name="{name}"><parameters>{params}</parameters>'
            f"<way><start>{way}</start></way>"
            f"<polling><timeout>{timeout}</timeout><interval>{interval}</interval>"
            f"<reconfirmation>{reconfirmation}</reconfirmation></polling>{extra}"
            f"<relation><type>grp</type><name>g0</name></relation></oraclew>")


def params(bed, **over):
    p = dict(libraryfullpath=f"{bed.home}/lib/libclntsh.so.10.1", database="orcl",
             username="scott", password=PASSWORD, table="montbl", docreatedrop=3,
             beforeselectwait=0, monmethod=1, oraclehome=bed.home)
    p.update(over)
    return p


def configure(bed, name, **kw):
    bed.configure(monitor(name, **kw), ("oraclew",))
    bed.add_records([("oraclew", name)])


def tnsping(bed, out, sleep=0, exitcode=0, keep=0):
    """keep=1: the script leaves its child behind when it is ended (no trap)."""
    for f, v in (("out", out), ("sleep", f"{sleep}\n"), ("exit", f"{exitcode}\n"),
                 ("keep", f"{keep}\n")):
        bed.write(f"work/appmon/ora/bin/tnsping.{f}", v)


def clean(traces, events):
    assert not [t for t in traces + [e[2] for e in events] if PASSWORD in t]


def run(bed, name="o1"):
    got, descript, traces, events = bed.run("oraclew", name)
    clean(traces, events)
    return got, descript, traces, [e for e in events if e[1] == 1]


@pytest.fixture
def listener(bed):
    configure(bed, "o1", **params(bed))
    bed.c.exec(S, ["rm", "-f", f"{INSTALL_PATH}/log/mox_oraclew.o1.err"])
    return bed


def test_tnsping_judged_by_its_last_line(listener):
    bed = listener
    tnsping(bed, "TNS Ping Utility\nAttempting to contact (ADDRESS=(PORT=1521))\nOK (10 msec)\n")
    got, descript, traces, alerts = run(bed)
    assert (got, descript, alerts) == (0, "Success. ", [])
    assert bed.read("work/appmon/ora/bin/tnsping.argv") == "orcl\n"
    assert any(t.endswith(">OK (10 msec)") for t in traces)
    assert bed.c.program_pids(S, "mox_oraclew") == []

    tnsping(bed, "Attempting to contact\nTNS-12541: TNS:no listener\n", exitcode=1)
    got, descript, traces, alerts = run(bed)
    assert (got, descript) == (99, "Internal error. (status=99) ")
    assert [a[2].split(" o1")[0].strip() for a in alerts] == ["TNS-12541: TNS:no listener"]
    assert bed.read("log/mox_oraclew.o1.err").startswith("1:12541|")
    got, _, _, alerts = run(bed)
    assert (got, alerts) == (99, [])

    # No output: the ended child was reaped by the system, and its wait fails.
    tnsping(bed, "")
    got, descript, traces, _ = run(bed)
    assert (got, descript) == (99, "Detected function exception. [waitpid, ret=10] ")
    assert any("tnsping waitpid error pidw=-1 errno=10" in t for t in traces)


@pytest.mark.timed
@pytest.mark.parametrize("keep", [0, 1], ids=["script-ends-its-child", "script-leaves-its-child"])
def test_tnsping_past_its_deadline_is_ended_without_an_alert(listener, keep):
    bed = listener
    configure(bed, "o1", timeout=3, **params(bed))
    tnsping(bed, "TNS-12541: TNS:no listener\n", sleep=61, keep=keep)
    t = time.monotonic()
    got, descript, traces, alerts = run(bed)
    took = time.monotonic() - t
    assert (got, descript, alerts) == (99, "Internal error. (status=99) ", [])
    line = next(t for t in traces if "tnsping timeout error" in t)
    assert 2.0 < float(re.search(r"error ([\d.]+) sec", line).group(1)) < 3.0
    assert took < 10
    out = bed.c.exec(S, ["pgrep", "-f", f"{bed.home}/bin/tnsping"]).stdout
    assert out == ""
    # Nothing the script started outlives it.
    assert bed.c.exec(S, ["pgrep", "-fx", "sleep 61"]).stdout == ""


@pytest.mark.timed
def test_resident_collection_overruns_and_stops_at_its_generations(bed):
    name = "o2"
    emergency = ("<emergency><infocollect><use>1</use><timeout>3</timeout></infocollect>"
                 "<errinfo><gennum>2</gennum><timing>2</timing></errinfo></emergency>")
    configure(bed, name, way=1, interval=1, timeout=20, extra=emergency,
              **params(bed, monmethod=0, oraclehome=""))
    bed.write("work/appmon/ora/oci.state", "login=1017\n")
    bed.write("work/appmon/moxdlog.mode", "sleep\n0\n")
    bed.c.exec(S, ["rm", "-rf", f"{INSTALL_PATH}/work/rm/{name}",
                   f"{INSTALL_PATH}/work/appmon/moxdlog.argv",
                   f"{INSTALL_PATH}/work/appmon/moxdlog.samples"])
    at = bed.mark()
    pid = 0
    try:
        pid = start_resident(bed, name)
        ids = lambda: [e[1] for e in bed.events(at) if e[1] in (81, 82, 83)]
        wait_for(lambda: len(ids()) >= 2, 45, interval=0.3, what="the first collection's end")
        assert ids()[:2] == [81, 83]
        # The supervisor stamps the alive counter while it waits for the script.
        samples = bed.read("work/appmon/moxdlog.samples")
        assert len(set(re.findall(r"\balive=(\S+) ", samples))) >= 2, samples[-2000:]
        assert "(11)" in [e for e in bed.events(at) if e[1] == 83][0][2]
        assert bed.c.exec(S, ["pgrep", "-f", f"{INSTALL_PATH}/bin/moxdlog.sh"]).stdout == ""
        wait_for(lambda: bed.row("oraclew", name)["monret"] == "6", 40, what="the third failure")
        row = bed.row("oraclew", name)
        assert (row["descript"], row["errcnt"]) == ("Internal error. (status=6) ", "2")
        assert ids() == [81, 83, 81, 82]
        assert [t for t in bed.traces(at) if "database check error :6" in t][-1].endswith("errcnt=3")
        rm = bed.path("work", "rm", name)
        assert sorted(os.listdir(rm)) == ["errinfo.1", "errinfo.cur"]
        argv = bed.read("work/appmon/moxdlog.argv").splitlines()
        assert argv == ["-t", "oraclew", "-n", name, "-d",
                        f"{INSTALL_PATH}/work/rm/{name}/errinfo.cur"] * 2
        clean(bed.traces(at), bed.events(at))
    finally:
        if pid:
            stop_resident(bed, pid)
        bed.write("work/appmon/ora/oci.state", "")


def test_resident_collection_whose_script_cannot_run_is_a_failed_one(bed):
    name = "o6"
    emergency = ("<emergency><infocollect><use>1</use><timeout>3</timeout></infocollect>"
                 "<errinfo><gennum>1</gennum><timing>0</timing></errinfo></emergency>")
    configure(bed, name, way=1, interval=1, timeout=20, extra=emergency,
              **params(bed, monmethod=0, oraclehome=""))
    bed.write("work/appmon/ora/oci.state", "login=1017\n")
    bed.c.exec(S, ["rm", "-rf", f"{INSTALL_PATH}/work/rm/{name}"])
    script = bed.path("bin", "moxdlog.sh")
    os.chmod(script, 0o644)
    at = bed.mark()
    pid = 0
    try:
        pid = start_resident(bed, name)
        ids = lambda: [e[1] for e in bed.events(at) if e[1] in (81, 82, 83)]
        wait_for(lambda: len(ids()) >= 2, 30, what="the collection's end")
        # Nothing was collected: reported as a failure, not as event 82.
        assert ids() == [81, 83]
        assert "(4)" in [e for e in bed.events(at) if e[1] == 83][0][2]
        assert any("execl error(moxdlog.sh)" in t for t in bed.traces(at))
        wait_for(lambda: bed.row("oraclew", name)["errcnt"] == "1", 10, what="the count")
    finally:
        os.chmod(script, 0o755)
        if pid:
            stop_resident(bed, pid)
        bed.write("work/appmon/ora/oci.state", "")


def test_resident_instance_check_runs_its_sql_again_once_the_listener_is_back(bed):
    name = "o4"
    configure(bed, name, way=1, interval=1, timeout=20,
              **params(bed, monmethod=2, oraclehome=""))
    bed.write("work/appmon/ora/oci.state", "attach=12541\n")
    bed.write("work/appmon/ora/oci.table", "present\n1\n")
    log = os.path.join(bed.host, "ora", "oci.log")
    if os.path.exists(log):
        os.unlink(log)
    at = bed.mark()
    pid = start_resident(bed, name)
    executed = lambda: [l for l in open(log).read().splitlines() if l.startswith("OCIStmtExecute")]
    try:
        done = lambda: len([t for t in bed.traces(at) if "execute time" in t])
        wait_for(lambda: done() >= 2, 20, what="two checks without a listener")
        assert bed.row("oraclew", name)["monret"] == "0"
        assert executed() == []
        bed.write("work/appmon/ora/oci.state", "")
        wait_for(lambda: executed(), 20, what="the count query with the listener back")
        assert executed()[0].endswith("text=select count(*) from montbl")
        clean(bed.traces(at), bed.events(at))
    finally:
        stop_resident(bed, pid)


def test_resident_ignore_list_tolerates_a_listed_error_until_its_time_out(bed):
    name = "o5"
    configure(bed, name, way=1, interval=1, timeout=20,
              **params(bed, monmethod=0, oraclehome="", ignoreerrorcode="28000,1017",
                       ignoretimeout=4))
    bed.write("work/appmon/ora/oci.state", "login=1017\n")
    at = bed.mark()
    pid = start_resident(bed, name)
    try:
        checks = lambda: bed.trace_times(at, "execute time")
        # Five in a row (ignore time-out 4 over interval 1, and one): then a time-out,
        # reported after its reconfirmation. The tolerance spans a few seconds, so that the
        # reads, each a process start, fall inside it on a loaded machine too.
        seen = reads_until(lambda: bed.row("oraclew", name)["monret"], lambda m: m == "200", 50,
                           what="the tolerance's end")
        wait_for(lambda: len(checks()) >= 5, 10, what="five checks")
        first, fifth = checks()[0], checks()[4]
        # A check's line comes before its row is written: a read just after the first check's
        # line may still show the start's 100.
        tolerated = list(itertools.dropwhile(
            lambda m: m == "100", [m for t, m in seen if first <= t < fifth]))
        assert tolerated and set(tolerated) == {"0"}, seen
        assert bed.row("oraclew", name)["descript"] == "Detected timeout error. "
        assert any("timeout error ignore timeout=(4)" in t for t in bed.traces(at))
        assert [e for e in bed.events(at) if e[1] == 1] == []
        clean(bed.traces(at), bed.events(at))
    finally:
        stop_resident(bed, pid)
        bed.write("work/appmon/ora/oci.state", "")
