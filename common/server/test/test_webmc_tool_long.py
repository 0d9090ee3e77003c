"""The web manager on two simulated servers running the cluster, for what takes long or
ends the cluster: a stalled download closed while a moving one is not, a collection dropped
when its client falls silent, and "ServiceAction.js" with action type 1 (cluster shutdown)
against recording stand-ins proven before anything starts."""

import os
import re
import sys
import time

import pytest

from mox_harness import cluster, wait_for

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_webmc_tool_cluster import (  # noqa: E402
    ARCHIVE, PORT, ROOT, T_MS, collect, http, running_cluster, start_webmc, stop_webmc, text,
    wait_ready)

SERVERS = ["s1", "s2"]

@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        # Collection scripts may be held longer than a silent client is waited for.
        running_cluster(c, SERVERS, exec_s=600)
        for srv in c.srv.values():
            wait_for(lambda srv=srv: "nodemap was decided" in srv.log("rc"), 90,
                     what=f"node map on {srv.name}")
        start_webmc(c)
        yield c


# Two downloads of one archive: one read steadily for longer than the idle limit, one not
# read at all until the end; prints the bytes each got before the server closed it.
TWO_READERS = f"""
import socket, sys, time
def get(path):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(60)
    s.connect((sys.argv[1], {PORT}))
    s.sendall(("GET " + path + " HTTP/1.0\\r\\n\\r\\n").encode())
    return s
def drain(s, pause):
    n = 0
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        n += len(b)
        time.sleep(pause)
    return n
stalled = get(sys.argv[2])
slow = get(sys.argv[2])
t = time.monotonic()
slow_n = drain(slow, 0.05)
print(slow_n, drain(stalled, 0), time.monotonic() - t)
"""


def test_stalled_download_closes_moving_one_does_not(c):
    s1 = c.srv["s1"]
    conf_text = s1.read("etc/mox.conf")
    stop_webmc(c)
    s1.write("etc/mox.conf", conf_text.replace("<getfile>3</getfile>", "<getfile>120</getfile>")
             .replace("<server><logc>", "<server><timeout>4</timeout><logc>"), 0o600)
    c.exec("s2", "head -c 20M /dev/urandom > /tmp/syslog", check=True, timeout=60)
    try:
        start_webmc(c)
        task = collect(c, ["s2"])
        wait_ready(c, task)
        size = os.path.getsize(s1.path("work", "logc", "vuvadi", task, ARCHIVE))
        got = c.exec("s1", ["python3", "-c", TWO_READERS, c.address("s1", "ic1"),
                            f"/GetLogCollectResult.js?TaskID={task}"], timeout=120).stdout.split()
        slow, stalled, took = int(got[0]), int(got[1]), float(got[2])
        assert took > 8, "the moving download must outlast the idle limit to show anything"
        assert slow > size and stalled < size, (slow, stalled, size)
    finally:
        stop_webmc(c)
        c.exec("s2", "printf 'system log of s2\\n' > /tmp/syslog", check=True)
        s1.write("etc/mox.conf", conf_text, 0o600)
        start_webmc(c)


def test_silent_client_drops_collection(c):
    """A collection whose client stops asking for progress is cancelled and dropped once
    (heartbeat time-out x ratio + connect time-out + 60 s) have passed, with the values the
    settings answer reads from the cluster."""
    s1 = c.srv["s1"]
    settings = dict(line.split("=", 1) for line in text(
        c, "getconfiguration.js?VuvAdiVersion=1").splitlines() if "=" in line)
    assert int(settings["HBTimeout"]) == T_MS, settings
    limit_s = (T_MS * int(settings["Ratio"]) + int(settings["ConnectTimeout"]) + 60000) // 1000
    c.exec("s2", "touch /tmp/hold", check=True)
    try:
        task = collect(c, ["s2"])
        progress = f"GetLogCollectProgress.js?TaskID={task}"
        # The last request the client sends: the silence is counted from it.
        silent_from = time.monotonic()
        assert text(c, progress).startswith("ErrorCode=0\n")
        ticks = wait_for(lambda: re.findall(
            r"client maybe abnormal because it didn't send logcollect progress request in "
            r"time interval:(\d+)", s1.read("log/vuvadi.log.cur")), limit_s + 90, interval=1,
            what="the silent client's collection dropped")
        assert time.monotonic() - silent_from >= limit_s
        assert ticks == [str(limit_s * 100)]
    finally:
        c.exec("s2", "rm -f /tmp/hold", check=True)
    wait_for(lambda: not os.path.exists(s1.path(ROOT, task)), 120, what="task directory removed")
    assert text(c, progress) == "ErrorCode=-1\n"


def test_cluster_shutdown_action(c):
    for s in SERVERS:
        c.check_standins(s)
        assert c.recorded_actions(s) == [], s
    status, _, body = http(c, "ServiceAction.js", "ActionCount=1\nAction{1}=ActionType=1\n")
    assert (status, body) == (200, b"ErrorCode=0\n"), c.srv["s1"].read("log/vuvadi.log.cur")[-1500:]
    for s in SERVERS:
        wait_for(lambda s=s: "shutdown -h now" in c.recorded_actions(s), 120,
                 what=f"the halt of {s}")
