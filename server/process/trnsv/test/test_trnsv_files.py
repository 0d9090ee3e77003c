"""Collection and delivery on a simulated server, spoken to with raw packets: the scripts'
argument vectors, the archive in chunks of the send packet size either way, the end of a
download or delivery, refusals, the free-space check, retries, the exclusive script's lock,
the configuration-change notices and a client that goes away during the delivery script;
the server-information plug-in's addresses and devices."""

import contextlib
import json
import os
import re
import struct
import subprocess

import pytest

from mox_harness import INSTALL_PATH, alloc, cluster, wait_for

SOURCE = os.environ["MOX_SOURCE_DIR"]
BUILD = os.environ["MOX_BUILD_DIR"]
RAW = os.path.join(SOURCE, "tests", "tools", "trnsv-raw", "trnsv-raw")
PROBE = os.path.join(BUILD, "test-bin", "mox-pm-probe")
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
# Records its arguments and what it was given, sleeps while the file "sleep" exists.
DELIVER = f"""#!/bin/sh
echo "$@" | sed 's/ /|/g' >> {TEST}/dargs
while [ $# -gt 0 ]; do
  case "$1" in -i) i=$2; shift;; -o) o=$2; shift;; esac; shift
done
echo "$i $o" >> {TEST}/ddirs
ls -l "$i" >> {TEST}/dlist
while [ -f {TEST}/sleep ]; do sleep 0.1; done
exit 0
"""

SCRIPTS = {
    # id: (program, retry, exclusive)
    "log": ("collect.sh", 0, 1),
    "fail": ("fail.sh", 2, 0),
    "nofile": ("nofile.sh", 0, 0),
    "conf": ("deliver.sh", 0, 1),
}


def trnsv_policy():
    scrs = ""
    for n, (sid, (prog, retry, excl)) in enumerate(SCRIPTS.items(), 1):
        scrs += (f"<scr{n}><id>{sid}</id><arname>{sid}.tar</arname>"
                 f"<collect><cmdline>work/test/{prog} -x</cmdline><wkdir>{sid}/</wkdir>"
                 f"<exclusive>{excl}</exclusive></collect>"
                 f"<delivery><cmdline>work/test/{prog}</cmdline><wkdir>d/</wkdir>"
                 f"<exclusive>{excl}</exclusive>"
                 f"<extractdir>work/x{n}</extractdir></delivery>"
                 f"<timeout><exec>20</exec><comm>60</comm></timeout><retry>{retry}</retry></scr{n}>")
    with open(os.path.join(SOURCE, "etc", "policy", "trnsv.pol")) as f:
        text = f.read()
    text = re.sub(r"<transfile>.*?</transfile>", lambda _: f"<transfile>{scrs}</transfile>", text,
                  flags=re.S)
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
        for name, text in (("collect.sh", COLLECT), ("fail.sh", FAIL), ("nofile.sh", NOFILE),
                           ("deliver.sh", DELIVER)):
            write(c, f"{TEST}/{name}", text, "755")
        # A process manager without daemons: the cluster semaphores and nothing else.
        with open(os.path.join(SOURCE, "etc", "policy", "pm.pol")) as f:
            pm = re.sub(r"<exec([0-3])><type>\w+</type>.*?</exec\1>",
                        r"<exec\1><type></type></exec\1>", f.read())
        write(c, f"{INSTALL_PATH}/etc/policy/pm.pol", pm)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxpm"], check=True)
        wait_for(lambda: c.exec("s1", [PROBE, "actstat"]).returncode == 0, 15, what="semaphores")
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


def delivery(code, sid, arsize, data, size=None):
    size = len(data) if size is None else size
    rec = sid.encode().ljust(32, b"\0") + arsize.to_bytes(4, "big") + size.to_bytes(4, "big")
    return {"code": code, "data": (rec + data).hex()}


def put(code, sid, vardir="", mode=None):
    data = sid.encode().ljust(32, b"\0") + vardir.encode().ljust(256, b"\0")
    if mode is not None:
        data += mode.encode().ljust(8, b"\0")
    return {"code": code, "data": data.hex()}


def sem(c, n):
    return c.exec("s1", [PROBE, "sem-value", str(n)]).stdout.strip()


