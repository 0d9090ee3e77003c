"""The trap listener libmoxsnmpmgr under snmpmgr-probe in a simulated server: datagram sizes,
the sender and community check against the configured BMCs, the address it listens on,
floods, start failures and a second start; datagrams sent from the other simulated server."""

import os
import re
import signal

import pytest

from mox_harness import cluster, conf, wait_for
from mox_harness.world import TESTBIN, Server

PROBE = os.path.join(TESTBIN, "snmpmgr-probe")
PORT = 16200

os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), "log_path=/opt/vek/kestravion/work/asan"]))


def send(c, server, dest, data, port=PORT):
    script = ("import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              f"s.sendto(bytes.fromhex('{data.hex()}'),('{dest}',{port}))")
    assert c.exec(server, ["python3", "-c", script]).returncode == 0


class Probe:
    def __init__(self, s, *args):
        argv = [PROBE, str(PORT), *args]
        self.job = s.c.start(s.name, argv)
        self.s = s
        wait_for(lambda: "start ret=" in self.job.output() or not self.job.running(), 40,
                 what="snmpmgr_start")

    def starts(self):
        return [int(x) for x in re.findall(r"start ret=(-?\d+)", self.job.output())]

    def signal(self, sig):
        self.s.run(["sh", "-c", f"kill -{sig} $(pidof snmpmgr-probe)"])

    def callbacks(self):
        return re.findall(r"callback size=(\d+) bytes=([0-9a-f]*)", self.job.output())

    def count(self):
        """The callbacks so far, as the probe counts them."""
        n = len(re.findall(r"callbacks=", self.job.output()))
        self.signal("USR2")
        wait_for(lambda: len(re.findall(r"callbacks=", self.job.output())) > n, 10, what="count")
        return int(re.findall(r"callbacks=(\d+)", self.job.output())[-1])

    def rss_kib(self):
        r = self.s.run(["sh", "-c", "grep VmRSS /proc/$(pidof snmpmgr-probe)/status"])
        return int(r.stdout.split()[1])

    def kill(self):
        if self.job.running():
            self.signal("KILL")
            wait_for(lambda: not self.job.running(), 30, what="probe killed")

    def end(self):
        if self.job.running():
            self.signal("TERM")
            wait_for(lambda: not self.job.running(), 60, what="probe end")
        return self.job.output()


@pytest.fixture(scope="module")
def s():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        srv = Server(c, "s1")
        srv.c.check_standins("s1")
        # room in the log for a flood's two lines a trap, before the first start sets it
        srv.write("etc/policy/snmpmgr.pol", '<?xml version="1.0" encoding="ASCII"?><root>'
                  "<snmpmgr><log><level>4</level><size>8000000</size></log></snmpmgr></root>")
        configure(srv, bmc_of_s2=True)
        srv.start_event()
        yield srv


def configure(s, bmc_of_s2, community=None):
    s2 = s.c.address("s2", "ic1")
    for n in os.listdir(s.path("log")):
        if n.startswith("snmpmgr.") and not n.endswith(".cur"):
            os.unlink(s.path("log", n))
    text = conf.mox_conf(
        conf.cluster(),
        conf.servers(["s1", "s2"], lambda n: ([(20600, s2, None)] if n == "s2" and bmc_of_s2
                                              else [])))
    if community is not None:
        text = text.replace(f"<info>{s2}</info>",
                            f"<info>{s2}</info><community>{community}</community>")
    s.write("etc/mox.conf", text)
    s.clear_logs("snmpmgr")
    for n in os.listdir(s.path("work")):
        if n.startswith("asan"):
            os.unlink(s.path("work", n))


def sanitizer_reports(s):
    return [n for n in os.listdir(s.path("work")) if n.startswith("asan")]


def whole_log(s):
    """The listener's log with the files it turned over (a flood fills several)."""
    names = sorted(n for n in os.listdir(s.path("log")) if n.startswith("snmpmgr."))
    return "".join(s.read(f"log/{n}") for n in names)


def listening(s):
    """The local addresses of the UDP sockets bound to the trap port."""
    r = s.run(["ss", "-Hlun", f"sport = :{PORT}"])
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in r.stdout.splitlines())


def trap(community):
    """An SNMP version 1 message with that community and an empty PDU."""
    body = b"\x02\x01\x00" + bytes([4, len(community)]) + community + b"\xa4\x00"
    return bytes([0x30, len(body)]) + body


def flood(c, server, dest, count, size):
    script = ("import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
              f"[s.sendto(bytes({size}),('{dest}',{PORT})) for _ in range({count})]")
    assert c.exec(server, ["python3", "-c", script], timeout=120).returncode == 0


def test_sizes_senders_and_second_start(s):
    configure(s, bmc_of_s2=True)
    p = Probe(s)
    try:
        assert p.starts() == [0], p.job.output()
        me = s.c.address("s1", "ic1")
        send(s.c, "s2", me, b"\x30" * 600)
        send(s.c, "s2", me, b"")
        send(s.c, "s2", me, b"\x30\x03\x02\x01\x00")
        wait_for(lambda: p.callbacks(), 10, what="callback")
        # the same bytes from an address that is no BMC's: this server's own
        send(s.c, "s1", me, b"\x30\x03\x02\x01\x01")
        wait_for(lambda: "not a BMC address" in s.log("snmpmgr"), 10, what="drop line")
        log = s.log("snmpmgr")
        assert "SNMP Trap receive size is too big. (600)" in log
        assert "SNMP Trap receive size is 0." in log
        assert f"trap from {me} dropped, not a BMC address: 3003020101" in log
        # a second start is refused and the first listener goes on
        p.signal("HUP")
        wait_for(lambda: len(p.starts()) == 2, 10, what="second start")
        assert p.starts() == [0, 6]
        send(s.c, "s2", me, b"\x30\x03\x02\x01\x02")
        wait_for(lambda: len(p.callbacks()) == 2, 10, what="second callback")
        assert p.callbacks() == [("5", "3003020100"), ("5", "3003020102")]
        p.signal("USR1")
        wait_for(lambda: "stop ret=" in p.job.output(), 40, what="stop")
        assert "stop ret=0" in p.job.output()
    finally:
        p.end()
    assert sanitizer_reports(s) == []


