"""The transaction server under its daemon keeper on simulated servers, spoken to with raw
packets: framing and both header forms, the node list, configured commands (exit status,
time-out, exclusivity, the peer going away), the peer check, parameter requests, the
connection limit, local users other than root, the alerts of refusals, the stop signal and
the start-up refusals."""

import json
import os
import re
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
SOURCE = os.environ["MOX_SOURCE_DIR"]
RAW = os.path.join(SOURCE, "tests", "tools", "trnsv-raw", "trnsv-raw")
PROBE = os.path.join(BUILD, "test-bin", "mox-pm-probe")
TOOL = os.path.join(BUILD, "test-bin", "trncl-tool")
SERVERS = ["s1", "s2", "s3"]  # s3 is no server of the cluster: the outsider
PORT = 29410
SEND = 200
MAX_CONN, PEER_CONN, IDLE = 80, 48, 15  # connections in all, per peer address; idle seconds
SEND_TIMEOUT = 3

# A permitted peer that sends requests and never reads: with a small receive buffer, the
# replies fill both sides' buffers. Once told (its file appears), it reads what came
# until the server closes, and prints how many requests it sent in full and how many
# replies it got.
NO_READER = f"""
import json, os, socket, struct, sys, time
head = struct.Struct("!8s16s32siiiII")
req = head.pack(b"trnsv", b"1.0.0", b"", 0, 1, 0, 0, 0)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.connect(("127.0.0.1", {PORT}))
s.setblocking(False)
data, sent, last = req * 100000, 0, time.monotonic()
while time.monotonic() - last < 2:
    try:
        sent += s.send(data[sent:])
        last = time.monotonic()
    except BlockingIOError:
        time.sleep(0.01)
print("full", flush=True)
end = time.monotonic() + 60
while not os.path.exists(sys.argv[1]) and time.monotonic() < end:
    time.sleep(0.05)
s.setblocking(True)
s.settimeout(30)
got = 0
while True:
    try:
        part = s.recv(65536)
    except ConnectionResetError:  # closed with requests still unread
        break
    if not part:
        break
    got += len(part)
print(json.dumps({{"requests": sent // len(req), "replies": got // 76}}))
"""

COMMANDS = {
    # id: (script, timeout/exec, exclusive)
    "exit3": ("#!/bin/sh\nexit 3\n", 0, 0),
    "slow": ("#!/bin/sh\necho $$ > " + INSTALL_PATH + "/work/slow.pid\nsleep 300\n", 0, 1),
    "late": ("#!/bin/sh\nsleep 30\n", 1, 0),
    "nointerp": ("#!/nonexistent/interpreter\n", 0, 0),
    "ok": ("#!/bin/sh\nexit 0\n", 0, 0),
    "resume": ("#!/bin/sh\nexit 1\n", 0, 1),
}


def trnsv_policy():
    cmds = ""
    for n, (cid, (_, tout, excl)) in enumerate(COMMANDS.items(), 1):
        cmds += (f"<cmd{n}><id>{cid}</id><cmdline>tcmd{n}</cmdline><timeout><exec>{tout}</exec>"
                 f"<comm>60</comm></timeout><retry>0</retry><exclusive>{excl}</exclusive></cmd{n}>")
    with open(os.path.join(SOURCE, "etc", "policy", "trnsv.pol")) as f:
        text = f.read()
    text = re.sub(r"<execcmd>.*?</execcmd>", f"<execcmd>{cmds}</execcmd>", text, flags=re.S)
    text = re.sub(r"<connection>.*?</connection>", f"<connection><max>{MAX_CONN}</max><peer>"
                  f"{PEER_CONN}</peer><idle>{IDLE}</idle></connection>", text, flags=re.S)
    return text.replace("<send>65536</send>", f"<send>{SEND}</send>").replace(
        "<recv>30</recv>", "<recv>3</recv>").replace("<send>30</send>",
                                                     f"<send>{SEND_TIMEOUT}</send>")


