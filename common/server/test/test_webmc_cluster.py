"""moxwebmc on simulated servers, driven over real sockets from a third one (c1, with a
full-rights, a read-only and an unlisted address): the process frame and its keeper,
the transport (head segments, pipelining, limits, slots and time-outs), the replies, and
access control (address lists, passwords, cross-site rules)."""

import hashlib
import json
import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

SOURCE = os.environ["MOX_SOURCE_DIR"]
RAW = os.path.join(SOURCE, "common", "server", "test", "webmc_raw.py")
BIN = f"{INSTALL_PATH}/bin"
PORT = 29003
FULL, RO, UNLISTED = "198.18.1.110", "198.18.1.111", "198.18.1.112"
MAXCLIENT, HEAD_TIMEOUT = 4, 2


def mox_conf(iprest=1, security="", server="", use=1):
    return ("<?xml version=\"1.0\"?>\n<root><vuvadi>"
            f"<use>{use}</use><mobile><use>1</use></mobile>"
            f"<security><clientlist><iprest>{iprest}</iprest>"
            f'<ip name="198.18.1.110"/><ip name="198.18.1.1"/><ip name="198.18.1.2"/>'
            f'<ip name="198.18.1.0/30"/><ipro name="{RO}"/></clientlist>{security}</security>'
            f"<server><maxclient>{MAXCLIENT}</maxclient><headtimeout>{HEAD_TIMEOUT}</headtimeout>"
            f"{server}</server>"
            "</vuvadi></root>\n")


def write(c, server, rel, text, mode="644"):
    path = f"{INSTALL_PATH}/{rel}"
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def log_text(c, server):
    return c.exec(server, f"cat {INSTALL_PATH}/log/vuvadi.log.cur 2>/dev/null").stdout


def raw(c, steps, timeout=30):
    r = c.exec("c1", ["python3", RAW], input=json.dumps(steps), timeout=timeout)
    return [json.loads(line) for line in r.stdout.splitlines()]


def one(c, text, src=FULL, **kw):
    step = {"src": src, "dst": c.address("s1", "ic1"), "send": [text], **kw}
    return raw(c, [step])[0]


def status(reply):
    m = re.match(r"HTTP/1\.[01] (\d{3})", reply["data"])
    return int(m.group(1)) if m else None


