#!/usr/bin/env python3
"""The web manager's log collection on three simulated servers (event and transaction
servers under their keepers, a collection script that packs SIZE MB of random bytes per
server; moxwebmc on s1), one run:

  pack:      seconds from "every server finished" to "archive ready" (the combined archive
             of the three server archives made by tar), against `tar czf` of copies of the
             same files by hand;
  latency:   the slowest of the static page requests sent while "LogCollect.js" holds the
             main thread, and the time "LogCollect.js" took;
  download:  MB/s of "GetLogCollectResult.js" against lighttpd serving the same file.

Needs lighttpd (scripts/setup lighttpd). Run as root after building and staging:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_webmc_logc.py [SIZE_MB]
"""

import json
import os
import re
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

SIZE_MB = int(sys.argv[1]) if len(sys.argv) > 1 else 50
SERVERS = ["s1", "s2", "s3"]
PORT, TRN_PORT, LIGHTTPD_PORT = 29003, 29441, 29080
BIN = f"{INSTALL_PATH}/bin"

COLLECT = """#!/bin/sh
[ "$1" = -z ] && { echo 10; exit 0; }
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -o) o=$2; shift;; esac; shift
done
tar czf "$o/$f" -C /tmp bulk
"""

# Polls progress every 20 ms from the start of a collection; prints the seconds to "all
# finished" and to "ready", and the task, as JSON.
DRIVER = r"""
import json, re, sys, time, urllib.request
base = sys.argv[1]
def get(path):
    req = urllib.request.Request(base + path, headers={"X-Requested-With": "b"})
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.read().decode()
t0 = time.monotonic()
body = get("LogCollect.js?Len=3&svr1=s1&pat1=type1&svr2=s2&pat2=type1&svr3=s3&pat3=type1")
start_s = time.monotonic() - t0
task = re.search(r'TaskID="([^"]+)"', body).group(1)
finished = None
while True:
    p = get("GetLogCollectProgress.js?TaskID=" + task)
    now = time.monotonic() - t0
    if p.startswith("ErrorCode=1"):
        break
    rows = re.findall(r",(-?\d+),(-?\d+),(-?\d+)\n", p)
    if finished is None and rows and all(r[0] == "5" for r in rows):
        finished = now
    time.sleep(0.02)
print(json.dumps({"task": task, "start_s": start_s, "finished_s": finished, "ready_s": now}))
"""

# Requests a static page back to back until the flag file goes; prints the slowest.
PROBE = r"""
import os, sys, time, urllib.request
worst = 0.0
while os.path.exists(sys.argv[2]):
    t = time.monotonic()
    urllib.request.urlopen(sys.argv[1], timeout=60).read()
    worst = max(worst, time.monotonic() - t)
print(worst)
"""


def conf(c):
    servers = "".join(
        f'<server name="{s}"><priority>{i}</priority>'
        f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
        for i, s in enumerate(SERVERS))
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><name>b</name><trns><port>{TRN_PORT}</port></trns></cluster>{servers}"
            "<vuvadi><security><clientlist><iprest>0</iprest></clientlist></security></vuvadi>"
            "</root>\n")


def trnsv_policy():
    scr = ("<scr2><id>log</id><arname>log.tar.gz</arname>"
           "<collect><cmdline>work/bench/collect.sh</cmdline><wkdir>log/</wkdir>"
           "<exclusive>1</exclusive></collect>"
           "<delivery><cmdline>work/bench/collect.sh</cmdline><wkdir>d/</wkdir><exclusive>1"
           "</exclusive><extractdir>work/x1</extractdir></delivery>"
           "<timeout><exec>600</exec><comm>900</comm></timeout><retry>0</retry></scr2>")
    with open(os.path.join(os.environ.get("MOX_SOURCE_DIR", "."), "etc", "policy",
                           "trnsv.pol")) as f:
        return f.read().replace("</transfile>", scr + "</transfile>")


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def seconds(c, cmd):
    t = time.monotonic()
    c.exec("s1", ["sh", "-c", cmd], check=True, timeout=900)
    return time.monotonic() - t


