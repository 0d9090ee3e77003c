"""moxaltd on three simulated servers joined by two interconnects, over real UDP: the
process frame under moxcl and moxmonp, the datagram gate, the distribution of new alerts,
resynchronisation after a daemon was down, after cut links and after a lost log, and the
event daemon's alert-log writer moxalert."""

import json
import os
import re
import struct
import time

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
TOOL = os.path.join(BUILD, "test-bin", "alertlog-tool")
SEND = os.path.join(BUILD, "test-bin", "moxlogsend")
BIN = f"{INSTALL_PATH}/bin"
SERVERS = ["s1", "s2", "s3"]
NETS = ["ic1", "ic2"]
PORT = 29113
LOG_DIR = f"{INSTALL_PATH}/alert/log"

SETTINGS = ("<webalert><use>{use}</use><main><log><level>8</level></log></main><daemon><udpport>29113</udpport><sync>"
            "<getaltidto>2</getaltidto><getsvrnameto>2</getsvrnameto><resendto>1</resendto>"
            "<heartbeatto>2</heartbeatto><sendtonewsrvinterval>3</sendtonewsrvinterval>"
            "<resynctimeinterval>20</resynctimeinterval></sync><alert>"
            "<tmpfile><readinterval>1000</readinterval><readcount>5</readcount></tmpfile>"
            "<retrycount>3</retrycount><cheknewsrvinterval>3</cheknewsrvinterval>"
            "</alert></daemon></webalert>")

# Binds (address, port), sends datagrams given as hex to (address, PORT) and prints, as JSON
# lines, what arrives at the socket within the wait. Bound to PORT on a server whose
# daemon is stopped, it is a peer that sees what the others send that server; it sends
# from "sport" when given, as a daemon sends from a port below 1024.
UDP = r"""
import json, socket, sys, time
req = json.loads(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((req["src"], req["port"]))
out = s
if req.get("sport"):
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind((req["src"], req["sport"]))
print("bound", flush=True)
for d in req["send"]:
    out.sendto(bytes.fromhex(d), (req["dst"], req["dport"]))
end = time.monotonic() + req["wait"]
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, peer = s.recvfrom(8192)
    except socket.timeout:
        break
    print(json.dumps({"from": peer[0], "data": data.hex()}), flush=True)
"""


def mox_conf(c, use=1):
    names = SERVERS
    return conf.mox_conf(conf.cluster(name="alt"),
                         conf.servers(names, conf.lan_devices(c, names, NETS)),
                         SETTINGS.format(use=use))


def until(predicate, timeout, what):
    """wait_for at a pace that leaves the two cores of CI to the daemons (each look runs a
    sanitized tool)."""
    return wait_for(predicate, timeout, interval=0.3, what=what)


def tool(c, server, *args, settle=0.0):
    """The tool's output; with settle, a refused run is taken again for up to that long."""
    deadline = time.monotonic() + settle
    r = c.exec(server, [TOOL, *map(str, args)])
    while r.returncode != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
        r = c.exec(server, [TOOL, *map(str, args)])
    # The library gives its reason only in the module's log, which the tool shares with the
    # daemon.
    assert r.returncode == 0, (server, args, r.stdout, r.stderr,
                               daemon_log(c, server).splitlines()[-40:])
    return r.stdout


def records(c, server, n=200):
    """The newest records of the server's log as (id, server, module, event, level, text)."""
    # A reader that opens the log between the rewrites of one append (a record its header
    # does not count yet) is refused as a damaged log; the next open finds it whole.
    out = tool(c, server, "last", n, settle=5.0).splitlines()
    rows = [line.split("|") for line in out if line.count("|") >= 7]
    return [(int(r[0]), r[3], r[4], r[5], r[6], r[7]) for r in rows]


def ids_of(c, server, origin, module=None):
    return sorted(r[0] for r in records(c, server)
                  if r[1] == origin and (module is None or r[2] == module))


def first_missing(c, server, origin):
    """The first id of origin from 1 on that the server's log lacks."""
    return int(tool(c, server, "back", origin, 1).splitlines()[-1].split()[1])


def daemon_pids(c, server):
    return c.program_pids(server, "moxaltd")


def start(c, server):
    r = c.exec(server, [f"{BIN}/moxcl", "-s", "--alert", "--local"], timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: daemon_pids(c, server), 20, what=f"moxaltd on {server}")


