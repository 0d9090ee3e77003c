#!/usr/bin/env python3
"""Costs of the SMB and NFS monitors on one simulated server, against the system's own
clients on the same servers in the same run:

  smb:  median wall time of one "mox_sambaw --monitor -n NAME" run (session request,
        Negotiate, Session Setup, Tree Connect, Tree Disconnect against smbd) and of
        "smbclient -L //127.0.0.1 -m NT1 -A AUTHFILE" (the share list, same user; with
        "client min protocol=NT1", without which smbclient refuses a maximum of NT1);
  nfs:  median wall time of one "mox_nfsw --monitor -n NAME" run (MNT, NULL, UMNT of NFS 3
        against ganesha), and of "rpcinfo -t 127.0.0.1 nfs 3" plus "showmount -e
        127.0.0.1" run one after the other;
  rss:  peak resident memory of one run (KiB).
The monitors' trace logs keep every level, as in bench_appmon.py.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/appmon/bench_filemon.py [rounds]
"""

import json
import os
import sys

from mox_harness import INSTALL_PATH, cluster
from mox_harness.appmon import Bed

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
S = "b1"
USER, PASSWORD = "smbbench", "bench-smb-1"

# Runs inside the server: ROUNDS runs of one or more commands (separated by "--") one
# after the other, the median wall time of a round in seconds, the largest peak RSS of one
# command (KiB) and the last exit status of each command.
MEASURE = r'''
import json, os, sys, time
rounds, words = int(sys.argv[1]), sys.argv[2:]
commands, cur = [], []
for w in words:
    if w == "--":
        commands.append(cur); cur = []
    else:
        cur.append(w)
commands.append(cur)
times, peaks, statuses = [], [], []
for _ in range(rounds):
    t = time.monotonic()
    statuses = []
    for argv in commands:
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_RDWR)
            os.dup2(fd, 1); os.dup2(fd, 2)
            os.execv(argv[0], argv)
        _, status, usage = os.wait4(pid, 0)
        peaks.append(usage.ru_maxrss)
        statuses.append(os.waitstatus_to_exitcode(status))
    times.append(time.monotonic() - t)
times.sort()
print(json.dumps({"wall": times[len(times) // 2], "rss": max(peaks), "status": statuses}))
'''


def monitors():
    common = "<relation><type>grp</type><name>g0</name></relation>"
    return (f'<sambaw name="smb"><parameters><ipaddress>127.0.0.1</ipaddress><port>139</port>'
            f"<sharename>disk</sharename><domain>WG</domain><username>{USER}</username>"
            f"<password>{PASSWORD}</password></parameters>"
            f"<polling><timeout>10</timeout></polling>{common}</sambaw>"
            f'<nfsw name="nfs"><parameters><ipaddress>127.0.0.1</ipaddress><port>0</port>'
            f"<sharedir>/export/data</sharedir><method>0</method><nfsversion>3</nfsversion>"
            f"</parameters><polling><timeout>10</timeout></polling>{common}</nfsw>")


def measure(c, argv, rounds=ROUNDS):
    r = c.exec(S, ["/usr/bin/python3", "-c", MEASURE, str(rounds), *argv], timeout=900,
               check=True)
    return json.loads(r.stdout)


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        for kind in ("sambaw", "nfsw"):
            b.trace_all(kind)
        b.configure(monitors(), ("sambaw", "nfsw"))
        b.add_records([("sambaw", "smb"), ("nfsw", "nfs")])
        servers = [b.smbd(USER, PASSWORD), b.rpcbind()]
        servers.append(b.ganesha("/export/data"))
        auth = b.path("work", "appmon", "smbauth")
        with open(auth, "w") as f:
            f.write(f"username = {USER}\npassword = {PASSWORD}\ndomain = WG\n")
        os.chmod(auth, 0o600)
        auth = f"{b.work}/smbauth"
        refs = {"sambaw": ["/usr/bin/smbclient", "-L", "//127.0.0.1", "-m", "NT1", "-A", auth,
                           "--option=client min protocol=NT1"],
                "nfsw": ["/usr/sbin/rpcinfo", "-t", "127.0.0.1", "nfs", "3", "--",
                         "/usr/sbin/showmount", "-e", "127.0.0.1"]}
        results = {}
        for kind, name in (("sambaw", "smb"), ("nfsw", "nfs")):
            status, descript, _, _ = b.run(kind, name)
            assert status == 0, (kind, status, descript)
            mon = measure(c, [f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name])
            ref = measure(c, refs[kind])
            assert mon["status"] == [0] and set(ref["status"]) == {0}, (kind, mon, ref)
            results[kind] = {"monitor_s": round(mon["wall"], 4), "client_s": round(ref["wall"], 4),
                             "monitor_rss_kib": mon["rss"], "client_rss_kib": ref["rss"]}
        for s in servers:
            s.stop()
        print(json.dumps({"build": os.environ.get("MOX_BUILD_DIR", ""), "rounds": ROUNDS,
                          **results}, indent=2))


if __name__ == "__main__":
    main()
