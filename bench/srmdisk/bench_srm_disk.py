#!/usr/bin/env python3
"""How long moxsrad's one thread is held by the analysis plug-in's disk monitor when file
systems hang, and by its longest action run, in one run.

  Inside one simulated server with its event daemon: a tmpfs and eleven FUSE mounts of
  hangfs (each with its own control file) are watched by the plug-in, whose disk monitor
  runs every 3 s. Held: the time from "EXEC EVENT start" to "EXEC EVENT end" of the
  disk_monitor entry in moxsrad's trace, for passes with nothing hung, with one mount's
  statfs held, and with all eleven held. Action run: with "ActionScriptTimeOut" 10, a
  default script that sleeps is started by a disk warning; the run's length from the
  plug-in's "Action Start"/"Action End" and the longest gap between two updates of the
  agent's heartbeat file meanwhile.

Run as root after building a preset and staging its install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_STAGE=build/default/stage MOX_BUILD_DIR=build/default PYTHONPATH=tests/harness:\\
server/monitor/sra/daemon/test python3 bench/srm/bench_srm_disk.py
"""

import datetime
import os
import re
import time

from mox_harness import INSTALL_PATH, conf, wait_for
from sradworld import HEARTBEAT, srad_world

BUILD = os.environ["MOX_BUILD_DIR"]
HANGFS = os.path.join(BUILD, "test-bin", "hangfs")
PLUGIN = f"{INSTALL_PATH}/ha/sra/lib/lib_bi_srmonitor.so"
LOG = f"{INSTALL_PATH}/log/ha/sra/"
DATA = f"{INSTALL_PATH}/ha/sra/data/"
TRACE = "log/ha/sra/srm_trace.log"
W = f"{INSTALL_PATH}/work"
D1 = f"{W}/d1"
HUNG = [f"{W}/hung{i}" for i in range(11)]
SCRIPT = f"""#!/bin/sh
[ "$1" = clear ] && exit 0
[ -f {W}/bench.sleep ] && exec sleep 100
exit 0
"""


def sraw():
    entries = [f'<diskcap name="0"><mountpoint>{D1}</mountpoint><docheck_rate>1</docheck_rate>'
               "<notice_rate>80</notice_rate><warning_rate>90</warning_rate>"
               "<rate_time>600</rate_time></diskcap>"]
    entries += [f'<diskcap name="{i + 1}"><mountpoint>{mp}</mountpoint></diskcap>'
                for i, mp in enumerate(HUNG)]
    return ('<sraw name="sraw1"><parameters>'
            "<system><action><script_exec>benchrec.sh</script_exec></action></system>"
            + "".join(entries) + "</parameters></sraw>")


def services():
    line = f"DLL:{PLUGIN}"
    return "\n".join([
        "_bi_srmonitor {",
        f"SERVICE_INIT {line}:init:DIRECT:::0:6:{LOG}:{DATA}:60:0:60:300",
        f"SERVICE_EXEC {line}:disk_monitor:DIRECT::3:0:0",
        f"SERVICE_EXEC {line}:disk_analyze:DIRECT::1:0:0",
        f"SERVICE_EXEC {line}:background_off:DIRECT::1:0:0",
        f"SERVICE_ACTION {line}:action:DIRECT:::0:0",
        f"SERVICE_QUIT {line}:quit:DIRECT:::0:0",
        "}", ""])


RECORD = re.compile(r"NO=\d+:(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\s*\n([^\n]*)")


def monitor_calls(s):
    """(start, end) in seconds of every finished disk_monitor call in moxsrad's trace."""
    out, start = [], None
    for m in RECORD.finditer(s.trace()):
        mo, d, h, mi, sec, ms, text = m.groups()
        t = ((int(d) * 24 + int(h)) * 60 + int(mi)) * 60 + int(sec) + int(ms) / 1000
        if "EXEC EVENT start" in text and "entry=disk_monitor" in text:
            start = t
        elif "EXEC EVENT end" in text and "entry=disk_monitor" in text and start is not None:
            out.append((start, t))
            start = None
    return out


def held(s, passes):
    """The durations of the next `passes` disk_monitor calls."""
    before = len(monitor_calls(s))
    calls = wait_for(lambda: (c := monitor_calls(s)) and len(c) >= before + passes and c,
                     60 + passes * 60, what=f"{passes} passes")
    return [round(end - start, 3) for start, end in calls[before:before + passes]]


