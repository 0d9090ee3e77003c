"""Disk capacity and its actions in moxsrad, in one simulated server: a tmpfs of 100 MiB
filled with fallocate, crafted mount tables seen through an overlay on /etc of the server's
own mount namespace (the host's /etc/mtab is a link into /proc, so nothing is bound over
it), a FUSE file system that holds statfs, and a default script that records its
arguments and, unless it clears, sleeps or exits 32."""

import os
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, conf, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/monitor/sra/daemon/test"))
from sradworld import AGENT, CONF, SERVICES, srad_world  # noqa: E402

PLUGIN = f"{INSTALL_PATH}/ha/sra/lib/lib_bi_srmonitor.so"
LOG = f"{INSTALL_PATH}/log/ha/sra/"
DATA = f"{INSTALL_PATH}/ha/sra/data/"
TRACE = "log/ha/sra/srm_trace.log"
SYSLOG = "log/ha/sra/srm_syslog.log"
MONREP = "ha/sra/data/vudod_diskcapacity_monitor_list.xml"
ANAREP = "ha/sra/data/vudod_diskcapacity_analyze_list.xml"
HANGFS = f"{os.environ['MOX_BUILD_DIR']}/test-bin/hangfs"
W = f"{INSTALL_PATH}/work"
D1, HUNG, N4, NFS = f"{W}/d1", f"{W}/hung", f"{W}/n4", f"{W}/nfs"
REC = "work/srmrec.log"
SCRIPT = r"""#!/bin/sh
echo "$*" >> @W@/srmrec.log
[ "$1" = clear ] && exit 0
[ -f @W@/srmrec.sleep ] && exec sleep 100
[ -f @W@/srmrec.exit32 ] && exit 32
exit 0
"""
MTAB = f"""srmd1 {D1} tmpfs rw 0 0
second {D1} ext4 rw 0 0
hangfs {HUNG} fuse.hangfs rw 0 0
srv:/n4 {N4} nfs4 rw 0 0
srv:/n {NFS} nfs rw 0 0
"""


# The action scripts' time-out (s): a script that ends at once must not meet it on a loaded
# machine, where even the shell's start can take more than a second.
SCRIPT_TIMEOUT = 5


def diskcap(i, mp, extra=""):
    return f'<diskcap name="{i}"><mountpoint>{mp}</mountpoint>{extra}</diskcap>'


# Notice 80 % over 600 s (2 cycles of 300 s), warning 90 %.
SRAW = ('<sraw name="sraw1"><parameters>'
        "<system><action><script_exec>srmrec.sh</script_exec></action></system>"
        + diskcap(0, D1, "<docheck_rate>1</docheck_rate><notice_rate>80</notice_rate>"
                         "<warning_rate>90</warning_rate><rate_time>600</rate_time>")
        + diskcap(1, HUNG) + diskcap(2, N4) + diskcap(3, NFS)
        # Values that fall back (on the mount that is never queried): a warning below its
        # notice, a time past 8640 cycles, a size that is not a number and one missing.
        + diskcap(4, NFS, "<docheck_rate>1</docheck_rate><notice_rate>90</notice_rate>"
                         "<warning_rate>50</warning_rate><rate_time>99999999</rate_time>"
                         "<docheck_size>1</docheck_size><warning_size>abc</warning_size>")
        + "</parameters></sraw>")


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


@pytest.fixture(scope="module")
def world():
    with srad_world() as s:
        s.write("etc/mox.conf", conf.mox_conf(
            conf.cluster(api_port=29001, api_timeout=600, trns_port=29002),
            conf.servers(["s1"], lambda n: [(0, "198.18.1.1", None)]),
            conf.monitors(SRAW, ["sraw"])))
        s.write("ha/sra/bin/srmrec.sh", SCRIPT.replace("@W@", W), 0o755)
        s.write("ha/sra/bin/dovuze.config",
                f"# script time-out\nActionScriptTimeOut {SCRIPT_TIMEOUT}\n")
        s.write("work/mtab", MTAB)
        s.write("work/fstab", f"srmd1 {D1} tmpfs defaults 0 0\n")
        # The server's /etc layer lies on its /tmp: the install tree may itself be an
        # overlay, which cannot hold another one's writable layer.
        s.run(f"mkdir -p {D1} {HUNG} {N4} {W}/hungback /tmp/etcup /tmp/etcwork && "
              f"mount -t tmpfs -o size=100m srmd1 {D1} && "
              f"mount -t overlay srmetc -o lowerdir=/etc,upperdir=/tmp/etcup,workdir=/tmp/etcwork "
              f"/etc && rm -f /etc/mtab /etc/fstab && cp {W}/mtab /etc/mtab && "
              f"cp {W}/fstab /etc/fstab", check=True)
        fs = s.c.start(s.name, [HANGFS, f"{W}/hungback", HUNG, f"{W}/hangctl"], name="hangfs")
        try:
            wait_for(lambda: s.run(["mountpoint", "-q", HUNG]).returncode == 0, 20,
                     what="hangfs mounted")
            yield s
        finally:
            s.reset()
            s.write("work/hangctl", "")
            s.run(f"umount -l {HUNG}; umount -l /etc; umount -l {D1}")
            fs.wait(20)


