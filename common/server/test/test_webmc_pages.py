"""The cluster pages of moxwebmc against API test hosts that play the control daemons of
s1 and s2 (moxapisv_host, scripted with records built by name): the cluster tree, the
group and cluster pages, the settings answers, the polling thread, and the operations'
refusals, checked as a client reads them (golden answers byte for byte, the hosts' call
logs for what reached the API)."""

import json
import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness import apirec as rec
from mox_harness.world import Server

BUILD = os.environ["MOX_BUILD_DIR"]
SOURCE = os.environ["MOX_SOURCE_DIR"]
GOLDEN = os.path.join(SOURCE, "common", "server", "test", "golden")
HOST = f"{BUILD}/test-bin/moxapisv_host"
RCPROBE = f"{BUILD}/test-bin/rcprobe"
BIN = f"{INSTALL_PATH}/bin"
API_PORT, WEB_PORT = 29401, 29003
RO = "198.18.1.111"
SERVERS = ["s1", "s2"]
XRW = "X-Requested-With: XMLHttpRequest"


def mox_conf(c, maxobjectsize=2108):
    vuvadi = ("<vuvadi><use>1</use><security><clientlist><iprest>1</iprest>"
              '<ip name="198.18.1.1"/><ip name="198.18.1.2"/>'
              f'<ipro name="{RO}"/></clientlist></security>'
              f"<server><maxobjectsize>{maxobjectsize}</maxobjectsize>"
              "<mdmenucheck>0</mdmenucheck></server>"
              "<client><pollinginterval>2</pollinginterval><mintimeout>60</mintimeout></client>"
              "</vuvadi>")
    return conf.mox_conf(
        "<all><edition>standard</edition><charsetlist> ASCII , EUC-JP</charsetlist></all>",
        conf.cluster(name="cluster1", api_port=API_PORT, api_timeout=2, trns_port=29402),
        conf.servers(SERVERS, conf.lan_devices(c, SERVERS)), conf.heartbeat({"lanhb": ["lanhb1"]}),
        vuvadi)


def srvinfo(name, index, vmflag=0):
    return rec.record("MOX_SRV_INFO_EX", size=2108, name=name, index=index, vmflag=vmflag,
                      edition="standard")


