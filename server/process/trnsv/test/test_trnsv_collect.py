"""Collection on a simulated server, spoken to with raw packets: the script's argument
vector, the archive in chunks of the send packet size, the download's end, refusals of the
request, the free-space check, retries and the exclusive script's lock."""

import json
import os

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

SOURCE = os.environ["MOX_SOURCE_DIR"]
RAW = os.path.join(SOURCE, "tests", "tools", "trnsv-raw", "trnsv-raw")
PORT = 29411
SEND = 476
TEST = f"{INSTALL_PATH}/work/test"

# Records its arguments, answers "-z" with the size in zsize, writes a 1000-byte archive at
# the path "-o" and "-f" name.
COLLECT = f"""#!/bin/sh
echo "$@" >> {TEST}/args
if [ "$1" = -z ]; then cat {TEST}/zsize 2>/dev/null || echo 0; exit 0; fi
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -o) o=$2; shift;; esac; shift
done
head -c 1000 /dev/urandom > "$o$f"
"""
# Its "-z" run fails too, which only skips the free-space check.
FAIL = f"#!/bin/sh\n[ \"$1\" = -z ] && exit 1\necho run >> {TEST}/fails\nexit 1\n"
NOFILE = "#!/bin/sh\nexit 0\n"

SCRIPTS = {
    # id: (program, retry, exclusive)
    "log": ("collect.sh", 0, 1),
    "fail": ("fail.sh", 2, 0),
    "nofile": ("nofile.sh", 0, 0),
}


def trnsv_policy():
    scrs = ""
    for n, (sid, (prog, retry, excl)) in enumerate(SCRIPTS.items(), 1):
        scrs += (f"<scr{n}><id>{sid}</id><arname>{sid}.tar</arname>"
                 f"<collect><cmdline>work/test/{prog} -x</cmdline><wkdir>{sid}/</wkdir>"
                 f"<exclusive>{excl}</exclusive></collect>"
                 f"<delivery><cmdline>work/test/{prog}</cmdline><wkdir>d/</wkdir>"
                 f"<extractdir>work/x{n}</extractdir></delivery>"
                 f"<timeout><exec>20</exec><comm>60</comm></timeout><retry>{retry}</retry></scr{n}>")
    with open(os.path.join(SOURCE, "etc", "policy", "trnsv.pol")) as f:
        text = f.read()
    text = text.replace("<transfile></transfile>", f"<transfile>{scrs}</transfile>")
    return text.replace("<send>65536</send>", f"<send>{SEND}</send>")


def write(c, path, text, mode="644"):
    c.exec("s1", f"mkdir -p $(dirname {path}) && cat > {path} && chmod {mode} {path}",
           input=text, check=True)


@pytest.fixture(scope="module")
def c():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        write(c, f"{INSTALL_PATH}/etc/mox.conf",
              f"<root><cluster><trns><port>{PORT}</port></trns></cluster>"
              '<server name="s1"><priority>0</priority></server></root>\n')
        write(c, f"{INSTALL_PATH}/etc/policy/trnsv.pol", trnsv_policy())
        for name, text in (("collect.sh", COLLECT), ("fail.sh", FAIL), ("nofile.sh", NOFILE)):
            write(c, f"{TEST}/{name}", text, "755")
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
               check=True)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w", "30"],
               check=True)
        wait_for(lambda: c.program_pids("s1", "moxtrnsv"), 10, what="moxtrnsv")
        yield c


def raw(c, steps, timeout=30):
    r = c.exec("s1", [RAW, "127.0.0.1", str(PORT), str(timeout)], input=json.dumps(steps),
               timeout=timeout * 4 + 30)
    return [json.loads(line) for line in r.stdout.splitlines()]


def by_type(sid, coltype="type3", rotate=3):
    data = (sid.encode().ljust(32, b"\0") + coltype.encode().ljust(8, b"\0") +
            rotate.to_bytes(4, "big", signed=True) + b"\0" * 256)
    return {"code": 8, "data": data.hex()}