def start_agent(s):
    """Starts moxsrad as its start script does, with the sanitizers' reports (of a
    sanitized build) written to work/asan.*."""
    s.reset()
    s.write(CONF, "")
    s.write(SERVICES, services())
    return s.run(["env", f"ASAN_OPTIONS=log_path={W}/asan", AGENT], timeout=60).returncode


def sanitizer_reports(s):
    return [n for n in os.listdir(s.path("work")) if n.startswith("asan.")]


def fill(s, mib):
    s.run(f"rm -f {D1}/fill && fallocate -l {mib}M {D1}/fill", check=True)


def events(s, eid):
    return [line for line in s.read("work/events.log").splitlines()
            if line.split(" ", 1)[0] == str(eid)]


def stamps(s, text):
    """Times (seconds since the epoch) of the plug-in's trace lines holding text."""
    out = []
    for line in s.read(TRACE).splitlines():
        if text in line:
            out.append(time.mktime(time.strptime(" ".join(line.split()[:5]),
                                                 "%a %b %d %H:%M:%S %Y")))
    return out


def wait_rec(s, text, limit, what):
    """Waits for the recorder to hold text; a time-out shows where the passes stood: the
    plug-in's trace and the agent's log, which the world's end removes."""
    def where():
        tail = "\n".join(s.read(TRACE).splitlines()[-60:])
        agent = "\n".join(s.trace().splitlines()[-30:])
        return f"recorder:\n{s.read(REC)}\nplug-in trace:\n{tail}\nagent log:\n{agent}"

    wait_for(lambda: text in s.read(REC), limit, what=what, detail=where)


def wait_srm(s, text, limit=30):
    wait_for(lambda: text in s.read(TRACE), limit, what=text)


def test_tables_background_and_clear(world):
    s = world
    for rel in (TRACE, SYSLOG, MONREP, ANAREP, REC):
        s.write(rel, "")
    assert start_agent(s) == 0
    wait_srm(s, "diskcapacity analyzer processing end")
    # The "nfs" line is never queried; "nfs4" is; the first of two lines wins.
    syslog = s.read(SYSLOG)
    assert f"MOUNT_POINT was not mounted ({NFS})." in syslog
    assert f"MOUNT_POINT was not mounted ({N4})." not in syslog
    assert ("WARNING_LEVEL was smaller than NOTICE_LEVEL, it changed to NOTICE_LEVEL "
            f"value(90) ({NFS}, CHECK_TYPE=1).") in syslog
    assert ("NOTICE_LEVEL_CHECK_NUM was larger than maximum value, it changed to maximum "
            f"value(8640) ({NFS}, CHECK_TYPE=1).") in syslog
    trace = s.read(TRACE)
    assert ("WARNING_LEVEL  had an invalid value, so it was changed to the default value(500) "
            f"({NFS}, CHECK_TYPE=2).") in trace
    assert "diskcap@4/notice_size) failed(4)." in trace
    wait_for(lambda: "<Mount>" in s.read(MONREP), 20, what="monitor report")
    rep = s.read(MONREP)
    assert f"<MountPoint>{N4}</MountPoint><BlockSize>" in rep
    assert f"<MountPoint>{NFS}</MountPoint><BlockSize/>" in rep
    assert "<DeviceName>srmd1</DeviceName>" in rep
    assert s.run(["xmllint", "--noout", f"{DATA}vudod_diskcapacity_monitor_list.xml"]).returncode == 0

    # In background mode an action run reports, but raises no event and runs no script;
    # the clear command runs all the same.
    fill(s, 92)
    wait_for(lambda: "level=WARNING ,used rate=92.00" in s.read(SYSLOG), 30,
             what="background report")
    wait_srm(s, "Action End")
    assert not events(s, 304)
    assert "diskcap" not in s.read(REC).replace("clear diskcap", "")
    fill(s, 50)
    s.write(REC, "")
    wait_rec(s, "clear diskcap", 30, "clear command in background")

    # A missing mount table: the pass is not stored.
    s.run("rm -f /etc/mtab", check=True)
    s.wait_events("139")
    s.run(f"cp {W}/mtab /etc/mtab", check=True)


