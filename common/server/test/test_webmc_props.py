"""The resource, monitor, heartbeat, partition, server and alert pages of moxwebmc against
API test hosts on s1, s2 and s3 (moxapisv_host, scripted with records built by name) and a
real alert log: property lines from value chains, values of servers of their own, the
monitor lists and per-server states, device and ping lists, the server matrix, alert pages
and time information, checked as a client reads them (golden answers byte for byte, the
hosts' call logs) and in a browser."""

import json
import os
import re
import struct
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness import apirec as rec
from mox_harness.world import Server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webmc_pages import Pages  # noqa: E402

BUILD = os.environ["MOX_BUILD_DIR"]
SOURCE = os.environ["MOX_SOURCE_DIR"]
GOLDEN = os.path.join(SOURCE, "common", "server", "test", "golden")
HOST = f"{BUILD}/test-bin/moxapisv_host"
RCPROBE = f"{BUILD}/test-bin/rcprobe"
ALERTLOG_TOOL = f"{BUILD}/test-bin/alertlog-tool"
API_PORT, WEB_PORT = 29401, 29003
SERVERS = ["s1", "s2", "s3"]
XRW = "X-Requested-With: XMLHttpRequest"
RSCVALS_SRV_AT, MONVALS_SRV_AT = 544, 288  # the server name in the values requests


def mox_conf(c, output=None):
    room = f"<bufsize><output>{output}</output></bufsize>" if output else ""
    vuvadi = ("<vuvadi><use>1</use><security><clientlist><iprest>1</iprest>"
              '<ip name="198.18.1.1"/></clientlist></security>'
              f"<server>{room}<mdmenucheck>0</mdmenucheck></server></vuvadi>")
    return conf.mox_conf(
        "<all><edition>standard</edition></all>",
        conf.cluster(name="cluster1", api_port=API_PORT, api_timeout=2, trns_port=29402),
        conf.servers(SERVERS, conf.lan_devices(c, SERVERS)), conf.heartbeat({"lanhb": ["lanhb1"]}),
        vuvadi)


def hexrule(head, data):
    return f"{head} {rec.script_hex(data)}"


R1_VALUES = rec.values(
    {"name": "hosts", "value": ["alpha", "beta", "gamma"]},
    {"name": "hidden", "value": 7, "display": 0},
    {"name": "flags", "type": 3, "value": [1, 0]},
    {"name": "p", "value": "p-everywhere", "srvsep": 1})
M1_VALUES = rec.values({"name": "limit", "value": 12, "srvsep": 1},
                       {"name": "mode", "type": 3, "value": 1, "display": 1})


def devices(*rows):
    return b"".join(rec.record("MOX_DEV_INFO", type=t, devid=d, info=i, extend=e)
                    for t, d, i, e in rows)


S1_DEVICES = devices(
    ("disk", 300, "/dev/sdb1", "/dev/raw/raw1"), ("public", 0, "198.18.1.1", ""),
    ("disk", 300, "/dev/sdc1", "/dev/raw/raw2"), ("pingnp", 500, "1", ""),
    ("public", 1, "198.18.2.1", ""))
# Additional devices: one warning light, one mirror connection (id 401), no others.
SRVADD = rec.record("MOX_SRVADD_INFO", size=1056, nwnum=1, nwoffset=1056, mdcnum=1,
                    mdcoffset=1056 + 2100, rooffset=1056 + 4200, ipmioffset=1056 + 4200,
                    cpufreqstat="high", vmtype="kvm", shtdwnctrl=1) + devices(
    ("warnlight", 0, "198.18.9.9", ""), ("mdc", 401, "198.18.3.1", ""))