def stamp(line):
    return datetime.datetime.strptime(" ".join(line.split()[:5]), "%a %b %d %H:%M:%S %Y")


def main():
    with srad_world() as s:
        s.write("etc/mox.conf", conf.mox_conf(
            conf.cluster(api_port=29001, api_timeout=600, trns_port=29002),
            conf.servers(["s1"], lambda n: [(0, "198.18.1.1", None)]),
            conf.monitors(sraw(), ["sraw"])))
        s.write("ha/sra/bin/benchrec.sh", SCRIPT, 0o755)
        s.write("ha/sra/bin/dovuze.config", "ActionScriptTimeOut 10\n")
        mtab = f"srmd1 {D1} tmpfs rw 0 0\n" + "".join(
            f"hangfs {mp} fuse.hangfs rw 0 0\n" for mp in HUNG)
        s.write("work/mtab", mtab)
        dirs = " ".join([D1] + HUNG + [f"{mp}.back" for mp in HUNG])
        # The /etc layer lies on the server's /tmp: the install tree may itself be an
        # overlay, which cannot hold another one's writable layer.
        s.run(f"mkdir -p {dirs} /tmp/etcup /tmp/etcwork && "
              f"mount -t tmpfs -o size=100m srmd1 {D1} && "
              f"mount -t overlay srmetc -o lowerdir=/etc,upperdir=/tmp/etcup,workdir=/tmp/etcwork "
              f"/etc && rm -f /etc/mtab && cp {W}/mtab /etc/mtab", check=True)
        fss = [s.c.start(s.name, [HANGFS, f"{mp}.back", mp, f"{mp}.ctl"], name="hangfs")
               for mp in HUNG]
        try:
            for mp in HUNG:
                wait_for(lambda mp=mp: s.run(["mountpoint", "-q", mp]).returncode == 0, 20,
                         what=f"{mp} mounted")
            assert s.start_agent(services()) == 0
            results = {"nothing hung": held(s, 3)}
            s.marker("start")
            wait_for(lambda: "background_off" in s.trace(), 20, what="background off")
            s.write("work/hung0.ctl", "statfs\n")
            results["one hung (first pass, later passes)"] = held(s, 3)
            for mp in HUNG[1:]:
                s.write(os.path.relpath(f"{mp}.ctl", INSTALL_PATH), "statfs\n")
            results["eleven hung (first pass, later passes)"] = held(s, 3)
            for mp in HUNG:
                s.write(os.path.relpath(f"{mp}.ctl", INSTALL_PATH), "")
            results["released (reaping passes)"] = held(s, 2)
            for what, values in results.items():
                print(f"disk_monitor held, {what}: " + ", ".join(f"{v:.3f} s" for v in values))

            # The longest action run: a script past its time-out, killed and collected.
            s.write("work/bench.sleep", "")
            s.run(f"fallocate -l 92M {D1}/fill", check=True)
            last, gap, over = None, 0.0, None
            deadline = time.monotonic() + 120
            # Until the heartbeat moved once after the action run's end.
            while over is None or last[1] < over:
                st = os.stat(s.path(HEARTBEAT)).st_mtime_ns
                now = time.monotonic()
                if last is None or st != last[0]:
                    if last is not None:
                        gap = max(gap, now - last[1])
                    last = (st, now)
                trace = s.read(TRACE)
                if over is None and "A script timed out." in trace and \
                        trace.count("Action End") >= trace.count("Action Start"):
                    over = now
                assert now < deadline, s.read(TRACE)[-4000:]
                time.sleep(0.1)
            lines = s.read(TRACE).splitlines()
            starts = [stamp(x) for x in lines if "Action Start" in x]
            ends = [stamp(x) for x in lines if "Action End" in x]
            run = (ends[-1] - starts[-1]).total_seconds()
            print(f"action run with ActionScriptTimeOut 10 and a sleeping script: {run:.0f} s "
                  f"(trace seconds); heartbeat file not updated for {gap:.1f} s meanwhile")
        finally:
            s.reset()
            for mp in HUNG:
                s.write(os.path.relpath(f"{mp}.ctl", INSTALL_PATH), "")
            s.run("; ".join(f"umount -l {mp}" for mp in HUNG) + f"; umount -l /etc; umount -l {D1}")
            for fs in fss:
                fs.wait(20)


if __name__ == "__main__":
    main()