def test_listens_only_on_the_address_facing_the_bmcs(s):
    configure(s, bmc_of_s2=True)
    p = Probe(s)
    try:
        assert p.starts() == [0]
        # not on the loopback nor on any other address of the server
        assert listening(s) == [s.c.address("s1", "ic1")]
    finally:
        p.end()


def test_without_bmc_addresses_traps_are_refused(s):
    configure(s, bmc_of_s2=False)
    p = Probe(s)
    try:
        assert p.starts() == [0]
        assert "no BMC address configured: SNMP traps are refused." in s.log("snmpmgr")
        assert listening(s) == []
        send(s.c, "s2", s.c.address("s1", "ic1"), trap(b"public"))
        send(s.c, "s1", "127.0.0.1", trap(b"public"))
        assert p.count() == 0
    finally:
        p.end()


# (case, sender, datagram, taken, refusal line); the BMC's community "s3cret"
COMMUNITY = [
    ("bmc-right-community", "s2", trap(b"s3cret"), True, None),
    ("bmc-wrong-community", "s2", trap(b"public"), False, "not the BMC's community"),
    ("bmc-longer-community", "s2", trap(b"s3cret!"), False, "not the BMC's community"),
    ("bmc-no-snmp-message", "s2", b"\x30\x01\x00", False, "not the BMC's community"),
    ("outsider-right-community", "s1", trap(b"s3cret"), False, "not a BMC address"),
    ("outsider-oversized", "s1", b"\x30" * 600, False, "not a BMC address"),
    ("outsider-empty", "s1", b"", False, "not a BMC address"),
]


def test_community_of_the_bmc(s):
    configure(s, bmc_of_s2=True, community="s3cret")
    p = Probe(s)
    try:
        assert p.starts() == [0]
        me = s.c.address("s1", "ic1")
        for name, sender, data, taken, line in COMMUNITY:
            s.clear_logs("snmpmgr")
            before = p.count()
            if taken:
                send(s.c, sender, me, data)
                wait_for(lambda: p.count() == before + 1, 10, what=name)
                continue

            def refused():
                # a refusal is logged at most once a second: sent again until it is
                send(s.c, sender, me, data)
                return line in s.log("snmpmgr")
            wait_for(refused, 10, interval=0.2, what=f"{name}: {line}")
            assert p.count() == before, name
    finally:
        p.end()
    assert sanitizer_reports(s) == []


# (case, sender): a flood from the configured BMC and from an address that is no BMC's
FLOODS = [("from-the-bmc", "s2"), ("from-an-outsider", "s1")]


@pytest.mark.parametrize("name,sender", FLOODS, ids=[f[0] for f in FLOODS])
def test_flood_keeps_memory_and_log_bounded(s, name, sender):
    configure(s, bmc_of_s2=True)
    # slow callbacks, so that what the flood sends piles up behind them
    p = Probe(s, "--block", "2", "--quiet")
    try:
        assert p.starts() == [0]
        me = s.c.address("s1", "ic1")
        before = p.rss_kib()
        flood(s.c, sender, me, 5000, 400)
        if sender == "s2":
            def dropped():
                # the socket's own buffer may drop what the listener does not take in time:
                # the flood goes on until the queue is full
                if "trap queue full" not in whole_log(s):
                    flood(s.c, sender, me, 2000, 400)
                return "trap queue full" in whole_log(s)
            wait_for(dropped, 60, interval=0.2, what="drop line",
                     detail=lambda: str(os.listdir(s.path("log"))) + whole_log(s)[-1000:])
        else:
            def counted():
                # refusals are logged at most once a second: one more brings the count out
                send(s.c, "s1", me, b"\x30\x00")
                log = whole_log(s)
                return (any(int(n) >= 1000 for n in re.findall(r"\((\d+) refused\)", log))
                        or log.count("not a BMC address") >= 1000)
            wait_for(counted, 30, interval=0.2, what="refusals counted")
        grown = p.rss_kib() - before
        log = whole_log(s)
        # one line a burst of drops, at most one a second for refusals
        assert log.count("trap queue full") <= 1, name
        assert log.count("not a BMC address") < 100, name
        assert grown < 16 * 1024, f"{name}: VmRSS grew by {grown} KiB"
    finally:
        p.kill()


def test_start_failures(s):
    configure(s, bmc_of_s2=True)
    first = Probe(s)
    try:
        assert first.starts() == [0]
        # the port is taken by the first listener's process
        r = s.run(["sh", "-c", f"{PROBE} {PORT} & sleep 3; kill -TERM $!; wait"])
        assert "start ret=4" in r.stdout, r.stdout + r.stderr
        assert "bmcmon_monitor(snmpmgr) bind error." in s.log("snmpmgr")
    finally:
        first.end()
    r = s.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               "sh", "-c", f"{PROBE} {PORT + 1} & sleep 3; kill -TERM $!; wait"])
    assert "start ret=1" in r.stdout, r.stdout + r.stderr