def script(local, index2=1, policy=(0, 1), fail=(), srvgrp=False, down_servers=False):
    """The rules of the host on `local`: two servers (s2 a VM host), two LAN heartbeats of
    priority 2 and 1, one ping partition, g1 (r1, r2) online on s2, g2 (r3) nowhere, one
    monitor. `fail` lists rules "CODE name=X" that fail first."""
    colour = 0 if local == "s1" else 15  # the interconnect colour each server reports
    lines = [f"{f.split()[0]} 0x55 {' '.join(f.split()[1:])}" for f in fail]
    lines += [
        "11 0 names s1 s2",
        f"35 0 name=s1 {rec.script_hex(srvinfo('s1', 0))}",
        f"35 0 name=s2 {rec.script_hex(srvinfo('s2', index2, vmflag=1))}",
        "44 0 srvstat_ex " + ("s1:1:1 s2:1:1" if not down_servers else "s1:1:1 s2:2:2"),
        "15 0 " + rec.script_hex(rec.names({"name": "lanhb1", "type": "lanhb"},
                                           {"name": "lanhb2", "type": "lanhb"})),
        f"22 0 name=lanhb1 {rec.script_hex(rec.record('MOX_IC_INFO', name='lanhb1', type='lanhb', priority=2))}",
        f"22 0 name=lanhb2 {rec.script_hex(rec.record('MOX_IC_INFO', name='lanhb2', type='lanhb', priority=1))}",
        f"27 0 name=lanhb1 icstat lanhb1 {colour} s1:1 s2:1",
        f"27 0 name=lanhb2 icstat lanhb2 {colour} s1:1 s2:1",
        "40 0 " + rec.script_hex(rec.names({"name": "ping1", "type": "pingnp"})),
        f"42 0 name=ping1 {rec.script_hex(rec.record('MOX_NP_INFO', name='ping1', type='pingnp'))}",
        "45 0 name=ping1 npstat ping1 1 s1:1 s2:1",
        "12 0 names g1 g2",
        "24 0 name=g1 objstat g1 s1:2 s2:1",
        "24 0 name=g2 objstat g2 s1:2 s2:2",
        f"19 0 name=g1 {rec.script_hex(rec.record('MOX_GRP_INFO', words=policy, name='g1', type='failover', comment='the first group', failover=1, migflag=0, start=1, failback=0))}",
        "13 0 name=g1 at=32 names r1 r2",
        "13 0 name=g2 at=32 names r3",
        "13 0 names r1 r2 r3",
        "25 0 name=r1 objstat r1 s1:2 s2:1",
        "25 0 name=r2 objstat r2 s1:2 s2:1",
        "25 0 name=r3 objstat r3 s1:2 s2:2",
    ]
    for r in ("r1", "r2", "r3"):
        body = rec.record("MOX_RSC_COMMON", words=(0, 0), size=1908, name=r, type="exec",
                          title=f"exec {r}", icon=5)
        lines.append(f"46 0 name={r} {rec.script_hex(body)}")
    lines += [
        "14 0 names m1",
        "26 0 name=m1 objstat m1 s1:1 s2:1",
        "65 0 name=m1 monstat_ex m1 0 s1:1 s2:1",
        f"48 0 name=m1 {rec.script_hex(rec.record('MOX_MON_COMMON', words=(0, 0), name='m1', type='genw', title='watch m1'))}",
        f"41 0 {rec.script_hex(rec.record('MOX_CLS_INFO_EX', size=1220, name='cluster1', comment='the test cluster', hbto=30000, apiport=API_PORT, wmport=WEB_PORT, method='softdown', action='stop', mail='ops@example.test'))}",
        f"16 0 {rec.script_hex(rec.record('MOX_CLS_INFO', name='cluster1', hbto=30000))}",
        f"56 0 {rec.script_hex(rec.record('MOX_CLSADD_INFO_EX', fstopact='none', nprecoveryact=7))}",
        f"66 0 {rec.script_hex(rec.record('MOX_CLSJRA_INFO', instpath='/opt/jra', loglevel='INFO', mgmtip='198.18.1.100', port=9090))}",
        f"29 0 {rec.script_hex(rec.record('MOX_MDAGENT_INFO', agentport=29004, autorecovery=1, reqlimit=2048))}",
        f"30 0 {rec.script_hex(rec.record('MOX_MDAGENTADD_INFO', srvto=10, sendto=30, errcpact='none', errdpact='panic'))}",
    ]
    if srvgrp:
        lines += ["62 0 name=g1 at=32 names sga sgb",
                  "55 0 name=sga names s1", "55 0 name=sgb names s2"]
    else:
        lines.append("62 0 names")
    return "\n".join(lines) + "\n"


class Pages:
    def __init__(self, c):
        self.c = c
        self.hosts = {}

    def host_start(self, server, text=None):
        self.c.exec(server, f"cat > /tmp/api.script", input=text or script(server), check=True)
        self.c.exec(server, "rm -f /tmp/host.calls", check=True)
        job = self.c.start(server, ["sh", "-c", f"echo $$ > /tmp/host.pid; exec {HOST} --script "
                                    f"/tmp/api.script --port {API_PORT} --maxsv 2 --myindex "
                                    f"{SERVERS.index(server)} --allow 198.18.0.0/15 "
                                    "--calls /tmp/host.calls"])
        wait_for(lambda: "ready" in job.output(), 10, what=f"API test host on {server}")
        self.hosts[server] = job

    def host_stop(self, server):
        self.c.exec(server, "kill $(cat /tmp/host.pid)", check=True)
        self.hosts[server].wait(10)

    def reload(self, server, text):
        done = self.hosts[server].output().count("reloaded")
        self.c.exec(server, "cat > /tmp/api.script", input=text, check=True)
        self.c.exec(server, "kill -HUP $(cat /tmp/host.pid)", check=True)
        wait_for(lambda: self.hosts[server].output().count("reloaded") > done, 10,
                 what=f"API test host on {server} reloaded")

    def calls(self, server, code=None):
        out = self.c.exec(server, "cat /tmp/host.calls 2>/dev/null; true").stdout.splitlines()
        return [line for line in out if code is None or line.split()[:1] == [str(code)]]

    def webmc_start(self):
        self.job = self.c.start("s1", ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc; echo rc=$?"])
        wait_for(lambda: self.get("/Login.js")[0] == 200, 20, what="moxwebmc on s1")

    def webmc_stop(self):
        pid = self.c.exec("s1", ["cat", f"{INSTALL_PATH}/tmp/reviv.pid"]).stdout.strip()
        self.c.exec("s1", ["kill", pid], check=True)
        wait_for(lambda: "rc=" in self.job.output(), 15, what="moxwebmc ended")

    def get(self, path, headers=(XRW,), src=None):
        """(status, body) of one request from s1 to its own web manager."""
        argv = ["curl", "-s", "-o", "-", "-w", "\n@@%{http_code}"]
        if src:
            argv += ["--interface", src]
        for h in headers:
            argv += ["-H", h]
        argv.append(f"http://{self.c.address('s1', 'ic1')}:{WEB_PORT}{path}")
        out = self.c.exec("s1", argv, timeout=60).stdout
        body, _, code = out.rpartition("\n@@")
        return int(code or 0), body

    def log(self):
        return self.c.exec("s1", f"cat {INSTALL_PATH}/log/vuvadi.log.cur 2>/dev/null").stdout


@pytest.fixture(scope="module")
def w():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp {INSTALL_PATH}/etc && cat > "
                      f"{INSTALL_PATH}/etc/mox.conf", input=mox_conf(c), check=True)
            c.exec(s, [RCPROBE, "nm-up"], check=True)  # the interconnects the client uses
        c.exec("s1", ["ip", "addr", "add", f"{RO}/24", "dev", "ic1"], check=True)
        Server(c, "s1").start_event()
        p = Pages(c)
        for s in SERVERS:
            p.host_start(s)
        p.webmc_start()
        yield p


