"""Log collection on three simulated servers, each running moxevent and moxtrnsv under
their keepers with a collection script of sh and tar. moxlogcc: all servers, a stopped
transaction server, all busy, refused server names from the stand-in's node list, the local
mode and its option errors. libmoxlogc through its harness program: milestones, cancel, two
collections at once and the calls' refusals. Each server's system log lies in its private
/tmp (the host's /var/log is shared)."""

import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
HARNESS = os.path.join(BUILD, "test-bin", "logc-harness")
FAKE = os.path.join(BUILD, "test-bin", "trnsv-fake")
LOGCC = f"{INSTALL_PATH}/bin/moxlogcc"
SERVERS = ["s1", "s2", "s3"]
TRN_PORT = 29441
FAKE_PORT = 29442
ARCHIVE = "log.tar.gz"

# Says what it does on its standard output (which must never reach the archive), marks
# its start, waits while /tmp/slow exists (with a helper of its own behind it while
# /tmp/helper exists), then packs the system log named by -s.
COLLECT = """#!/bin/sh
[ "$1" = -z ] && { echo 10; exit 0; }
echo "collecting $*"
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -o) o=$2; shift;; -s) s=$2; shift;; esac; shift
done
touch /tmp/started
[ -f /tmp/helper ] && sleep 63 &
while [ -f /tmp/slow ]; do sleep 0.1; done
tar czf "$o/$f" -C "$(dirname "$s")" "$(basename "$s")"
"""


def mox_conf(c):
    servers = "".join(
        f'<server name="{s}"><priority>{i}</priority>'
        f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device></server>'
        for i, s in enumerate(SERVERS))
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><name>c</name><trns><port>{TRN_PORT}</port></trns></cluster>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb></heartbeat>'
            f"{servers}</root>\n")


def trnsv_policy(timeout=20):
    scr = ("<scr1><id>log</id><arname>log.tar.gz</arname>"
           "<collect><cmdline>work/test/collect.sh</cmdline><wkdir>log/</wkdir>"
           "<exclusive>1</exclusive></collect><delivery><cmdline>work/test/collect.sh</cmdline><wkdir>d/</wkdir><exclusive>1</exclusive><extractdir>work/x1</extractdir></delivery>"
           f"<timeout><exec>{timeout}</exec><comm>120</comm></timeout><retry>0</retry></scr1>")
    with open(os.path.join(os.environ["MOX_SOURCE_DIR"], "etc", "policy", "trnsv.pol")) as f:
        text = f.read()
    text = re.sub(r"<transfile>.*?</transfile>", lambda _: f"<transfile>{scr}</transfile>", text,
                  flags=re.S)
    return text.replace("<path>/var/log/messages</path>", "<path>/tmp/syslog</path>")


def write(c, server, path, text, mode="644"):
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


def keep(c, server):
    c.exec(server, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w", "30"],
           check=True)
    wait_for(lambda: f":{TRN_PORT} " in c.exec(server, ["ss", "-ltn"]).stdout, 15,
             what=f"moxtrnsv listening on {server}")


