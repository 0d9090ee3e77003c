"""moxosmw in a simulated server, started as the resource monitor starts it ("--monitor -n
NAME" after process id 0 and result 100): `sleep` processes stand in for the clusterware's,
recorded in the group segment with rcprobe; the API test host plays this server's control
daemon and logs the membership records it is sent. The result, description, process id and
aliveness value are read from the monitor's row; the notification rules come from the
server's osmw policy; the removal run clears the recorded processes."""

import os
import re
import signal

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import TESTBIN, Server

RCPROBE = os.path.join(TESTBIN, "rcprobe")
HOST = os.path.join(TESTBIN, "moxapisv_host")
OSMW = f"{INSTALL_PATH}/bin/moxosmw"
S = "s1"
MON = "osmw1"
GONE = "All registered Oracle processes do not exist."
SOME_GONE = "Some registered Oracle processes do not exist."
OCW_MINFO = 78  # callback code of the membership record request
PUB = "a1b2c3"
PRI = "0102"
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/events.log"
"""

ZOMBIE = """import os, sys, time
pid = os.fork()
if pid == 0:
    os._exit(0)
with open(sys.argv[1], "w") as f:
    f.write(str(pid))
time.sleep(1000)
"""

os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), f"log_path={INSTALL_PATH}/work/asan"]))


def mox_conf(use=1, monitors=(MON,), delayrate=None):
    mons = "".join(f'<osmw name="{m}"><polling><interval>1</interval><timeout>10</timeout>'
                   "<reconfirmation>0</reconfirmation></polling></osmw>" for m in monitors)
    return conf.mox_conf(
        conf.cluster(api_port=29001, api_timeout=30, trns_port=29002, name="c",
                     extra=f"<ocw><use>{use}</use></ocw>" + (
                         "" if delayrate is None else
                         f"<delaywarn><monitor>{delayrate}</monitor></delaywarn>")),
        conf.servers([S], lambda n: [(0, "198.18.1.1", None)]),
        conf.heartbeat({"lanhb": ["lanhb1"]}),
        conf.monitors(mons, ("osmw",)))


def policy(rules="", level=32):
    """The server's osmw policy with a log level and the rule table `rules` (XML)."""
    with open(os.path.join(os.environ["MOX_STAGE"], "etc/policy/monitor/osmw.pol")) as f:
        text = f.read()
    text = text.replace("<level>4</level>", f"<level>{level}</level>")
    return text.replace("<notifyctl><rulenum></rulenum></notifyctl>",
                        f"<notifyctl>{rules}</notifyctl>")


def rule(n, lvalue, op, rvalue, ontrue, onfalse=(0, -1)):
    def branch(tag, b):
        action, nxt, *rest = b
        extra = f"<owcode>{rest[0]}</owcode>" if rest else ""
        return f"<{tag}><action>{action}</action>{extra}<next>{nxt}</next></{tag}>"
    return (f"<rule{n}><compare><lvalue>{lvalue}</lvalue><operator>{op}</operator>"
            f"<rvalue>{rvalue}</rvalue></compare>{branch('ontrue', ontrue)}"
            f"{branch('onfalse', onfalse)}</rule{n}>")


@pytest.fixture(scope="module")
def w():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        s = Server(c, S)
        s.write("etc/mox.conf", mox_conf())
        s.write("etc/policy/monitor/osmw.pol", policy())
        s.start_event()
        for argv in (["nm-up"], ["rm-grp", "g0", "-"], ["mon", "osmw", MON, "1"],
                     ["cm-action", "0"]):
            assert s.run([RCPROBE, *argv]).returncode == 0, argv
        s.write("work/api.script", "11 0 names s1\n78 0\n")
        host = c.start(S, [HOST, "--script", f"{INSTALL_PATH}/work/api.script",
                           "--calls", f"{INSTALL_PATH}/work/api.calls"])
        wait_for(lambda: "ready" in host.output() or not host.running(), 10, what="API host")
        assert "ready" in host.output(), host.output()
        # The event daemon's alert destination: records each event it is given.
        s.write("bin/moxalert", ALERT, mode=0o755)
        s.sleepers = []
        yield s
        assert not [n for n in os.listdir(s.path("work")) if n.startswith("asan")]


