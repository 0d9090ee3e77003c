#!/usr/bin/env python3
"""Web manager server costs inside a simulated server, over loopback.

  page:   requests per second and 99th-percentile milliseconds of a 10 KB page with
          keep-alive (ab -k -n 20000 -c 16, the
          most one address may hold), moxwebmc against lighttpd serving the same file;
  login:  the same for "Login.js" (the password check re-reads mox.conf per request);
  idle:   resident memory of moxwebmc with its 64 slots held by idle keep-alive clients;
  big:    "Login.js" with a 1 MB mox.conf.

Needs ab and lighttpd (scripts/setup apache2-utils lighttpd). Run as root after building
and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_webmc.py [requests]
"""

import json
import re
import sys

from mox_harness import INSTALL_PATH, cluster, wait_for

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
PORT, LIGHTTPD_PORT = 29003, 29080
HTML = f"{INSTALL_PATH}/webmc/html"


def conf(padding=0):
    pad = "<bench>" + "x" * padding + "</bench>" if padding else ""
    return ("<?xml version=\"1.0\"?>\n<root><vuvadi><security><adminpwd>pw</adminpwd>"
            f"</security></vuvadi>{pad}</root>\n")


def write(c, path, text):
    c.exec("s1", f"mkdir -p $(dirname {path}) && cat > {path}", input=text, check=True)


def ab(c, url, count, headers=()):
    # One address holds at most a quarter of moxwebmc's 64 slots; more clients of ab's one
    # address would close each other's connections.
    argv = ["ab", "-k", "-n", str(count), "-c", "16"]
    for h in headers:
        argv += ["-H", h]
    out = c.exec("s1", argv + [url], timeout=600).stdout
    rps = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"^\s*99%\s+(\d+)", out, re.M)
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    return {"rps": rps, "p99_ms": int(p99.group(1)) if p99 else None, "failed": failed}


IDLE = r'''
import socket, sys
conns, unanswered, first = [], 0, None
for i in range(64):
    # 16 clients from each of four loopback addresses: one address holds a quarter.
    s = socket.create_connection(("127.0.0.1", %d), source_address=("127.0.0.%%d" %% (2 + i // 16), 0))
    s.settimeout(5)
    s.sendall(b"GET /Login.js HTTP/1.1\r\nHost: x\r\nAuthorization: admin:pw\r\n\r\n")
    got = b""
    try:
        while b"ErrorCode=0" not in got:
            more = s.recv(4096)
            if not more:
                break
            got += more
    except socket.timeout:
        pass
    if b"ErrorCode=0" not in got:
        unanswered += 1
        first = first or got[:300]
    conns.append(s)
pid = open("%s/tmp/reviv.pid").read().split()[0]
for line in open("/proc/%%s/status" %% pid):
    if line.startswith("VmRSS"):
        print(line.split()[1], unanswered, repr(first))
''' % (PORT, INSTALL_PATH)


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        write(c, f"{INSTALL_PATH}/etc/mox.conf", conf())
        c.exec("s1", f"mkdir -p {INSTALL_PATH}/tmp", check=True)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
               check=True)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxwebmc.sh", "start"], check=True, timeout=90)
        write(c, f"{HTML}/page10k.htm", "<p>" + "x" * (10240 - 8) + "</p>\n")
        write(c, "/tmp/lighttpd.conf",
              f'server.document-root = "{HTML}"\nserver.port = {LIGHTTPD_PORT}\n'
              'server.bind = "127.0.0.1"\nmimetype.assign = (".htm" => "text/html")\n')
        c.start("s1", ["lighttpd", "-D", "-f", "/tmp/lighttpd.conf"])
        for port in (PORT, LIGHTTPD_PORT):
            wait_for(lambda: c.exec("s1", ["curl", "-sf", "-o", "/dev/null",
                                           f"http://127.0.0.1:{port}/page10k.htm"]).returncode == 0,
                     20, what=f"port {port}")
        auth = ["Authorization: admin:pw"]
        result = {
            "page": {"moxwebmc": ab(c, f"http://127.0.0.1:{PORT}/page10k.htm", COUNT),
                     "lighttpd": ab(c, f"http://127.0.0.1:{LIGHTTPD_PORT}/page10k.htm", COUNT)},
            "login": ab(c, f"http://127.0.0.1:{PORT}/Login.js", COUNT, auth),
        }
        print(json.dumps(result), flush=True)
        # A connection not answered within 5 s is counted and held all the same.
        rss, unanswered, first = c.exec("s1", ["python3", "-c", IDLE], timeout=400).stdout.split(
            " ", 2)
        result["idle_rss_kb"] = int(rss)
        result["idle_unanswered"] = {"count": int(unanswered), "first": first.strip()}
        write(c, f"{INSTALL_PATH}/etc/mox.conf", conf(padding=1 << 20))
        result["login_1mb_conf"] = ab(c, f"http://127.0.0.1:{PORT}/Login.js", max(COUNT // 20, 100),
                                      auth)
        print(json.dumps(result, indent=1))


if __name__ == "__main__":
    main()