def golden(name):
    with open(os.path.join(GOLDEN, name)) as f:
        return f.read()


def node_lines(body):
    return re.findall(r"^TreeNodeList\[\d+\]=.*$", body, re.M)


def test_tree(w):
    for data_type, name in ((0, "tree0.txt"), (3, "tree3.txt")):
        code, body = w.get(f"/getclustertree.js?DataType={data_type}")
        assert code == 200
        assert body == golden(name), (data_type, body)
        length = int(re.search(r"TreeNodeList.Length=(\d+)", body).group(1))
        assert length == len(node_lines(body))

    # A resource whose common record fails is left out and marks the tree incomplete.
    w.reload("s1", script("s1", fail=["46 name=r2"]))
    try:
        body = w.get("/getclustertree.js?DataType=0")[1]
        assert body.startswith("ErrorCode=1\n")
        assert '"r2"' not in body and '"r1"' in body
        assert int(re.search(r"Length=(\d+)", body).group(1)) == len(node_lines(body))
    finally:
        w.reload("s1", script("s1"))

    # s2's API gone: its interconnect and partition lines read -1 after one attempt.
    w.host_stop("s2")
    try:
        before = w.log().count("apicl_connect(s2) failed")
        body = w.get("/getclustertree.js?DataType=1")[1]
        under_s2 = body.split('"s2"', 1)[1].split('"Groups"', 1)[0]
        states = re.findall(r"=3,2[0-9],\"[a-z0-9]+\",(-?\d+),", under_s2)
        assert states == ["-1", "-1", "-1"], body
        assert w.log().count("apicl_connect(s2) failed") == before + 1
    finally:
        w.host_start("s2")

    # The local API gone: the cluster counts as stopped here, or as suspended while a
    # suspend is posted in the common segment.
    w.host_stop("s1")
    try:
        for action, want in ((None, "ErrorCode=3\nMDStart=1\nMDStop=1\nConnectIP="),
                             ("0x1000004", "ErrorCode=4\n")):
            if action:
                w.c.exec("s1", [RCPROBE, "cm-action", action], check=True)
            code, body = w.get("/getclustertree.js?DataType=3")
            assert code == 200 and body.startswith(want), (action, body)
    finally:
        w.c.exec("s1", [RCPROBE, "cm-delete"])
        w.host_start("s1")

    assert w.get("/getclustertree.js")[0] == 500
    assert w.get("/getclustertree.js?Data=3")[0] == 400


def test_tree_of_dummy_configuration(w):
    # A configuration marked as a dummy: the tree is answered by its code alone.
    w.c.exec("s1", f"cat > {INSTALL_PATH}/etc/mox.conf",
             input=mox_conf(w.c).replace("</root>", "<dummyconf>1</dummyconf></root>"), check=True)
    w.webmc_stop()
    try:
        w.webmc_start()
        code, body = w.get("/getclustertree.js?DataType=3")
        assert code == 200 and body.startswith("ErrorCode=2\nMDStart="), body
    finally:
        w.c.exec("s1", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(w.c), check=True)
        w.webmc_stop()
        w.webmc_start()