def mox_conf(c, listed="", iprest=0, s2_device=False, key=""):
    s2 = f'<device id="0"><info>{c.address("s2", "ic1")}</info></device>' if s2_device else ""
    servers = (f'<server name="s1"><priority>0</priority>'
               f'<device id="0"><info>{c.address("s1", "ic1")}/24</info></device>'
               f'<device id="1"><info>198.18.0.1</info></device></server>'
               f'<server name="s2"><priority>1</priority>{s2}</server>')
    clients = "".join(f'<ip name="{a}"/>' for a in listed.split())
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><trns><port>{PORT}</port></trns>"
            + (f"<heartbeat><keyfile>{key}</keyfile></heartbeat>" if key else "") + "</cluster>"
            f"<vuvadi><security><clientlist><iprest>{iprest}</iprest>{clients}"
            "</clientlist></security></vuvadi>"
            '<monitor><types name="mrw"/><mrw name="mrw1"><parameters><object>cat1</object>'
            "<target>key1</target></parameters></mrw></monitor>"
            f"{servers}</root>\n")


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def set_conf(c, **kw):
    for s in ("s1", "s2"):
        write(c, s, f"{INSTALL_PATH}/etc/mox.conf", mox_conf(c, **kw))


def start_trnsv(c, server, action=1):
    c.exec(server, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", str(action), "-r", "0", "-w",
                    "30"], check=True)
    try:
        wait_for(lambda: c.program_pids(server, "moxtrnsv"), 10, what="moxtrnsv")
    except TimeoutError:
        print(c.exec(server, f"ps -eo pid,args; tail -n 20 {INSTALL_PATH}/log/*trnsv*.cur "
                             f"{INSTALL_PATH}/log/*monp*").stdout)
        raise


def stop_trnsv(c, server):
    for pid in c.program_pids(server, "moxmonp"):
        cmd = c.exec(server, ["cat", f"/proc/{pid}/cmdline"]).stdout
        if "--trnsv" in cmd:
            c.exec(server, ["kill", "-9", str(pid)])
    for pid in c.program_pids(server, "moxtrnsv"):
        c.exec(server, ["kill", "-9", str(pid)])
    wait_for(lambda: not c.program_pids(server, "moxtrnsv"), 10, what="moxtrnsv gone")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        set_conf(c)  # the event daemon needs it too
        for s in ("s1", "s2"):
            write(c, s, f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy())
            for n, (cid, (script, _, _)) in enumerate(COMMANDS.items(), 1):
                write(c, s, f"{INSTALL_PATH}/work/test/cmd{cid}", script, "755")
                write(c, s, f"{INSTALL_PATH}/etc/policy/tcmd{n}.pol",
                      f"<root><tcmd{n}><path>work/test/cmd{cid}</path></tcmd{n}></root>\n")
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
        for s in ("s1", "s2"):
            start_trnsv(c, s)
        yield c


def raw(c, server, target, steps, timeout=15, user=None, env=None):
    as_user = ["runuser", "-u", user, "--"] if user else []
    as_user += ["env"] + [f"{k}={v}" for k, v in env.items()] if env else []
    r = c.exec(server, as_user + [RAW, target, str(PORT), str(timeout)], input=json.dumps(steps),
               timeout=timeout * 4 + 30)
    return [json.loads(line) for line in r.stdout.splitlines()]


def s1(c):
    return c.address("s1", "ic1")


def execcmd(cid, pad=0):
    return {"code": 26, "data": (cid.encode() + b"\0" * (32 - len(cid) + pad)).hex()}


def notice_request(monitor):
    fixed = monitor.ljust(32, b"\0") + b"\0" * (1448 - 32)
    return (b"moxexecnotice".ljust(32, b"\0") + b"\0\0\0\0" + len(fixed).to_bytes(4, "big") +
            fixed)


def log_text(c, server):
    return c.exec(server, f"cat {INSTALL_PATH}/log/*trnsv*.cur 2>/dev/null").stdout


@pytest.mark.timed
def test_framing(c):
    r = raw(c, "s1", "127.0.0.1", [
        {"code": 0, "split": [3]},                               # header as 3 + 73 bytes
        {"code": 7},                                             # a reply code as request
        {"code": 0, "version": "other"},                         # served despite the version
        {"code": 99, "data": "00" * 500000},                     # largest payload
        {"code": 28},
        {"eof": 5},
    ])
    assert [(x["code"], x["status"]) for x in r[:5]] == [(1, 0), (7, 3), (1, 0), (99, 3), (29, 0)]
    assert r[5] == {"eof": True}
    assert raw(c, "s1", "127.0.0.1", [{"code": 0, "size": 500001, "data": "00" * 500001}]) == [
        {"eof": True}]
    assert raw(c, "s1", "127.0.0.1", [{"code": 0, "magic": "trnsvXYZ"}]) == [{"eof": True}]
    # The Windows form: 58 is served as 34, answered as 59 in a 316-byte "l_trnsv" header.
    w = raw(c, "s1", "127.0.0.1", [{"code": 58, "windows": True, "data": "00" * 40}])[0]
    assert (w["headsize"], w["magic"], w["code"], w["status"]) == (316, "l_trnsv", 59, 2)
    # A stalled payload loses its connection after the receive time-out, without a reply.
    t0 = time.monotonic()
    assert raw(c, "s1", "127.0.0.1", [{"code": 0, "size": 10, "data": "00"}]) == [{"eof": True}]
    assert 2 < time.monotonic() - t0 < 10


