"""The mirror and hybrid-disk pages of moxwebmc against a fake mirror agent on s1
(fake_mdagent.py, answering from a fixture) and an API test host giving the agent's port
and `autorecovery`: answers as a client reads them, the agent's log for what was asked,
the time budget, hostile results and the refusals."""

import json
import os
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.world import Server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_webmc_pages as pages  # noqa: E402

SOURCE = os.environ["MOX_SOURCE_DIR"]
FAKE = os.path.join(SOURCE, "common", "server", "test", "fake_mdagent.py")
RCPROBE = pages.RCPROBE
AGENT_PORT = 29004
SERVERS = pages.SERVERS
FIXTURE, AGENT_LOG = "/tmp/agent.json", "/tmp/agent.log"


def state(name, color, active=1, **kw):
    return dict(name=name, color=color, active=active, **kw)


MD = {
    "md1": {"servers": [state("s1", 1, 1), state("s2", 1, 0)], "sync": [1, 0, 0]},
    "md2": {"servers": [state("s1", 2, 1), state("s2", 2, 0)], "sync": [0, 1, 1],
            "recovery": {"status": 1, "source": "s2", "dest": "s1", "percent": 40,
                         "left": [0, 2, 5]}},
}


def group(name, cur, servers, color=1, active=1, **kw):
    return dict(name=name, cur=cur, servers=servers, color=color, active=active, **kw)


HD = {
    "hd1": {"sync": [1, 0, 0], "mdc": 0,
            "groups": [group("zeta", "s1", [["s1", 1], ["s3", 9]], color=1, active=1,
                             mediaerr=1, nmp=1 << 32),
                       group("alpha", "s2", [["s2", 1], ["s4", 2]], color=4, active=0)],
            "percent": [["s2", 10, 90], ["s1", 20, 80]]},
}


def script(autorecovery=1):
    text = pages.script("s1")
    return re.sub(r"^29 0 .*$", "29 0 " + pages.rec.script_hex(pages.rec.record(
        "MOX_MDAGENT_INFO", agentport=AGENT_PORT, autorecovery=autorecovery, reqlimit=2048)),
        text, flags=re.M)


class World(pages.Pages):
    def fixture(self, md=None, hd=None, status=None, faults=None):
        fx = {"md": MD if md is None else md, "hd": HD if hd is None else hd,
              "status": status or {}, "faults": faults or {}}
        self.c.exec("s1", f"cat > {FIXTURE}", input=json.dumps(fx), check=True)
        self.c.exec("s1", f"rm -f {AGENT_LOG}", check=True)

    def agent_start(self):
        self.agent = self.c.start("s1", ["sh", "-c", f"echo $$ > /tmp/agent.pid; exec python3 "
                                         f"{FAKE} --port {AGENT_PORT} --fixture {FIXTURE} "
                                         f"--log {AGENT_LOG}"])
        wait_for(lambda: "ready" in self.agent.output(), 10, what="fake agent on s1")

    def agent_stop(self):
        self.c.exec("s1", "kill $(cat /tmp/agent.pid)", check=True)
        self.agent.wait(10)

    def asked(self):
        out = self.c.exec("s1", f"cat {AGENT_LOG} 2>/dev/null; true").stdout
        return [line.split() for line in out.splitlines()]

    def ids(self):
        return [int(x[0]) for x in self.asked()]

    def fds(self):
        pid = self.c.exec("s1", ["cat", f"{INSTALL_PATH}/tmp/reviv.pid"]).stdout.strip()
        return self.c.exec("s1", f"ls /proc/{pid}/fd | wc -l").stdout.strip()

    def fds_back_to(self, count):
        # The answer is sent before the request's own descriptors are closed: a leak never
        # comes back to the count, a closing connection does within moments.
        wait_for(lambda: self.fds() == count, 10,
                 what=f"the web manager's descriptors back to {count}")
        return True


@pytest.fixture(scope="module")
def w():
    with cluster(SERVERS, networks=["ic1"]) as c:
        conf = pages.mox_conf(c).replace("<mdmenucheck>",
                                         "<mdagenttimeout>2</mdagenttimeout><mdmenucheck>")
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp {INSTALL_PATH}/etc && cat > "
                      f"{INSTALL_PATH}/etc/mox.conf", input=conf, check=True)
            c.exec(s, [RCPROBE, "nm-up"], check=True)
        c.exec("s1", ["ip", "addr", "add", f"{pages.RO}/24", "dev", "ic1"], check=True)
        Server(c, "s1").start_event()
        p = World(c)
        p.host_start("s1", script())
        p.fixture()
        p.agent_start()
        p.webmc_start()
        yield p


