"""The trap listener libmoxsnmpmgr under snmpmgr-probe in a simulated server: datagram sizes,
the sender check against the configured BMC addresses, start failures and a second start;
datagrams sent from the other simulated server."""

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
        configure(srv, bmc_of_s2=True)
        srv.start_event()
        yield srv


def configure(s, bmc_of_s2):
    s2 = s.c.address("s2", "ic1")
    s.write("etc/mox.conf", conf.mox_conf(
        conf.cluster(),
        conf.servers(["s1", "s2"], lambda n: ([(20600, s2, None)] if n == "s2" and bmc_of_s2
                                              else []))))
    s.clear_logs("snmpmgr")
    for n in os.listdir(s.path("work")):
        if n.startswith("asan"):
            os.unlink(s.path("work", n))


def sanitizer_reports(s):
    return [n for n in os.listdir(s.path("work")) if n.startswith("asan")]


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
        # the same bytes from an address that is no BMC's
        send(s.c, "s1", "127.0.0.1", b"\x30\x03\x02\x01\x01")
        wait_for(lambda: "not a BMC address" in s.log("snmpmgr"), 10, what="drop line")
        log = s.log("snmpmgr")
        assert "SNMP Trap receive size is too big. (600)" in log
        assert "SNMP Trap receive size is 0." in log
        assert "trap from 127.0.0.1 dropped, not a BMC address: 3003020101" in log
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


def test_without_bmc_addresses_any_sender_is_taken(s):
    configure(s, bmc_of_s2=False)
    p = Probe(s)
    try:
        assert p.starts() == [0]
        assert "no BMC address configured" in s.log("snmpmgr")
        send(s.c, "s2", s.c.address("s1", "ic1"), b"\x01")
        send(s.c, "s1", "127.0.0.1", b"\x02")
        wait_for(lambda: len(p.callbacks()) == 2, 10, what="callbacks")
    finally:
        p.end()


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