def serving(c, server):
    r = c.exec("c1", ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface",
                      FULL, f"http://{c.address(server, 'ic1')}:{PORT}/"])
    return r.stdout == "200"


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2", "c1"], networks=["ic1"]) as c:
        for s in ("s1", "s2", "c1"):
            c.check_standins(s)
        for a in (FULL, RO, UNLISTED):
            c.exec("c1", ["ip", "addr", "add", f"{a}/24", "dev", "ic1"], check=True)
        for s in ("s1", "s2"):
            write(c, s, "etc/mox.conf", mox_conf())
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            c.exec(s, [f"{BIN}/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"], check=True)
        r = c.exec("s1", [f"{BIN}/moxwebmc.sh", "start"], timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for(lambda: serving(c, "s1"), 20, what="moxwebmc on s1")
        yield c


def test_process_frame(c):
    # s2 runs none: "-stop" is silent; a broken configuration stops every mode early.
    r = c.exec("s2", [f"{BIN}/moxwebmc", "-stop"])
    assert (r.returncode, r.stdout) == (0, "")
    write(c, "s2", "etc/mox.conf", "<root><vuvadi>\n")
    for args in ([], ["-stop"]):
        r = c.exec("s2", [f"{BIN}/moxwebmc"] + args)
        assert r.returncode == 1 and r.stdout.endswith("\nreviv: Config fail, exit abnormal.\n"), args
    write(c, "s2", "etc/mox.conf", mox_conf(use=0))
    r = c.exec("s2", ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc; echo rc=$?"])
    assert r.stdout.strip() == "rc=0"
    assert c.exec("s2", ["test", "-e", f"{INSTALL_PATH}/tmp/reviv.pid"]).returncode != 0

    write(c, "s2", "etc/mox.conf", mox_conf())
    job = c.start("s2", ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc; echo rc=$?"])
    wait_for(lambda: serving(c, "s2"), 20, what="moxwebmc on s2")
    pid = c.exec("s2", ["cat", f"{INSTALL_PATH}/tmp/reviv.pid"]).stdout.strip()
    mode = c.exec("s2", ["stat", "-c", "%a", f"{INSTALL_PATH}/tmp/reviv.pid"]).stdout.strip()
    assert mode == "644"
    r = c.exec("s2", ["sh", "-c", f"cd {BIN} && ./moxwebmc"])
    assert (r.returncode, r.stdout) == (1, f"./moxwebmc: already running [pid {pid}].\n")
    c.exec("s2", ["kill", "-TERM", pid], check=True)
    wait_for(lambda: "rc=0" in job.output(), 15, what="moxwebmc ended")
    assert "ShutdownServer: isService = 0,Catch stopping signal 15" in log_text(c, "s2")
    assert c.exec("s2", ["test", "-e", f"{INSTALL_PATH}/tmp/reviv.pid"]).returncode != 0


def test_raw_requests(c):
    s1 = c.address("s1", "ic1")
    long_url = "/" + "a" * 400
    cases = [
        # name, bytes, expected status (None: no status line), text in the reply, closed
        ("ims rfc1123", "GET / HTTP/1.0\r\nIf-Modified-Since: Fri, 31 Dec 2100 23:59:59 GMT\r\n\r\n",
         304, None, True),
        ("ims rfc850", "GET / HTTP/1.0\r\nIf-Modified-Since: Friday, 31-Dec-99 23:59:59 GMT\r\n\r\n",
         200, "Content-length:", True),
        ("ims asctime", "GET / HTTP/1.0\r\nIf-Modified-Since: Fri Dec 31 23:59:59 2100\r\n\r\n",
         304, None, True),
        ("401-character url", f"GET {long_url} HTTP/1.0\r\n\r\n", 400, None, True),
        ("parent reference", "GET /a/../b HTTP/1.0\r\n\r\n", 400, None, True),
        ("double slash", "GET //x HTTP/1.0\r\n\r\n", 400, None, True),
        ("bad escape", "GET /%4g HTTP/1.0\r\n\r\n", 400, None, True),
        ("decoded nul", "GET /a%00b HTTP/1.0\r\n\r\n", 400, None, True),
        ("exponent length", "POST /Login.js HTTP/1.0\r\nContent-length: 1e3\r\n\r\n", 400, None, True),
        ("length over limit", "GET / HTTP/1.0\r\nContent-length: 99999999999\r\n\r\n", 400, None, True),
        ("version 1.2", "GET / HTTP/1.2\r\n\r\n", 505, None, True),
        ("put", "PUT / HTTP/1.1\r\nHost: h\r\n\r\n", 501, None, False),
        ("post to a file", "POST /index.htm HTTP/1.1\r\nHost: h\r\nContent-length: 3\r\n\r\nx=1",
         405, "Allow: GET, HEAD\r\n", True),
        ("moxselv", "GET /moxselv.htm HTTP/1.0\r\n\r\n", 403, None, True),
        ("directory", "GET /sub HTTP/1.0\r\nHost: web.example:29003\r\n\r\n", 302,
         "Location: http://web.example:29003/sub/\r\n", True),
        ("directory, odd host", "GET /sub HTTP/1.0\r\nHost: a b\r\n\r\n", 302,
         f"Location: http://{s1}:{PORT}/sub/\r\n", True),
        ("login", "GET /Login.js HTTP/1.0\r\n\r\n", 200, "\r\n\r\nErrorCode=0\n", True),
        ("realtime", "RealTimeRefresh\r\n", None, "ErrorCode=1\n\n", True),
    ]
    write(c, "s1", "webmc/html/sub/x.htm", "x")
    replies = raw(c, [{"src": FULL, "dst": s1, "send": [b], "wait": 5} for _, b, *_ in cases])
    for (name, _, want, text, closed), reply in zip(cases, replies):
        assert status(reply) == want, (name, reply)
        if text:
            assert text in reply["data"], (name, reply)
        if want == 304:
            assert "Content-" not in reply["data"], name
        if closed:
            assert reply["closed"], name

    # A version-less request gets the bare file.
    page = c.exec("s1", ["cat", f"{INSTALL_PATH}/webmc/html/index.htm"]).stdout
    assert one(c, "GET /index.htm\n")["data"] == page
    # A head in three segments, then two pipelined requests on one connection.
    r = raw(c, [{"src": FULL, "dst": s1, "pause": 0.3,
                 "send": ["GET /Login.js HT", f"TP/1.1\r\nHost: {s1}\r\n", "\r\n"], "wait": 3,
                 "until": "ErrorCode=0\n"}])[0]
    assert status(r) == 200 and r["data"].endswith("ErrorCode=0\n")
    r = one(c, f"GET /Login.js HTTP/1.1\r\nHost: {s1}\r\n\r\nGET /Login.js HTTP/1.1\r\n"
               f"Host: {s1}\r\nConnection: close\r\n\r\n")
    assert r["data"].count("ErrorCode=0\n") == 2 and r["closed"]
    assert r["data"].count("Connection: Close\r\n") == 1

    # A head beyond the input pool, or a NUL byte, closes without a reply.
    for text, line in (("GET /" + "b" * 2100, "input buffer full(i==0)"),
                       ("GET /\0 HTTP/1.0\r\n\r\n", "NULL in headers")):
        r = one(c, text)
        assert r["closed"] and r["data"] == ""
        wait_for(lambda: line in log_text(c, "s1"), 10, what=line)


def test_framing(c):
    # A head that a proxy in front could frame otherwise than moxwebmc is answered once and
    # the connection ends: the bytes after it (a request of their own) are never served.
    s1 = c.address("s1", "ic1")
    host = f"Host: {s1}\r\n"
    inner = f"GET /Login.js HTTP/1.1\r\n{host}Connection: close\r\n\r\n"
    n = len(inner)
    cases = [
        # name, head (the inner request follows it), status of the one reply
        ("two lengths", f"GET / HTTP/1.1\r\n{host}Content-length: 0\r\nContent-length: {n}\r\n\r\n",
         400),
        ("entity of a GET", f"GET / HTTP/1.1\r\n{host}Content-length: {n}\r\n\r\n", 400),
        ("entity of a HEAD", f"HEAD / HTTP/1.1\r\n{host}Content-length: {n}\r\n\r\n", 400),
        ("entity of an unknown method", f"PUT / HTTP/1.1\r\n{host}Content-length: {n}\r\n\r\n", 501),
        ("chunked", f"GET / HTTP/1.1\r\n{host}Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        ("chunked beside a length", f"POST /Login.js HTTP/1.1\r\n{host}Content-length: 5\r\n"
         "transfer-encoding: chunked\r\n\r\n0\r\n\r\n", 400),
        ("blank before a colon", f"GET / HTTP/1.1\r\nHost : {s1}\r\n\r\n", 400),
        ("tab before a colon", f"GET / HTTP/1.1\r\n{host}Content-length\t: {n}\r\n\r\n", 400),
        ("folded line", f"GET / HTTP/1.1\r\n{host}X-Note: a\r\n b\r\n\r\n", 400),
        ("folded by a tab", f"GET / HTTP/1.1\r\nX-Note: a\r\n\t{host}\r\n", 400),
    ]
    steps = [{"src": FULL, "dst": s1, "send": [head + inner], "wait": 5} for _, head, _ in cases]
    # Beside them, a request without an entity keeps the connection for the next one.
    steps.append({"src": FULL, "dst": s1, "wait": 5,
                  "send": [f"GET /Login.js HTTP/1.1\r\n{host}Content-length: 0\r\n\r\n" + inner]})
    replies = raw(c, steps)
    got = [(name, status(r), r["data"].count("\r\nServer: "), r.get("closed"))
           for name, r in zip([n for n, _, _ in cases] + ["empty entity"], replies)]
    assert got == [(name, want, 1, True) for name, _, want in cases] + \
        [("empty entity", 200, 2, True)], (got, replies)


def test_slots_and_timeouts(c):
    s1 = c.address("s1", "ic1")
    script = f"""
import json, socket, time
def conn():
    return socket.create_connection(("{s1}", {PORT}), timeout=5, source_address=("{FULL}", 0))
def ask(s):
    s.sendall(b"GET /Login.js HTTP/1.1\\r\\nHost: {s1}\\r\\n\\r\\n")
    out = b""
    while b"ErrorCode=0" not in out:
        b = s.recv(4096)
        if not b: return "closed"
        out += b
    return "ok"
def closed(s, wait):
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
res = {{}}
# Every slot idle in keep-alive: a fifth client takes one of them.
idle = [conn() for _ in range({MAXCLIENT})]
res["first"] = [ask(s) for s in idle]
fifth = conn()
res["fifth"] = ask(fifth)
res["evicted"] = sum(closed(s, 2) for s in idle)
for s in idle + [fifth]: s.close()
# Every slot in the middle of a head: a fifth connection of the same client takes the
# slot of its oldest at once, and the stalled heads close at the head limit, long before
# the idle limit.
stalled = [conn() for _ in range({MAXCLIENT})]
for s in stalled:
    s.sendall(b"GET / HTTP/1.1\\r\\n")
    time.sleep(0.1)
t0 = time.monotonic()
extra = conn()
extra.sendall(b"GET / HTTP/1.1\\r\\n")
res["oldest_gone"] = closed(stalled[0], 5)
res["stalled"] = [closed(s, 30) for s in stalled[1:] + [extra]]
res["stalled_s"] = time.monotonic() - t0
print(json.dumps(res))
"""
    r = c.exec("c1", ["python3", "-c", script], timeout=90)
    res = json.loads(r.stdout)
    assert res["first"] == ["ok"] * MAXCLIENT and res["fifth"] == "ok"
    assert res["evicted"] == 1
    assert res["oldest_gone"], res
    assert "of ::ffff:198.18.1.110 closed for a new one from ::ffff:198.18.1.110" in log_text(c, "s1")
    assert all(res["stalled"]) and res["stalled_s"] < 25, res


def test_ipv6(c):
    # The listening socket serves IPv6 too; ::1 is in no list.
    r = c.exec("s1", ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"http://[::1]:{PORT}/"])
    assert r.stdout == "403"
    wait_for(lambda: "Access forbidden  for request ip=[::1]" in log_text(c, "s1"), 10,
             what="refusal of ::1")


def test_access(c):
    s1 = c.address("s1", "ic1")

    def req(src, path, headers="", method="GET"):
        return {"src": src, "dst": s1, "wait": 5,
                "send": [f"{method} {path} HTTP/1.0\r\nHost: {s1}:{PORT}\r\n{headers}\r\n"]}

    xrw = "X-Requested-With: XMLHttpRequest\r\n"
    cases = [
        # client, path, headers, status
        (FULL, "/", "", 200),
        (RO, "/", "", 200),
        (UNLISTED, "/", "", 403),
        (UNLISTED, "/logo.png", "", 403),
        (UNLISTED, "/GetDovovezAraperty.js", "", 400),   # no Count: a bad request, never 403
        (RO, "/Login.js", "", 200),
        (RO, "/groupstart.js?GroupName=g", xrw, 403),
        (FULL, "/groupstart.js?GroupName=g", "", 403),   # no header of our own pages
        (FULL, "/groupstart.js?GroupName=g", xrw + "Origin: http://evil.example\r\n", 403),
        (FULL, "/groupstart.js?GroupName=g", xrw, 200),  # passes; no API client here: -1
        (FULL, "/nosuch.js", "", 400),
        (FULL, "/Login.js?a=%4g", "", 400),
    ]
    replies = raw(c, [req(*x[:3]) for x in cases])
    for (src, path, hdr, want), r in zip(cases, replies):
        assert status(r) == want, (src, path, hdr, r)
    assert "(Action:/groupstart.js?GroupName=g),IP=" in log_text(c, "s1")

    # An unlisted client's POST is refused before its entity file opens.
    c.exec("s1", f"rm -f {INSTALL_PATH}/webmc/tmp/entity*", check=True)
    r = raw(c, [{"src": UNLISTED, "dst": s1, "send": [
        "POST /Login.js HTTP/1.0\r\nContent-length: 5\r\n\r\nx=123"]}])[0]
    assert status(r) == 403
    assert c.exec("s1", f"ls {INSTALL_PATH}/webmc/tmp/").stdout.strip() == ""

    # Passwords, re-read with every request.
    def with_passwords(sec):
        write(c, "s1", "etc/mox.conf", mox_conf(security=sec))

    try:
        with_passwords("<adminpwd>secretpw</adminpwd><userpwd>userpw</userpwd>")
        pw_cases = [
            (FULL, "", 403),
            (FULL, "Authorization: admin:secretpw\r\n", 200),
            (FULL, "Authorization: admin:userpw\r\n", 403),
            (FULL, "Authorization: adminsecretpw\r\n", 403),
            (FULL, "Authorization: user:userpw\r\n", 200),
        ]
        replies = raw(c, [req(src, "/Login.js", h) for src, h, _ in pw_cases])
        for (src, h, want), r in zip(pw_cases, replies):
            assert status(r) == want, (h, r)
        # Only the user's password set: the administrator is not let in with an empty one.
        with_passwords("<userpwd>userpw</userpwd>")
        assert status(raw(c, [req(FULL, "/Login.js", "Authorization: admin:\r\n")])[0]) == 403
        # Only the administrator's: "user" with an empty one is read-only.
        with_passwords("<adminpwd>secretpw</adminpwd>")
        r = raw(c, [req(FULL, "/Login.js", "Authorization: user:\r\n"),
                    req(FULL, "/groupstart.js", "Authorization: user:\r\n")])
        assert [status(x) for x in r] == [200, 403]
        # An unreadable configuration: the password check cannot decide.
        c.exec("s1", f"chmod 000 {INSTALL_PATH}/etc/mox.conf && mv {INSTALL_PATH}/etc/mox.conf "
                     f"{INSTALL_PATH}/etc/mox.conf.away", check=True)
        assert status(raw(c, [req(FULL, "/Login.js", "Authorization: admin:secretpw\r\n")])[0]) == 506
        c.exec("s1", f"mv {INSTALL_PATH}/etc/mox.conf.away {INSTALL_PATH}/etc/mox.conf", check=True)
    finally:
        with_passwords("")
    log = log_text(c, "s1")
    for secret in ("secretpw", "userpw"):
        assert secret not in log


def test_mobile_digest(c):
    s1 = c.address("s1", "ic1")
    ha1 = hashlib.md5(b"madmin:CLUSTER:pw").hexdigest()
    write(c, "s1", "webmc/html/mobile/index.htm", "mobile page\n")

    def curl(*args):
        r = c.exec("c1", ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", FULL]
                   + list(args))
        return r.stdout

    def digest(uri, nonce, method="GET"):
        ha2 = hashlib.md5(f"{method}:{uri}".encode()).hexdigest()
        resp = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
        return (f'Authorization: Digest username="madmin", realm="CLUSTER", nonce="{nonce}", '
                f'uri="{uri}", response="{resp}"\r\n')

    try:
        write(c, "s1", "etc/mox.conf", mox_conf(security=f"<mobile><adminpwd>{ha1}</adminpwd></mobile>"))
        url = f"http://{s1}:{PORT}/mobile/"
        assert curl("--digest", "-u", "madmin:pw", url) == "200"
        assert curl("--digest", "-u", "madmin:wrong", url) == "401"
        assert curl("--digest", "-u", "nobody:pw", url) == "401"
        assert curl(url) == "401"

        # A fresh nonce from a 401, then answers built on it.
        first = one(c, "GET /mobile/ HTTP/1.0\r\n\r\n")
        nonce = re.search(r'nonce="([0-9a-f]{32})"', first["data"]).group(1)
        cases = [
            ("right", "/mobile/", "/mobile/", nonce, 200, False),
            ("operation, escaped arguments", "/mobile/Login.js?x=a%20b", "/mobile/Login.js?x=a%20b",
             nonce, 200, False),
            ("replayed for another uri", "/mobile/index.htm", "/mobile/", nonce, 401, False),
            ("unknown nonce", "/mobile/", "/mobile/", "0" * 32, 401, True),
        ]
        for name, path, uri, n, want, stale in cases:
            r = one(c, f"GET {path} HTTP/1.0\r\n{digest(uri, n)}\r\n")
            assert status(r) == want, (name, r)
            assert ("stale=true" in r["data"]) == stale, name
            if want == 401:  # the page a browser shows when its user gives up
                assert "<title>401 Not Authorized</title>" in r["data"], name
        log = log_text(c, "s1")
        assert ha1 not in log and nonce not in log
    finally:
        write(c, "s1", "etc/mox.conf", mox_conf())


def test_service_command(c):
    # The cluster command starts and stops the keeper through moxwebmc.sh.
    r = c.exec("s2", [f"{BIN}/moxcl", "-s", "--web"], timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: serving(c, "s2"), 20, what="moxwebmc on s2")
    # A program merely named like the daemon is not waited for: the stop answers at once.
    c.start("s2", ["bash", "-c", "exec -a moxwebmc sleep 600"])

    def named():
        return c.exec("s2", ["pgrep", "-x", "-f", "moxwebmc 600"]).stdout.split()
    wait_for(named, 10, what="sleep named like moxwebmc")
    try:
        r = c.exec("s2", [f"{BIN}/moxcl", "-t", "--web"], timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not c.program_pids("s2", "moxwebmc")
        assert named(), "a program merely named like moxwebmc was stopped"
    finally:
        c.exec("s2", ["kill", *named()])


def test_browser(c):
    from PIL import Image

    from mox_harness.browser import browser
    s1 = c.address("s1", "ic1")
    ha1 = hashlib.md5(b"madmin:CLUSTER:pw").hexdigest()
    write(c, "s1", "webmc/html/mobile/index.htm", "<p id=m>mobile page</p>\n")
    try:
        write(c, "s1", "etc/mox.conf", mox_conf(security=f"<mobile><adminpwd>{ha1}</adminpwd></mobile>"))
        out = browser(c, "c1", [
            {"open": f"http://{s1}:{PORT}/"},
            {"wait": "#state", "text": "Connected."},  # its Login.js passed, with our header
            {"screenshot": "webmc-page.png"},
            {"open": f"http://madmin:pw@{s1}:{PORT}/mobile/"},
            {"wait": "#m", "text": "mobile page"},      # through Chromium's Digest
        ])
        with Image.open(out["files"]["webmc-page.png"]) as img:
            rgb = img.convert("RGB")
            logo = sum(1 for p in rgb.getdata() if p == (0x2A, 0x6F, 0xB0))
        assert logo >= 48 * 48 * 0.9  # the default page's image is shown
    finally:
        write(c, "s1", "etc/mox.conf", mox_conf())


def test_out_of_descriptors(c):
    # At its descriptor limit the server turns a client away at once and serves again
    # as soon as descriptors are free.
    pid = c.exec("s1", ["cat", f"{INSTALL_PATH}/tmp/reviv.pid"]).stdout.strip()
    used = len(c.exec("s1", ["ls", f"/proc/{pid}/fd"]).stdout.split())
    soft = c.exec("s1", ["prlimit", "--pid", pid, "--nofile", "--output", "SOFT", "--noheadings"],
                  check=True).stdout.strip()
    c.exec("s1", ["prlimit", "--pid", pid, f"--nofile={used}:"], check=True)
    try:
        r = one(c, "GET /Login.js HTTP/1.0\r\n\r\n", wait=10)
        assert r["closed"] and r["data"] == ""
    finally:
        c.exec("s1", ["prlimit", "--pid", pid, f"--nofile={soft}:"], check=True)
    wait_for(lambda: serving(c, "s1"), 10, what="serving again")


def test_listening_socket_lost(c):
    # A listening socket closed under the loop (here by a debugger in the process itself)
    # makes select() fail with EBADF; the server reopens its sockets and serves again.
    pid = c.exec("s1", ["cat", f"{INSTALL_PATH}/tmp/reviv.pid"]).stdout.strip()
    ss = c.exec("s1", ["ss", "-ltnpH", f"sport = :{PORT}"], check=True).stdout
    fds = sorted(set(re.findall(rf"pid={pid},fd=(\d+)", ss)))
    assert fds, ss
    # libc's own entry: a library of the server has a function named close as well
    calls = [a for fd in fds for a in ("-ex", f"call (int)__close({fd})")]
    r = c.exec("s1", ["gdb", "-p", pid, "-batch", "-nx"] + calls, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: "listenning socket invalid." in log_text(c, "s1"), 20,
             what="the socket check")
    wait_for(lambda: serving(c, "s1"), 20, what="serving again")
    assert c.exec("s1", ["kill", "-0", pid]).returncode == 0


def test_empty_admin_password_and_repeated_headers(c):
    # An empty adminpwd is matched by an empty sign-in from any host: it must count as none,
    # so that with no client list an outside address cannot start a group with it.
    s1 = c.address("s1", "ic1")
    xrw = "X-Requested-With: XMLHttpRequest\r\n"

    def req(headers, path="/groupstart.js?GroupName=g", host=f"Host: {s1}:{PORT}\r\n"):
        return {"src": FULL, "dst": s1, "wait": 5,
                "send": [f"GET {path} HTTP/1.0\r\n{host}{headers}\r\n"]}

    def restart(conf):
        # The client list is read at start: without one, any host may sign in.
        write(c, "s1", "etc/mox.conf", conf)
        for action in ("stop", "start"):
            r = c.exec("s1", [f"{BIN}/moxwebmc.sh", action], timeout=90)
            assert r.returncode == 0, r.stdout + r.stderr
        wait_for(lambda: serving(c, "s1"), 20, what="moxwebmc on s1")

    try:
        restart(mox_conf(iprest=0, security="<adminpwd></adminpwd>"))
        cases = [
            ("empty sign-in", req(xrw + "Authorization: admin:\r\n"), 403),
            # Two Host headers: the first names this server, the second decided it.
            ("two hosts", req("", "/", f"Host: evil.example\r\nHost: {s1}:{PORT}\r\n"), 400),
            ("two lengths", req("Content-length: 0\r\nContent-length: 9\r\n", "/"), 400),
            ("one host", req("", "/"), 200),
        ]
        replies = raw(c, [step for _, step, _ in cases])
        assert [(n, status(r)) for (n, _, _), r in zip(cases, replies)] == \
            [(n, want) for n, _, want in cases], replies
        # Said once, though every request reads the password again.
        assert log_text(c, "s1").count(
            "/root/vuvadi/security/adminpwd is empty: it counts as no password") == 1
    finally:
        restart(mox_conf())