def test_node_list_in_chunks(c):
    r = raw(c, "s1", "127.0.0.1", [{"code": 2}, {"code": 4}] + [{"code": 6}] * 6)
    nodenum = bytes.fromhex(r[0]["data"])
    assert (r[0]["status"], nodenum) == (0, bytes.fromhex("0000000200000002"))
    chunks = [x for x in r[1:] if x["status"] == 0]
    assert [x["size"] for x in chunks] == [124] * 5 + [20]
    assert [x["seq"] for x in chunks] == [1, 2, 3, 4, 5, 6]
    assert (r[7]["status"], r[7]["size"], r[7]["seq"]) == (1, 0, 1)
    data = b"".join(bytes.fromhex(x["data"]) for x in chunks)
    assert len(data) == 640
    assert data[:4] == b"\0\0\0\x02"
    first = data[8:8 + 264]
    assert first[:2] == b"s1" and first[260:264] == b"\0\0\0\x68"
    assert data[8 + 264 + 4:8 + 264 + 4 + 11] == b"198.18.1.1\0"  # without its prefix
    assert data[8 + 264 + 52 + 4:8 + 264 + 52 + 4 + 11] == b"198.18.0.1\0"
    assert data[8 + 368:8 + 368 + 2] == b"s2"
    # The transaction client library reads the same list from the server.
    out = c.exec("s1", [TOOL, "nodelist", "-p", str(PORT), s1(c)]).stdout
    assert "nodelist ret=0 status=0 nodes=2" in out, out
    assert "node s1 prio=0 ips=2\n  ip 198.18.1.1 prio=0x00000000\n  ip 198.18.0.1" in out, out


def test_commands(c):
    r = raw(c, "s1", "127.0.0.1", [
        execcmd("exit3"), execcmd("exit3", pad=-1), execcmd("late"), execcmd("nointerp"),
        execcmd("unknown")], timeout=20)
    assert (r[0]["status"], r[0]["data"]) == (0, "00000003")
    assert (r[1]["status"], r[1]["size"]) == (2, 0)
    assert (r[2]["status"], r[2]["size"]) == (8, 0)
    assert (r[3]["status"], r[3]["data"]) == (0, "00000063")
    assert r[4]["status"] == 2


def test_exclusive_command_and_client_gone(c):
    c.exec("s1", f"rm -f {INSTALL_PATH}/work/slow.pid")
    steps = "/tmp/slow.json"
    write(c, "s1", steps, json.dumps([execcmd("slow")]))
    job = c.start("s1", [RAW, "127.0.0.1", str(PORT), "400", steps])
    pidfile = f"{INSTALL_PATH}/work/slow.pid"
    wait_for(lambda: c.exec("s1", ["cat", pidfile]).stdout.strip(), 10, what="slow command")
    pgid = c.exec("s1", ["cat", pidfile]).stdout.strip()
    assert raw(c, "s1", "127.0.0.1", [execcmd("slow")])[0]["status"] == 9
    c.exec("s1", f"pkill -9 -f '{RAW}'")  # the client goes away
    wait_for(lambda: c.exec("s1", f"ps -eo pgid=,stat= | awk '$1=={pgid}'").stdout.strip() == "",
             3, what="the command's process group gone, no zombie")
    assert raw(c, "s1", "127.0.0.1", [execcmd("ok")])[0]["status"] == 0