def stop(c, server):
    r = c.exec(server, [f"{BIN}/moxcl", "-t", "--alert", "--local"], timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: not daemon_pids(c, server), 20, what=f"moxaltd on {server} ended")


DAEMON_LOG = "log/webalert.log.cur"


def daemon_log(c, server):
    return c.exec(server, f"cat {INSTALL_PATH}/{DAEMON_LOG} 2>/dev/null").stdout


def log_mark(c, server):
    return ServerTree(c, server).mark(DAEMON_LOG)


def logged(c, server, text, since=0, timeout=10):
    """The daemon's line holding text, written after the mark: the event daemon writes it
    after the daemon has already answered."""
    return ServerTree(c, server).wait_line(DAEMON_LOG, text, since, timeout)


def alert_change(c, server):
    """The value of the alert-change semaphore (number 1) of the event semaphore set."""
    r = c.exec(server, "for id in $(ipcs -s | awk '$5 == 16 {print $2}'); do "
                       "ipcs -s -i $id | awk '$1 == 1 {print $2}'; done")
    values = [int(v) for v in r.stdout.split()]
    return max(values) if values else -1


def header(msg_type, seq, data_len, dst="", r1=0, r2=0):
    return struct.pack("!IIII48sII", 1, msg_type, seq, data_len, dst.encode(), r1, r2)


def record(alert_id, server, module="wire", event="7", level="2", text="wire text",
           when="2026/01/02 03:04:05.000"):
    return (struct.pack("!I", alert_id) + event.encode().ljust(8, b"\0")
            + level.encode().ljust(8, b"\0") + server.encode().ljust(65, b"\0")
            + module.encode().ljust(32, b"\0") + b"".ljust(24, b"\0")
            + when.encode().ljust(24, b"\0") + text.encode().ljust(512, b"\0") + bytes(3))


def sync_data(alert_id, sync_svr, reply_svr=""):
    return struct.pack("!I65s65s2xII", alert_id, sync_svr.encode(), reply_svr.encode(), 0, 0)


def udp(c, server, src, datagrams, port=PORT, dst=None, wait=0.5, hub=False, sport=None):
    if sport is None and port == PORT:
        sport = 700
    req = json.dumps({"src": src, "port": port, "dst": dst or c.address("s1", "ic1"),
                      "dport": PORT, "send": [d.hex() for d in datagrams], "wait": wait,
                      "sport": sport})
    if hub:
        job = c.hub_start(["python3", "-c", UDP, req])
        job.wait(30)
        out = job.output()
    else:
        r = c.exec(server, ["python3", "-c", UDP, req], timeout=30)
        assert r.returncode == 0, r.stderr
        out = r.stdout
    return [bytes.fromhex(json.loads(line)["data"]) for line in out.splitlines()
            if line.startswith("{")]


def listen(c, server, wait):
    """A peer on the server (its daemon stopped) that records what arrives for wait seconds."""
    req = json.dumps({"src": "0.0.0.0", "port": PORT, "dst": "", "dport": PORT, "send": [],
                      "wait": wait})
    job = c.start(server, ["python3", "-u", "-c", UDP, req])
    wait_for(lambda: "bound" in job.output() or not job.running(), 30, what="the listener's bind")
    return job


def heard(job):
    job.wait(30)
    return [bytes.fromhex(json.loads(line)["data"]) for line in job.output().splitlines()
            if line.startswith("{")]


def answer(got, seq):
    """The reply to our request of that sequence among what arrived."""
    return [d for d in got if len(d) >= 72 and struct.unpack("!I", d[8:12])[0] == seq
            and struct.unpack("!I", d[4:8])[0] & 0x10000000]


def ensure_running(c, server, running):
    if bool(daemon_pids(c, server)) == running:
        return
    if not running:
        stop(c, server)
        return
    start(c, server)
    # Settled once a record of s1 reaches it again.
    mark = f"settle {time.monotonic()}"
    tool(c, "s1", "put", "s1", "settle", 1, 4, "2026/01/02 03:04:05.000", mark)
    until(lambda: [r for r in records(c, server) if r[5] == mark], 40,
          what=f"{server} back in the distribution")


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=NETS) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp && cat > {INSTALL_PATH}/etc/mox.conf",
                   input=mox_conf(c), check=True)
            c.exec(s, [f"{BIN}/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"], check=True)
        for s in SERVERS:
            start(c, s)
        yield c