def script(r1_values=R1_VALUES, g1_on="s1:2 s2:2 s3:2", r1_on="s1:2 s2:2 s3:2", fail=(), vm3=1):
    """Three servers (indexes 0-2); g1 (r1) with failover policy s2, s1; r1 with values of
    its own on s2 and on s3 (outside g1); m1 on s1 and s2 only, suspended on s1, failure
    simulation on s2; m2 without the suspend and simulation flags."""
    lines = [f"{f.split()[0]} 0x55 {' '.join(f.split()[1:])}" for f in fail]
    lines += ["11 0 names s1 s2 s3", "44 0 srvstat_ex s1:1:1 s2:1:1 s3:1:1"]
    for i, s in enumerate(SERVERS):
        lines.append(hexrule(f"35 0 name={s}", rec.record(
            "MOX_SRV_INFO_EX", size=2108, name=s, index=i, vmflag=vm3 if s == "s3" else 0,
            comment=f"server {s}", version="3.3.0", edition="standard", ostype="Linux",
            product="cluster")
            + (S1_DEVICES if s == "s1" else b"")))
    lines += [
        "12 0 names g1", f"24 0 name=g1 objstat g1 {g1_on}",
        hexrule("19 0 name=g1", rec.record("MOX_GRP_INFO", words=(1, 0), name="g1",
                                           type="failover")),
        "13 0 names r1", f"25 0 name=r1 objstat r1 {r1_on}",
        hexrule("46 0 name=r1", rec.record(
            "MOX_RSC_COMMON", words=(0, 1, 1), size=1912, name="r1", type="exec",
            comment="run it", actfo=1, actretry=2, actaction=3, actscriptflag=1, deactretry=4,
            deactaction=5, deactscriptflag=0, depends="fip1")),
        hexrule(f"47 0 name=s2 at={RSCVALS_SRV_AT}", rec.values(
            {"name": "hosts", "value": ["delta"]},
            {"name": "p", "value": "p-on-s2", "srvsep": 1})),
        hexrule(f"47 0 name=s3 at={RSCVALS_SRV_AT}", rec.values(
            {"name": "p", "value": "p-on-s3", "srvsep": 1})),
        hexrule("47 0 name=r1", r1_values),
        "14 0 names m1 m2",
        "26 0 name=m1 objstat m1 s1:10 s2:1 s3:0",
        "26 0 name=m2 objstat m2 s1:1 s2:10 s3:3",
        "65 0 name=m1 monstat_ex m1 0 s1:10 s2:0x100001 s3:0",
        "65 0 name=m2 monstat_ex m2 0 s1:1 s2:10 s3:0x100001",
        hexrule("68 0 name=m1", rec.record(
            "MOX_MON_COMMON_EX", words=(0, 1, 2), size=1508, name="m1", type="genw",
            comment="watch", target="r1", timing=1, interval=60, timeout=120, ctlcmd=1,
            simuflag=1, reconfirmation=2, relname="cluster1", reltype="cls", action=3,
            nice=-5, startmonwait=9)),
        hexrule("68 0 name=m2", rec.record("MOX_MON_COMMON_EX", words=(0, 0, 0), size=1508,
                                           name="m2", type="ipw")),
        hexrule(f"49 0 name=s2 at={MONVALS_SRV_AT}", rec.values(
            {"name": "limit", "value": 99, "srvsep": 1},
            {"name": "mode", "type": 3, "value": 0, "display": 1})),
        hexrule("49 0 name=m1", M1_VALUES),
        hexrule("15 0", rec.names({"name": "hbx", "type": "lanhb"},
                                  {"name": "hby", "type": "lanhb"},
                                  {"name": "diskhb1", "type": "diskhb"})),
        hexrule("22 0 name=hbx", rec.record("MOX_IC_INFO", name="hbx", type="lanhb", priority=3)),
        hexrule("22 0 name=hby", rec.record("MOX_IC_INFO", name="hby", type="lanhb", priority=3)),
        "27 0 name=hbx icstat hbx 0 s1:1 s2:1 s3:1",
        "27 0 name=hby icstat hby 3 s1:1 s2:1 s3:1",
        hexrule("51 0", SRVADD),
        hexrule("56 0", rec.record("MOX_CLSADD_INFO_EX", cpufreqflag=1)),
        "54 0 names sga", "55 0 name=sga names s1 s3",
        "57 0", "7 0", "72 0",
        hexrule("16 0", rec.record("MOX_CLS_INFO", name="cluster1")),
        # Time information without server records: nothing to divide by.
        "69 0 count 776 0", "70 0 count 776 1", "71 0 count 776 1",
        hexrule("40 0", rec.names({"name": "ping1", "type": "pingnp"})),
        hexrule("22 0 name=diskhb1", rec.record("MOX_IC_INFO", name="diskhb1", type="diskhb",
                                                comment="disk beat", devid=300,
                                                priority=1)),
        "27 0 name=diskhb1 icstat diskhb1 0 s1:1 s2:1 s3:2",
        hexrule("42 0 name=ping1", rec.record("MOX_NP_INFO", size=572, name="ping1",
                                              type="pingnp", comment="ping", devid=500)),
        hexrule("42 0 name=ping2", rec.record("MOX_NP_INFO", size=572, name="ping2",
                                              type="pingnp", devid=501)),
        "45 0 name=ping1 npstat ping1 1 s1:1 s2:1 s3:0",
        hexrule("43 0 name=ping1", rec.ping_info(3, 5, 2, [
            ["198.18.5.1", "", "198.18.5.2"], ["", "198.18.5.3"], [""]])),
    ]
    return "\n".join(lines) + "\n"


