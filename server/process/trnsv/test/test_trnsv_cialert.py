"""The chassis identify alert of the transaction server on s1: the lamps of servers that are
not online are lit through the BMC tool, a recording stand-in, once the boot wait has
ended; an operator's "ledoff" (raw execute-parameter requests) switches a lamp off for good
while the server stays down, an outsider's is refused; a server seen online gets its lamp
switched off; a delivered configuration makes the BMC settings be read again; switching
the function off switches the lamps off and ends the action thread.

Server x3 is configured but never runs: its lamp, refreshed on every pass of the action
thread (10 seconds, the shortest interval), is the clock the cases count passes by."""

import json
import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
SOURCE = os.environ["MOX_SOURCE_DIR"]
RAW = os.path.join(SOURCE, "tests", "tools", "trnsv-raw", "trnsv-raw")
RCPROBE = f"{BUILD}/test-bin/rcprobe"
PM_PROBE = f"{BUILD}/test-bin/mox-pm-probe"
SERVERS = ["s1", "s2", "s3"]  # s3 is no server of the cluster: the outsider
PORT = 29450
TEST = f"{INSTALL_PATH}/work/test"
LAMPS = f"{INSTALL_PATH}/work/lamp.log"

# The BMC tool: "-i0" switches the lamp off, any other interval lights it; "-N" names the
# BMC, which is "bmc-" and the server's name.
TOOL = f"""#!/bin/sh
case "$1" in -i0) w=off;; *) w=ident;; esac
echo "$w $3" >> {LAMPS}
"""
# The delivery script of "conf": the prepared configuration replaces the current one.
DELIVER = f"#!/bin/sh\ncp {TEST}/mox.conf.next {INSTALL_PATH}/etc/mox.conf\n"


def mox_conf(c, use=1, x3_bmc="bmc-x3"):
    tool = f"{TEST}/bmctool"

    def server(name, pri, bmc, addr=""):
        dev = f'<device id="0"><info>{addr}</info></device>' if addr else ""
        return (f'<server name="{name}"><priority>{pri}</priority>{dev}'
                f'<device id="2"><info>{bmc}</info></device></server>')

    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><trns><port>{PORT}</port></trns>"
            f"<cialert><use>{use}</use><commandlist>hwreset</commandlist>"
            "<command>hwreset</command></cialert>"
            "<forcestop><commandlist>hwreset</commandlist><command>hwreset</command>"
            '<bmc name="b0"><device>2</device></bmc></forcestop></cluster>'
            f"<ipmi><forcestop><hwreset><path>{tool}</path></hwreset></forcestop>"
            f"<cialert><hwreset><path>{tool}</path></hwreset></cialert></ipmi>"
            + server("s1", 0, "bmc-s1", c.address("s1", "ic1") + "/24")
            + server("s2", 1, "bmc-s2", c.address("s2", "ic1"))
            + server("x3", 2, x3_bmc) + "</root>\n")


