"""moxaltd on two simulated servers that hold a cluster key, over real UDP: every datagram
carries the trailer (the mark and the HMAC-SHA-256 of header and payload under the key),
new alerts still reach the peer, and what comes from a server's address without the key
(no trailer, a trailer under another key, bytes after a valid one) is dropped."""

import hashlib
import hmac
import os
import struct
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, conf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_altd_cluster import (BIN, PORT, SETTINGS, answer, daemon_log, daemon_pids,  # noqa: E402
                               header, record, records, tool, udp, until)

SERVERS = ["s1", "s2"]
NETS = ["ic1", "ic2"]
KEY = b"the key both servers hold\n"
KEYFILE = f"{INSTALL_PATH}/etc/hb.key"
MARK = b"altmac1\0"


def keyed(datagram, key=KEY):
    return datagram + MARK + hmac.new(key, datagram, hashlib.sha256).digest()


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=NETS) as c:
        keyed_cluster = conf.cluster(name="alt").replace(
            "</heartbeat>", f"<keyfile>{KEYFILE}</keyfile></heartbeat>", 1)
        text = conf.mox_conf(keyed_cluster, conf.servers(SERVERS, conf.lan_devices(c, SERVERS, NETS)),
                             SETTINGS.format(use=1))
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp && cat > {INSTALL_PATH}/etc/mox.conf",
                   input=text, check=True)
            c.exec(s, f"umask 077 && cat > {KEYFILE}", input=KEY.decode(), check=True)
            c.exec(s, [f"{BIN}/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"], check=True)
        for s in SERVERS:
            r = c.exec(s, [f"{BIN}/moxcl", "-s", "--alert", "--local"], timeout=90)
            assert r.returncode == 0, r.stdout + r.stderr
            until(lambda s=s: daemon_pids(c, s), 20, what=f"moxaltd on {s}")
        yield c


def test_keyed_datagrams_land_and_forged_ones_are_dropped(c):
    for s in SERVERS:
        assert f"keyed check of alert datagrams on(key file:{KEYFILE})" in daemon_log(c, s)
        assert "run unkeyed" not in daemon_log(c, s)
    # The daemons' own traffic is keyed: a new alert of s1 reaches s2.
    tool(c, "s1", "put", "s1", "keyed", 11, 2, "2026/01/02 03:04:05.000", "keyed alert")
    until(lambda: [r for r in records(c, "s2") if r[2] == "keyed"], 20, what="the alert on s2")

    # s2's daemon stopped, the test speaks for s2 from its address and port: heartbeats with
    # every kind of trailer; only the keyed one is answered, and the answer is keyed too.
    r = c.exec("s2", [f"{BIN}/moxcl", "-t", "--alert", "--local"], timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    until(lambda: not daemon_pids(c, "s2"), 20, what="moxaltd on s2 ended")
    s2 = c.address("s2", "ic1")
    cases = [
        (51, lambda d: d, False),                                      # no trailer
        (52, lambda d: keyed(d, b"another key\n"), False),             # another key
        (53, lambda d: keyed(d)[:-1], False),                          # cut short
        (54, lambda d: keyed(d) + b"\0", False),                       # a byte after it
        (55, lambda d: keyed(d)[:72] + MARK + bytes(32), False),       # a zero MAC
        (56, lambda d: keyed(d), True),
    ]
    mark = len(daemon_log(c, "s1"))
    got = udp(c, "s2", s2, [make(header(9, seq, 0)) for seq, make, _ in cases])
    for seq, _, served in cases:
        want = [keyed(header(0x10000009, seq, 0, dst=s2))] if served else []
        assert answer(got, seq) == want, seq
    log = daemon_log(c, "s1")[mark:]
    assert log.count(f"received an unkeyed or forged message from {s2}, dropped") == 5, log

    # A record forged from s2's address without the key files nothing on s1; the same
    # record keyed is filed.
    for datagram, filed in ((header(1, 60, 680) + record(1, "s2", module="forged"), False),
                            (keyed(header(1, 61, 680) + record(1, "s2", module="signed")), True)):
        module = "signed" if filed else "forged"
        udp(c, "s2", s2, [datagram], wait=0.2)
        if filed:
            until(lambda: [r for r in records(c, "s1") if r[2] == module], 10,
                  what="the keyed record filed")
    assert not [r for r in records(c, "s1") if r[2] == "forged"]


def test_a_mended_key_file_is_taken_by_the_running_daemon(c):
    # The daemon runs on under its keeper: a key file mended in place (as long as before,
    # its time kept as a copy that keeps times leaves it) was never read again.
    r = c.exec("s2", [f"{BIN}/moxcl", "-t", "--alert", "--local"], timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    until(lambda: not daemon_pids(c, "s2"), 20, what="moxaltd on s2 ended")
    mended = b"the key both servers HOLD\n"
    assert len(mended) == len(KEY)
    c.exec("s1", f"cp -p {KEYFILE} {KEYFILE}.old && cat > {KEYFILE} && "
                 f"touch -r {KEYFILE}.old {KEYFILE}", input=mended.decode(), check=True)
    s2 = c.address("s2", "ic1")
    try:
        got = udp(c, "s2", s2, [keyed(header(9, 71, 0)), keyed(header(9, 72, 0), mended)])
        assert answer(got, 71) == []
        assert answer(got, 72) == [keyed(header(0x10000009, 72, 0, dst=s2), mended)]
    finally:
        c.exec("s1", f"cat {KEYFILE}.old > {KEYFILE} && rm -f {KEYFILE}.old")