def sleeper(s):
    pid = int(s.c.exec(S, "sleep 1000 >/dev/null 2>&1 & echo $!", check=True).stdout)
    s.sleepers.append(pid)
    return pid


def exe(s, pid):
    return s.c.exec(S, ["readlink", f"/proc/{pid}/exe"], check=True).stdout.strip()


def groups(s, *names):
    """One group per name, each with a sleep process of its own; their process ids."""
    pids = []
    for i, name in enumerate(names):
        pid = sleeper(s)
        assert s.run([RCPROBE, "osm-grp", name, str(pid), exe(s, pid)]).returncode == 0
        assert s.run([RCPROBE, "osm-mem", name, "0", str(i), PUB, PRI]).returncode == 0
        pids.append(pid)
    return pids


def row(s):
    out = s.run([RCPROBE, "mon-show", "osmw", MON]).stdout.rstrip("\n")
    head, descript = out.split(" descript=", 1)
    fields = dict(f.split("=", 1) for f in head.split(" "))
    fields["descript"] = descript
    return fields


def calls(s):
    """The membership records the control daemon was sent (the host logs them in host
    order): (group, svid, mid, pub, pri)."""
    out = []
    path = s.path("work/api.calls")
    if not os.path.exists(path):
        return out
    for line in open(path).read().splitlines():
        parts = line.split()
        if int(parts[0]) != OCW_MINFO:
            continue
        rec = bytes.fromhex(parts[-1])
        grp = rec[:32].split(b"\0")[0].decode()
        svid, mid, pubsize = (int.from_bytes(rec[o:o + 4], "little", signed=True)
                              for o in (32, 36, 40))
        prisize = int.from_bytes(rec[316:320], "little", signed=True)
        out.append((grp, svid, mid, rec[44:44 + pubsize].hex(), rec[320:320 + prisize].hex()))
    return out


def start(s):
    """The launcher as the resource monitor runs it; the daemon's process id."""
    assert s.run([RCPROBE, "mon-preset", "osmw", MON]).returncode == 0
    assert s.run([OSMW, "--monitor", "-n", MON], timeout=60).returncode == 0
    pid = int(row(s)["monpid"])
    assert pid > 0 and pid in s.pids("moxosmw")
    return pid


def stop(s, pid):
    s.c.exec(S, ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in s.pids("moxosmw"), 10, what="moxosmw ended")


@pytest.fixture
def fresh(w):
    """Each case starts without groups, records, logs or leftover processes."""
    assert w.run([RCPROBE, "osm-reset"]).returncode == 0
    if os.path.exists(w.path("work/api.calls")):
        open(w.path("work/api.calls"), "w").close()
    w.write("etc/mox.conf", mox_conf())
    w.write("etc/policy/monitor/osmw.pol", policy())
    w.clear_logs("osmw")
    yield w
    for pid in w.pids("moxosmw"):
        stop(w, pid)
    for pid in w.sleepers:
        w.c.exec(S, ["kill", "-9", str(pid)])
    w.sleepers.clear()


def levels(s, text):
    """The level letters of the osmw log lines that hold `text`."""
    return [line[:1] for line in s.log("osmw").splitlines() if text in line]


def test_a_gone_process_is_reported_and_announced(fresh):
    s = fresh
    pids = groups(s, "G1", "G2", "G3")
    daemon = start(s)
    wait_for(lambda: row(s)["monret"] == "0", 20, what="result 0")
    first = row(s)["alive"]
    wait_for(lambda: row(s)["alive"] != first, 10, what="a new aliveness value")

    s.c.exec(S, ["kill", "-9", str(pids[1])], check=True)
    wait_for(lambda: row(s)["monret"] == "32", 20, what="result 32")
    assert row(s)["descript"] == GONE
    wait_for(lambda: calls(s), 10, what="the membership record")
    assert calls(s) == [("G2", 0, -2, PUB, PRI)]
    # Terminal: monitoring stops after the report, the aliveness value stays fresh.
    alive = row(s)["alive"]
    wait_for(lambda: row(s)["alive"] != alive, 10, what="aliveness during the error stop")
    assert calls(s) == [("G2", 0, -2, PUB, PRI)]
    assert "detected an error. waiting term signal..." in s.log("osmw")
    stop(s, daemon)