def test_group_pages(w):
    code, body = w.get("/getgrouplist.js")
    assert (code, body) == (200, golden("grouplist.txt"))

    cases = [
        # name, script of s1, expected answer (golden file or a check)
        ("policy 2, 0", script("s1", index2=2, policy=(2, 0)), "groupproperty.txt"),
        ("server groups", script("s1", srvgrp=True), "groupproperty_srvgrp.txt"),
    ]
    try:
        for name, text, gold in cases:
            w.reload("s1", text)
            assert w.get("/getgroupproperty.js?GroupName=g1")[1] == golden(gold), name
        # A policy server whose record cannot be read: missing line, incomplete answer.
        w.reload("s1", script("s1", fail=["35 name=s2"]))
        body = w.get("/getgroupproperty.js?GroupName=g1")[1]
        assert "FailoverPolicy.Length=1 " in body and body.endswith("ErrorCode=1\n"), body
    finally:
        w.reload("s1", script("s1"))
    assert w.get("/getgroupproperty.js?Group=g1")[0] == 400


def test_cluster_property(w):
    body = w.get("/GetKestravionInfo.js")[1]
    assert body == golden("clusterinfo.txt")
    assert len(body.splitlines()) == 1 + 91 + 3 + 3 + 2 + 1  # name, settings, lists, end
    cases = [
        # failing rule, the whole answer
        ("44", 'ServerName="s1"\n//apicl_clsstat_get(0) called failed. errorcode=0x2000001\n'
               "ErrorCode=-1\n"),
        ("66", 'ServerName="s1"\nErrorCode=-1\n'),
    ]
    try:
        for rule, want in cases:
            w.reload("s1", script("s1", fail=[rule]))
            assert w.get("/GetKestravionInfo.js")[1] == want, rule
    finally:
        w.reload("s1", script("s1"))


def test_settings(w):
    assert w.get("/getconfiguration.js")[1] == 'ErrorCode=0\nVuvAdiVersion="VuvAdi3.3.0_Linux"\n'
    body = w.get("/getconfiguration.js?VuvAdiVersion=1")[1]
    for line in ('CharSetList="ASCII","EUC-JP"', "ConnectTimeout=60000", "HBTimeout=30000",
                 'Edition="standard"', "ErrorCode=0"):
        assert line + "\n" in body, (line, body)
    # A launch descriptor template of the operator's own (the pages ship none); its
    # codebase comes from the Host header, or without one from the connection.
    w.c.exec("s1", f"cat > {INSTALL_PATH}/webmc/html/main.jnlp", check=True,
             input='<?xml version="1.0"?>\n<jnlp spec="1.0+" codebase="%s/" href="main.jnlp">\n'
                   '</jnlp>\n')
    for host, want in (("198.18.1.1:29003", "198.18.1.1:29003"),
                       ("", f"{w.c.address('s1', 'ic1')}:{WEB_PORT}")):
        code, body = w.get("/main.jnlp", headers=(f"Host: {host}" if host else "Host:",))
        assert code == 200 and f'codebase="http://{want}/"' in body, body
    # A Host that is no name of this server is refused (a rebinding name, or a malformed one).
    for host in ("%n%s/x", "evil.example:29003"):
        assert w.get("/main.jnlp", headers=(f"Host: {host}",))[0] == 403, host
    assert w.get("/main.jnlp", src=RO)[0] == 403


def test_polling(w):
    def status():
        return int(re.search(r"PollingStatus=(\d+)", w.get("/getpollingstatus.js")[1]).group(1))

    # Unchanged states: the counter stays; one changed state raises it by one. What the
    # servers did at their start may raise it once more first on a loaded machine (an alert
    # that reaches the alert log late counts too), so the counter must hold over two
    # snapshots before the change.
    def held():
        before, snapshots = status(), len(w.calls("s1", 12))
        wait_for(lambda: len(w.calls("s1", 12)) >= snapshots + 2, 10, what="two more snapshots")
        return status() == before

    wait_for(lambda: len(w.calls("s1", 12)) >= 2, 10, what="two snapshots")
    wait_for(held, 60, interval=0, what="the counter held over two snapshots")
    first = status()
    w.reload("s1", script("s1").replace("24 0 name=g2 objstat g2 s1:2 s2:2",
                                        "24 0 name=g2 objstat g2 s1:1 s2:2"))
    try:
        wait_for(lambda: status() == first + 1, 10, what="counter raised")
        now = len(w.calls("s1", 12))
        wait_for(lambda: len(w.calls("s1", 12)) >= now + 2, 10, what="later snapshots")
        assert status() == first + 1
    finally:
        w.reload("s1", script("s1"))


