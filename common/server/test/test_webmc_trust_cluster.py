"""moxwebmc's doors, attacked: s1 runs the web manager as installed (no password, no
address list) for the configured servers s1 and s2; c1 is on the interconnect and in no
configuration (the outsider), and `nobody` on s1 is the local user. Each table pairs the
refused attack with the same request from a client that is still served: the other
server, root on s1, the holder of a password, a browser's six connections."""

import json
import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

SOURCE = os.environ["MOX_SOURCE_DIR"]
RAW = os.path.join(SOURCE, "common", "server", "test", "webmc_raw.py")
BIN = f"{INSTALL_PATH}/bin"
PORT = 29003
MAXCLIENT = 8
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
XRW = "X-Requested-With: XMLHttpRequest"
TMP = f"{INSTALL_PATH}/webmc/tmp"


def mox_conf(c, security="", extra=""):
    servers = "".join(
        f'<server name="{s}"><device id="0"><info>{c.address(s, "ic1")}/24</info></device>'
        "</server>" for s in ("s1", "s2"))
    return ("<?xml version=\"1.0\"?>\n<root><vuvadi><use>1</use>"
            "<security><clientlist><iprest>0</iprest></clientlist>"
            f'<hostname name="web.example"/>{security}</security>'
            f"<server><maxclient>{MAXCLIENT}</maxclient><headtimeout>30</headtimeout></server>"
            f"</vuvadi>{servers}{extra}</root>\n")