def trnsv_policy():
    with open(os.path.join(SOURCE, "etc", "policy", "trnsv.pol")) as f:
        text = f.read()
    scr = ("<scr1><id>conf</id><arname>conf.tar</arname>"
           "<collect><cmdline>work/test/deliver.sh</cmdline><wkdir>c/</wkdir>"
           "<exclusive>0</exclusive></collect>"
           "<delivery><cmdline>work/test/deliver.sh</cmdline><wkdir>d/</wkdir>"
           "<exclusive>0</exclusive><extractdir>work/x1</extractdir></delivery>"
           "<timeout><exec>20</exec><comm>60</comm></timeout><retry>0</retry></scr1>")
    text = re.sub(r"<transfile>.*?</transfile>", lambda _: f"<transfile>{scr}</transfile>", text,
                  flags=re.S)
    # The pass lines of the identify-alert thread are traces.
    return re.sub(r"<log><level>\d+</level>", "<log><level>8</level>", text, count=1)


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def probe(c, *args):
    assert c.exec("s1", [RCPROBE, *args]).returncode == 0, args


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        write(c, "s1", f"{INSTALL_PATH}/etc/mox.conf", mox_conf(c))
        write(c, "s1", f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy())
        write(c, "s1", f"{TEST}/bmctool", TOOL, "755")
        write(c, "s1", f"{TEST}/deliver.sh", DELIVER, "755")
        with open(os.path.join(SOURCE, "etc", "policy", "pm.pol")) as f:
            pm = re.sub(r"<exec([0-3])><type>\w+</type>.*?</exec\1>",
                        r"<exec\1><type></type></exec\1>", f.read())
        # A process manager without daemons: the semaphores and segments, nothing else.
        write(c, "s1", f"{INSTALL_PATH}/etc/policy/pm.pol", pm)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxpm"], check=True)
        wait_for(lambda: c.exec("s1", [PM_PROBE, "actstat"]).returncode == 0, 15,
                 what="segments")
        probe(c, "nm-up")
        probe(c, "wait", "0")
        probe(c, "map", "s1=1", "s2=2", "x3=2")
        for kind in ("--event", "--trnsv"):
            c.exec("s1", [f"{INSTALL_PATH}/bin/moxmonp", kind, "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
        wait_for(lambda: c.program_pids("s1", "moxtrnsv"), 10, what="moxtrnsv")
        yield c


def lamps(c):
    return c.exec("s1", ["cat", LAMPS]).stdout.splitlines()


def trnsv_log(c):
    return c.exec("s1", f"cat {INSTALL_PATH}/log/trnsv.log.cur").stdout


def passes(c):
    """Passes of the action thread so far (x3 is down and lit on every pass)."""
    return lamps(c).count("ident bmc-x3")


def wait_passes(c, n):
    start = passes(c)
    wait_for(lambda: passes(c) >= start + n, 15 * n + 10, what=f"{n} passes")


def ledctrl(c, sender, code, server="", all_servers=0):
    data = (code.encode().ljust(32, b"\0") + server.encode().ljust(256, b"\0")
            + all_servers.to_bytes(4, "big"))
    req = b"moxexecledctrl".ljust(32, b"\0") + b"\0\0\0\0" + len(data).to_bytes(4, "big") + data
    r = c.exec(sender, [RAW, c.address("s1", "ic1"), str(PORT), "20"],
               input=json.dumps([{"code": 34, "data": req.hex()}]), timeout=60)
    reply = json.loads(r.stdout.splitlines()[0])
    return reply.get("code"), reply.get("status")


def test_no_lamp_before_the_boot_wait_ends(c):
    wait_for(lambda: trnsv_log(c).count("is not BOOTWAIT_END") >= 2, 30, what="two passes")
    assert lamps(c) == []
    # The action thread has not started: the operator's request finds nothing to act on.
    assert ledctrl(c, "s2", "ledoff", "s2") == (35, 21)


def test_down_servers_lit_and_kept_lit(c):
    probe(c, "wait", "1")
    wait_for(lambda: "ident bmc-s2" in lamps(c), 40, what="s2 lit")
    lit = lamps(c).count("ident bmc-s2")
    # An outsider cannot switch it off.
    code, status = ledctrl(c, "s3", "ledoff", "s2")
    assert (code, status) == (35, 28)
    assert ledctrl(c, "s2", "ledoff", "nosuch") == (35, 23)
    assert ledctrl(c, "s2", "blink", "s2") == (35, 2)
    # Refreshed on a later pass, after the refused requests: kept lit.
    wait_for(lambda: lamps(c).count("ident bmc-s2") > lit, 25, what="s2 still refreshed")
    assert "off bmc-s2" not in lamps(c)
    assert not [x for x in lamps(c) if "bmc-s1" in x]  # online: never lit


def test_online_switches_off_and_a_new_failure_lights_again(c):
    probe(c, "map", "s2=1")
    wait_for(lambda: "off bmc-s2" in lamps(c), 40, what="s2 switched off")
    assert "change stat: sv(s2) online" in trnsv_log(c)
    probe(c, "map", "s2=2")
    seen = len(lamps(c))
    wait_for(lambda: "ident bmc-s2" in lamps(c)[seen:], 40, what="s2 lit again")


def test_ledoff_holds_while_down_and_ledon_allows_again(c):
    # Meanwhile x3's BMC changes in the file: without a delivery it is not read again.
    write(c, "s1", f"{INSTALL_PATH}/etc/mox.conf", mox_conf(c, x3_bmc="bmc-x3b"))
    seen = len(lamps(c))
    assert ledctrl(c, "s2", "ledoff", "s2") == (35, 0)
    wait_for(lambda: "off bmc-s2" in lamps(c)[seen:], 40, what="s2 switched off")
    after = len(lamps(c))
    wait_passes(c, 2)
    assert [x for x in lamps(c)[after:] if "bmc-s2" in x] == []
    assert "ident bmc-x3b" not in lamps(c)
    # "ledoff" for a lamp that is not lit changes nothing and still succeeds.
    assert ledctrl(c, "s2", "ledoff", "s2") == (35, 0)
    assert ledctrl(c, "s2", "ledon", "s2") == (35, 0)
    seen = len(lamps(c))
    wait_for(lambda: "ident bmc-s2" in lamps(c)[seen:], 40, what="s2 lit after ledon")


def test_delivered_configuration_reads_the_bmc_settings_again(c):
    write(c, "s1", f"{TEST}/mox.conf.next", mox_conf(c, x3_bmc="bmc-x3b"))
    data = os.urandom(16)
    rec = b"conf".ljust(32, b"\0") + len(data).to_bytes(4, "big") + len(data).to_bytes(4, "big")
    put = b"conf".ljust(32, b"\0") + b"".ljust(256, b"\0")
    r = c.exec("s1", [RAW, "127.0.0.1", str(PORT), "30"],
               input=json.dumps([{"code": 16, "data": (rec + data).hex()},
                                 {"code": 20, "data": put.hex()}]), timeout=120)
    assert [json.loads(x)["status"] for x in r.stdout.splitlines()] == [0, 0], r.stdout
    wait_for(lambda: "ident bmc-x3b" in lamps(c), 40, what="x3 lit through its new BMC")


def test_switching_off_ends_the_action_thread(c):
    write(c, "s1", f"{INSTALL_PATH}/etc/mox.conf", mox_conf(c, use=0, x3_bmc="bmc-x3b"))
    seen = len(lamps(c))
    wait_for(lambda: {"off bmc-s2", "off bmc-x3b"} <= set(lamps(c)[seen:]), 60,
             what="lamps switched off")
    wait_for(lambda: "end cialert_action thread." in trnsv_log(c), 40, what="action thread end")
    assert ledctrl(c, "s2", "ledon", "", 1) == (35, 21)