def test_operations(w):
    # Refused before any API request: a read-only client, and a server name that the
    # server enumeration does not return (it would reach the cluster command's argv).
    assert w.get("/groupmove.js?GroupName=g1&ServerName=s1", src=RO)[0] == 403
    assert not w.calls("s1", 5) and not w.calls("s2", 5)
    for name in ("nosuch", "-a"):
        assert w.get(f"/serverstart.js?ServerName={name}") == (200, "ErrorCode=16777218\n")
    assert "apiclw_srv_start" not in w.log()
    # A group running nowhere is not moved.
    assert w.get("/groupmove.js?GroupName=g2&ServerName=s1") == (
        200, "//can't find current online server\nErrorCode=1\n")
    assert not w.calls("s1", 5) and not w.calls("s2", 5)
    # Values too long for the API's fields are refused.
    code, _ = w.get("/ResourceStart.js?GroupName=g1&ResourceName=r1&ServerName=s1&ResourceType="
                    + "x" * 32)
    assert code == 400 and not w.calls("s1", 37)


def test_browser(w):
    from PIL import Image

    from mox_harness.browser import browser
    page = os.path.join(SOURCE, "common", "server", "test", "answers.htm")
    with open(page) as f:  # a test page, in this server's tree only
        w.c.exec("s1", f"cat > {INSTALL_PATH}/webmc/html/answers.htm", input=f.read(), check=True)
    base = f"http://{w.c.address('s1', 'ic1')}:{WEB_PORT}"
    tree = w.get("/getclustertree.js?DataType=3")[1]
    out = browser(w.c, "s1", [
        {"open": base + "/"},
        {"wait": "#monitors tbody tr", "text": "m1"},
        {"script": "return [...document.querySelectorAll('#overview [data-server], "
                   "#overview [data-group], #overview [data-resource], #overview [data-monitor]')]"
                   ".map(e => Object.values(e.dataset)[0]);"},
        {"screenshot": "tree.png"},
        {"open": base + "/answers.htm?a=getclustertree.js%3FDataType%3D3&a=getgrouplist.js"},
        {"wait": "#out", "text": "getgrouplist"},
        {"read": "#out"},
    ])
    # The page lists the servers, groups with their resources and monitors of the tree
    # answer, in its order.
    names = re.findall(r'^TreeNodeList\[\d+\]=(?:2,(?:11|12|31|100)|3,100),"([^"]*)"', tree, re.M)
    assert out["results"][2] == names, out["results"][2]
    # Each online server, group and resource with its state in the online colour.
    with Image.open(out["files"]["tree.png"]) as img:
        rgb = img.convert("RGB")
        green = sum(1 for p in rgb.getdata() if p == (0x3C, 0x9A, 0x3C))
    online = len(re.findall(r'=[23],(?:11|12|31|100),"[^"]*",1,', tree))
    assert green >= online * 200, (green, online)
    answers = json.loads(out["results"][6])
    assert answers["getclustertree.js?DataType=3"]["lines"]["TreeNodeList.Length"] == str(
        len(re.findall(r"^TreeNodeList\[\d+\]=", tree, re.M)))
    assert answers["getgrouplist.js"]["lines"]["Groups.Length"] == "2"
    assert answers["getgrouplist.js"]["status"] == 200


def test_monitor_control(w):
    # Servers are asked from the highest number down; one that fails of two gives 1.
    for s in SERVERS:
        w.c.exec(s, "rm -f /tmp/monctrl && printf '#!/bin/sh\\ndate +%%s%%N >> /tmp/monctrl\\n' "
                    "> /tmp/stamp.sh && chmod 755 /tmp/stamp.sh", check=True)
        w.reload(s, script(s) + "39 0 name=m1 run /tmp/stamp.sh\n")
    path = "/MonitorSuspend.js?SvrLen=2&Svr1=s1&Svr2=s2&MonName=m1&MonType=genw"
    try:
        assert w.get(path) == (200, "ErrorCode=0\n")
        first = {s: int(w.c.exec(s, "cat /tmp/monctrl").stdout.split()[0]) for s in SERVERS}
        assert first["s2"] < first["s1"]
        w.host_stop("s2")
        try:
            assert w.get(path) == (200, "ErrorCode=1\n")
        finally:
            w.host_start("s2")
        assert w.get("/MonitorResume.js?SvrLen=1&Svr1=s1&MonName=m1")[0] == 500  # no MonType
        assert w.get("/AllMonitorResume.js?SvrLen=0") == (200, "ErrorCode=0\n")
    finally:
        for s in SERVERS:
            w.reload(s, script(s))
