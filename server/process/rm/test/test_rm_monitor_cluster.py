"""Monitors of moxrm at work in a simulated server under the real moxpm: a test monitor
type whose program is a shell script told by a plan file what to do, the API test host
answering as the control daemon, and the instruction words the control daemon writes."""

import os
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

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
        self.prepare_rm([])
        self.write("bin/tmon.sh", TMON)
        os.chmod(self.path("bin/tmon.sh"), 0o755)
        self.write("bin/tbad", "\x7fELF not a program\n")
        os.chmod(self.path("bin/tbad"), 0o755)
        for t, program in (("tmon", "bin/tmon.sh"), ("tmiss", "bin/nothing"), ("tbad", "bin/tbad")):
            self.write(f"etc/policy/monitor/{t}.pol",
                       f"<root><{t}><path>{program}</path><cpbin></cpbin></{t}>"
                       f"<monitor><{t}><way><stop>0</stop></way></{t}></monitor></root>")
        self.write("etc/policy/lanhb.pol", "<root><lanhb><useapi>1</useapi></lanhb></root>")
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
                   f"</heartbeat><api><port>{API_PORT}</port><timeout>10</timeout></api>"
                   f"<trns><port>29412</port></trns>{cluster_extra}</cluster>"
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
            self.write("work/api.script", api_script)
            self.c.start(SERVER, [HOST, "--script", f"{INSTALL_PATH}/work/api.script",
                                  "--calls", f"{INSTALL_PATH}/work/api.calls"])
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
                    code, _size, _name, data = line.split()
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