def take_notices(c):
    for n in (15, 16):
        while c.exec("s1", [PROBE, "sem-take", str(n), "0"]).returncode == 0:
            pass


def test_delivery_and_put_allow(c):
    c.exec("s1", f"rm -f {TEST}/dargs {TEST}/ddirs {TEST}/dlist {TEST}/sleep")
    take_notices(c)
    archive = os.urandom(3000)
    r = raw(c, [delivery(16, "conf", 3000, archive[:1000]),
                delivery(18, "conf", 3000, archive[1000:2000]),
                delivery(18, "conf", 3000, archive[2000:]),
                delivery(18, "conf", 3000, b"x"),  # complete: no delivery in progress
                put(20, "conf"), put(20, "conf")])
    assert [(x["code"], x["seq"], x["status"]) for x in r] == [
        (17, 1, 0), (19, 0, 0), (19, 0, 0), (19, 1, 2), (21, 1, 0), (21, 1, 15)]
    args = c.exec("s1", ["cat", f"{TEST}/dargs"]).stdout.splitlines()
    assert len(args) == 1
    assert re.fullmatch(r"-f\|s1-conf\.tar\|-i\|\S+/delivery/\d+/d/\|-o\|\S+/work/x4/0\|-v\|\|",
                        args[0]), args[0]  # "-v" and one space
    assert " 3000 " in c.exec("s1", ["cat", f"{TEST}/dlist"]).stdout
    assert (sem(c, 15), sem(c, 16)) == ("1", "1")
    w, x = c.exec("s1", ["cat", f"{TEST}/ddirs"]).stdout.split()
    assert c.exec("s1", ["test", "-e", w]).returncode != 0
    assert c.exec("s1", ["test", "-e", x]).returncode != 0

    # Extraction directories outside the configured one, and an over-long chunk.
    c.exec("s1", f"rm -f {TEST}/dargs")
    r = raw(c, [delivery(16, "conf", 10, b"0123456789"), put(20, "conf", "a/../../etc"),
                put(20, "conf", "/etc"), put(42, "conf", "ok/..", "dpush"),
                delivery(16, "conf", 10, b"01234", size=10)])
    assert [(x["code"], x["status"]) for x in r] == [(17, 0), (21, 2), (21, 2), (43, 2), (17, 2)]
    assert c.exec("s1", ["test", "-e", f"{TEST}/dargs"]).returncode != 0, "the script never ran"
    # With a mode and the configuration-check directory; put-deny of a taken archive.
    r = raw(c, [delivery(16, "conf", 4, b"abcd"), put(42, "conf", "sub", ""),
                delivery(16, "conf", 4, b"abcd"), {"code": 22, "data": "636f6e66" + "00" * 28},
                {"code": 22, "data": "636f6e66" + "00" * 28}])
    assert [(x["code"], x["status"]) for x in r] == [(17, 0), (43, 0), (17, 0), (23, 0), (23, 15)]
    args = c.exec("s1", ["cat", f"{TEST}/dargs"]).stdout.splitlines()
    assert args[0].endswith("|-v|sub|-m|||-w|/work/cfmgr/up"), args[0]  # "-m", one space


def test_delivery_client_gone_posts_no_notice(c):
    take_notices(c)
    c.exec("s1", f"touch {TEST}/sleep; rm -f {TEST}/ddirs")
    steps = "/tmp/deliver.json"
    write(c, steps, json.dumps([delivery(16, "conf", 4, b"abcd"), put(20, "conf")]))
    c.start("s1", [RAW, "127.0.0.1", str(PORT), "60", steps])
    wait_for(lambda: c.exec("s1", ["cat", f"{TEST}/ddirs"]).stdout, 15, what="script running")
    c.exec("s1", f"pkill -9 -f '{RAW}'")  # the client goes away
    wait_for(lambda: "canceled." in c.exec("s1", f"cat {INSTALL_PATH}/log/*trnsv*").stdout, 15,
             what="the script cancelled")
    c.exec("s1", f"rm -f {TEST}/sleep")
    assert (sem(c, 15), sem(c, 16)) == ("0", "0")


def srvinfo(code):
    data = b"moxgetsrvinfo".ljust(32, b"\0") + (len(code) + 1).to_bytes(4, "big") + code + b"\0"
    return {"code": 32, "data": data.hex()}