def test_episode_reports_once_and_scripts(world):
    s = world
    s.write(REC, "")
    s.marker("start")
    wait_for(lambda: "background_off" in s.trace(), 20, what="background off")
    base = len(s.read(TRACE))
    fill(s, 92)
    first = wait_for(lambda: [w for w in s.read(REC).splitlines()
                              if w in ("warning diskcap", "error diskcap")], 40,
                     what="the episode's first script")[0]
    if first == "error diskcap":
        # A loaded machine held the first analysis back past a second sample: the notice
        # level's two samples came in one pass, and the episode began with its error.
        nums = re.findall(r"exceeded the notification level\.\[92\.00:num=(\d+)\]",
                          s.read(TRACE)[base:])
        assert nums and int(nums[0]) >= 2, s.read(TRACE)[base:][-20000:]
    else:
        assert "<ErrorFlag>2</ErrorFlag>" in s.read(ANAREP)
    syslog = s.read(SYSLOG)
    assert re.search(r"Find a sign of system resource failure ,now value is over the threshold"
                     r"\(type=file system ,level=WARNING ,used rate=92\.00 ,maxvalue=100\.00 ,"
                     + re.escape(f"{D1}(srmd1)"), syslog), syslog
    # The analysis's -128 made the agent call the action entry.
    assert "ACTION EVENT start. [service=_bi_srmonitor, entry=action]" in s.trace()
    # Two analysed samples over the notice level add its bit, and the word becomes
    # "error"; the warning's event stays the one of its episode's start.
    wait_rec(s, "error diskcap", 60, "error script")
    assert "<ErrorFlag>3</ErrorFlag>" in s.read(ANAREP)
    warn = [e for e in events(s, 304) if "WARNING" in e]
    assert len(warn) == 1, events(s, 304)
    assert any("NOTICE" in e for e in events(s, 304))
    # Below the notice level again: the clear command runs, no error script.
    fill(s, 50)
    wait_rec(s, "clear diskcap", 40, "clear command")
    s.write(REC, "")
    wait_rec(s, "clear diskcap", 40, "clear command again")
    lines = s.read(REC).splitlines()
    # The trace tells which pass saw the level again.
    assert lines and all(line == "clear diskcap" for line in lines), \
        f"{lines}\n{s.read(TRACE)[-30000:]}"  # a text, which pytest prints whole
    assert s.run(["xmllint", "--noout", f"{DATA}vudod_diskcapacity_analyze_list.xml"]).returncode == 0


def test_hung_statfs_is_abandoned_and_reaped(world):
    s = world
    s.write("work/hangctl", "statfs\n")
    try:
        hung_pass_skipped(s)
    finally:
        # A hold left behind would hold the next case's quit too.
        s.write("work/hangctl", "")
    wait_srm(s, f"diskcapacity pthread proc was late and ended. : mount-point({HUNG})")
    # Sampled again: a pass after the reaping holds its figures.
    wait_for(lambda: f"<MountPoint>{HUNG}</MountPoint><BlockSize>" in s.read(MONREP), 30,
             what="hung mount sampled again")


def hung_pass_skipped(s):
    wait_srm(s, f"diskcapacity monitor processing retry timeout: mount_point({HUNG})")
    retry = stamps(s, f"retry timeout: mount_point({HUNG})")[0]
    start = max(t for t in stamps(s, "diskcapacity monitor processing start") if t <= retry)
    end = wait_for(lambda: [t for t in stamps(s, "diskcapacity monitor processing end")
                            if t >= retry], 20, what="the pass's end")[0]
    assert end - start <= 10
    ends = stamps(s, "diskcapacity monitor processing end")
    # Later passes skip it without waiting for it.
    count = len(ends)
    wait_for(lambda: len(stamps(s, "diskcapacity monitor processing end")) >= count + 2, 30,
             what="two more passes")
    # Nothing broke the hold off: the mount was not queried again while it hung.
    assert len(stamps(s, f"retry timeout: mount_point({HUNG})")) == 1
    assert f"late and ended. : mount-point({HUNG})" not in s.read(TRACE)


def test_script_timeout_then_exit_32_stops_the_agent(world):
    s = world
    s.write("work/srmrec.sleep", "")
    s.write(SYSLOG, "")
    fill(s, 92)
    wait_for(lambda: "A script timed out." in s.read(SYSLOG), 40, what="time-out")
    wait_for(lambda: "waitpid(2) failed (signal accept) (9)" in s.read(SYSLOG), 10,
             what="the script killed")
    # The kill reaches the script itself, not only the shell that started it.
    wait_for(lambda: s.run(["pgrep", "-x", "sleep"]).returncode == 1, 10,
             what="the timed-out script's sleep ended",
             detail=lambda: s.run(["ps", "-eo", "pid,ppid,pgid,args"]).stdout)
    wait_for(lambda: len(stamps(s, "Action End")) == len(stamps(s, "Action Start")), 10,
             what="the action run's end")
    # Each action run ends soon after the time-out's kill, not after the 30 s granted to a
    # script that the kill did not end.
    runs = list(zip(stamps(s, "Action Start"), stamps(s, "Action End")))
    assert runs and all(end - begin <= SCRIPT_TIMEOUT + 5 for begin, end in runs), runs

    os.unlink(s.path("work/srmrec.sleep"))
    s.write("work/srmrec.exit32", "")
    try:
        wait_for(lambda: "Shared memory access error occurred. (32)" in s.read(SYSLOG), 40,
                 what="exit 32")
        s.wait_events("17")
        wait_for(lambda: not s.agent_pids(), 30, what="moxsrad gone")
        # The agent's QUIT calls reach the plug-in before it exits, and nothing of the
        # run, the abandoned query's late return included, met a sanitizer.
        assert "Termination End" in s.read(TRACE)
        assert not sanitizer_reports(s), sanitizer_reports(s)
    finally:
        os.unlink(s.path("work/srmrec.exit32"))
        fill(s, 1)