def test_process_frame(c):
    pid = daemon_pids(c, "s1")[0]
    logged(c, "s1", "alert datagrams run unkeyed")
    r = c.exec("s1", [f"{BIN}/moxaltd", "-s"])
    assert (r.returncode, r.stdout) == (0, f"moxaltd OK [pid {pid} et al] is running...\n")
    r = c.exec("s1", [f"{BIN}/moxaltd"])
    assert (r.returncode, r.stdout) == (1, f"moxaltd: already running [pid {pid}].\n")
    for args in (["-r"], ["-h", "-x"], ["--restart"]):
        r = c.exec("s1", [f"{BIN}/moxaltd", *args])
        assert r.returncode == 1 and "\nUsage: moxaltd [OPTION]\n" in r.stdout, args

    # SIGTERM to the daemon alone: status 0 and its pid file gone (the keeper is stopped
    # first so that it does not start another).
    stop(c, "s3")
    job = c.start("s3", ["sh", "-c", f"trap '' USR1; {BIN}/moxaltd; echo rc=$?"])
    wait_for(lambda: daemon_pids(c, "s3"), 20, what="moxaltd on s3")
    pidfile = f"{INSTALL_PATH}/tmp/moxaltd.pid"
    wait_for(lambda: c.exec("s3", ["test", "-s", pidfile]).returncode == 0, 10, what="pid file")
    mark = log_mark(c, "s3")
    c.exec("s3", ["kill", "-TERM", str(daemon_pids(c, "s3")[0])], check=True)
    wait_for(lambda: "rc=0" in job.output(), 15, what="moxaltd ended")
    assert c.exec("s3", ["test", "-e", pidfile]).returncode != 0
    logged(c, "s3", "Catch stopping signal 15", mark)
    r = c.exec("s3", [f"{BIN}/moxaltd", "-k"])
    assert (r.returncode, r.stdout) == (1, "ERROR: moxaltd not currently running.\n")
    r = c.exec("s3", [f"{BIN}/moxaltd", "-s"])
    assert (r.returncode, r.stdout) == (0, "moxaltd is stopped. No process\n")

    # The service switched off: status 0 and no readiness signal to the parent.
    c.exec("s3", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(c, use=0), check=True)
    try:
        r = c.exec("s3", ["python3", "-c",
                          "import signal, subprocess, sys\n"
                          "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
                          "rc = subprocess.call([sys.argv[1]])\n"
                          "print(rc, signal.SIGUSR1 in signal.sigpending())\n",
                          f"{BIN}/moxaltd"], timeout=30)
        assert r.stdout.split() == ["0", "False"], r.stdout + r.stderr
    finally:
        c.exec("s3", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(c), check=True)
    start(c, "s3")