def test_mirror_disk_list(w):
    w.fixture()
    code, body = w.get("/GetMirrorDiskList.js")
    assert code == 200
    assert body.startswith('ErrorCode=0\nServers="s1","s2"\nMirrorDiskInfos.Length=2\n'), body
    assert 'MirrorDiskInfos[0]="md1","s1","s2",1,0,0,1,1,1,0,-1\n' in body, body
    assert 'MirrorDiskInfos[1]="md2","s1","s2",0,1,1,2,1,2,0,1\n' in body, body
    assert w.ids() == [29, 48, 36, 48, 36, 24]
    first = w.asked()[0]
    assert "mark=Agt1.02" in first and "name=agentCmdGetNmpListWeb" in first
    assert "len=92" in first and "asked=8332" in first
    assert "action=3" in w.asked()[-1] and "mdalias=md2" in w.asked()[-1]

    # Entries the agent names s2 then s1 are put into cluster order.
    swapped = {"md1": {"servers": [state("s2", 4, 3), state("s1", 1, 1)]}}
    w.fixture(md=swapped)
    body = w.get("/GetMirrorDiskList.js")[1]
    assert 'MirrorDiskInfos[0]="md1","s1","s2",1,0,0,1,1,4,2,-1\n' in body, body


def test_display_codes(w):
    # (agent colour, active) per server -> (colour code, active code)
    cases = [((8, 0), (8, 0)), ((16, 1), (8, 1)), ((32, 2), (16, 1)), ((64, 3), (32, 2)),
             ((1, 9), (1, 3)), ((4, 1), (4, 1))]
    md = {f"d{i}": {"servers": [state("s1", c, a), state("s2", c, a)],
                    "sync": [1, 0, [0, 1, 2, 7, 0, 0][i]]}
          for i, ((c, a), _) in enumerate(cases)}
    w.fixture(md=md)
    body = w.get("/GetMirrorDiskList.js")[1]
    diff = [0, 1, -1, -2, 0, 0]
    for i, (_, (cc, ac)) in enumerate(cases):
        assert f'MirrorDiskInfos[{i}]="d{i}","s1","s2",1,{diff[i]},0,{cc},{ac},{cc},{ac},-1\n' \
            in body, (i, body)

    # A failed state query: empty names, colour codes 8 and active codes 2.
    w.fixture(md={"md1": MD["md1"]}, status={"36": 0x270012})
    body = w.get("/GetMirrorDiskList.js")[1]
    assert 'MirrorDiskInfos[0]="md1","","",1,0,0,8,2,8,2,-1\n' in body, body


def test_mirror_info_and_progress(w):
    md = {"md1": {"servers": [state("s2", 1, 0, mediaerr=1), state("s1", 1, 1)],
                  "percent": [["s1", 5, 95], ["s2", -1, -1]],
                  "size": [["s1", "/dev/sdb1", 1 << 33, 1 << 32], ["s2", "/dev/sdc1", 0, 0]]}}
    w.fixture(md=md)
    code, body = w.get("/GetMirrorInfo.js?MirrorDiskName=md1")
    assert code == 200
    # s1 first (cluster order); percentages and sizes matched crosswise to the names.
    for line in ('ServerName="s1","s2"', 'DiffPercent="5","--"', 'FSValidPercent="95","--"',
                 'NMPSize="4194304","--"', 'DeviceName="/dev/sdb1","/dev/sdc1"',
                 'MirrorBreakTime="--","--"', "MediaError=0,1", "DiskError=0,1",
                 "SourceServer=-1", "CPError=0,0"):
        assert line + "\n" in body, (line, body)
    assert w.ids() == [36, 32, 30, 48]
    assert w.get("/GetMirrorInfo.js?Name=md1")[0] == 400

    w.fixture()
    code, body = w.get("/GetRecoveryProgress.js?MirrorDiskName=md2")
    assert body == ("ErrorCode=0\nRecoveryStatus=1\nPercent=40\nLeftTime=125\n"
                    "DiffStatus=2,2\nActiveStatus=1,0\n"), body
    assert w.ids() == [24, 36]


