"""A simulated server prepared for the resource monitor moxrm under the real process manager
(stand-ins in the nm and rc slots): its configuration and monitor rows, the test monitor
type "tmon" whose program is a shell script told by a plan file what to do, the API test
host answering as the control daemon, and the events the alert stand-in records."""

import itertools
import os
import re
import shutil

from mox_harness import INSTALL_PATH, conf, wait_for
from mox_harness.conf import slot
from mox_harness.world import PMPROBE, TESTBIN, Server  # noqa: F401  (the tests' server)

RM = f"{INSTALL_PATH}/bin/moxrm"
HOST = os.path.join(TESTBIN, "moxapisv_host")
RCPROBE = os.path.join(TESTBIN, "rcprobe")
SERVER = "s1"
NM_DECISION = 7
# Callback codes of the recovery requests: resource restart, group restart, group stop,
# group failover, server stop, all-group failover.
RECOVERY_CALLS = (1, 2, 4, 6, 7, 59)
RC_ACTION = 9
CHANGE_CONF = 15

# Sanitizer reports of the daemons started in the servers land in their work directory.
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), f"log_path={INSTALL_PATH}/work/asan"]))


def sanitizer_reports(s):
    return [n for n in os.listdir(s.path("work")) if n.startswith("asan")]


# ----- moxrm with genw monitor rows ----------------------------------------------------

def monitor(name, servers=()):
    srv = "".join(f'<servers name="{i}"><name>{s}</name></servers>'
                  for i, s in enumerate(servers, 1))
    return (f'<genw name="{name}"><polling><timing>0</timing><interval>30</interval>'
            f"<timeout>60</timeout><reconfirmation>1</reconfirmation>{srv}</polling>"
            "<relation><type>cls</type><name></name></relation><emergency><action>1</action>"
            "<threshold><script>0</script><restart>0</restart><fo>0</fo></threshold></emergency>"
            "<target></target></genw>")


def prepare_rm(s, monitors, bootwait=0, **rm_slot):
    s.write("etc/policy/pm.pol", conf.pm_policy([slot("nm"), slot("rc"), slot("rm", **rm_slot)]))
    s.standins({"moxnm": {"notice": 1}, "moxrc": {"notice": 2}})
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "bin", "moxrm"), s.path("bin", "moxrm"))
    shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "nm.pol"),
                s.path("etc", "policy", "nm.pol"))
    s.write("etc/policy/monitor/genw.pol",
            "<root><genw><cpbin></cpbin></genw>"
            "<monitor><genw><way><stop>0</stop></way></genw></monitor></root>")
    write_conf(s, monitors, bootwait)


def write_conf(s, monitors, bootwait=0):
    s.write("etc/mox.conf", conf.mox_conf(
        conf.cluster(api_port=29001, api_timeout=600, trns_port=29002,
                     extra=f"<bootwait>{bootwait}</bootwait>"),
        conf.servers(["s1", "s2"], lambda n: [(0, f"198.18.1.{n[1:]}", None)]),
        conf.monitors("".join(monitors), ("genw",))))


def parse_rows(text):
    return [dict(f.split("=", 1) for f in line.split(" ") if "=" in f)
            for line in text.splitlines() if line != "attached"]


def mon_rows(s):
    r = s.pm_probe("monitors")
    assert r.returncode == 0, r.stderr
    return parse_rows(r.stdout)


class LaterRows:
    """The monitor rows as they stand when read() is called, through an attachment taken
    now: moxpm removes the segment when it ends the cluster."""

    GO = "work/rows.go"

    def __init__(self, s):
        self.s, go = s, f"{INSTALL_PATH}/{self.GO}"
        s.run(["rm", "-f", go])
        self.job = s.c.start(SERVER, [PMPROBE, "monitors-when", go])
        wait_for(lambda: "attached" in self.job.output() or not self.job.running(), 10,
                 what="the rows probe attached")
        assert "attached" in self.job.output(), self.job.output()

    def read(self):
        self.s.write(self.GO, "")
        wait_for(lambda: not self.job.running(), 10, what="the rows probe's output")
        return parse_rows(self.job.output())