class World(Pages):
    def host_start(self, server, text):
        self.c.exec(server, "cat > /tmp/api.script", input=text, check=True)
        self.c.exec(server, "rm -f /tmp/host.calls", check=True)
        job = self.c.start(server, [
            "sh", "-c", f"echo $$ > /tmp/host.pid; exec {HOST} --script /tmp/api.script "
            f"--port {API_PORT} --maxsv 3 --myindex {SERVERS.index(server)} "
            "--allow 198.18.0.0/15 --calls /tmp/host.calls"])
        wait_for(lambda: "ready" in job.output(), 10, what=f"API test host on {server}")
        self.hosts[server] = job

    def reload(self, text, server="s1"):
        done = self.hosts[server].output().count("reloaded")
        self.c.exec(server, "cat > /tmp/api.script", input=text, check=True)
        self.c.exec(server, "rm -f /tmp/host.calls; kill -HUP $(cat /tmp/host.pid)", check=True)
        wait_for(lambda: self.hosts[server].output().count("reloaded") > done, 10,
                 what=f"API test host on {server} reloaded")

    def calls(self, code, server="s1"):
        out = self.c.exec(server, "cat /tmp/host.calls 2>/dev/null; true").stdout.splitlines()
        return [line for line in out if line.split()[:1] == [str(code)]]

    def get(self, path):
        argv = ["curl", "-s", "-o", "-", "-w", "\n@@%{http_code}", "-H", XRW,
                f"http://{self.c.address('s1', 'ic1')}:{WEB_PORT}{path}"]
        body, _, code = self.c.exec("s1", argv, timeout=60).stdout.rpartition("\n@@")
        return int(code or 0), body


@pytest.fixture(scope="module")
def w():
    with cluster(SERVERS, networks=["ic1"]) as c:
        world = World(c)
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp {INSTALL_PATH}/etc && cat > "
                      f"{INSTALL_PATH}/etc/mox.conf", input=mox_conf(c), check=True)
            c.exec(s, [RCPROBE, "nm-up"], check=True)  # the interconnects the client uses
            world.host_start(s, script())
        Server(c, "s1").start_event()
        world.webmc_start()
        yield world


def golden(name):
    with open(os.path.join(GOLDEN, name)) as f:
        return f.read()