def test_recovery_types(w):
    # (page, Type, expected ids with (action, source) of each request 24/61)
    cases = [
        ("MirrorRecovery.js", 0, []),
        ("MirrorRecovery.js", 6, []),
        ("MirrorRecovery.js", 1, [(24, "1", "s2")]),
        ("MirrorRecovery.js", 2, [(24, "1", "s2"), (24, "4", "s2")]),
        ("MirrorRecovery.js", 3, [(24, "1", "s2"), (24, "5", "s2")]),
        ("MirrorRecovery.js", 4, [(24, "4", "s2")]),
        ("HDMirrorRecovery.js", 2, [(61, "1", "s3"), (61, "4", "s2")]),
    ]
    name = "hd" + "x" * 40
    for page, typ, want in cases:
        w.fixture()
        des = "" if typ == 1 else "&DesSvrName=s1"
        code, body = w.get(f"/{page}?MirrorDiskName={name}&SrcSvrName=s2&Type={typ}{des}"
                           "&CurSvrName=s3")
        assert code == 200, (page, typ)
        assert body.startswith("ErrorCode=-4\n" if not want else "ErrorCode=0\n"), (typ, body)
        got = [(int(x[0]), x[1].split("=")[1], next(f for f in x if f.startswith("source="))[7:])
               for x in w.asked()]
        assert got == want, (page, typ, got)
        if page.startswith("HD"):
            assert all(f"mdalias={name[:32]}" in x for x in w.asked())
            assert all("dest=s1" in x for x in w.asked())

    # A failing first step ends Type 2.
    w.fixture(status={"24": 0x270012})
    body = w.get("/MirrorRecovery.js?MirrorDiskName=md1&SrcSvrName=s2&Type=2&DesSvrName=s1")[1]
    assert body == 'ErrorCode=-1\nErrMsg="0x00270012"\n' and w.ids() == [24]

    w.fixture()
    body = w.get("/CancelMirrorRecovery.js?MirrorDiskName=md1&SrcSvrName=s2&DesSvrName=s1")[1]
    assert body == "ErrorCode=0\n" and "action=0" in w.asked()[0]


def test_operations(w):
    # The activation is the normal one; Type 1 asks for the forced one, anything else is
    # refused before the agent is asked.
    for query, action in (("", "action=1"), ("&Type=0", "action=1"), ("&Type=1", "action=3")):
        w.fixture(status={"56": 0x00270012})
        body = w.get("/MirrorActivate.js?MirrorDiskName=md1&ServerName=s1" + query)[1]
        assert body == 'ErrorCode=-1\nErrMsg="0x00270012"\n', body
        assert w.asked()[0][:4] == ["56", "mdalias=md1", "server=s1", action], query
    w.fixture()
    assert w.get("/MirrorActivate.js?MirrorDiskName=md1&ServerName=s1&Type=3")[0] == 400
    assert w.ids() == []
    w.fixture()
    assert w.get("/HDMirrorDeactivate.js?MirrorDiskName=hd1&ServerName=s2")[1] == "ErrorCode=0\n"
    assert "action=4" in w.asked()[0]
    assert w.get("/MirrorIsolate.js?MirrorDiskName=md1&ServerName=s1&Type=1")[1] == "ErrorCode=0\n"
    assert w.asked()[-1][:4] == ["54", "action=1", "mdalias=md1", "server=s1"]

    w.fixture()
    assert w.get("/MirrorIsolate.js?MirrorDiskName=md1&ServerName=s1&Type=2")[0] == 400
    assert w.get("/MirrorActivate.js?MirrorDiskName=md1&ServerName=s1", src=pages.RO)[0] == 403
    assert w.get("/GetMirrorDiffInfo.js")[0] == 500
    assert w.ids() == []


def test_budget_and_no_agent(w):
    before = w.fds()
    w.fixture(faults={"29": "hang"})
    t0 = time.monotonic()
    body = w.get("/GetMirrorDiskList.js")[1]
    took = time.monotonic() - t0
    assert body.startswith("ErrorCode=-1\n"), body
    assert 1.5 <= took < 8, took  # the 2-second budget, not longer
    w.fixture()
    assert w.get("/GetMirrorDiskList.js")[1].startswith("ErrorCode=0\n")

    w.agent_stop()
    try:
        t0 = time.monotonic()
        assert w.get("/GetMirrorDiskList.js")[1] == "ErrorCode=-2\n"
        assert time.monotonic() - t0 < 1.5
    finally:
        w.agent_start()
    assert w.fds_back_to(before)