def rm_pid(s):
    pids = s.pids("moxrm")
    return pids[0] if pids else None


def current_run(s):
    """The log lines of the latest moxrm start."""
    return s.log("rm").split("start Resource Monitor")[-1]


def start_decided(s):
    """moxpm with moxrm, whose boot wait is ended by the node manager's decision, posted
    once moxpm has started every slot (action state 2)."""
    s.start_pm(wait_state=2)
    assert s.pm_probe("sem-post", str(NM_DECISION)).returncode == 0
    wait_for(lambda: "NM decision OK!" in current_run(s), 20, what="decision")


# ----- the test monitor type -----------------------------------------------------------

# The monitor program: each run appends "PID ARGS" to NAME.runs and takes the first line of
# NAME.plan (the last line stays): an exit code, "sleep:N", "hang:N" (ignores SIGTERM),
# "sig" (killed by SIGKILL) or "core:N" (writes bin/core.PID on SIGSEGV, then sleeps).
# The plan is read and the signals of "hang" and "core" set with builtins first: moxrm's
# time-out of 1 s can come before a loaded machine has run the script's other commands.
TMON = r"""#!/bin/sh
base=${0%/bin/tmon.sh}
d=$base/work/tmon
n=$3
line=
[ -f "$d/$n.plan" ] && read -r line < "$d/$n.plan"
case "$line" in
    hang:*) trap '' TERM ;;
    core:*) trap 'echo core > "$base/bin/core.$$"; exit 139' SEGV ;;
esac
echo "$$ $*" >> "$d/$n.runs"
if [ "$(wc -l < "$d/$n.plan")" -gt 1 ]; then sed -i 1d "$d/$n.plan"; fi
[ -f "$d/$n.msg" ] && "$(cat "$d/probe")" mon-set tmon "$n" descript "$(cat "$d/$n.msg")"
case "$line" in
    sleep:*) exec sleep "${line#sleep:}" ;;
    hang:*) exec sleep "${line#hang:}" ;;
    core:*) sleep "${line#core:}" & wait; exit 0 ;;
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

# The API test host's port: a new one per configuration, because the last case's
# connections may still hold the old one.
_api_ports = itertools.count(29411)


def tmon(name, interval=1, timeout=10, retry=0, reltype="cls", relname="", action=1, script=0,
         restart=0, fo=0, extra="", emergency="", type_="tmon", target=""):
    return (f'<{type_} name="{name}"><polling><timing>0</timing><interval>{interval}</interval>'
            f"<timeout>{timeout}</timeout><reconfirmation>{retry}</reconfirmation></polling>"
            f"<relation><type>{reltype}</type><name>{relname}</name></relation>"
            f"<emergency><action>{action}</action><threshold><script>{script}</script>"
            f"<restart>{restart}</restart><fo>{fo}</fo></threshold>{emergency}</emergency>"
            f"<target>{target}</target>{extra}</{type_}>")


def prepare_mon(s, monitors, rm="", cluster_extra="", groups="", types=("tmon",), rm_waitexit=5):
    # moxpm restarts an ended moxrm
    prepare_rm(s, [], recover=4, retry=5, waitexit=rm_waitexit)
    install_script(s, "bin/tmon.sh", TMON)
    install_script(s, "bin/tbad", "\x7fELF not a program\n")
    for t, program in (("tmon", "bin/tmon.sh"), ("tmiss", "bin/nothing"), ("tbad", "bin/tbad")):
        s.write(f"etc/policy/monitor/{t}.pol",
                f"<root><{t}><path>{program}</path><cpbin></cpbin></{t}>"
                f"<monitor><{t}><way><stop>0</stop></way></{t}></monitor></root>")
    s.write("etc/policy/lanhb.pol", "<root><lanhb><useapi>1</useapi></lanhb></root>")
    install_script(s, "bin/moxalert", ALERT)
    work = s.path("work/tmon")
    os.makedirs(work, exist_ok=True)
    for f in os.listdir(work):
        os.unlink(os.path.join(work, f))
    s.write("work/tmon/probe", f"{TESTBIN}/mox-pm-probe")
    addresses = {"s1": s.c.address(SERVER, "ic1"), "s2": "198.18.1.9"}  # s2 not simulated
    s.write("etc/mox.conf", conf.mox_conf(
        conf.cluster(api_port=next(_api_ports), api_timeout=10, trns_port=29400,
                     extra="<bootwait>0</bootwait>" + cluster_extra),
        conf.heartbeat({"lanhb": ["lanhb1"]}),
        conf.servers(["s1", "s2"], lambda n: [(0, f"{addresses[n]}/24", None)]),
        groups, f"<rm>{rm}</rm>", conf.monitors("".join(monitors), types)))


def kill_mon(s):
    """Every daemon and test program gone, IPC objects removed."""
    s.kill_all()
    for program in ("moxapisv_host", "sleep"):
        for pid in s.pids(program):
            s.run(["kill", "-9", str(pid)])
    wait_for(lambda: not s.pids("moxapisv_host"), 10, what="API test host gone")


def alert_events(s, event_id=None):
    """(id, message) of every event the alert stand-in recorded, or of one id."""
    out = [line.split(" ", 1) for line in s.read("work/tmon/events.log").splitlines()
           if line.strip()]
    out = [(int(e[0]), e[1] if len(e) > 1 else "") for e in out]
    return [e for e in out if event_id is None or e[0] == event_id]


def install_script(s, rel, text):
    s.write(rel, text, mode=0o755)


def plan(s, name, *lines):
    s.write(f"work/tmon/{name}.plan", "".join(f"{line}\n" for line in lines))


def tmon_runs(s, name):
    return [line.split() for line in s.read(f"work/tmon/{name}.runs").splitlines()
            if line.strip()]


def mon_row(s, name):
    return next(r for r in mon_rows(s) if r["name"] == name)


def start_mon(s, api_script=None):
    """moxpm with moxrm past its boot wait, and the API test host answering."""
    if os.path.exists(s.path("work/api.calls")):
        os.unlink(s.path("work/api.calls"))
    if api_script is not None:
        port = re.search(r"<api><port>(\d+)</port>", s.read("etc/mox.conf")).group(1)
        # The server list (callback 11) is what the host asks its callback first.
        s.write("work/api.script", "11 0 names s1 s2\n" + api_script)
        host = s.c.start(SERVER, [HOST, "--script", f"{INSTALL_PATH}/work/api.script",
                                  "--calls", f"{INSTALL_PATH}/work/api.calls",
                                  "--port", port, "--maxsv", "2",
                                  "--myindex", "0", "--allow", "198.18.0.0/15"])
        wait_for(lambda: "ready" in host.output() or not host.running(), 10,
                 what="API test host")
        assert "ready" in host.output(), host.output()
    s.start_pm(wait_state=2)
    assert s.run([RCPROBE, "nm-up"]).returncode == 0
    assert s.pm_probe("sem-post", str(NM_DECISION)).returncode == 0
    wait_for(lambda: "NM decision OK!" in current_run(s), 20, what="decision")


def api_calls(s, codes):
    """(callback code, input bytes) of every call of `codes` the API test host served."""
    out = []
    for line in s.read("work/api.calls").splitlines():
        parts = line.split()
        if parts and int(parts[0]) in codes:
            out.append((int(parts[0]), bytes.fromhex(parts[-1]) if parts[-1] != "-" else b""))
    return out


def recovery_calls(s):
    return api_calls(s, RECOVERY_CALLS)


def instruct(s, name, word, type_="tmon"):
    """An instruction word for a monitor, posted as the control daemon posts it; returns
    the word once moxrm has answered it."""
    assert s.pm_probe("mon-set", type_, name, "inst", hex(word)).returncode == 0
    assert s.pm_probe("sem-post", str(RC_ACTION)).returncode == 0
    wait_for(lambda: int(mon_row(s, name)["instruct"], 16) & 0xffff == 0x8000, 40,
             what=f"answer to {word:#x}")
    return int(mon_row(s, name)["instruct"], 16)


def opt_at(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def text_at(data, offset):
    return data[offset:offset + 256].split(b"\0", 1)[0].decode()