def main():
    with cluster(SERVERS, networks=["ic1"]) as c:
        hosts = "127.0.0.1 localhost\n" + "".join(f"{c.address(s, 'ic1')} {s}\n" for s in SERVERS)
        for s in SERVERS:
            c.check_standins(s)
            write(c, s, f"{INSTALL_PATH}/etc/mox.conf", conf(c))
            write(c, s, f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy())
            write(c, s, f"{INSTALL_PATH}/work/bench/collect.sh", COLLECT, "755")
            write(c, s, "/tmp/hosts", hosts)
            c.exec(s, "mount --bind /tmp/hosts /etc/hosts", check=True)
            c.exec(s, f"head -c {SIZE_MB}M /dev/urandom > /tmp/bulk", check=True, timeout=120)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
            for kind in ("event", "trnsv"):
                c.exec(s, [f"{BIN}/moxmonp", f"--{kind}", "-a", "1", "-r", "0", "-w", "30"],
                       check=True)
            wait_for(lambda s=s: f":{TRN_PORT} " in c.exec(s, ["ss", "-ltn"]).stdout, 15,
                     what=f"moxtrnsv on {s}")
        c.exec("s1", [f"{BIN}/moxwebmc.sh", "start"], check=True, timeout=90)
        base = f"http://127.0.0.1:{PORT}/"
        wait_for(lambda: c.exec("s1", ["curl", "-sf", "-o", "/dev/null", base]).returncode == 0,
                 20, what="moxwebmc")

        c.exec("s1", "touch /tmp/probing", check=True)
        probe = c.start("s1", ["python3", "-c", PROBE, base, "/tmp/probing"])
        run = json.loads(c.exec("s1", ["python3", "-c", DRIVER, base], check=True,
                                timeout=900).stdout)
        c.exec("s1", "rm -f /tmp/probing", check=True)
        probe.wait(120)
        worst = float(probe.output().split()[-1])

        task_dir = f"{INSTALL_PATH}/work/logc/vuvadi/{run['task']}"
        c.exec("s1", f"rm -rf /tmp/hand && mkdir /tmp/hand && cp {task_dir}/*-log.tar.gz "
                     "/tmp/hand/ && sync", check=True, timeout=300)
        size = int(c.exec("s1", ["stat", "-c", "%s", f"{task_dir}/log.tar.gz"]).stdout)
        hand_tar = seconds(c, "cd /tmp/hand && tar czf x.tar.gz *-log.tar.gz")

        write(c, "s1", "/tmp/lighttpd.conf",
              f'server.document-root = "{task_dir}"\nserver.port = {LIGHTTPD_PORT}\n'
              'server.bind = "127.0.0.1"\n')
        c.start("s1", ["lighttpd", "-D", "-f", "/tmp/lighttpd.conf"])
        wait_for(lambda: c.exec("s1", ["curl", "-sf", "-o", "/dev/null",
                                       f"http://127.0.0.1:{LIGHTTPD_PORT}/log.tar.gz"]).returncode
                 == 0, 20, what="lighttpd")
        speeds = {}
        for name, url in (("moxwebmc", f"{base}GetLogCollectResult.js?TaskID={run['task']}"),
                          ("lighttpd", f"http://127.0.0.1:{LIGHTTPD_PORT}/log.tar.gz")):
            out = c.exec("s1", ["curl", "-sf", "-o", "/dev/null", "-w", "%{speed_download}", url],
                         check=True, timeout=600).stdout
            speeds[name] = round(float(out) / 1e6, 1)
        finished = run["finished_s"]
        print(json.dumps({
            "archive_mb": round(size / 1e6, 1),
            "pack_s": {"moxwebmc": round(run["ready_s"] - finished, 2) if finished else None,
                       "tar_by_hand": round(hand_tar, 2)},
            "latency_s": {"logcollect_request": round(run["start_s"], 3),
                          "slowest_page_meanwhile": round(worst, 3)},
            "download_mb_s": speeds,
        }, indent=1))


if __name__ == "__main__":
    main()