def test_peer_check(c):
    outsider = c.address("s3", "ic1")
    set_conf(c, s2_device=True)
    r = raw(c, "s3", s1(c), [execcmd("ok"), {"eof": 5}])
    assert (r[0]["code"], r[0]["status"]) == (27, 28) and r[1] == {"eof": True}
    wait_for(lambda: outsider in log_text(c, "s1"), 10, what="refusal logged")
    assert raw(c, "s2", s1(c), [execcmd("ok")])[0]["status"] == 0
    set_conf(c, listed=outsider, s2_device=True)
    try:
        assert raw(c, "s3", s1(c), [execcmd("ok")])[0]["status"] == 0
        # A prefix entry admits the outsider, as it does at the web manager.
        set_conf(c, listed=outsider.rsplit(".", 1)[0] + ".0/24", s2_device=True)
        assert raw(c, "s3", s1(c), [execcmd("ok")])[0]["status"] == 0
        # With restriction on and s2 unlisted, its notice is refused whatever limiter says.
        set_conf(c, listed=outsider, iprest=1, s2_device=True)
        notice = notice_request(b"nomon")
        r = raw(c, "s2", s1(c), [{"code": 34, "data": notice.hex()},
                                 {"code": 32, "data": (b"moxgetsvcstat".ljust(32, b"\0") +
                                                       b"\0\0\0\0").hex()}])
        assert (r[0]["code"], r[0]["status"]) == (35, 28)
        assert (r[1]["code"], r[1]["status"]) == (33, 2)  # served; its plug-in comes later
        r = raw(c, "s3", s1(c), [{"code": 34, "data": notice.hex()},
                                 {"code": 34, "data": notice_request(b"").hex()}])
        assert [x["status"] for x in r] == [24, 40]
        # Without a configuration file only this host itself is served.
        set_conf(c, s2_device=True)
        conf = f"{INSTALL_PATH}/etc/mox.conf"
        c.exec("s1", ["mv", conf, conf + ".off"], check=True)
        assert raw(c, "s2", s1(c), [execcmd("ok")])[0]["status"] == 28
        assert raw(c, "s1", "127.0.0.1", [execcmd("ok")])[0]["status"] == 0
        c.exec("s1", ["mv", conf + ".off", conf], check=True)
    finally:
        set_conf(c)


def test_local_users_other_than_root_are_refused(c):
    # Every local user reaches loopback and the server's own address: only root is a server.
    for target in ("127.0.0.1", s1(c)):
        assert raw(c, "s1", target, [execcmd("ok")])[0]["status"] == 0, target
        r = raw(c, "s1", target, [execcmd("ok"), {"eof": 5}], user="nobody")
        assert (r[0]["code"], r[0]["status"]) == (27, 28) and r[1] == {"eof": True}, (target, r)
    wait_for(lambda: "local user other than root" in log_text(c, "s1"), 10, what="refusal logged")
    # The alert names the cause, the owner of the connection, not the address.
    alerts = f"{INSTALL_PATH}/alert/log/alerttmp.alt"
    for target in ("127.0.0.1", s1(c)):
        told = f"{target} was refused: it came from a local user other than root."
        wait_for(lambda: told in c.exec("s1", ["cat", alerts]).stdout, 10,
                 what=f"the alert of the refusal on {target}",
                 detail=lambda: c.exec("s1", ["cat", alerts]).stdout[-2000:])


KEY = f"{INSTALL_PATH}/etc/cluster.key"


def test_a_local_user_of_another_server_is_refused(c):
    # s2 is a configured server: its address is every one of its users'. As nobody there,
    # a command of s1 was run (status 0); a request of root proves root, by its source port
    # without a cluster key and by its signature with one.
    set_conf(c, s2_device=True)
    try:
        r = raw(c, "s2", s1(c), [execcmd("ok"), {"eof": 5}], user="nobody")
        assert (r[0]["code"], r[0]["status"]) == (27, 28) and r[1] == {"eof": True}, r
        wait_for(lambda: "from a port any user binds" in log_text(c, "s1"), 10,
                 what="refusal logged")
        assert raw(c, "s2", s1(c), [execcmd("ok"), execcmd("ok")])[1]["status"] == 0
        assert raw(c, "s2", s1(c), [execcmd("ok")], env={"MOX_RAW_ANY_PORT": 1})[0][
            "status"] == 28
        out = c.exec("s2", [TOOL, "nodelist", "-p", str(PORT), s1(c)]).stdout
        assert "nodelist ret=0 status=0 nodes=2" in out, out

        share_key(c)
        set_conf(c, s2_device=True, key=KEY)
        signed = {"MOX_PROOF_KEY": KEY}
        # nobody cannot read the key; root's port alone no longer proves anything.
        r = raw(c, "s2", s1(c), [execcmd("ok"), {"eof": 5}], user="nobody")
        assert (r[0]["status"], r[1]) == (28, {"eof": True}), r
        assert raw(c, "s2", s1(c), [execcmd("ok")])[0]["status"] == 28
        r = raw(c, "s2", s1(c), [execcmd("ok"), execcmd("exit3"), {"same": True}, {"eof": 5}],
                env=signed)
        assert [x.get("status") for x in r[:3]] == [0, 0, 28] and r[3] == {"eof": True}, r
        wait_for(lambda: "a replay" in log_text(c, "s1"), 10, what="replay logged")
        out = c.exec("s2", [TOOL, "nodelist", "-p", str(PORT), s1(c)]).stdout
        assert "nodelist ret=0 status=0 nodes=2" in out, out
        # Root of this host needs no proof; a local user signing with a stolen key would.
        assert raw(c, "s1", "127.0.0.1", [execcmd("ok")], env={"MOX_RAW_ANY_PORT": 1})[0][
            "status"] == 0
    finally:
        set_conf(c)
        for s in ("s1", "s2"):
            c.exec(s, ["rm", "-f", KEY])