def by_script(sid, vardir=""):
    data = sid.encode().ljust(32, b"\0") + b"\0" * 12 + vardir.encode().ljust(256, b"\0")
    return {"code": 10, "data": data.hex()}


def chunk(code, sid="log"):
    return {"code": code, "data": sid.encode().ljust(32, b"\0").hex()}


def test_collection_in_chunks(c):
    c.exec("s1", f"rm -f {TEST}/args {TEST}/zsize")
    r = raw(c, [by_type("log"), chunk(12), chunk(14), chunk(14), chunk(14)])
    assert (r[0]["code"], r[0]["status"], r[0]["size"], r[0]["allsize"]) == (9, 0, 260, 260)
    res = bytes.fromhex(r[0]["data"])
    assert int.from_bytes(res[:4], "big") == 1000
    assert res[4:].rstrip(b"\0") == b"s1-log.tar"
    parts = r[1:4]
    assert [(x["code"], x["size"], x["seq"], x["allsize"]) for x in parts] == [
        (13, 400, 0, 1000), (15, 400, 0, 1000), (15, 200, 0, 1000)]
    assert (r[4]["code"], r[4]["status"]) == (15, 14)
    args = c.exec("s1", ["cat", f"{TEST}/args"]).stdout.splitlines()
    assert args[0] == "-z -t 00000000000000000000000000010111 -r 3 -s /var/log/messages"
    assert args[1].startswith("-x -f s1-log.tar -t 00000000000000000000000000010111 -r 3 -i ")
    assert args[1].endswith("/log/ -e  -s /var/log/messages")
    workdir = args[1].split(" -i ")[1].split(" ")[0]
    assert c.exec("s1", ["ls", "-A", workdir]).stdout == "", "the archive is deleted"

    # By script: "-v" and the request's directory; no "-z" run.
    c.exec("s1", f"rm -f {TEST}/args")
    r = raw(c, [by_script("log", "some/dir"), chunk(12), chunk(14), chunk(14)])
    assert (r[0]["code"], r[0]["status"]) == (11, 0)
    assert [x["size"] for x in r[1:]] == [400, 400, 200]
    args = c.exec("s1", ["cat", f"{TEST}/args"]).stdout.splitlines()
    assert len(args) == 1 and args[0].startswith("-x -f s1-log.tar -i ")
    assert args[0].endswith(" -v some/dir")


def test_refusals(c):
    c.exec("s1", f"rm -f {TEST}/zsize {TEST}/fails")
    r = raw(c, [by_type("log", rotate=100), by_type("log", rotate=-1), by_type("log", "type9"),
                by_type("none"), {"code": 8, "data": "00" * 299}, chunk(12), chunk(14)])
    assert [(x["code"], x["status"]) for x in r] == [
        (9, 2), (9, 2), (9, 2), (9, 2), (9, 2), (13, 15), (15, 14)]
    write(c, f"{TEST}/zsize", f"{10**15}\n")
    assert raw(c, [by_type("log", rotate=99)])[0]["status"] == 16
    c.exec("s1", f"rm -f {TEST}/zsize")
    r = raw(c, [by_type("fail"), by_script("nofile")])
    assert [(x["status"], x["size"]) for x in r] == [(17, 0), (15, 0)]
    assert c.exec("s1", ["cat", f"{TEST}/fails"]).stdout.count("run") == 3


def test_exclusive_script(c):
    steps = "/tmp/hold.json"
    write(c, steps, json.dumps([by_type("log"), {"hold": 6}]))
    job = c.start("s1", [RAW, "127.0.0.1", str(PORT), "30", steps])
    wait_for(lambda: '"status": 0' in job.output(), 15, what="first archive ready")
    assert raw(c, [by_type("log")])[0]["status"] == 9
    wait_for(lambda: raw(c, [by_type("log")])[0]["status"] == 0, 20,
             what="the lock free once the first connection ended")