def test_hostile_results(w):
    cases = [("GetMirrorDiskList.js", {"29": "size:20000"}),
             ("GetMirrorDiskList.js", {"29": "size:4"}),
             ("GetMirrorDiskList.js", {"29": "size:7"}),
             ("GetMirrorDiskList.js", {"29": "count:5"}),
             ("GetMirrorDiskList.js", {"29": "short"}),
             ("GetMirrorDiskList.js", {"29": "reset"}),
             ("GetHDMirrorDiskList.js", {"59": "block:1000"}),
             ("GetHDMirrorDiskList.js", {"58": "count:9"})]
    for page, faults in cases:
        w.fixture(faults=faults)
        body = w.get(f"/{page}")[1]
        assert body in ("ErrorCode=-1\n", "ErrorCode=-2\n"), (faults, body)
        if "reset" not in faults.values():
            assert body == "ErrorCode=-1\n", (faults, body)

    # Names filling their fields are read up to the width.
    w.fixture(md={"m" * 1100: MD["md1"]}, faults={"29": "nonul", "36": "nonul"})
    body = w.get("/GetMirrorDiskList.js")[1]
    assert body.startswith("ErrorCode=0\n"), body
    assert f'MirrorDiskInfos[0]="{"m" * 1024}","' in body
    assert 'mdalias=' + "m" * 1023 in " ".join(w.asked()[1])


def test_error_lists(w):
    # (autorecovery, md2's states, mdc) -> listed line or None
    cases = [
        (0, [state("s1", 4), state("s2", 1)], 0, '"md2",0'),
        (1, [state("s1", 4), state("s2", 1)], 2, '"md2",0'),
        (1, [state("s1", 4), state("s2", 1)], 0, None),
        (1, [state("s1", 1), state("s2", 4, isolate=1)], 0, '"md2",0'),
        (1, [state("s1", 16), state("s2", 4)], 0, '"md2",1'),
        (1, [state("s1", 4), state("s2", 4)], 0, '"md2",0'),
    ]
    try:
        for auto, st, mdc, want in cases:
            w.reload("s1", script(autorecovery=auto))
            w.fixture(md={"md1": MD["md1"], "md2": {"servers": st, "mdc": mdc}})
            body = w.get("/GetErrorMirrorList.js")[1]
            if want:
                assert body == f"ErrorCode=0\nMirrorList.Length=1       \t\t\t\nMirrorList[0]={want}\n", \
                    (auto, st, body)
            else:
                assert body == "ErrorCode=0\nMirrorList.Length=0       \t\t\t\n", (auto, st, body)
            assert w.ids() == [29, 36, 36]
    finally:
        w.reload("s1", script())

    w.fixture(hd={"hd1": {"groups": [group("a", "s1", [["s1", 1]], color=16),
                                     group("b", "s2", [["s2", 1]], color=4)]}})
    body = w.get("/GetHDErrorMirrorList.js")[1]
    assert body == 'ErrorCode=0\nMirrorList.Length=1       \t\t\t\nMirrorList[0]="hd1",1\n', body


