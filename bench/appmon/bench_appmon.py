#!/usr/bin/env python3
"""Costs of the HTTP, FTP and POP3 monitors on one simulated server, against curl on the
same servers (nginx, pyftpdlib, dovecot) in the same run:

  check:   median wall time of one "mox_TYPE --monitor -n NAME" run, as the resource
           monitor starts it, and of "curl -sI http://...", "curl ftp://.../" (login and
           listing) and "curl pop3://..." (login and listing);
  memlog:  lines one run leaves in the memory log (its START line and every trace line of
           every level; the trace log here keeps every level, so each line is counted as
           the receiver got it);
  rss:     peak resident memory of one run (KiB);
  alert:   the wall time of an FTP check whose 530 reply carries 1000 bytes, raised as
           three alert pieces: the layer waits one second after each piece.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/appmon/bench_appmon.py [rounds]
"""

import json
import os
import sys

from mox_harness import INSTALL_PATH, cluster
from mox_harness.appmon import Bed

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
S = "b1"
USER, PASSWORD = "mon", "bench-pw-1"
HTTP, FTP, POP3, SLOW = 8080, 2121, 1110, 2140

# Runs inside the server: ROUNDS runs of a command, the median wall time in seconds and
# the largest peak RSS of one run (KiB).
MEASURE = r'''
import json, os, resource, subprocess, sys, time
rounds, argv = int(sys.argv[1]), sys.argv[2:]
times, peaks = [], []
for _ in range(rounds):
    t = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_RDWR)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    times.append(time.monotonic() - t)
    peaks.append(usage.ru_maxrss)
times.sort()
print(json.dumps({"wall": times[len(times) // 2], "rss": max(peaks),
                  "status": os.waitstatus_to_exitcode(status)}))
'''


def monitors():
    common = "<relation><type>grp</type><name>g0</name></relation>"
    return (f'<httpw name="web"><parameters><port>{HTTP}</port><servername>127.0.0.1'
            "</servername><requesturi>/index.html</requesturi></parameters>"
            f"<polling><timeout>10</timeout></polling>{common}</httpw>"
            f'<ftpw name="ftp"><parameters><ipaddress>127.0.0.1</ipaddress><port>{FTP}</port>'
            f"<username>{USER}</username><password>{PASSWORD}</password></parameters>"
            f"<polling><timeout>10</timeout></polling>{common}</ftpw>"
            f'<ftpw name="slow"><parameters><ipaddress>127.0.0.1</ipaddress><port>{SLOW}</port>'
            f"<username>{USER}</username><password>{PASSWORD}</password></parameters>"
            f"<polling><timeout>10</timeout></polling>{common}</ftpw>"
            f'<pop3w name="pop"><parameters><ipaddress>127.0.0.1</ipaddress><port>{POP3}</port>'
            f"<certificate>1</certificate><username>{USER}</username>"
            f"<password>{PASSWORD}</password></parameters>"
            f"<polling><timeout>10</timeout></polling>{common}</pop3w>")


def measure(c, argv, rounds=ROUNDS):
    r = c.exec(S, ["/usr/bin/python3", "-c", MEASURE, str(rounds), *argv], timeout=600,
               check=True)
    return json.loads(r.stdout)


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        for kind in ("httpw", "ftpw", "pop3w"):
            b.trace_all(kind)
        b.configure(monitors(), ("httpw", "ftpw", "pop3w"))
        b.add_records([("httpw", "web"), ("ftpw", "ftp"), ("ftpw", "slow"), ("pop3w", "pop")])
        servers = [b.nginx(HTTP), b.pyftpd("127.0.0.1", FTP, USER, PASSWORD),
                   b.dovecot(POP3, USER, PASSWORD),
                   b.scripted(SLOW, [("send", b"220 Ready\r\n"), ("expect", b"USER"),
                                     ("send", b"331 pw\r\n"), ("expect", b"PASS"),
                                     ("send", b"530 " + b"x" * 996 + b"\r\n")])]
        curl = {"httpw": ["/usr/bin/curl", "-sI", f"http://127.0.0.1:{HTTP}/index.html"],
                "ftpw": ["/usr/bin/curl", "-s", f"ftp://{USER}:{PASSWORD}@127.0.0.1:{FTP}/"],
                "pop3w": ["/usr/bin/curl", "-s", f"pop3://{USER}:{PASSWORD}@127.0.0.1:{POP3}/"]}
        results = {}
        for kind, name in (("httpw", "web"), ("ftpw", "ftp"), ("pop3w", "pop")):
            status, _, traces, _ = b.run(kind, name)
            assert status == 0, (kind, status)
            mon = measure(c, [f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name])
            ref = measure(c, curl[kind])
            assert mon["status"] == 0 and ref["status"] == 0, (kind, mon, ref)
            results[kind] = {"monitor_s": round(mon["wall"], 4), "curl_s": round(ref["wall"], 4),
                             "monitor_rss_kib": mon["rss"], "curl_rss_kib": ref["rss"],
                             "memlog_lines": 1 + len(traces)}
        slow = measure(c, [f"{INSTALL_PATH}/bin/mox_ftpw", "--monitor", "-n", "slow"], 1)
        assert slow["status"] == 6, slow
        results["alert_1000_bytes_s"] = round(slow["wall"], 2)
        for s in servers:
            s.stop()
        print(json.dumps({"build": os.environ.get("MOX_BUILD_DIR", ""), "rounds": ROUNDS,
                          **results}, indent=2))


if __name__ == "__main__":
    main()