def test_a_process_running_another_program_counts_as_gone(fresh):
    s = fresh
    pid = sleeper(s)
    assert s.run([RCPROBE, "osm-grp", "G1", str(pid), "/usr/bin/true"]).returncode == 0
    daemon = start(s)
    wait_for(lambda: row(s)["monret"] == "32", 20, what="result 32")
    assert levels(s, "process does not exist.") == ["E"]
    assert f"lname={exe(s, pid)}" in s.log("osmw")
    stop(s, daemon)


def test_an_ended_process_not_reaped_yet_counts_as_gone(fresh):
    s = fresh
    # The child ends at once; its parent never reaps it (a shell would, whenever it looks).
    s.write("work/zombie.py", ZOMBIE)
    parent = int(s.c.exec(S, f"/usr/bin/python3 {INSTALL_PATH}/work/zombie.py "
                             f"{INSTALL_PATH}/work/zpid >/dev/null 2>&1 & echo $!",
                          check=True).stdout)
    s.sleepers.append(parent)
    wait_for(lambda: s.read("work/zpid").strip(), 10, what="the child's pid")
    pid = int(s.read("work/zpid"))
    stat = lambda: s.c.exec(S, ["cat", f"/proc/{pid}/stat"], check=True).stdout
    wait_for(lambda: stat().rsplit(")", 1)[1].split()[0] == "Z", 10, what="the zombie")
    assert s.run([RCPROBE, "osm-grp", "G1", str(pid), "/usr/bin/true"]).returncode == 0
    assert s.run([RCPROBE, "osm-mem", "G1", "0", "0", PUB, PRI]).returncode == 0
    daemon = start(s)
    wait_for(lambda: row(s)["monret"] == "32", 20, what="result 32")
    assert row(s)["descript"] == GONE
    wait_for(lambda: calls(s), 10, what="the membership record")
    assert calls(s) == [("G1", 0, -2, PUB, PRI)]
    assert "readlink" not in s.log("osmw")
    stop(s, daemon)


def test_a_warning_rule_keeps_monitoring_and_notices_going(fresh):
    s = fresh
    s.write("etc/policy/monitor/osmw.pol", policy(
        "<rulenum>1</rulenum>" + rule(0, "$perrcnt", "lt", "$curgrp", (1, -1, 160))))
    pids = groups(s, "G1", "G2", "G3")
    daemon = start(s)
    s.c.exec(S, ["kill", "-9", str(pids[0])], check=True)
    wait_for(lambda: row(s)["monret"] == "160", 20, what="result 160")
    assert row(s)["descript"] == SOME_GONE
    wait_for(lambda: len(calls(s)) >= 3, 20, what="a notice every cycle")
    assert set(calls(s)) == {("G1", 0, -2, PUB, PRI)}
    assert row(s)["monret"] == "160"
    gone = levels(s, "gid: 0 | process does not exist.")
    assert gone[0] == "E" and set(gone[1:]) == {"T"} and len(gone) >= 3, gone
    notices = levels(s, "notify failure to skgxnr.")
    assert notices[0] == "I" and set(notices[1:]) == {"T"}, notices
    stop(s, daemon)


def test_a_delay_rate_of_0_warns_every_reported_cycle(fresh):
    s = fresh
    s.write("etc/mox.conf", mox_conf(delayrate=0))
    s.write("work/events.log", "")
    groups(s, "G1")
    daemon = start(s)
    wait_for(lambda: len(s.read("work/events.log").splitlines()) >= 2, 20, what="two warnings")
    first = s.read("work/events.log").splitlines()[0]
    assert re.fullmatch(r"1 Monitor osmw1 delayed: time-out 10 s, 100 ticks a second, the cycle "
                        r"took \d+ ticks, more than 0 percent of the time-out\.", first), first
    stop(s, daemon)