def test_resource_property(w):
    code, body = w.get("/resouceproperty.js?ResourceName=r1&GroupName=g1")
    assert (code, body) == (200, golden("resource_r1.txt"))
    # Only servers of the group are asked for their values of their own.
    asked = {line.split()[3][2 * RSCVALS_SRV_AT:2 * RSCVALS_SRV_AT + 4] for line in w.calls(47)}
    assert asked == {"0000", "7332"}, asked  # none, and "s2"
    # Every request name of the family gives the same answer.
    assert w.get("/GetGroupResourceProperty.js?ResourceName=r1&GroupName=g1")[1] == body
    assert w.get("/getfipproperty.js?ResourceName=r1")[0] == 400

    try:
        w.reload(script(g1_on="s1:1 s2:2 s3:2", r1_on="s1:1 s2:2 s3:2"))
        body = w.get("/getdiskproperty.js?ResourceName=r1&GroupName=g1")[1]
        assert ('Status=1\nStartedServer="s1"\nGroupOnline=1\nStartableSrvNames.Length=1\n'
                'StartableSrvNames[0]="s1"\nDefinedStartableSrvs.Length=2\n') in body, body
        # A failing status read leaves a complete answer.
        w.reload(script(fail=["25 name=r1"]))
        body = w.get("/getdiskproperty.js?ResourceName=r1&GroupName=g1")[1]
        assert 'Status=-1\nStartedServer=""\nStartableSrvNames.Length=2\n' in body, body
        assert body.endswith("ErrorCode=0\n")
    finally:
        w.reload(script())


def chain_record(name=b"x\0", offset=0, paramsize=4, num=0, data=b"\0" * 4, type=1):
    head = rec.record("MOX_VALUE", size=304, type=type, display=2, offset=offset,
                      paramsize=paramsize, num=num)
    return head[:8] + name.ljust(256, b"\0")[:256] + head[264:] + data


def test_hostile_value_chains(w):
    first = chain_record(offset=312)
    cases = [
        ("offset backwards", first + chain_record(offset=8)),
        ("offset equal", first + chain_record(offset=312)),
        ("offset past the end", first + chain_record(offset=5000)),
        ("values past the end", chain_record(num=3, paramsize=64, data=b"\0" * 8)),
        ("name without NUL", chain_record(name=b"n" * 256)),
    ]
    try:
        for name, data in cases:
            w.reload(script(r1_values=data))
            code, body = w.get("/resouceproperty.js?ResourceName=r1&GroupName=g1")
            assert (code, body) == (200, "ErrorCode=-1\n"), name
    finally:
        w.reload(script())


def test_monitor_pages(w):
    code, body = w.get("/getmonitorproperty.js")
    assert (code, body) == (200, golden("monitorlist.txt"))
    code, body = w.get("/GetMonitorResourceProperty.js?ResourceName=m1")
    assert (code, body) == (200, golden("monitor_m1.txt"))
    assert w.get("/getpidproperty.js?ResourceName=m1")[1] == body
    # A monitor missing from the all-monitors reply: -1, still complete.
    w.reload(script().replace("14 0 names m1 m2", "14 0 names m2"))
    try:
        body = w.get("/getpidproperty.js?ResourceName=m1")[1]
        assert "\nStatus=-1\n" in body and body.endswith("ErrorCode=0\n"), body
    finally:
        w.reload(script())
    assert w.get("/getpidproperty.js?Resource=m1")[0] == 400


def test_heartbeat_and_partition(w):
    code, body = w.get("/getdisknpproperty.js?NodeMapName=diskhb1&ServerName=s1")
    assert (code, body) == (200, golden("hb_diskhb1.txt"))
    # A named server that does not answer: its status and every server's state unknown.
    body = w.get("/getlanhbproperty.js?NodeMapName=diskhb1&ServerName=s9")[1]
    assert "//apiclw_icstat_get(s9, diskhb1..) failed." in body, body
    assert [line for line in body.splitlines() if line.startswith(("Status", "Servers["))] == [
        "Status=-1", 'Servers[0]="s1",-1', 'Servers[1]="s2",-1', 'Servers[2]="s3",-1'], body

    code, body = w.get("/GetPINGNETPProperty.js?NodeMapName=ping1&ServerName=s1")
    assert (code, body) == (200, golden("np_ping1.txt"))
    # No device of the resource's id on the server: the ping part is left out.
    body = w.get("/GetPINGNETPProperty.js?NodeMapName=ping2&ServerName=s1")[1]
    assert body.endswith('Servers[2]="s3",-1\nErrorCode=-1\n'), body
    assert w.get("/GetPINGNETPProperty.js?NodeMapName=ping1")[0] == 500
    assert w.get("/getlanhbproperty.js?NodeMapName=diskhb1")[0] == 400


