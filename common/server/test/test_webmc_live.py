"""The web manager's group operations against a running cluster (s1, s2: event daemon,
transaction server and process manager with the real node manager, control daemon and
resource monitor; g1 with one script resource, the custom monitor mon1): the tree's
resources and monitors, a move seen in the tree, the time information after a failover,
and the stop of the whole cluster under label long."""

import re

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.world import Server

SERVERS = ["s1", "s2"]
BIN = f"{INSTALL_PATH}/bin"
WEB_PORT = 29003
XRW = "X-Requested-With: XMLHttpRequest"
EXEC_POL = ("<root><exec><type>exec</type><path>bin/live-script.sh</path></exec>"
            "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
# The resource agent; an activation fails while /tmp/actfail exists on the server.
AGENT = '#!/bin/sh\n[ "$1" = --active ] && [ -f /tmp/actfail ] && exit 1\nexit 0\n'
MON = ('<genw name="mon1"><parameters><path>genw.sh</path><normalval>0</normalval>'
       "</parameters><polling><timing>0</timing><interval>5</interval><timeout>60</timeout>"
       "<reconfirmation>1</reconfirmation></polling><relation><type>cls</type><name></name>"
       "</relation><emergency><action>1</action><threshold><script>0</script>"
       "<restart>0</restart><fo>0</fo></threshold></emergency><target></target></genw>")


def mox_conf(c):
    t = "<act><timeout>20</timeout></act><deact><timeout>20</timeout></deact>"
    vuvadi = ("<vuvadi><use>1</use><security><clientlist><iprest>1</iprest>"
              '<ip name="198.18.1.1"/><ip name="198.18.1.2"/></clientlist></security></vuvadi>')
    return conf.mox_conf(
        # Keys that have no default and the control daemon's cluster information needs.
        "<cluster><name>live</name><bootwait>0</bootwait><haltp>0</haltp>"
        "<heartbeat><timeout>6000</timeout><interval>1000</interval>"
        "<khbport><recv>29006</recv></khbport></heartbeat>"
        "<api><port>29001</port><timeout>600</timeout></api><trns><port>29002</port></trns>"
        "<event><method>0</method><port>29008</port></event></cluster>"
        "<haltp><term>0</term><usehb>0</usehb><timeout>90</timeout></haltp>",
        conf.servers(SERVERS, conf.lan_devices(c, SERVERS)),
        conf.heartbeat({"lanhb": ["lanhb1"]}),
        conf.group("g1", resources=["script1"], policy=SERVERS),
        conf.resources(f'<exec name="script1">{t}</exec>'), conf.monitors(MON, ("genw",)),
        vuvadi)


def g1_on(c, server):
    return c.exec(server, [f"{BIN}/moxgrp", "-n", "g1"]).stdout.strip()


def get(c, path, server="s1"):
    r = c.exec("s2", ["curl", "-s", "-o", "-", "-w", "\n@@%{http_code}", "-H", XRW,
                      f"http://{c.address(server, 'ic1')}:{WEB_PORT}{path}"], timeout=60)
    body, _, code = r.stdout.rpartition("\n@@")
    return int(code or 0), body


def group_server_in_tree(body):
    """The server under which the tree lists g1 (level 3), or None."""
    server = None
    for level, kind, name in re.findall(r'^TreeNodeList\[\d+\]=(\d+),(\d+),"([^"]*)"', body, re.M):
        if kind in ("11", "12"):
            server = name
        elif level == "3" and kind == "31" and name == "g1":
            return server
    return None


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            srv.write("etc/mox.conf", mox_conf(c))
            srv.write("etc/policy/exec.pol", EXEC_POL)
            srv.write("bin/live-script.sh", AGENT, mode=0o755)
            srv.write("scripts/monitor.s/mon1/genw.sh", "#!/bin/sh\nexit 0\n", mode=0o755)
            c.exec(s, f"rm -f {INSTALL_PATH}/tmp/sockevent && {BIN}/moxmonp --event -a 2 -r 0 "
                      f"-w 30 && {BIN}/moxmonp --trnsv -a 2 -r 0 -w 30 && {BIN}/moxpm",
                   check=True, timeout=90)
        wait_for(lambda: g1_on(c, "s1") == "s1" and g1_on(c, "s2") == "s1", 120,
                 interval=0.5, what="g1 on s1")
        for s in SERVERS:
            c.start(s, ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc"])
        wait_for(lambda: get(c, "/Login.js")[0] == 200 and get(c, "/Login.js", "s2")[0] == 200,
                 30, what="moxwebmc on both servers")
        yield c
        for s in SERVERS:
            Server(c, s).stop_cluster()


def tree_nodes(body):
    """(level, kind, name, state) of every node of a tree answer."""
    return [(int(lv), int(k), n, int(st)) for lv, k, n, st in re.findall(
        r'^TreeNodeList\[\d+\]=(\d+),(\d+),"([^"]*)",(-?\d+)', body, re.M)]


def test_tree_resources_and_monitors(c):
    # The configuration leaves out settings that the daemons run with defaults (recovery of
    # script1, mon1's first wait, suspend control and priority): the tree carries both, and
    # the monitor's property answer names its state on each server (1 normal there; the
    # monitor's and the summary's colours say normal as 0).
    def prop():
        code, body = get(c, "/GetMonitorResourceProperty.js?ResourceName=mon1")
        return code == 200 and body.endswith("\nErrorCode=0\n") and body
    try:
        body = wait_for(lambda: (lambda b: re.search(r'^ServerStatus\[0\]="s1",1$', b, re.M) and
                                 re.search(r'^ServerStatus\[1\]="s2",1$', b, re.M) and b)(
                                     prop() or ""), 60, interval=0.5, what="mon1 normal on s1, s2")
    except TimeoutError as e:
        raise AssertionError(f"{e}: {prop()}") from e
    assert re.search(r'^Status=0$', body, re.M), body
    tree = get(c, "/getclustertree.js?DataType=0")[1]
    assert tree.startswith("ErrorCode=0\n"), tree
    assert re.search(r'^TreeNodeList\[\d+\]=3,100,"script1",1,"[^"]*",\d+,"exec"$', tree,
                     re.M), tree
    assert [(lv, st) for lv, k, n, st in tree_nodes(tree) if k == 50 or n == "mon1"] == [
        (1, 0), (2, 0)], tree


def test_group_move(c):
    body = get(c, "/getclustertree.js?DataType=3")[1]
    assert group_server_in_tree(body) == "s1", body
    assert get(c, "/groupmove.js?GroupName=g1&ServerName=s2") == (200, "ErrorCode=0\n")
    wait_for(lambda: g1_on(c, "s2") == "s2", 60, interval=0.5, what="g1 moved to s2")
    wait_for(lambda: group_server_in_tree(get(c, "/getclustertree.js?DataType=3")[1]) == "s2",
             30, interval=0.5, what="the tree showing g1 under s2")
    # Asked on the other server, the answer is the same.
    assert group_server_in_tree(get(c, "/getclustertree.js?DataType=2", "s2")[1]) == "s2"

    # The default page, seen from s2, draws g1 as running on s2, online, in its colour.
    from PIL import Image

    from mox_harness.browser import browser
    tree = get(c, "/getclustertree.js?DataType=3")[1]
    out = browser(c, "s2", [
        {"open": f"http://{c.address('s1', 'ic1')}:{WEB_PORT}/"},
        {"until": "const r = document.querySelector('#groups tr[data-group=\"g1\"]');"
                  "return r && r.querySelector('td.on').textContent === 's2' && "
                  "r.querySelector('td.st').textContent;"},
        {"script": "return [...document.querySelectorAll('#overview [data-server], "
                   "#overview [data-group]')].map(r => r.dataset.server || r.dataset.group);"},
        {"screenshot": "moved.png"},
    ])
    assert out["results"][1] == "online"
    names = re.findall(r'^TreeNodeList\[\d+\]=2,(?:11|12|31),"([^"]*)"', tree, re.M)
    assert out["results"][2] == names and group_server_in_tree(tree) == "s2", (out, tree)
    with Image.open(out["files"]["moved.png"]) as img:
        green = sum(1 for p in img.convert("RGB").getdata() if p == (0x3C, 0x9A, 0x3C))
    assert green >= 200, green


def test_time_information(c):
    """After test_group_move (g1 on s2): g1 moved back to s1, whose activation fails, so it
    fails over to s2; the time information of the running cluster shows the failure, and
    the group and resource times are cleared."""
    c.exec("s1", "touch /tmp/actfail", check=True)
    try:
        # The control daemon refuses a move while the last one's thread still runs (busy):
        # asked again, as a client would.
        wait_for(lambda: get(c, "/groupmove.js?GroupName=g1&ServerName=s1") == (
            200, "ErrorCode=0\n"), 60, interval=1, what="the move to s1 accepted")
        # A time, not the "-" of a server that did not answer.
        failed = re.compile(r'^G0ResActFailTime\[0\]="script1",.*"\d[^"]*"', re.M)
        last = {}

        def shown():
            last["body"] = get(c, "/GetAlertTimeInfo.js?CheckFlag=0")[1]
            return failed.search(last["body"])

        try:
            wait_for(shown, 90, interval=1, what="the activation failure in the time information")
        except TimeoutError:
            raise AssertionError((last, g1_on(c, "s1"), g1_on(c, "s2"),
                                  Server(c, "s1").log("rc")[-4000:]))
        wait_for(lambda: g1_on(c, "s1") == "s2" and g1_on(c, "s2") == "s2", 90, interval=0.5,
                 what="g1 failed over to s2")
    finally:
        c.exec("s1", "rm -f /tmp/actfail", check=True)

    code, body = get(c, "/GetAlertTimeInfo.js?CheckFlag=0")
    assert code == 200, body
    lines = body.split("\n")
    assert lines[0] == 'ServerList="s1","s2"', body
    for key in ("ServerAddTimeInfo=", 'GroupList="g1"', 'G0DeactTime="g1"',
                "G0ResDeactFailTime.Length=", "MonitorList.Length="):
        assert any(line.startswith(key) for line in lines), (key, body)
    assert re.search(r'\nServerName="s1"\nAlertTimeInfoStatus=\d+\nErrorCode=0\n$', body), body
    # Activated on s1 and on s2 (at the start, the move and the failover); the failed
    # activation timed on one server alone, in the resource row of its group.
    assert re.search(r'^G0ActTime="g1","[^"]+","[^"]+"$', body, re.M), body
    row = re.search(r'^G0ResActFailTime.Length=1\nG0ResActFailTime\[0\]="script1",(.*)$', body,
                    re.M)
    times = row.group(1).split(",") if row else []
    assert len(times) == 2 and len([t for t in times if re.fullmatch(r'"\d[^"]*"', t)]) == 1, body
    code, body = get(c, "/GetAlertTimeInfo.js?CheckFlag=1")
    assert code == 200 and re.fullmatch(
        r'\nServerName="s1"\nAlertTimeInfoStatus=\d+\nErrorCode=0\n', body), body
    assert get(c, "/AlertFailTimeInfoClear.js?ClearType=1") == (200, "ErrorCode=0\n")
    body = get(c, "/GetAlertTimeInfo.js?CheckFlag=0")[1]
    for key in ("G0ActTime", "G0ResActFailTime[0]"):
        times = re.search(rf'^{re.escape(key)}="[^"]*"(.*)$', body, re.M)
        assert times and set(times.group(1).split(",")[1:]) <= {'""'}, (key, body)