def test_hybrid_pages(w):
    w.fixture()
    code, body = w.get("/GetHDMirrorDiskList.js")
    assert code == 200
    assert body == ('ErrorCode=0\nServers="s1","s2"\nMirrorDiskInfos.Length=1\n'
                    'MirrorDiskInfos[0]="hd1",1,0,0,"",""\nMD0.ServerInfos.Length=4\n'
                    'MD0.ServerInfos[0]="s1",1,1,0\nMD0.ServerInfos[1]="s3",16,3,0\n'
                    'MD0.ServerInfos[2]="s2",4,0,0\nMD0.ServerInfos[3]="s4",-1,-1,0\n'), body
    assert w.ids() == [58, 60, 59]
    assert "asked=1632" in w.asked()[2]  # 592 + 260 x 4 servers

    body = w.get("/GetHDMirrorInfo.js?MirrorDiskName=hd1")[1]
    assert body.startswith('ErrorCode=0\nServerGroup="alpha","zeta"\nSG0ServerInfo.Length=2\n'
                           'SG0ServerInfo[0]="s2",1,0,0\nSG0ServerInfo[1]="s4",0,0,0\n'
                           'SG1ServerInfo.Length=2\nSG1ServerInfo[0]="s1",1,0,1\n'
                           'SG1ServerInfo[1]="s3",3,0,0\nCurrentServer="s2","s1"\n'), body
    # The percentage entries name alpha's current server first.
    for line in ('DiffPercent="10","20"', 'FSValidPercent="90","80"', 'NMPSize="--","4194304"',
                 "DiffStatus=4,1", "MediaError=0,1"):
        assert line + "\n" in body, (line, body)
    assert w.get("/GetHDMirrorDiffInfo.js?MirrorDiskName=hd1")[1] == "ErrorCode=0\nDiffStatus=1,4\n"

    # A percentage entry naming neither current server: "--" and success.
    hd = {"hd1": dict(HD["hd1"], percent=[["s9", 1, 1], ["s8", 2, 2]])}
    w.fixture(hd=hd)
    body = w.get("/GetHDMirrorInfo.js?MirrorDiskName=hd1")[1]
    assert body.startswith("ErrorCode=0\n") and 'DiffPercent="--","--"\n' in body, body

    yellow = {"hd1": dict(HD["hd1"], groups=[dict(g, color=2) for g in HD["hd1"]["groups"]],
                          recovery={"status": 1, "source": "s1", "dest": "s2", "percent": 7,
                                    "left": [1, 0, 1]})}
    w.fixture(hd=yellow)
    body = w.get("/GetHDRecoveryProgress.js?MirrorDiskName=hd1&SrcSvrName=s1")[1]
    assert body == ("ErrorCode=0\nRecoveryStatus=1\nPercent=7\nLeftTime=3601\n"
                    "DiffStatus=2,2\nActiveStatus=0,1\n"), body
    assert w.get("/GetHDRecoveryProgress.js?MirrorDiskName=hd1")[0] == 400
    body = w.get("/GetHDMirrorDiskList.js")[1]
    assert 'MirrorDiskInfos[0]="hd1",1,0,0,"s1","s2"\n' in body, body


def test_default_page_mirror_list(w):
    from PIL import Image

    from mox_harness.browser import browser
    w.fixture()
    base = f"http://{w.c.address('s1', 'ic1')}:{pages.WEB_PORT}"
    out = browser(w.c, "s1", [
        {"open": base + "/"},
        {"wait": '#mirrors tr[data-disk="md1"] td:nth-child(5) .online'},
        {"wait": '#mirrors tr[data-disk="md2"] td:nth-child(5) .warn'},
        {"read": "#mirrors tbody"},
        {"screenshot": "mirrors.png"},
    ])
    # Disk, each server with its colour in words, then the row's actions.
    rows = out["results"][3].split("\n")
    assert [" ".join(row.split()[:5]) for row in rows[:2]] == [
        "md1 s1 normal s2 normal", "md2 s1 recovering s2 recovering"], rows
    # A hybrid disk lists the servers of both its groups.
    assert rows[2].startswith("hd1 s1 normal s3 "), rows
    with Image.open(out["files"]["mirrors.png"]) as img:
        pixels = list(img.convert("RGB").getdata())
    assert pixels.count((0xD8, 0xB0, 0x20)) > 0 and pixels.count((0x3C, 0x9A, 0x3C)) > 0


def test_preparation(w):
    """The servers and the agent port are read once, at the first mirror request; a failed
    preparation is retried at the next."""
    def restart(names):
        w.reload("s1", re.sub(r"^11 0 names .*$", f"11 0 names {names}", script(), flags=re.M))
        w.webmc_stop()
        w.webmc_start()

    w.fixture()
    try:
        restart("S1 s2")  # the local name matches without regard to case
        assert w.get("/GetMirrorDiskList.js")[1].startswith('ErrorCode=0\nServers="S1","s2"\n')

        restart("s2 s3")  # the local server is missing: no exchange reaches the agent
        w.fixture()
        before = w.fds()
        for page in ("GetMirrorDiskList.js", "GetHDMirrorDiskList.js"):
            assert w.get(f"/{page}")[1] == "ErrorCode=-2\n", page
        assert w.ids() == [] and w.fds_back_to(before)

        restart("s1 s2")
        w.fixture()
        w.host_stop("s1")
        try:
            assert w.get("/GetMirrorDiskList.js")[1] == "ErrorCode=-2\n"  # not prepared
        finally:
            w.host_start("s1", script())
        assert w.get("/GetMirrorDiskList.js")[1].startswith("ErrorCode=0\n")
        assert w.ids() == [29, 48, 36, 48, 36, 24]
    finally:
        w.reload("s1", script())
        w.webmc_stop()
        w.webmc_start()