def share_key(c, servers=("s1", "s2")):
    c.exec("s1", f"head -c 32 /dev/urandom > {KEY}", check=True)
    key = c.exec("s1", ["base64", KEY], check=True).stdout
    for s in servers:
        if s != "s1":
            c.exec(s, f"base64 -d > {KEY}", input=key, check=True)
        c.exec(s, ["chmod", "600", KEY], check=True)


def restart_trnsv(c, server):
    """Kills the transaction server under a keeper that starts it again, as the installed
    keeper does."""
    stop_trnsv(c, server)
    start_trnsv(c, server, action=2)
    old = c.program_pids(server, "moxtrnsv")
    for pid in old:
        c.exec(server, ["kill", "-9", str(pid)])
    wait_for(lambda: c.program_pids(server, "moxtrnsv") and
             not set(c.program_pids(server, "moxtrnsv")) & set(old), 20,
             what="moxtrnsv started again by its keeper")
    wait_for(lambda: raw(c, server, "127.0.0.1", [execcmd("ok")])[0].get("status") == 0, 20,
             what="the new moxtrnsv serving")


def test_a_recorded_request_is_refused_after_the_receiver_restarts(c):
    # Root's signed request of s2 was recorded; once s1's transaction server had been
    # restarted by its keeper, the same bytes were served again, from nobody on s2 too.
    share_key(c)
    set_conf(c, s2_device=True, key=KEY)
    signed = {"MOX_PROOF_KEY": KEY}
    saved = f"{INSTALL_PATH}/work/test/recorded"
    try:
        r = raw(c, "s2", s1(c), [dict(execcmd("ok"), save=saved)], env=signed)
        assert r[0]["status"] == 0, r
        recorded = c.exec("s2", ["cat", saved], check=True).stdout
        restart_trnsv(c, "s1")
        for user in (None, "nobody"):
            r = raw(c, "s2", s1(c), [{"bytes": recorded}, {"eof": 5}], user=user,
                    env={"MOX_RAW_ANY_PORT": 1})
            assert (r[0]["status"], r[1]) == (28, {"eof": True}), (user, r)
        wait_for(lambda: "a replay" in log_text(c, "s1"), 10, what="replay logged")
        # Root's next requests, signed anew, are served by the restarted daemon.
        r = raw(c, "s2", s1(c), [execcmd("ok"), execcmd("exit3")], env=signed)
        assert [x["status"] for x in r] == [0, 0], r
        out = c.exec("s2", [TOOL, "nodelist", "-p", str(PORT), s1(c)]).stdout
        assert "nodelist ret=0 status=0 nodes=2" in out, out
    finally:
        set_conf(c)
        for s in ("s1", "s2"):
            c.exec(s, ["rm", "-f", KEY, saved])
        stop_trnsv(c, "s1")
        start_trnsv(c, "s1")


def test_a_receiver_with_a_lowered_port_setting_takes_roots_reserved_ports(c):
    # s1 with its first unprivileged port lowered to 1000 refused root's requests of s2
    # from 1000-1023, the ports root's clients take there.
    set_conf(c, s2_device=True)
    setting = "net.ipv4.ip_unprivileged_port_start"
    c.exec("s1", ["sysctl", "-qw", f"{setting}=1000"], check=True)
    try:
        for port in (1010, 1023):
            r = raw(c, "s2", s1(c), [execcmd("ok")], env={"MOX_RAW_PORT": port})
            assert r[0]["status"] == 0, (port, r)
        r = raw(c, "s2", s1(c), [execcmd("ok"), {"eof": 5}], env={"MOX_RAW_PORT": 1024})
        assert (r[0]["status"], r[1]) == (28, {"eof": True}), r
    finally:
        c.exec("s1", ["sysctl", "-qw", f"{setting}=1024"])
        set_conf(c)