@pytest.mark.parametrize("name,rules,code,descr", [
    ("rules jumping to each other",
     rule(0, "$rawerr", "eq", "0", (0, 1)) + rule(1, "$rawerr", "eq", "0", (0, 0)),
     "64", "Internal error. (status=15)"),
    ("nothing registered: the report is skipped",
     rule(0, "$curgrp", "eq", "0", (3, -1)), "100", None),
], ids=["loop", "skip"])
def test_rules_on_a_cycle_without_groups(fresh, name, rules, code, descr):
    s = fresh
    s.write("etc/policy/monitor/osmw.pol",
            policy(f"<rulenum>{rules.count('<compare>')}</rulenum>{rules}"))
    daemon = start(s)
    if code == "100":
        wait_for(lambda: "skip notify rm." in s.log("osmw"), 20, what="a skipped report")
    else:
        wait_for(lambda: row(s)["monret"] == code, 20, what=name)
    assert row(s)["monret"] == code, name
    assert descr is None or row(s)["descript"] == descr, name
    stop(s, daemon)


@pytest.mark.parametrize("rules,status", [
    (rule(0, "$rawerr", "eq", "0", (1, -1, 256)), 10),
    (rule(0, "$rawerr", "eq", "0", (4, -1)), 13),
    (rule(0, "$rawerr", "like", "0", (0, -1)), 3),
    (rule(0, "3x", "eq", "0", (0, -1)), 12),
], ids=["owcode 256", "action 4", "operator like", "operand 3x"])
def test_rule_table_errors_end_the_start(fresh, rules, status):
    s = fresh
    s.write("etc/policy/monitor/osmw.pol", policy(f"<rulenum>1</rulenum>{rules}"))
    assert s.run([OSMW, "--monitor", "-n", MON, "--nodaemon"], timeout=60).returncode == 1
    assert (row(s)["monret"], row(s)["descript"]) == ("1", f"Internal error. (status={status})")


def test_start_up_refusals(fresh):
    s = fresh
    s.write("etc/mox.conf", mox_conf(use=0))
    assert s.run([OSMW, "--monitor", "-n", MON, "--nodaemon"], timeout=60).returncode == 1
    assert (row(s)["monret"], row(s)["descript"]) == (
        "1", "Oracle Clusterware linkage is not enabled.")
    s.write("etc/mox.conf", mox_conf())
    assert s.run([OSMW, "-n", MON]).returncode == 1
    assert "invalid option. must be specified --monitor." in s.log("osmw")
    assert s.run([OSMW, "--monitor", "-n", "m" * 32]).returncode == 1
    assert "invalid option. specified monname is too long." in s.log("osmw")
    assert s.run([OSMW, "-c"]).returncode == 1
    log = s.log("osmw")
    assert "--clear-monitor-target must be specified with --remove-membership." in log
    assert "--clear-monitor-target change to disable(0), now." in log


def test_removal_run_clears_only_when_every_monitor_rests(fresh):
    s = fresh
    s.write("etc/mox.conf", mox_conf(monitors=(MON, "osmw2")))
    assert s.run([RCPROBE, "mon", "osmw", "osmw2", "2"]).returncode == 0
    pids = groups(s, "G1", "G2")
    assert s.run([RCPROBE, "mon", "osmw", MON, "1"]).returncode == 0
    assert s.run([OSMW, "-r", "-c"], timeout=60).returncode == 30
    assert [g[1] for g in osm_groups(s)] == [(pids[0], exe(s, pids[0])),
                                             (pids[1], exe(s, pids[1]))]
    assert s.run([RCPROBE, "mon", "osmw", MON, "2"]).returncode == 0
    assert s.run([OSMW, "-r", "-c"], timeout=60).returncode == 0
    assert osm_groups(s) == [("G1", (0, "")), ("G2", (0, ""))]


def osm_groups(s):
    out = s.run([RCPROBE, "osm"]).stdout
    return [(m.group(1), (int(m.group(2)), m.group(3)))
            for m in re.finditer(r"group \d+ name=(\S*) pid=(\d+) pname=(.*)$", out, re.M)]