def test_server_pages(w):
    code, body = w.get("/getserverlist.js")
    assert (code, body) == (200, golden("serverlist.txt"))
    # s2's API gone: its column of the matrix is unknown, the page is still whole.
    w.host_stop("s2")
    try:
        body = w.get("/getserverlist.js")[1]
        rows = [line for line in body.splitlines() if line.startswith(("HBNodeMap[", "NPNodeMap["))]
        assert rows and all(line.split(", ")[2] == "-1" for line in rows), body
        assert body.endswith("ErrorCode=0\n"), body
    finally:
        w.host_start("s2", script())

    code, body = w.get("/getserverproperty.js?ServerName=s1")
    assert (code, body) == (200, golden("serverproperty_s1.txt"))
    w.reload(script(vm3=2))
    try:
        body = w.get("/getserverproperty.js?ServerName=s3")[1]
        assert 'VMServerFlag=2\nVMServerType=""\n' in body, body
    finally:
        w.reload(script())

    refused = [
        ("/getserverproperty.js", 400),
        ("/getserverproperty.js?Server=s1", 500),
        ("/ServerCPUFreqSet.js?ServerName=s1", 400),
        ("/ServerCPUFreqSet.js?ServerName=s1&Value=" + "7" * 32, 400),
        ("/serverstop.js?Server=s1", 400),
    ]
    for path, status in refused:
        assert w.get(path)[0] == status, path
    assert not w.calls(57) and not w.calls(7)
    assert w.get("/ServerCPUFreqSet.js?ServerName=s1&Value=" + "7" * 31) == (200, "ErrorCode=0\n")
    assert len(w.calls(57)) == 1
    # The stand-ins of the final actions were proven when the cluster was built; the
    # stop reaches the API test host, which only records it.
    for path, option in (("serverstop.js", "01000001"), ("servershutdown.js", "02000001"),
                         ("serverreboot.js", "03000001")):
        before = len(w.calls(7))
        assert w.get(f"/{path}?ServerName=s1") == (200, "ErrorCode=0\n"), path
        calls = w.calls(7)
        assert len(calls) == before + 1 and option in calls[-1].split()[3], (path, calls)


def test_alert_views(w):
    base = 1767225600
    for args in (["s1", 1, 24, base], ["s1", 25, 1, base + 100, "--message", "line\rbreak"],
                 ["s2", 100, 5, base + 200]):
        w.c.exec("s1", [ALERTLOG_TOOL, "store", "local", *map(str, args)], check=True)

    code, body = w.get("/filteralertbycondition.js?AlertServer=s1&Page=3&EachPageCount=10")
    assert code == 200
    for line in ("AlertLog.Length=5", "EachPageCount=10", "CurrentPage=3", "TotalPage=3"):
        assert f"\n{line}\n" in body, (line, body)
    assert len([x for x in body.splitlines() if x.startswith("AlertLog[")]) == 5
    head = w.c.exec("s1", ["curl", "-s", "-D", "-", "-o", "/dev/null", "-H", XRW,
                           f"http://{w.c.address('s1', 'ic1')}:{WEB_PORT}/latestalert.js"]).stdout
    assert "Content-type: application/x-javascript" in head, head

    body = w.get("/filteralertbycount.js?AlertCount=50&EachPageCount=20&Page=9")[1]
    assert "\nCurrentPage=2\nTotalPage=2\nAlertLog.Length=10\n" in body, body
    assert len([x for x in body.splitlines() if x.startswith("AlertLog[")]) == 10, body
    # A carriage return is blanked in the newest-alert views, kept in a search.
    latest = w.get("/latestalert.js")[1]
    assert latest.startswith("ErrorCode=0\nAlertLog.Length=30\nnumOfAlertlog=300\n"), latest
    assert latest.count('"line break"') == 1
    assert w.get("/filteralertbycount.js?AlertCount=30&EachPageCount=30&Page=1")[1].count(
        '"line break"') == 1
    found = w.get("/filteralertbycondition.js?AlertServer=s1&Page=1&EachPageCount=30")[1]
    assert '"line break"' not in found and "line" in found and "break" in found, found

    empty = "ErrorCode=0\nAlertLog.Length=0\nEachPageCount=0\nCurrentPage=0\nTotalPage=0\n"
    bad = [
        ("AlertServer=" + "s" * 65 + "&Page=1&EachPageCount=10", 200, empty),
        ("EventID=-1&Page=1&EachPageCount=10", 200, "ErrorCode=-1\n"),
        ("Page=1&EachPageCount=301", 200, "ErrorCode=-1\n"),
        ("Page=0&EachPageCount=10", 200, "ErrorCode=-1\n"),
        ("EachPageCount=10", 400, None),
    ]
    for query, status, want in bad:
        code, body = w.get(f"/filteralertbycondition.js?{query}")
        assert code == status and want in (None, body), (query, body)