def test_datagram_gate(c):
    # s2's daemon is stopped: the test speaks for s2 from its address and port.
    ensure_running(c, "s2", False)
    s1, s2 = c.address("s1", "ic1"), c.address("s2", "ic1")
    heartbeat = header(9, 77, 0)
    short = record(900, "s2", module="short")[:679]
    mark = log_mark(c, "s1")
    got = udp(c, "s2", s2, [
        heartbeat,                          # a whole header: answered
        header(9, 76, 0)[:71],              # one byte less: refused
        header(9, 78, 10),                  # announces more payload than it holds
        header(1, 79, 679) + short,         # a record one byte short: not stored
    ])
    assert answer(got, 77) == [header(0x10000009, 77, 0, dst=s2)]
    assert [answer(got, n) for n in (76, 78, 79)] == [[], [], []]
    for line in ("receive_data error, len = 71",
                 "length error, there was someting wrong when receiving data",
                 "the message data length is wrong, data length = 679"):
        logged(c, "s1", line, mark)
    assert not [r for r in records(c, "s1") if r[2] == "short"]
    # The valid heartbeat from a fourth namespace, an address of no configured server.
    router = c.router("ic1")
    mark = log_mark(c, "s1")
    assert answer(udp(c, None, router, [heartbeat], port=PORT + 1, hub=True), 77) == []
    logged(c, "s1", f"received message from unknown server: {router}", mark)

    # The first datagram from an unprivileged port of s1 has s1 file an alert of its own,
    # which takes s1's next id a pass of the input file later: the record below is numbered
    # after it, or the record would be a duplicate of it.
    assert answer(udp(c, "s1", s1, [heartbeat], port=40000), 77) == []
    report = f"alert datagrams from s1 ({s1}) come from port 40000"
    until(lambda: [r for r in records(c, "s1") if report in r[5]], 20, what="the port alert on s1")

    # Sequence 0 files a record as s1's own: refused from s2 and from an unprivileged port
    # of s1; from port 1023 of s1 stored and forwarded to every peer, over both
    # interconnects under one sequence.
    # Without a write time: the receiver gives it one.
    local = record(ids_of(c, "s1", "s1")[-1] + 1, "s1", module="seq0", text="filed locally")
    udp(c, "s2", s2, [header(1, 0, 680) + local], wait=0.2)
    udp(c, "s1", s1, [header(1, 0, 680) + local], port=40000, wait=0.2)
    assert not [r for r in records(c, "s1") if r[2] == "seq0"]
    peer = listen(c, "s2", 8)
    udp(c, "s1", s1, [header(1, 0, 680) + local], port=1023, wait=0.2)
    for s in ("s1", "s3"):
        until(lambda s=s: [r for r in records(c, s) if r[2] == "seq0"], 10,
                 what=f"sequence-0 record on {s}")
    copies = [d for d in heard(peer)
              if struct.unpack("!I", d[4:8])[0] == 1 and d[72 + 85:72 + 89] == b"seq0"]
    seqs = {struct.unpack("!I", d[8:12])[0] for d in copies}
    dsts = {d[16:64].rstrip(b"\0").decode() for d in copies}
    assert len(seqs) == 1 and dsts == {c.address("s2", n) for n in NETS}, (seqs, dsts)
    # The record as sent, but for the write time the receiver gave it.
    for d in copies:
        assert struct.unpack("!I", d[12:16])[0] == 680 and len(d) == 752
        assert d[72:72 + 117] == local[:117] and d[72 + 141:] == local[141:]
        assert re.fullmatch(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\0", d[72 + 117:72 + 141])
    assert len([r for r in records(c, "s3") if r[2] == "seq0"]) == 1


def test_a_local_user_of_a_peer_is_not_heard(c):
    """Without a key only root's port proves a server: a status request and a record that a
    local user of s2 sends from s2's address get no answer and file nothing; the drops are
    counted, and alerted once."""
    s2 = c.address("s2", "ic1")
    mark = log_mark(c, "s1")
    rec = record(900, "s2", module="nobody", text="filed by a local user")
    req = json.dumps({"src": s2, "port": 0, "dst": c.address("s1", "ic1"), "dport": PORT,
                      "send": [header(9, 81, 0).hex(), (header(1, 82, 680) + rec).hex()] * 3,
                      "wait": 1})
    r = c.exec("s2", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/usr/bin/python3", "-c", UDP, req], timeout=30)
    assert r.returncode == 0, r.stderr
    assert [line for line in r.stdout.splitlines() if line.startswith("{")] == []
    report = f"alert datagrams from s2 ({s2}) come from port "
    logged(c, "s1", report, mark)
    until(lambda: [x for x in records(c, "s1") if report in x[5]], 20, what="the alert on s1")
    time.sleep(1)
    assert len([x for x in records(c, "s1") if report in x[5]]) == 1
    assert not [x for x in records(c, "s1") if x[2] == "nobody"]


def test_replies_on_the_wire(c):
    """s1's replies of each payload kind, byte for byte, as a peer reads them."""
    ensure_running(c, "s2", False)
    s2 = c.address("s2", "ic1")
    if not ids_of(c, "s1", "s1", "wire"):
        tool(c, "s1", "put", "s1", "wire", 5, 2, "2026/01/02 03:04:05.000", "wire reply")
        until(lambda: ids_of(c, "s1", "s1", "wire"), 10, what="put on s1")
    top = ids_of(c, "s1", "s1")[-1]
    got = udp(c, "s2", s2, [header(5, 91, 144) + sync_data(0, "s1"), header(3, 92, 0),
                            header(7, 93, 144) + sync_data(top, "s1"),
                            header(10, 94, 4) + b"0\n\0\0"])
    # Sync data: s1's largest id of s1, with s1 as the replier.
    assert answer(got, 91) == [header(0x10000005, 91, 144, dst=s2) + sync_data(top, "s1", "s1")]
    # Server names: 65-byte fields and one NUL.
    names = answer(got, 92)
    assert len(names) == 1
    count = (len(names[0]) - 73) // 65
    assert names[0][:72] == header(0x10000003, 92, 65 * count + 1, dst=s2)
    listed = [names[0][72 + 65 * i:72 + 65 * (i + 1)].rstrip(b"\0").decode() for i in range(count)]
    assert "s1" in listed and names[0][-1:] == b"\0"
    # Record block: one filled slot, the id big-endian, the rest zero.
    block = answer(got, 93)
    assert len(block) == 1 and block[0][:72] == header(0x10000007, 93, 4024, dst=s2, r1=1)
    slot = block[0][72:1072]
    assert struct.unpack("!I", slot[:4])[0] == top
    assert slot[20:85].rstrip(b"\0") == b"s1" and slot[680:] == bytes(320)
    assert block[0][1072:] == bytes(3024)
    # Server/max-id table: the count line, one line per server, the NUL.
    table = answer(got, 94)
    assert len(table) == 1
    text = table[0][72:].rstrip(b"\0").decode()
    lines = text.split("\n")
    assert table[0][:72] == header(0x1000000a, 94, len(text) + 1, dst=s2)
    assert int(lines[0]) == len(lines) - 2 and lines[-1] == "" and f"s1 {top}" in lines


def test_distribution(c):
    ensure_running(c, "s2", True)
    tool(c, "s1", "put", "s1", "dist", 11, 2, "2026/01/02 03:04:05.000", "one alert")
    for s in ("s2", "s3"):
        until(lambda s=s: ids_of(c, s, "s1", "dist"), 5, what=f"the alert on {s}")
    assert ids_of(c, "s2", "s1", "dist") == ids_of(c, "s3", "s1", "dist") == ids_of(c, "s1", "s1", "dist")
    assert alert_change(c, "s2") >= 1
    assert len([r for r in records(c, "s2") if r[2] == "dist"]) == 1

    tool(c, "s1", "put", "s1", "burst", 12, 1, "2026/01/02 03:04:05.000", "burst", 20)
    for s in SERVERS:
        until(lambda s=s: len(ids_of(c, s, "s1", "burst")) == 20, 20, what=f"20 alerts on {s}")
    got = ids_of(c, "s3", "s1", "burst")
    assert got == list(range(got[0], got[0] + 20))
    size = c.exec("s1", ["stat", "-c", "%s", f"{LOG_DIR}/alerttmp.alt"]).stdout.strip()
    assert size == "0"

    # What a producer that died mid-append leaves: a piece of a line, dropped rather than
    # joined to the next one.
    c.exec("s1", f"printf '%0100d' 0 >> {LOG_DIR}/alerttmp.alt", check=True)
    until(lambda: "ends in a piece of 100 bytes, dropped" in daemon_log(c, "s1"), 10,
          what="the piece dropped")
    tool(c, "s1", "put", "s1", "after", 12, 1, "2026/01/02 03:04:05.000", "after the piece")
    until(lambda: [r for r in records(c, "s2") if r[2] == "after"], 10, what="the next alert")
    assert [r[5] for r in records(c, "s2") if r[2] == "after"] == ["after the piece"]


def test_resync_after_daemon_down(c):
    stop(c, "s3")
    tool(c, "s1", "put", "s1", "down", 13, 2, "2026/01/02 03:04:05.000", "while down", 10)
    until(lambda: len(ids_of(c, "s2", "s1", "down")) == 10, 20, what="s2 took them")
    start(c, "s3")
    until(lambda: first_missing(c, "s3", "s1") == first_missing(c, "s1", "s1"), 30,
             what="s3 caught up with s1's ids")
    assert len(ids_of(c, "s3", "s1", "down")) == 10


def test_resync_after_cut_links(c):
    for net in NETS:
        c.cut("s3", net)
    try:
        tool(c, "s1", "put", "s1", "cut", 14, 2, "2026/01/02 03:04:05.000", "while cut")
        # Past the drop window (ratio 1 x resend 1 x retry 3 + 1) s3 is out of touch.
        until(lambda: "send history node expired" in daemon_log(c, "s1"), 20,
                 what="s1 dropped its requests to s3")
        tool(c, "s1", "put", "s1", "cut", 14, 2, "2026/01/02 03:04:05.000", "after drop")
        until(lambda: len(ids_of(c, "s2", "s1", "cut")) == 2, 10, what="s2 took both")
    finally:
        for net in NETS:
            c.restore("s3", net)
    until(lambda: len(ids_of(c, "s3", "s1", "cut")) == 2, 40, what="s3 caught up")


def test_resync_after_lost_log(c):
    ensure_running(c, "s2", True)
    tool(c, "s2", "put", "s2", "before", 15, 2, "2026/01/02 03:04:05.000", "before loss", 3)
    for s in SERVERS:
        until(lambda s=s: len(ids_of(c, s, "s2", "before")) == 3, 20, what=f"s2's on {s}")
    stop(c, "s2")
    highest = max(ids_of(c, "s1", "s2") + ids_of(c, "s3", "s2"))
    c.exec("s2", f"rm -f {LOG_DIR}/alertlog.alt", check=True)
    start(c, "s2")
    tool(c, "s2", "put", "s2", "lost", 15, 2, "2026/01/02 03:04:05.000", "after loss")
    until(lambda: ids_of(c, "s2", "s2", "lost"), 30, what="s2 took its new alert")
    assert ids_of(c, "s2", "s2", "lost") == [highest + 1]
    theirs = set(r[0:2] for r in records(c, "s1"))
    try:
        until(lambda: theirs <= set(r[0:2] for r in records(c, "s2")), 40,
                 what="s2 regained every alert")
    except TimeoutError:
        missing = theirs - set(r[0:2] for r in records(c, "s2"))
        log = [l for l in daemon_log(c, "s2").splitlines() if "resy" in l or "ALTID" in l]
        raise AssertionError(f"missing {sorted(missing)}\n" + "\n".join(log[-80:]))


def test_alert_filed_right_after_the_log_was_lost_under_the_running_daemon(c):
    """The intake pass that finds the log gone numbers nothing until the peers have said
    which id of this server they hold: the alert is stored under the next one, not as 1
    again, which the peers would drop as known."""
    ensure_running(c, "s2", True)
    tool(c, "s2", "put", "s2", "kept", 16, 2, "2026/01/02 03:04:05.000", "before loss", 3)
    for s in SERVERS:
        until(lambda s=s: len(ids_of(c, s, "s2", "kept")) == 3, 20, what=f"s2's on {s}")
    highest = max(ids_of(c, "s1", "s2") + ids_of(c, "s3", "s2"))
    c.exec("s2", f"cd {LOG_DIR} && rm -f alertlog.alt *.idx", check=True)
    tool(c, "s2", "put", "s2", "relost", 16, 2, "2026/01/02 03:04:05.000", "after loss")
    until(lambda: ids_of(c, "s2", "s2", "relost"), 30, what="s2 took its new alert")
    assert ids_of(c, "s2", "s2", "relost") == [highest + 1], daemon_log(c, "s2")[-6000:]
    for s in ("s1", "s3"):
        until(lambda s=s: ids_of(c, s, "s2", "relost"), 30, what=f"the new alert on {s}")
        assert ids_of(c, s, "s2", "relost") == [highest + 1]


def test_writer(c):
    r = c.exec("s1", [SEND, "-t", "logprobe", "-e", "2", "writer probe"])
    assert r.returncode == 0, r.stderr
    for s in SERVERS:
        until(lambda s=s: [x for x in records(c, s) if x[2] == "logprobe"], 15,
                 what=f"the event on {s}")
    got = [x for x in records(c, "s3") if x[2] == "logprobe"][0]
    assert (got[1], got[3], got[4]) == ("s1", "2", "1")

    r = c.exec("s1", [f"{BIN}/moxalert", "--event", "-t", "forged", "-s", "s2", "-i", "3",
                      "-l", "4", "-d", "2026/01/02 03:04:05.000", "-m", "claims s2"])
    assert r.returncode == 0
    until(lambda: [x for x in records(c, "s1") if x[2] == "forged"], 10, what="forged")
    got = [x for x in records(c, "s1") if x[2] == "forged"][0]
    assert (got[1], got[4]) == ("s1", "3")
    r = c.exec("s1", [f"{BIN}/moxalert", "--event", "-t", "forged", "-l", "4", "-m", "no id"])
    assert r.returncode == 1

    c.exec("s1", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(c, use=0), check=True)
    try:
        r = c.exec("s1", [f"{BIN}/moxalert", "--event", "-t", "off", "-i", "1", "-m", "off"])
        assert r.returncode == 0
        size = c.exec("s1", ["stat", "-c", "%s", f"{LOG_DIR}/alerttmp.alt"]).stdout.strip()
        assert size == "0"
    finally:
        c.exec("s1", f"cat > {INSTALL_PATH}/etc/mox.conf", input=mox_conf(c), check=True)