def unkeep(c, server):
    for pid in c.program_pids(server, "moxmonp"):
        if "--trnsv" in c.exec(server, ["cat", f"/proc/{pid}/cmdline"]).stdout:
            c.exec(server, ["kill", "-9", str(pid)])
    for pid in c.program_pids(server, "moxtrnsv"):
        c.exec(server, ["kill", "-9", str(pid)])
    wait_for(lambda: not c.program_pids(server, "moxtrnsv"), 10, what=f"moxtrnsv gone on {server}")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        conf = mox_conf(c)
        hosts = "127.0.0.1 localhost\n" + "".join(f"{c.address(s, 'ic1')} {s}\n" for s in SERVERS)
        for s in SERVERS:
            c.check_standins(s)
            write(c, s, f"{INSTALL_PATH}/etc/mox.conf", conf)
            write(c, s, f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy())
            write(c, s, f"{INSTALL_PATH}/work/test/collect.sh", COLLECT, "755")
            write(c, s, "/tmp/syslog", f"system log of {s}\n")
            # The servers know each other by name, as a real cluster's do.
            write(c, s, "/tmp/hosts", hosts)
            c.exec(s, "mount --bind /tmp/hosts /etc/hosts", check=True)
            c.exec(s, [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
                   check=True)
            keep(c, s)
        yield c


def logcc(c, *args, server="s1", timeout=120):
    r = c.exec(server, [LOGCC, *args], timeout=timeout)
    return r.stdout, r.returncode


def archive_of(c, server, path):
    r = c.exec(server, f"tar -xzOf {path} syslog")
    assert r.returncode == 0, r.stderr
    return r.stdout


def set_slow(c, on):
    for s in SERVERS:
        # A marker left by an earlier run would let a test start its second run before the
        # first one holds the lock.
        c.exec(s, "rm -f /tmp/started && touch /tmp/slow" if on else "rm -f /tmp/slow /tmp/started",
               check=True)


def test_all_servers_are_collected(c):
    out, rc = logcc(c, "-o", "/tmp/out")
    assert (out.splitlines(), rc) == ([f"Collect Log {s} : Success" for s in SERVERS], 0), out
    for s in SERVERS:
        assert archive_of(c, "s1", f"/tmp/out/{s}-{ARCHIVE}") == f"system log of {s}\n"
    # Without -o the configured directory below the install path is made, 0755.
    out, rc = logcc(c, "-n", "s2", "-t", "type3", "-r", "0x10")
    assert (out, rc) == ("Collect Log s2 : Success\n", 0)
    assert c.exec("s1", ["stat", "-c", "%a", f"{INSTALL_PATH}/log/collect"]).stdout == "755\n"
    assert archive_of(c, "s1", f"{INSTALL_PATH}/log/collect/s2-{ARCHIVE}") == "system log of s2\n"
    # A type in capitals passes the option check; the servers know it only in lower case.
    out, rc = logcc(c, "-n", "s2", "-n", "s3", "-t", "TYPE3", "-o", "/tmp/caps")
    assert out.splitlines() == ["Get Filesize s2 : Failed", "Get Filesize s3 : Failed",
                                "Invalid server status."], out
    assert rc == 32


def test_a_stopped_transaction_server(c):
    unkeep(c, "s3")
    try:
        out, rc = logcc(c, "-o", "/tmp/out2")
        assert out.splitlines() == ["Connect s3 : Failed", "Collect Log s1 : Success",
                                    "Collect Log s2 : Success"], out
        assert rc == 0
        out, rc = logcc(c, "-o", "/tmp/out3", "--wm")
        assert out.splitlines() == ["Connect s3 : Failed",
                                    "Could not connect to the data transfer server.",
                                    "Check if the server has started up."], out
        assert rc == 10
        assert c.exec("s1", "ls -A /tmp/out3").stdout == ""
    finally:
        keep(c, "s3")


def test_all_servers_busy(c):
    set_slow(c, True)
    first = c.start("s1", [LOGCC, "-o", "/tmp/first"])
    try:
        for s in SERVERS:
            wait_for(lambda s=s: c.exec(s, "test -f /tmp/started").returncode == 0, 30,
                     what=f"first collection running on {s}")
        out, rc = logcc(c, "-o", "/tmp/second")
        assert out.splitlines() == [f"Get Filesize {s} : Busy" for s in SERVERS] + [
            "Server is busy. Check if this command is already run."], out
        assert rc == 33
    finally:
        set_slow(c, False)
    assert first.wait(120) == 0, first.output()


def test_names_that_would_leave_the_output_directory(c):
    write(c, "s1", "/tmp/fake.script", "node ../x 127.0.0.1\nnode . 127.0.0.1\n")
    fake = c.start("s1", [FAKE, "-l", "127.0.0.1", "-p", str(FAKE_PORT), "-s", "/tmp/fake.script"])
    try:
        wait_for(lambda: "listening" in fake.output(), 10, what="stand-in listening")
        out, rc = logcc(c, "-h", "127.0.0.1", "-p", str(FAKE_PORT), "-o", "/tmp/dots/out")
        assert out.splitlines()[:2] == ["Connect ../x : Failed", "Connect . : Failed"], out
        assert rc == 10
        assert c.exec("s1", "ls -A /tmp/dots").stdout == "out\n"
        assert c.exec("s1", "ls -A /tmp/dots/out").stdout == ""
        assert "code=8" not in fake.output()
    finally:
        fake.popen.kill()
        fake.wait()


def test_local_collection(c):
    c.exec("s1", "mkdir -p /tmp/lout /tmp/lout2 /tmp/lout3", check=True)
    out, rc = logcc(c, "-l", "-o", "/tmp/lout")
    assert (out, rc) == ("", 0)
    # The script's own output went to /dev/null: the archive is whole.
    assert archive_of(c, "s1", f"/tmp/lout/s1-{ARCHIVE}") == "system log of s1\n"
    assert c.exec("s1", ["test", "-e", f"{INSTALL_PATH}/work/logcc"]).returncode != 0

    # A second local run during the first is refused and leaves the first's files alone.
    set_slow(c, True)
    first = c.start("s1", [LOGCC, "-l", "-o", "/tmp/lout2"])
    try:
        wait_for(lambda: c.exec("s1", "test -f /tmp/started").returncode == 0, 30,
                 what="first local run in its script")
        out, rc = logcc(c, "-l", "-o", "/tmp/lout3")
        assert (out, rc) == ("Server is busy. Check if this command is already run.\n", 33)
    finally:
        set_slow(c, False)
    assert first.wait(60) == 0, first.output()
    assert archive_of(c, "s1", f"/tmp/lout2/s1-{ARCHIVE}") == "system log of s1\n"


def test_local_script_past_its_time_out(c):
    write(c, "s1", f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy(timeout=1))
    c.exec("s1", "mkdir -p /tmp/lto && touch /tmp/helper", check=True)
    set_slow(c, True)
    try:
        out, rc = logcc(c, "-l", "-o", "/tmp/lto")
        assert rc == 255 and out.startswith("Internal error."), out
        assert c.exec("s1", "ls -A /tmp/lto").stdout == ""
        assert c.exec("s1", ["test", "-e", f"{INSTALL_PATH}/work/logcc"]).returncode != 0
        # What the script started ended with it.
        assert c.exec("s1", ["pgrep", "-fx", "sleep 63"]).stdout == ""
    finally:
        c.exec("s1", "rm -f /tmp/helper", check=True)
        set_slow(c, False)
        write(c, "s1", f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy())


USAGE_HEAD = "\nUsage: The all hosts are collected.\n"


@pytest.mark.parametrize("args,text,usage", [
    (["-l", "-t", "TYPE1", "-o", "/tmp/x"], "Invalid option.\n", False),
    (["-r", "100"], "Specify correct generation number of syslog.\n", True),
    (["-l", "-n", "s1"], "Invalid option.\n", True),
    (["-h", "s2", "-n", "s1"], "Invalid option.\n", True),
    (["-l", "--wm"], "Invalid option.\n", True),
    (["-t", "type9"], "Collect type must be specified 'type1' or 'type2' or 'type3' or "
                      "'type4'.\n", True),
    (["-n", "s1"] * 33, "Specifiable number of servers are the max number of servers\n", True),
])
def test_option_errors(c, args, text, usage):
    out, rc = logcc(c, *args)
    assert rc == 16
    assert out.startswith(text), out
    assert (USAGE_HEAD in out) == usage, out


def test_help(c):
    out, rc = logcc(c, "-o", "/tmp/h", "--HELP")
    assert rc == 0
    assert out.startswith(USAGE_HEAD) and "(MAX=32)" in out, out


def lines(out, word):
    return [line.split()[1:] for line in out.splitlines() if line.startswith(word + " ")]


def ends(out):
    return {f[0]: dict(x.split("=", 1) for x in f[1:]) for f in lines(out, "end")}


def test_library_collects_with_its_milestones(c):
    r = c.exec("s1", [HARNESS, "run", "/tmp/h1", "s1", "s2"], timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "term 0" in r.stdout
    e = ends(r.stdout)
    assert sorted(e) == ["s1", "s2"], r.stdout
    for s in ("s1", "s2"):
        assert (e[s]["result"], e[s]["phase"], e[s]["progress"], e[s]["sesno"]) == (
            "0", "5", "100", "0"), r.stdout
        assert e[s]["connstr"] == c.address(s, "ic1")
        assert archive_of(c, "s1", f"/tmp/h1/{s}-{ARCHIVE}") == f"system log of {s}\n"
    for f in lines(r.stdout, "progress"):
        seen = [int(x) for x in f[1:]]
        assert seen == sorted(seen) and seen[-1] == 100, r.stdout
    log = c.exec("s1", f"cat {INSTALL_PATH}/log/logc*", check=True).stdout
    for s in ("s1", "s2"):
        for mark in ("[2%] connect start!", "[5%] compress start!", "[30%] transmit start!",
                     "[95%] disconnect start!", "[100%] COMPLETE!"):
            assert re.search(rf"{s}\s*: {re.escape(mark)}", log), (s, mark)


def test_library_cancel_while_compressing(c):
    set_slow(c, True)
    try:
        r = c.exec("s1", [HARNESS, "cancel", "/tmp/h2"], timeout=240)
    finally:
        set_slow(c, False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "term-while-running 4" in r.stdout and "cancel 0" in r.stdout, r.stdout
    e = ends(r.stdout)
    for s in SERVERS:
        assert (e[s]["result"], e[s]["phase"]) == ("1", "2"), r.stdout
    assert "cancel-after-end 7" in r.stdout
    assert "term 0" in r.stdout


def test_library_two_collections_at_once(c):
    # Both stay in their scripts until each has shown its session.
    set_slow(c, True)
    job = c.start("s1", [HARNESS, "parallel", "/tmp/p1", "/tmp/p2"])
    try:
        wait_for(lambda: "sesno" in job.output() or not job.running(), 30, what="sessions")
    finally:
        set_slow(c, False)
    assert job.wait(180) == 0, job.output()
    out = job.output()
    assert "collect 0 0" in out, out
    a, b = lines(out, "sesno")[0]
    assert {a, b} == {"1", "2"}, out
    e = ends(out)
    assert e["s1"]["result"] == "0" and e["s3"]["result"] == "0", out


def test_library_refusals(c):
    r = c.exec("s1", [HARNESS, "errors", "/tmp/e"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    for expect in ("init-again 1", "getnodelist-count 15 untouched", "cancel-never-started 7",
                   "getprogress-null 15", "collect-null 15", "collect-relative 19",
                   "collect-running 20", "records 1/0 1/0 3", "term 0"):
        assert expect in r.stdout.splitlines(), (expect, r.stdout)