def test_alert_library_not_ready(w):
    """Started without its alert settings, moxwebmc answers every alert view with code 2."""
    policy = f"{INSTALL_PATH}/etc/policy/webalert.pol"
    w.webmc_stop()
    w.c.exec("s1", ["mv", policy, policy + ".off"], check=True)
    try:
        w.webmc_start()
        for path in ("/latestalert.js",
                     "/filteralertbycount.js?AlertCount=10&EachPageCount=10&Page=1",
                     "/filteralertbycondition.js?Page=1&EachPageCount=10"):
            assert w.get(path) == (200, "ErrorCode=2\n"), path
    finally:
        w.webmc_stop()
        w.c.exec("s1", ["mv", policy + ".off", policy], check=True)
        w.webmc_start()
    assert "ErrorCode=0\nAlertLog.Length=" in w.get("/latestalert.js")[1]


def test_time_information(w):
    code, body = w.get("/GetAlertTimeInfo.js?CheckFlag=1")
    assert code == 200 and re.fullmatch(
        r'\nServerName="s1"\nAlertTimeInfoStatus=\d+\nErrorCode=0\n', body), body
    # No server records: no resource entries, no division.
    body = w.get("/GetAlertTimeInfo.js?CheckFlag=0")[1]
    assert body.startswith('ServerList=\nServerAddTimeInfo="cluster1"\nGroupList="g1"\n'
                           'G0ActTime="g1"\nG0ResActFailTime.Length=0\nG0DeactTime="g1"\n'
                           'G0ResDeactFailTime.Length=0\nMonitorList.Length=2\n'
                           'MonitorList[0]="m1"\nMonitorList[1]="m2"\nServerName="s1"\n'), body
    assert body.endswith("\nErrorCode=0\n"), body

    # Three server records, one record of each group and monitor kind: the missing
    # entries show "", one record among three servers names no resource.
    def times(*rows):
        return struct.pack("<I", len(rows)) + b"".join(
            n.encode().ljust(256, b"\0") + t.encode().ljust(256, b"\0")
            + v.encode().ljust(256, b"\0") + struct.pack("<ii", 0, 0) for n, t, v in rows)

    w.reload(script().replace("69 0 count 776 0", hexrule("69 0", times(
        ("s1", "", "a1"), ("s2", "", "a2"), ("s3", "", "a3")))).replace(
        "70 0 count 776 1", hexrule("70 0", times(("s1", "r1", "g-t")))).replace(
        "71 0 count 776 1", hexrule("71 0", times(("s1", "m1", "m-t")))))
    try:
        body = w.get("/GetAlertTimeInfo.js?CheckFlag=0")[1]
    finally:
        w.reload(script())
    assert body.startswith('ServerList="s1","s2","s3"\nServerAddTimeInfo="cluster1","a1","a2",'
                           '"a3"\nGroupList="g1"\nG0ActTime="g1","g-t","",""\n'
                           'G0ResActFailTime.Length=0\nG0DeactTime="g1","g-t","",""\n'
                           'G0ResDeactFailTime.Length=0\nMonitorList.Length=2\n'
                           'MonitorList[0]="m1","m-t","",""\n'), body

    assert w.get("/AlertFailTimeInfoClear.js?ClearType=1") == (200, "ErrorCode=0\n")
    clears = w.calls(72)
    assert len(clears) == 1 and "02000000" in clears[0].split()[3], clears
    assert w.get("/AlertFailTimeInfoClear.js?ClearType=3")[0] == 400