def write(c, rel, text, mode="644"):
    path = f"{INSTALL_PATH}/{rel}"
    c.exec("s1", f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def log_text(c):
    return c.exec("s1", f"cat {INSTALL_PATH}/log/vuvadi.log.cur 2>/dev/null").stdout


def ask(c, who, path, headers=(XRW,), dst=None):
    """(status, body) of one GET by `who`: a server name (root there, from a port below 1024
    when it ends in "!"), or "nobody" (on s1, or on the server after "@")."""
    name, _, at = who.partition("@")
    server, prefix = (at or "s1", NOBODY) if name == "nobody" else (who.rstrip("!"), [])
    argv = prefix + ["curl", "-s", "-m", "20", "-o", "-", "-w", "\n@@%{http_code}"]
    if who.endswith("!"):
        argv += ["--local-port", "600-1023"]
    for h in headers:
        argv += ["-H", h]
    argv.append(f"http://{dst or c.address('s1', 'ic1')}:{PORT}{path}")
    out = c.exec(server, argv, timeout=60).stdout
    body, _, code = out.rpartition("\n@@")
    return int(code or 0), body


def raw(c, server, steps, timeout=60):
    r = c.exec(server, ["python3", RAW], input=json.dumps(steps), timeout=timeout)
    return [json.loads(line) for line in r.stdout.splitlines()]


def status(reply):
    m = re.match(r"HTTP/1\.[01] (\d{3})", reply.get("data", ""))
    return int(m.group(1)) if m else None


def entities(c):
    return c.exec("s1", f"ls {TMP} | grep entity || true").stdout.split()


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2", "c1"], networks=["ic1"]) as c:
        for s in ("s1", "s2", "c1"):
            c.check_standins(s)
        write(c, "etc/mox.conf", mox_conf(c))
        c.exec("s1", f"mkdir -p {INSTALL_PATH}/tmp", check=True)
        c.exec("s1", [f"{BIN}/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"], check=True)
        r = c.exec("s1", [f"{BIN}/moxwebmc.sh", "start"], timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for(lambda: ask(c, "s1", "/")[0] == 200, 20, what="moxwebmc on s1")
        yield c


def test_changes_without_a_password(c):
    s1 = c.address("s1", "ic1")
    cases = [
        # who, destination, path, status
        ("c1", s1, "/groupstop.js?GroupName=g1", 403),
        ("c1", s1, "/clustershutdown.js", 403),
        ("c1", s1, "/serverreboot.js?ServerName=s1", 403),
        ("c1", s1, "/CreateWorkDirectory.js", 403),
        ("c1", s1, "/ApplyConfig.js?WorkGuid=work/selvane/x", 403),
        ("c1", s1, "/ServiceAction.js", 403),
        ("c1", s1, "/ManagerServiceRestart.js", 403),
        ("nobody", "127.0.0.1", "/groupstop.js?GroupName=g1", 403),
        ("nobody", s1, "/groupstop.js?GroupName=g1", 403),
        ("c1", s1, "/getserverlist.js", 200),           # reading stays open
        ("nobody", "127.0.0.1", "/getserverlist.js", 200),
        # A server's address is every one of its users': root there proves itself by its
        # source port, anyone else (a browser, whoever runs it) only reads.
        ("nobody@s2", s1, "/groupstop.js?GroupName=g1", 403),
        ("nobody@s2", s1, "/CreateWorkDirectory.js", 403),
        ("nobody@s2", s1, "/ApplyConfig.js?WorkGuid=work/selvane/x", 403),
        ("s2", s1, "/groupstop.js?GroupName=g1", 403),
        ("nobody@s2", s1, "/getserverlist.js", 200),
        ("s2!", s1, "/groupstop.js?GroupName=g1", 200),   # the other server's root
        ("s1", "127.0.0.1", "/groupstop.js?GroupName=g1", 200),  # root on the server
        ("s1", s1, "/CreateWorkDirectory.js", 200),
    ]
    for who, dst, path, want in cases:
        code, body = ask(c, who, path, dst=dst)
        assert code == want, (who, dst, path, code, body)
        if want == 403:
            assert "administrator password" in body and "adminpwd" in body, (who, path, body)
    assert "No administrator password is set" in log_text(c)

    # A password lets its holder in from anywhere; without it the outsider stays out.
    write(c, "etc/mox.conf", mox_conf(c, "<adminpwd>pw1</adminpwd>"))
    try:
        pw = "Authorization: admin:pw1"
        assert ask(c, "c1", "/groupstop.js?GroupName=g1", (XRW, pw))[0] == 200
        assert ask(c, "c1", "/groupstop.js?GroupName=g1")[0] == 403
        assert ask(c, "s2!", "/groupstop.js?GroupName=g1")[0] == 403  # the password rules
    finally:
        write(c, "etc/mox.conf", mox_conf(c))


def test_password_guesses(c):
    s1 = c.address("s1", "ic1")

    def get(pw, close=False):
        return (f"GET /Login.js HTTP/1.1\r\nHost: {s1}\r\nAuthorization: admin:{pw}\r\n"
                + ("Connection: close\r\n" if close else "") + "\r\n")

    def codes(reply):
        return [int(x) for x in re.findall(r"HTTP/1\.1 (\d{3})", reply["data"])]

    write(c, "etc/mox.conf", mox_conf(c, "<adminpwd>pw1</adminpwd>"))
    try:
        # Five wrong guesses are heard; right after them even the right one is not.
        burst = {"dst": s1, "send": ["".join(get(f"guess{i}") for i in range(5))
                                     + get("pw1", close=True)], "wait": 10}
        assert codes(raw(c, "c1", [burst])[0]) == [403] * 6
        # Another address is not held back; the guessing one is heard again a second later.
        assert codes(raw(c, "s2", [{**burst, "send": [get("pw1", close=True)]}])[0]) == [200]
        later = {"dst": s1, "send": ["", get("pw1", close=True)], "pause": 1.5, "wait": 10}
        assert codes(raw(c, "c1", [later])[0]) == [200]
        assert "too many wrong passwords" in log_text(c)
    finally:
        write(c, "etc/mox.conf", mox_conf(c))


def test_search_bounds(c):
    search = "/SearchCluster.js?Action=1&IPType=1&StartIP=198.18.1.1"
    bad_range = "ErrorCode=268435459"
    cases = [
        # the rest of the request, answer
        ("&StopIP=198.18.2.1&MinPort=29003&MaxPort=29003", bad_range),   # beyond one /24
        ("&StopIP=198.18.1.2&MinPort=1&MaxPort=101", bad_range),         # 101 ports
        ("&StopIP=198.18.1.254&MinPort=29003&MaxPort=29102", "ErrorCode=0"),
    ]
    for rest, want in cases:
        code, body = ask(c, "c1", search + rest)
        assert code == 200 and want in body, (rest, body)
    session = re.search(r'SessionID="([^"]+)"', body).group(1)
    assert "ErrorCode=0" in ask(c, "c1", f"/SearchCluster.js?Action=2&SessionID={session}")[1]


def test_host_names_this_server(c):
    s1 = c.address("s1", "ic1")
    name = c.exec("s1", ["hostname"], check=True).stdout.strip()
    cases = [
        # Host, path, status (all from s2, which may change the cluster)
        ("evil.example:29003", "/groupstop.js?GroupName=g1", 403),
        ("evil.example", "/getserverlist.js", 403),
        ("%n%s/x", "/Login.js", 403),
        ("evil.example", "/", 200),                      # the pages themselves are public
        (f"{s1}:{PORT}", "/groupstop.js?GroupName=g1", 200),
        (f"{name}:{PORT}", "/groupstop.js?GroupName=g1", 200),
        ("WEB.example.:29003", "/groupstop.js?GroupName=g1", 200),  # the hostname setting
    ]
    for host, path, want in cases:
        origin = f"Origin: http://{host}"
        code, body = ask(c, "s2!", path, (XRW, f"Host: {host}", origin))
        assert code == want, (host, path, code, body)
    assert "host=[evil.example:29003]" in log_text(c)


def download(c, name, headers=(XRW,)):
    return ask(c, "s1", f"/DownloadFile.js?FileName={name}", headers)[1]


def test_downloads_from_etc(c):
    key = "<cluster><heartbeat><keyfile>etc/cluster.key</keyfile></heartbeat></cluster>"
    write(c, "etc/mox.conf", mox_conf(c, extra=key))
    for rel, mode in (("etc/cluster.key", "644"), ("etc/hb.key", "600"),
                      ("etc/policy/private.pol", "600"), ("etc/notes.txt", "644")):
        write(c, rel, "secret\n", mode)
    try:
        cases = [
            ("etc/policy/all.pol", True),
            ("etc/mox.conf", True),
            ("etc/cluster.key", False),      # named as a key by the configuration
            ("etc/hb.key", False),
            ("etc/policy/private.pol", False),
            ("etc/notes.txt", False),
            ("etc/policy/../cluster.key", False),
        ]
        for name, served in cases:
            body = download(c, name)
            assert body.startswith("ErrorCode=0\n" if served else "ErrorCode=-1\n"), (name, body)
        # A configuration kept from other users goes only to a password holder.
        c.exec("s1", f"chmod 600 {INSTALL_PATH}/etc/mox.conf", check=True)
        assert download(c, "etc/mox.conf").startswith("ErrorCode=-1\n")
        write(c, "etc/mox.conf", mox_conf(c, "<adminpwd>pw1</adminpwd>", key), "600")
        body = download(c, "etc/mox.conf", (XRW, "Authorization: admin:pw1"))
        assert body.startswith("ErrorCode=0\n") and "<adminpwd>pw1" in body
        assert download(c, "etc/hb.key", (XRW, "Authorization: admin:pw1")).startswith(
            "ErrorCode=-1\n")
    finally:
        write(c, "etc/mox.conf", mox_conf(c))


def test_post_entities(c):
    s1 = c.address("s1", "ic1")
    c.exec("s1", f"rm -f {TMP}/entity*", check=True)

    def post(path, length, body="", xrw=True):
        head = (f"POST {path} HTTP/1.1\r\nHost: {s1}:{PORT}\r\nContent-length: {length}\r\n"
                + (f"{XRW}\r\n" if xrw else "") + "Connection: close\r\n\r\n")
        return {"dst": s1, "send": [head + body], "wait": 10, "reserved": True}

    big = 1 << 20
    cases = [
        # who, exchange, status (None: no reply, the connection closed)
        ("c1", post("/UploadFile.js", big), 403),           # no byte stored, refused at once
        ("c1", post("/groupstop.js", 10, "GroupName="), 403),
        ("s2", post("/Login.js", big), 400),                # small limit for any other row
        ("s2", post("/nosuch.js", 3, "x=1"), 400),
        ("s2", post("/Login.js", 3, "x=1"), 200),
        ("s2", post("/UploadFile.js", 5, "x=123"), 200),    # parameters missing: ErrorCode=-1
    ]
    for who, step, want in cases:
        r = raw(c, who, [step])[0]
        assert status(r) == want, (who, step["send"][0][:60], r)
        assert entities(c) == [], (who, step["send"][0][:60])
    # A client that gives up half-way leaves nothing behind either.
    r = raw(c, "s2", [{**post("/UploadFile.js", 1000, "x" * 500), "wait": 1}])[0]
    assert r.get("data", "") == ""
    wait_for(lambda: entities(c) == [], 20, what="the half entity removed")


SLOTS = """
import json, select, socket, time
def conn(src):
    return socket.create_connection(("{s1}", {port}), timeout=10, source_address=(src, 0))
def is_closed(s, wait):
    r, _, _ = select.select([s], [], [], wait)
    if not r:
        return False
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
def ask(s):
    s.sendall(b"GET /Login.js HTTP/1.1\\r\\nHost: {s1}\\r\\n\\r\\n")
    out = b""
    while b"ErrorCode=0" not in out:
        b = s.recv(4096)
        if not b:
            return "closed"
        out += b
    return "ok"
res = {{}}
t0 = time.monotonic()
silent = [conn("{outsider}") for _ in range(2 * {maxclient})]
res["silent"] = all(is_closed(s, 30) for s in silent)
res["silent_s"] = time.monotonic() - t0
stalled = []
for _ in range({maxclient}):
    s = conn("{outsider}")
    s.sendall(b"GET / HTTP/1.1\\r\\n")
    stalled.append(s)
    time.sleep(0.1)
res["own_oldest"] = [is_closed(s, 5) for s in stalled[:2]]
browser = [conn("{browser}") for _ in range(6)]
res["browser"] = [ask(s) for s in browser]
res["left"] = sum(not is_closed(s, 0.5) for s in stalled)
print(json.dumps(res))
"""


def test_slots(c):
    outsider, browser = "198.18.1.120", "198.18.1.121"
    for a in (outsider, browser):
        c.exec("c1", ["ip", "addr", "add", f"{a}/24", "dev", "ic1"], check=True)
    script = SLOTS.format(s1=c.address("s1", "ic1"), port=PORT, maxclient=MAXCLIENT,
                          outsider=outsider, browser=browser)
    r = c.exec("c1", ["python3", "-c", script], timeout=120)
    res = json.loads(r.stdout)
    # Silent connections go long before the idle limit (300 s).
    assert res["silent"] and res["silent_s"] < 60, res
    assert "no request from ::ffff:198.18.1.120" in log_text(c)
    # One address holds at most its share; the greediest gives way to a browser.
    assert res["own_oldest"] == [True, True], res
    assert res["browser"] == ["ok"] * 6, res
    assert res["left"] == MAXCLIENT - 6, res