def reply_text(reply):
    data = bytes.fromhex(reply["data"])[8:]  # result and size, then the plug-in's text
    assert data.endswith(b"\0")
    return data[:-1].decode()


def write_dos_label(image, start, sectors):
    """One Linux partition in a DOS label, written here: sfdisk ends with a sync() of every
    file system on the host, which waits for any other run's device that holds writes."""
    entry = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start, sectors)
    with open(image, "r+b") as f:
        f.seek(440)
        f.write(struct.pack("<I", 0x6d6f7831) + b"\0\0" + entry + b"\0" * 48 + b"\x55\xaa")


@contextlib.contextmanager
def only_loop_node(c, server, loop):
    """The server's /dev with no loop node but loop's while the block runs. A scan of every
    disk (fdisk -l) goes by the host's partition list and opens /dev/<name> for each entry:
    the nodes of other runs' loop devices, one of which may sit over a hung file, are set
    aside, as a real server would not have them."""
    aside = "/dev/.other-loops"
    c.exec(server, f"mkdir {aside} && for n in /dev/loop[0-9]*; do "
                   f"[ \"$n\" = {loop} ] || mv \"$n\" {aside}/ || exit 1; done", check=True)
    try:
        yield
    finally:
        c.exec(server, f"mv {aside}/* /dev/ && rmdir {aside}", check=True)


def test_server_information(c):
    dev = c.exec("s1", "ip -o -4 addr show | awk '$4 ~ /^198.18/ {print $2}'").stdout.split()[0]
    ip4 = c.exec("s1", f"ip -o -4 addr show dev {dev}").stdout.split()[3]
    c.exec("s1", ["ip", "-6", "addr", "add", "2001:2::1/64", "dev", dev, "nodad"], check=True)
    c.exec("s1", ["ip", "-6", "addr", "add", "fe80::77/64", "dev", dev, "nodad"], check=True)
    r = raw(c, [srvinfo(b"GetNetInfo"), srvinfo(b"getnetinfo")])
    assert (r[0]["status"], r[1]["status"]) == (0, 2)
    addr, length = ip4.split("/")
    assert reply_text(r[0]) == (f'ComputerName=s1\nIpAddrInfos.Length=2\n'
                                f'IpAddrInfos[0]="0","{addr}","{length}"\n'
                                f'IpAddrInfos[1]="1","2001:2::1","64"\n')

    if c.exec("s1", "command -v fdisk").returncode != 0:
        pytest.skip("fdisk is not installed (scripts/setup installs it)")
    # Among the cluster's images, so that the sweep releases the device if this test dies.
    image = os.path.join(c.dir, "disks", "srvinfo.img")
    os.makedirs(os.path.dirname(image), exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    write_dos_label(image, start=2048, sectors=8192)
    loop = alloc.loop_attach(image, partitions=True)
    try:
        with only_loop_node(c, "s1", loop):
            text = reply_text(raw(c, [srvinfo(b"GetDevInfo")], timeout=90)[0])
    finally:
        alloc.loop_release(loop)
    lines = text.splitlines()
    assert lines[0] == "ComputerName=s1"
    assert f'"1","{loop}p1"' in text
    assert [ln.split("=", 1)[1] for ln in lines[-12:]] == (
        ['"0","/dev/ttyS0"', '"0","/dev/ttyS1"'] + [f'"2","/dev/raw/raw{n}"' for n in range(1, 11)])
    assert lines[1] == f"DevInfos.Length={len(lines) - 2}"


def test_cancel_ends_a_collection_and_releases_its_lock(c):
    assert raw(c, [{"code": 24}])[0]["status"] == 12  # this connection never collected
    steps = "/tmp/cancel.json"
    write(c, steps, json.dumps([by_type("log"), {"code": 24}, chunk(12), {"hold": 8}]))
    job = c.start("s1", [RAW, "127.0.0.1", str(PORT), "30", steps])
    wait_for(lambda: job.output().count('"status"') >= 3, 20, what="three replies")
    replies = [json.loads(ln) for ln in job.output().splitlines() if '"status"' in ln]
    assert [(x["code"], x["status"]) for x in replies] == [(9, 0), (25, 0), (13, 15)]
    # The first connection is still open; its lock went with the cancel.
    assert raw(c, [by_type("log")])[0]["status"] == 0