def test_answers_outgrowing_the_room(w):
    """With the smallest output pool, answers longer than its room go out whole, as they
    do from the default pool."""
    many = rec.values({"name": "hosts", "value": [f"host-{i:03d}" for i in range(120)]},
                      {"name": "p", "value": "p-everywhere", "srvsep": 1})
    pages = ["/resouceproperty.js?ResourceName=r1&GroupName=g1",
             "/GetMonitorResourceProperty.js?ResourceName=m1", "/getserverlist.js"]
    conf_path = f"{INSTALL_PATH}/etc/mox.conf"
    w.reload(script(r1_values=many).replace(rec.script_hex(M1_VALUES), rec.script_hex(many)))
    try:
        want = [w.get(path) for path in pages]
        assert all(code == 200 for code, _ in want) and len(want[0][1]) > 4096, want[0]
        w.webmc_stop()
        w.c.exec("s1", f"cat > {conf_path}", input=mox_conf(w.c, output=4096), check=True)
        try:
            w.webmc_start()
            assert [w.get(path) for path in pages] == want
            assert "ERROR: AddressSanitizer" not in w.job.output()
        finally:
            w.webmc_stop()
            w.c.exec("s1", f"cat > {conf_path}", input=mox_conf(w.c), check=True)
            w.webmc_start()
    finally:
        w.reload(script())


def test_browser(w):
    from PIL import Image

    from mox_harness.browser import browser
    with open(os.path.join(SOURCE, "common", "server", "test", "answers.htm")) as f:
        w.c.exec("s1", f"cat > {INSTALL_PATH}/webmc/html/answers.htm", input=f.read(), check=True)
    w.c.exec("s1", [ALERTLOG_TOOL, "store", "local", "s3", "1000", "300", "1767235600"],
             check=True)
    latest = w.get("/latestalert.js")[1]
    alerts = re.findall(r'^AlertLog\[\d+\]=(\d+),"[^"]*","([^"]*)",', latest, re.M)
    base = f"http://{w.c.address('s1', 'ic1')}:{WEB_PORT}"
    out = browser(w.c, "s1", [
        {"open": base + "/"},
        {"click": 'button[data-view="alerts"]'},
        {"wait": "#alerttable tbody tr:nth-child(%d)" % len(alerts)},
        {"read": "#alerttable tbody"},
        {"screenshot": "alerts.png"},
        {"open": base + "/answers.htm?a=filteralertbycount.js%3FAlertCount%3D300%26"
                        "EachPageCount%3D300%26Page%3D1"},
        {"wait": "#out", "text": "filteralertbycount"},
        {"read": "#out"},
        {"connections": "/answers.htm"},
        {"connections": "/filteralertbycount.js"},
    ])
    # Newest first, as the answer lists them; error rows in the error colour.
    rows = out["results"][3].split("\n")
    assert len(rows) == len(alerts) == 300
    times = [t for _, t in alerts]
    assert times == sorted(times, reverse=True) and times[0] > times[-1], times[::50]
    assert [r.split()[0:2] for r in rows[:3]] == [t.split() for _, t in alerts[:3]]
    with Image.open(out["files"]["alerts.png"]) as img:
        pixels = list(img.convert("RGB").getdata())
    # Error rows in red, warnings in yellow.
    red, yellow = (pixels.count(rgb) for rgb in ((0xC8, 0x32, 0x32), (0xD8, 0xB0, 0x20)))
    assert red > 0 and yellow > 0, (red, yellow)
    answers = json.loads(out["results"][7])
    page = answers["filteralertbycount.js?AlertCount=300&EachPageCount=300&Page=1"]
    assert page["status"] == 200 and page["lines"]["AlertLog.Length"] == "300"
    assert len([k for k in page["lines"] if k.startswith("AlertLog[")]) == 300
    # The 300 rows came on a connection kept open from an earlier answer. Which of the
    # browser's open connections carried them is the browser's choice.
    (page_conn,), (rows_conn,) = out["results"][8:10]
    assert rows_conn[1] is True, (page_conn, rows_conn)