def test_a_mended_key_is_taken_by_the_running_daemon_and_its_refusal_names_the_key(c):
    # s2's key was wrong; mended in place (its old time kept, as a copy that keeps times
    # leaves it), s2's running transaction server went on refusing s1's requests, and the
    # alert said the address was not permitted.
    share_key(c)
    c.exec("s2", f"cp -p {KEY} {KEY}.good && head -c 32 /dev/urandom > {KEY} && "
                 f"touch -r {KEY}.good {KEY}", check=True)
    set_conf(c, s2_device=True, key=KEY)
    s2 = c.address("s2", "ic1")
    alerts = f"{INSTALL_PATH}/alert/log/alerttmp.alt"
    try:
        out = c.exec("s1", [TOOL, "nodelist", "-p", str(PORT), s2]).stdout
        assert "status=28" in out, out
        wait_for(lambda: "a proof not made with the cluster key" in log_text(c, "s2"), 10,
                 what="the refusal logged")
        told = f"{s1(c)} was refused: it carries a proof not made with the cluster key."
        wait_for(lambda: told in c.exec("s2", ["cat", alerts]).stdout, 10,
                 what="the alert naming the key",
                 detail=lambda: c.exec("s2", ["cat", alerts]).stdout[-2000:])
        c.exec("s2", f"cat {KEY}.good > {KEY} && touch -r {KEY}.good {KEY}", check=True)
        for server, peer in (("s1", s2), ("s2", s1(c))):
            out = c.exec(server, [TOOL, "nodelist", "-p", str(PORT), peer]).stdout
            assert "nodelist ret=0 status=0 nodes=2" in out, (server, out)
    finally:
        set_conf(c)
        for s in ("s1", "s2"):
            c.exec(s, ["rm", "-f", KEY, f"{KEY}.good"])


# Refused requests from one source address, each on a connection of its own; prints the
# reply statuses.
REFUSED_FLOOD = f"""
import socket, struct, sys
head = struct.Struct("!8s16s32siiiII")
req = head.pack(b"trnsv", b"1.0.0", b"", 26, 1, 0, 32, 32) + bytes(32)
statuses = []
for _ in range(int(sys.argv[3])):
    s = socket.create_connection((sys.argv[2], {PORT}), source_address=(sys.argv[1], 0))
    s.sendall(req)
    reply = b""
    while len(reply) < 76:
        part = s.recv(76 - len(reply))
        if not part:
            break
        reply += part
    statuses.append(struct.unpack("!i", reply[64:68])[0] if len(reply) == 76 else None)
    s.close()
print(statuses)
"""


def test_refusal_alerts_once_a_minute_per_peer(c):
    # A source of its own, so that no refusal of another case shares its minute.
    flooder, count = "198.18.1.150", 12
    dev = c.exec("s3", "ip -o -4 addr show | awk '/198.18.1.3\\//{print $2}'").stdout.split()[0]
    c.exec("s3", ["ip", "addr", "add", f"{flooder}/24", "dev", dev], check=True)
    alerts = f"{INSTALL_PATH}/alert/log/alerttmp.alt"

    def filed():
        text = c.exec("s1", ["cat", alerts]).stdout
        return [line for line in text.splitlines() if flooder in line]

    try:
        r = c.exec("s3", ["python3", "-c", REFUSED_FLOOD, flooder, s1(c), str(count)], check=True)
        assert r.stdout.strip() == str([28] * count), r.stdout
        wait_for(filed, 10, what="the first refusal alerted")
        # The minute's other refusals are one alert with their count, once the minute ends.
        wait_for(lambda: len(filed()) == 2, 90, what="the count of the minute")
        first, summary = filed()
        assert "the address is not permitted" in first and "more refusals" not in first, first
        assert f"{flooder} ({count - 1} more refusals in the last minute)" in summary, summary
    finally:
        c.exec("s3", ["ip", "addr", "del", f"{flooder}/24", "dev", dev])


