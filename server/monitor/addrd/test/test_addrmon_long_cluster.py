"""Slow and time-bound cases of the resident address monitors' frame in simulated server
s1 beside s3's named: the pid handshake without a monitor row, the delay alert, and a
worker given up after its wait in the one-cycle way."""

import os
import time

import pytest

from addrworld import BIN, INSTALL_PATH, ZONE, AddrServer, Neighbour, ddns_resource, monitor
from mox_harness import cluster, wait_for

SLOW_LOOKUP = f"""#!/bin/sh
sleep "$(cat {INSTALL_PATH}/work/lookup.delay)"
exec nslookup "$@"
"""


@pytest.fixture(scope="module")
def world():
    with cluster(["s1", "s2", "s3"], networks=["ic1"]) as c:
        s1 = AddrServer(c, "s1")
        s1.prepare()
        s1.shm("mon", "ddnsw", "ddnsw1")
        s1.write("work/nslookup-slow", SLOW_LOOKUP, 0o755)
        s1.write("work/resolv.conf", "nameserver 198.18.1.3\n")
        s1.run(["mount", "--bind", f"{INSTALL_PATH}/work/resolv.conf", "/etc/resolv.conf"],
               check=True)
        n = Neighbour(c)
        n.start_named()
        s1.neighbour = n
        yield s1
        s1.kill_programs(["moxddnsw"])


def conf(s, way, timeout, margin, delay, interval=30):
    s.write("work/lookup.delay", f"{delay}\n")
    s.configure(resources=ddns_resource(),
                monitors=monitor("ddnsw", "ddnsw1", "ddns1", way=way, interval=interval,
                                 timeout=timeout, margin=margin,
                                 params={"nslookup/path": f"{INSTALL_PATH}/work/nslookup-slow",
                                         "ping/dnssvtimeout": 1, "ping/ddnsnametimeout": 1}))


def ddnsw(s):
    return s.run([f"{BIN}/moxddnsw", "--monitor", "-n", "ddnsw1"], timeout=120)


def test_a_worker_past_its_wait_is_given_up_cleanly(world):
    s1 = world
    # A margin above the time-out leaves one second of waiting.
    conf(s1, way=0, timeout=2, margin=5, delay=4)
    begin = time.monotonic()
    r = ddnsw(s1)
    took = time.monotonic() - begin
    assert r.returncode == 92, r
    assert took < 4, took
    assert s1.row("ddnsw", "ddnsw1")["descript"] == "Time out."
    assert "Sanitizer" not in r.stderr, r.stderr
    assert s1.run(["pgrep", "-f", "nslookup-slow"]).returncode == 1
    # The quick cycle finds the name registered: three short commands well within the second.
    s1.neighbour.nsupdate(f"update add h1.{ZONE}. 10 A 198.18.1.1")
    conf(s1, way=0, timeout=2, margin=5, delay=0)
    s1.clear_log("ddnsw")
    r = ddnsw(s1)
    assert r.returncode == 0, (r, s1.log("ddnsw"))
    assert s1.row("ddnsw", "ddnsw1")["descript"] == "Success."


def test_starter_without_a_monitor_row_gives_up_after_25_polls(world):
    s1 = world
    conf(s1, way=1, timeout=30, margin=1, delay=0)
    s1.shm("rmmon", "ddnsw", "ddnsw1")
    try:
        begin = time.monotonic()
        r = ddnsw(s1)
        assert r.returncode == 1, r
        assert 24 <= time.monotonic() - begin < 60
        assert "shmrm_getmonpid() timeout(" in s1.log("ddnsw"), os.listdir(s1.path("log"))
        wait_for(lambda: not s1.pids("moxddnsw"), 40, what="child ended")
    finally:
        s1.shm("mon", "ddnsw", "ddnsw1")


def test_slow_cycle_raises_the_delay_alert_once(world):
    s1 = world
    # Delay rate 80 of 10 seconds: a cycle of 8 to 10 seconds is late but in time; this one
    # takes 9 seconds and a little more, with room on both sides for a loaded machine.
    conf(s1, way=1, timeout=11, margin=1, delay=9, interval=3)
    s1.write("work/events.log", "")
    s1.shm("set", "ddnsw", "ddnsw1", "monret", "100")
    assert ddnsw(s1).returncode == 0
    wait_for(lambda: [e for e in s1.events() if e[0] == "1"], 60, what="delay event")
    pid = int(s1.row("ddnsw", "ddnsw1")["monpid"])
    s1.run(["kill", "-USR1", str(pid)], check=True)
    wait_for(lambda: not s1.pids("moxddnsw"), 30, what="daemon end")
    assert "delay. (" in s1.log("ddnsw")
    assert [e[0] for e in s1.events()].count("1") == 1
