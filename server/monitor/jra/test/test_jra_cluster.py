"""The JVM monitor's native libraries under a JVM (test classes of the Java side's
packages, loaded with System.load) and moxjra_bigip against an HTTPS stand-in of the load
balancer, whose certificate the test CA signs, in one simulated server."""

import json
import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.appmon import BUILD, Bed

S = "s1"
LB, ROGUE, DOWN = 8443, 8444, 8445
HERE = os.path.dirname(os.path.abspath(__file__))
JAVA = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java"
CLASSES = os.path.join(BUILD, "test-bin", "jra-classes")
LIB = f"{INSTALL_PATH}/lib"
BIGIP = f"{INSTALL_PATH}/bin/moxjra_bigip"
PASSWORD = "lb-Secret9"
JVM_PASSWORD = "jvm-Secret7"


def jvm_env(bed):
    """The libraries of a sanitized build need the sanitizer's runtime first in the JVM."""
    with open(bed.path("lib", "libmoxjraconf.so.1"), "rb") as f:
        if b"libasan.so" not in f.read():
            return []
    asan = bed.c.exec(S, ["gcc", "-print-file-name=libasan.so"], check=True).stdout.strip()
    return ["env", f"LD_PRELOAD={asan}",
            "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1"]


def java(bed, *args, agent=False):
    argv = [*bed.jvm_env, JAVA, "-Xshare:off", "-cp", CLASSES]
    if agent:
        argv.append(f"-agentpath:{LIB}/libmoxjvmagent.so.1")
    r = bed.c.exec(S, [*argv, "com.vek.jp.ha.jvmwarden.Harness", LIB, *args], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def jraw(name, target=1, jvm="", user="", passwd=JVM_PASSWORD, lbcheck=None, perf=None, cmd=None,
         timeout=None):
    lb = ""
    if lbcheck is not None or cmd is not None or timeout is not None:
        lb += "<bigip>"
        lb += f"<check>{lbcheck}</check>" if lbcheck is not None else ""
        lb += f"<cmdpath>{cmd}</cmdpath>" if cmd is not None else ""
        lb += f"<timeout>{timeout}</timeout>" if timeout is not None else ""
        lb += "</bigip>"
    if perf is not None:
        lb += f"<memory><perf><check>{perf}</check><name>heap</name><upper>80</upper></perf></memory>"
    return (f'<jraw name="{name}"><parameters><targetnum>{target}</targetnum>'
            f"<jvm><name>{jvm}</name><user><id>{user}</id><passwd>{passwd}</passwd></user></jvm>"
            f"<lb>{lb}</lb></parameters></jraw>")


def configure(bed, monitors, port=LB, user="admin", node="10.0.0.5", interval=1, extra=""):
    lb = (f"<lb><bigip><mgmtip>127.0.0.1</mgmtip><port>{port}</port><user>{user}</user>"
          f"<passwd>{PASSWORD}</passwd><nodeipaddr>"
          f'<list name="0"><servername>other</servername><ip>10.9.9.9</ip></list>'
          f'<list name="1"><servername>{S}</servername><ip></ip></list>'
          f'<list name="2"><servername>{S}</servername><ip>{node}</ip></list>'
          f"</nodeipaddr></bigip></lb>")
    bed.write("etc/mox.conf", conf.mox_conf(
        conf.cluster(name="c"), conf.servers([S]),
        f"<jra><log><level>4</level></log>{extra}{lb}</jra>",
        f"<lb><manage><separate><sessioninterval>{interval}</sessioninterval></separate></manage></lb>"
        if interval is not None else "",
        conf.monitors("".join(monitors), ("jraw",)) if monitors else ""))


def script(bed, **steps):
    bed.write("work/appmon/lb-script.py", repr(steps))


def requests(bed):
    text = bed.read("work/appmon/lb-requests.log")
    return [json.loads(line) for line in text.splitlines()]


def clear_requests(bed):
    bed.write("work/appmon/lb-requests.log", "")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.jvm_env = jvm_env(b)
        b.make_ca()
        cert = b.issue("lb", ips=["127.0.0.1"])
        rogue = b.issue("rogue", ips=["127.0.0.1"], by="other")
        b.trust_ca()
        script(b)
        clear_requests(b)
        standins = []
        for port, (crt, key) in ((LB, cert), (ROGUE, rogue)):
            standins.append(c.start(S, ["/usr/bin/python3", os.path.join(HERE, "lb_standin.py"),
                                        str(port), crt, key, "admin", PASSWORD,
                                        f"{b.work}/lb-script.py", f"{b.work}/lb-requests.log"],
                                    name=f"lb-{port}"))
            wait_for(lambda: "listening" in standins[-1].output(), 20, what="the stand-in")
        b.syslog = c.start(S, ["/usr/bin/python3", os.path.join(HERE, "syslog_receiver.py")],
                           name="syslog")
        wait_for(lambda: "listening" in b.syslog.output(), 20, what="the syslog receiver")
        yield b


# ----- the settings library ------------------------------------------------------------

def arrays(out, tag):
    """The arrays a settings call printed: a list of line lists, or None for null."""
    lines = out.splitlines()
    head = next(l for l in lines if l.startswith(tag + " "))
    if head.endswith(" null"):
        return None
    i = lines.index(head) + 1
    found = []
    while i < len(lines) and lines[i].startswith(tag + "[] "):
        n = int(lines[i].split()[1])
        found.append([l[2:] for l in lines[i + 1:i + 1 + n]])
        i += 1 + n
    if not found:
        n = int(head.split()[1])
        return [l[2:] for l in lines[i:i + n]]
    return found


def test_settings_arrays(bed):
    configure(bed, [jraw("m1", jvm="J", user="u1", perf=1), jraw("m2", target=2, jvm="K", perf=1),
                    jraw("m3", target=3)])
    at = bed.mark()
    out = java(bed, "settings")
    common = arrays(out, "common")
    assert len(common) == 20 and common[0] == "log.level = 4" and common[-1] == "action.wait = 0"
    assert [l.split(" = ")[0] for l in common][:3] == ["log.level", "log.count", "log.maxsize"]
    monitors = arrays(out, "monitor")
    assert [len(m) for m in monitors] == [79, 79, 79]
    assert [m[0] for m in monitors] == ["monname = m1", "monname = m2", "monname = m3"]
    assert "jvm.user.id = u1" in monitors[0] and "jvm.user.id = " in monitors[1]
    assert f"jvm.user.passwd = {JVM_PASSWORD}" in monitors[0]
    assert len(arrays(out, "lb")) == 10
    weight = arrays(out, "weight")
    assert weight[1] == ["monname = m2", "lb.memory.perf2.check = 1", "lb.memory.perf2.name = K;heap",
                         "lb.memory.perf2.upper = 80", "lb.memory.perf2.lower = 0"]
    assert weight[0][2] == "lb.memory.perf1.name = J;heap"
    assert not any(l.startswith(("targetnum", "jvm.name")) for w in weight for l in w)
    traces = bed.traces(at)
    assert any("jvm.user.id = u1" in t for t in traces), traces
    assert not any(JVM_PASSWORD in t for t in traces)


def test_settings_missing_key_and_no_monitor(bed):
    configure(bed, [])
    out = java(bed, "settings")
    assert arrays(out, "monitor") is None and arrays(out, "weight") is None
    assert len(arrays(out, "common")) == 20
    # A key that neither the configuration nor the policy has: the whole answer is null.
    rel = "etc/policy/monitor/jraw.pol"
    policy = bed.read(rel)
    bed.write(rel, policy.replace("<jvmtype>0</jvmtype>", ""))
    try:
        configure(bed, [jraw("m1"), jraw("m2")])
        out = java(bed, "settings")
        assert arrays(out, "monitor") is None
        assert len(arrays(out, "weight")) == 2
    finally:
        bed.write(rel, policy)


# ----- the result and alert writers ----------------------------------------------------

def test_result_writer(bed):
    configure(bed, [jraw("jvm1")])
    bed.add_records([("jraw", "jvm1")])
    assert "rc 0" in java(bed, "result", "12", "jvm1", "0")
    row = bed.row("jraw", "jvm1")
    assert (row["monret"], row["descript"]) == ("12", 'JVM status changed to abnormal. cause =  "" !.')
    assert "rc 0" in java(bed, "result", "12", "jvm1", "x" * 200)
    row = bed.row("jraw", "jvm1")
    assert len(row["descript"]) == 127 and row["descript"].endswith("x" * 50)
    assert "rc 0" in java(bed, "result", "0", "jvm1", "0")
    assert "rc 1" in java(bed, "result", "5", "jvm1", "0")
    assert (bed.row("jraw", "jvm1")["monret"], bed.row("jraw", "jvm1")["descript"]) == (
        "0", "Command succeeded.")
    assert "rc 1" in java(bed, "result", "0", "nosuch", "0")


def test_alert_writer(bed):
    at = bed.mark()
    assert "rc 0" in java(bed, "alert", "3", "0", "ignored")
    assert "rc 0" in java(bed, "alert", "2", "first", "second")
    assert "rc 0" in java(bed, "alert", "1", "only", "0")
    wait_for(lambda: len(bed.events(at)) >= 3, 20, what="three events")
    assert bed.events(at) == [("jra", 3, "JVM monitor stopped."),
                              ("jra", 2, "JVM monitor first: second"),
                              ("jra", 1, "JVM monitor: only")]


# ----- the agent -------------------------------------------------------------------------

def census(out):
    return {l.split()[0]: (int(l.split()[1]), int(l.split()[2]))
            for l in out.splitlines() if l.startswith("  L") or l.startswith("  [")}


def test_agent_at_start_and_census(bed):
    out = java(bed, "census", "start", agent=True)
    assert "install 1" in out
    assert re.search(r"^census 0 [1-9]", out, re.M), out
    counts = census(out)
    assert counts["Ljava/lang/String;"][0] > 0 and counts["Ljava/lang/String;"][1] > 0
    assert counts["Lcom/vek/jp/ha/jvmwarden/Harness$Never;"] == (0, 0)


def test_agent_loaded_late(bed):
    out = java(bed, "census", "late")
    assert "before -1 0" in out  # no agent yet: no census, no append
    assert out.count("load 0") == 2 and out.count("install 1") == 1 and "install 2" not in out
    assert re.search(r"^census 0 [1-9]", out, re.M)
    assert census(out)["Ljava/lang/String;"][0] > 0


@pytest.mark.parametrize("fmt,arg,logged", [
    ("%s%s%n", "x", "AGENT ERROR: %s%s%n."),
    ("value %s", "x", "AGENT ERROR: value x."),
    ("100%% %s", "y", "AGENT ERROR: 100% y."),
    ("%d", "z", "AGENT ERROR: %d."),
])
def test_syslog(bed, fmt, arg, logged):
    at = len(bed.syslog.output())
    assert "done" in java(bed, "syslog", fmt, arg)
    wait_for(lambda: logged in bed.syslog.output()[at:], 20, what=logged)
    line = next(l for l in bed.syslog.output()[at:].splitlines() if logged in l)
    assert "HAJVMWarden[" in line and line.startswith("<11>")


# ----- moxjra_bigip ------------------------------------------------------------------

def bigip(bed, *args, timeout=60):
    r = bed.c.exec(S, [BIGIP, *args], timeout=timeout)
    assert PASSWORD not in r.stdout + r.stderr
    return r.returncode, r.stdout


def error(code):
    return f"Error: Failed to operate moxjra_bigip.[{code}]\n"


def lbadmin(bed, text):
    bed.write("ha/jra/bin/moxjra_lbadmin.sh", "#!/bin/sh\n" + text, mode=0o755)


def test_bigip_arguments_switch_and_settings(bed):
    configure(bed, [jraw("m1", lbcheck=1)])
    assert bigip(bed) == (1, error(1))
    assert bigip(bed, "enable", "disable") == (1, error(1))
    configure(bed, [jraw("m1", lbcheck=0, perf=0)])
    assert bigip(bed, "enable") == (0, "")
    configure(bed, [jraw("m1", perf=1)])
    assert bigip(bed, "enable") == (1, error(3))
    configure(bed, [jraw("m1", lbcheck=1)], user="")
    assert bigip(bed, "enable") == (1, "Some of the set values for BIGIP LTM are empty.\n" + error(3))


def test_bigip_enable_and_request_form(bed):
    # Only the second monitor has the weight check; node control comes from the first.
    configure(bed, [jraw("m1", lbcheck=1), jraw("m2", perf=1), jraw("m3")])
    script(bed)
    clear_requests(bed)
    assert bigip(bed, "enable") == (0, "")
    (req,) = requests(bed)
    assert req["path"] == "/iControl/iControlPortal.cgi"
    assert req["method"] == "set_session_enabled_state"
    assert req["node_addresses"] == ["10.0.0.5"] and req["states"] == ["STATE_ENABLED"]
    h = req["headers"]
    assert h["SOAPAction"] == '"urn:iControl:LocalLB/NodeAddress"'
    assert h["Content-Type"] == "text/xml; charset=utf-8"
    assert int(h["Content-Length"]) == len(req["body"].encode())
    assert req["body"].startswith('<?xml version="1.0" encoding="UTF-8"?><soap:Envelope ')
    # A node address with markup is data, not part of the request.
    configure(bed, [jraw("m1", lbcheck=1)], node="&lt;a&amp;b&gt;")
    clear_requests(bed)
    assert bigip(bed, "enable") == (0, "")
    (req,) = requests(bed)
    assert req["node_addresses"] == ["<a&b>"] and "&lt;a&amp;b&gt;" in req["body"]


def test_bigip_request_failures(bed):
    configure(bed, [jraw("m1", lbcheck=1)])
    script(bed, set_session_enabled_state=[401])
    assert bigip(bed, "disable") == (1, error("7-401"))
    script(bed, set_session_enabled_state=[500])
    assert bigip(bed, "enable") == (1, error("7-500"))
    script(bed)
    configure(bed, [jraw("m1", lbcheck=1)], port=ROGUE)
    assert bigip(bed, "enable") == (1, error("7-0"))
    configure(bed, [jraw("m1", perf=1)], port=DOWN)
    lbadmin(bed, "exit 0\n")
    assert bigip(bed, "weight") == (1, error("6-0"))


def test_bigip_without_libcurl(bed):
    # Neither library name to be found (a whiteout over libcurl.so.4 in an overlay of a
    # mount namespace of the run's own): the request fails before any transfer.
    libdir = "/usr/lib/x86_64-linux-gnu"
    hide = (f"mkdir -p /tmp/ovc/up /tmp/ovc/work && mknod /tmp/ovc/up/libcurl.so.4 c 0 0 && "
            f"mount -t overlay overlay -o lowerdir={libdir},upperdir=/tmp/ovc/up,"
            f"workdir=/tmp/ovc/work {libdir} && exec \"$@\"")
    configure(bed, [jraw("m1", lbcheck=1)])
    script(bed)
    clear_requests(bed)
    try:
        r = bed.c.exec(S, ["unshare", "-m", "sh", "-c", hide, "sh", BIGIP, "enable"])
    finally:
        bed.c.exec(S, "rm -rf /tmp/ovc")
    assert (r.returncode, r.stdout) == (1, error("7-0"))
    assert requests(bed) == []


@pytest.mark.parametrize("body,ratio", [
    ('echo "The percent of the load is \\"120\\""\n', 1),
    ('echo x; echo "The percent of the load is \\"-3\\" now"\n', 100),
    ('echo "The percent of the load is \\"42\\""\n', 58),
    ('echo "The percent of the load is \\"7"\n', 100),
    ("echo nothing\n", 100),
    ('sleep 5; echo "The percent of the load is \\"50\\""\n', 100),
], ids=["over-99", "negative", "42", "no-closing-quote", "no-marker", "past-time-out"])
def test_bigip_weight(bed, body, ratio):
    configure(bed, [jraw("m1", perf=1, timeout=2)])
    lbadmin(bed, f'[ "$1" = weight ] || exit 9\n{body}')
    script(bed)
    clear_requests(bed)
    assert bigip(bed, "weight") == (0, "")
    (req,) = requests(bed)
    assert req["method"] == "set_ratio" and req["ratios"] == [str(ratio)]
    assert 'soapenc:arrayType="xsd:long[1]"' in req["body"]


def recovery(bed, status=0):
    marker = f"{bed.work}/recovered"
    bed.c.exec(S, ["rm", "-f", marker])
    return f"echo run &gt;&gt; {marker}; exit {status}", lambda: bed.c.exec(
        S, f"cat {marker} 2>/dev/null").stdout


@pytest.mark.parametrize("counts,retry,status,want,runs", [
    ([("count", 3), ("count", 3), ("count", 0)], 5, 0, 0, "run\n"),
    ([("count", None), ("low", "")], 5, 0, 0, "run\n"),
    ([("count", 3)], 3, 0, 1, ""),
    ([("count", 0)], 3, 2, 1, "run\n"),
], ids=["drained", "missing-then-empty", "never-drained", "recovery-fails"])
def test_bigip_disable_drain_and_recovery(bed, counts, retry, status, want, runs):
    cmd, ran = recovery(bed, status)
    configure(bed, [jraw("m1", lbcheck=1, cmd=cmd, timeout=retry)])
    script(bed, get_statistics=counts)
    clear_requests(bed)
    assert bigip(bed, "disable") == (want, "")
    assert ran() == runs
    reqs = requests(bed)
    assert reqs[0]["states"] == ["STATE_DISABLED"]
    polls = [r for r in reqs if r["method"] == "get_statistics"]
    assert len(polls) == (min(retry, len(counts)) if want == 0 or status else retry)