@pytest.mark.timed
def test_connection_limit_and_stop(c):
    r = raw(c, "s1", "127.0.0.1", [{"code": 0, "repeat": 200}], timeout=10)
    assert len(r) == 200 and all(x.get("status") == 0 for x in r)
    assert max(x["ms"] for x in r) < 1000
    # 32 servers installed: the limit is 40; the 41st initialise is refused and closed.
    steps = "/tmp/idle.json"
    write(c, "s1", steps, json.dumps([{"idle": True}] * 40 + [{"hold": 60}]))
    job = c.start("s1", [RAW, "127.0.0.1", str(PORT), "60", steps])
    wait_for(lambda: '"holding"' in job.output(), 20, what="idle connections")
    r = raw(c, "s1", "127.0.0.1", [{"code": 0}, {"code": 0}], timeout=10)
    assert r[0]["status"] == 9 and r[1] == {"eof": True}
    pid = c.program_pids("s1", "moxtrnsv")[0]
    c.exec("s1", ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in c.program_pids("s1", "moxtrnsv"), 10, what="stopped")
    wait_for(lambda: "Terminate Transaction Server." in log_text(c, "s1"), 10, what="term log")
    c.exec("s1", f"pkill -9 -f '{RAW}'")
    stop_trnsv(c, "s1")
    start_trnsv(c, "s1")


def test_startup_refusals(c):
    r = c.exec("s1", [f"{INSTALL_PATH}/bin/moxtrnsv"])
    assert r.returncode == 1
    assert "trnsv : Process has already started. (ret=2)" in r.stderr
    stop_trnsv(c, "s2")
    pol = f"{INSTALL_PATH}/etc/policy/cluster.pol"
    saved = c.exec("s2", ["cat", pol]).stdout
    write(c, "s2", pol, saved.replace("<interval>10</interval>", "<interval>40</interval>"))
    try:
        r = c.exec("s2", [f"{INSTALL_PATH}/bin/moxtrnsv"])
        assert r.returncode == 1 and "trnsv : invalid config. (ret=4)" in r.stderr
    finally:
        write(c, "s2", pol, saved)
    start_trnsv(c, "s2")


def threads(c, server, pid):
    r = c.exec(server, ["grep", "^Threads:", f"/proc/{pid}/status"])
    return int(r.stdout.split()[1]) if r.returncode == 0 else 0


@pytest.mark.timed
def test_refused_peers_cost_no_worker_and_no_payload(c):
    # A header claiming the largest payload is answered at once, the payload never read.
    r = raw(c, "s3", s1(c), [{"code": 26, "size": 500000}, {"eof": 5}])
    assert (r[0]["code"], r[0]["status"], r[0]["size"]) == (27, 28, 0) and r[1] == {"eof": True}
    w = raw(c, "s3", s1(c), [{"code": 58, "windows": True, "size": 500000}])[0]
    assert (w["headsize"], w["code"], w["status"]) == (316, 59, 28)
    # Many at once, and silent ones: no thread each, all gone within seconds.
    pid = c.program_pids("s1", "moxtrnsv")[0]
    before = threads(c, "s1", pid)
    steps = "/tmp/refused.json"
    write(c, "s3", steps, json.dumps([{"code": 26, "size": 500000, "wait": False},
                                      {"idle": True}] * 60 + [{"idle": True}] * 40 +
                                     [{"watch": 20}]))
    job = c.start("s3", [RAW, s1(c), str(PORT), "30", steps])
    most = before
    while job.running():
        most = max(most, threads(c, "s1", pid))
        time.sleep(0.1)
    watched = json.loads(job.output().strip().splitlines()[-1])
    assert watched["closed"] == 100 and watched["open"] == 0, watched
    assert watched["last_s"] < 10, watched
    assert most - before < 10, (before, most)
    assert c.program_pids("s1", "moxtrnsv") == [pid]


@pytest.mark.timed
def test_idle_connection_closed_after_the_bound(c):
    t0 = time.monotonic()
    r = raw(c, "s1", "127.0.0.1", [{"code": 0}, {"eof": IDLE * 3}], timeout=IDLE * 3)
    assert r[0]["status"] == 0 and r[1] == {"eof": True}, r
    assert IDLE - 1 < time.monotonic() - t0 < IDLE * 3


def test_peer_that_never_reads_loses_its_connection_after_the_send_time_out(c):
    go = f"{INSTALL_PATH}/work/no-reader.go"
    c.exec("s1", ["rm", "-f", go])
    seen = len(log_text(c, "s1"))
    job = c.start("s1", ["python3", "-c", NO_READER, go])
    wait_for(lambda: "full" in job.output(), 30, what="both sides' buffers full")
    wait_for(lambda: "send() failed." in log_text(c, "s1")[seen:], SEND_TIMEOUT * 10,
             what="the blocked reply given up")
    c.exec("s1", ["touch", go], check=True)
    assert job.wait(60) == 0, job.output()
    counts = json.loads(job.output().splitlines()[-1])
    # The worker gave the connection up instead of answering every request in the end.
    assert counts["replies"] < counts["requests"], counts


def test_connections_bounded_per_peer_and_in_all(c):
    set_conf(c, s2_device=True)
    steps = "/tmp/peer_hold.json"
    write(c, "s2", steps, json.dumps([{"idle": True}] * PEER_CONN + [{"hold": IDLE - 5}]))
    job = c.start("s2", [RAW, s1(c), str(PORT), "30", steps])
    try:
        wait_for(lambda: '"holding"' in job.output(), 20, what="s2 holds its share")
        # Accepted in arrival order: the one past the share is closed unanswered.
        assert raw(c, "s2", s1(c), [{"code": 0}], timeout=5) == [{"eof": True}]
        # The rest of the total from this host itself, then nothing more from anyone.
        rest = MAX_CONN - PEER_CONN
        r = raw(c, "s1", "127.0.0.1", [{"idle": True}] * rest + [{"code": 0}], timeout=5)
        assert r[-1] == {"eof": True}, r[-3:]
        job.wait(IDLE + 30)
        assert raw(c, "s2", s1(c), [{"code": 0}])[0]["status"] == 0
        assert "connection limit reached, closed." in log_text(c, "s1")
    finally:
        set_conf(c)


def test_out_of_descriptors_is_waited_out(c):
    set_conf(c, s2_device=True)
    pid = c.program_pids("s1", "moxtrnsv")[0]
    c.exec("s1", ["prlimit", f"--pid={pid}", "--nofile=40:40"], check=True)
    steps = "/tmp/fd_hold.json"
    write(c, "s2", steps, json.dumps([{"idle": True}] * 45 + [{"hold": 4}]))
    try:
        job = c.start("s2", [RAW, s1(c), str(PORT), "30", steps])
        wait_for(lambda: "accept() failed. (errno=24)" in log_text(c, "s1"), 20,
                 what="accept out of descriptors")
        job.wait(30)
        wait_for(lambda: raw(c, "s2", s1(c), [{"code": 0}], timeout=5)[0].get("status") == 0, 20,
                 what="served again")
        assert c.program_pids("s1", "moxtrnsv") == [pid]
        # One line per shortage, however long it lasted and however its end comes (the
        # connections that waited through it accepted as descriptors free one at a time);
        # log_text holds it twice, in the log and in the error log.
        assert log_text(c, "s1").count("accept() failed. (errno=24)") <= 2
    finally:
        c.exec("s1", ["prlimit", f"--pid={pid}", "--nofile=1024:1024"])
        set_conf(c)


def test_resume_only_while_suspended_and_a_failed_one_halts(c):
    # Without a cluster on s1 the common segment cannot be attached.
    assert raw(c, "s1", "127.0.0.1", [execcmd("resume")])[0]["status"] == 19
    # s2 gets a process manager without daemons: the common segment and nothing else.
    with open(os.path.join(SOURCE, "etc", "policy", "pm.pol")) as f:
        pm = re.sub(r"<exec([0-3])><type>\w+</type>.*?</exec\1>", r"<exec\1><type></type></exec\1>",
                    f.read())
    write(c, "s2", f"{INSTALL_PATH}/etc/policy/pm.pol", pm)
    c.exec("s2", [f"{INSTALL_PATH}/bin/moxpm"], check=True)
    wait_for(lambda: c.exec("s2", [PROBE, "actstat"]).returncode == 0, 15, what="common segment")
    r = raw(c, "s2", "127.0.0.1", [{"code": 30}, execcmd("resume")])
    assert (r[0]["status"], r[0]["data"]) == (0, "00000000")
    assert (r[1]["status"], r[1]["size"]) == (20, 0)  # not suspended: nothing runs
    c.exec("s2", [PROBE, "set", "0x1000004"], check=True)
    r = raw(c, "s2", "127.0.0.1", [{"code": 30}, execcmd("resume")])
    assert (r[0]["status"], r[0]["data"]) == (0, "01000004")
    assert (r[1]["status"], r[1]["data"]) == (0, "00000001")
    wait_for(lambda: "shutdown -h now" in c.recorded_actions("s2"), 15, what="the halt")
