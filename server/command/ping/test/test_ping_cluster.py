"""moxping inside simulated servers: loopback of both families and a peer answer with 0;
a peer whose link is cut gives 1 within N + 1 seconds; one live target among several is
enough; bad usage and unknown names give 2 without sending."""

import pytest

from mox_harness import INSTALL_PATH, cluster

PING = f"{INSTALL_PATH}/bin/moxping"


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        yield c


def ping(c, *args):
    return c.exec("s1", [PING, *args], timeout=30)


def timed_ping(c, *args):
    """The run and its seconds on the server's own clock: entering the server (nsenter,
    the harness's own side) is no part of the measured span."""
    r = c.exec("s1", ["sh", "-c", 'a=$(date +%s.%N); "$@"; rc=$?; b=$(date +%s.%N); '
                      'echo "span $a $b" >&2; exit $rc', "sh", PING, *args], timeout=30)
    a, b = r.stderr.splitlines()[-1].split()[1:]
    return r, float(b) - float(a)


def test_answering_targets_give_0(c):
    peer = c.address("s2", "ic1")
    for target in ("127.0.0.1", "::1", peer, "localhost"):
        r = ping(c, "-c", "3", target)
        assert r.returncode == 0, (target, r.stdout, r.stderr)
        assert f"from {target}" in r.stdout


def test_one_live_target_among_several_gives_0(c):
    r = ping(c, "-c", "2", "198.18.1.99", c.address("s2", "ic1"), "198.18.1.98")
    assert r.returncode == 0, r.stderr


@pytest.mark.timed
def test_cut_peer_is_silent_within_count_plus_one_seconds(c):
    peer = c.address("s2", "ic1")
    c.cut("s2", "ic1")
    try:
        for count in (1, 3):
            # Starting the program costs time of its own on a loaded machine: a run
            # refused at once measures it just before.
            refused, overhead = timed_ping(c, "-c", "0", peer)
            assert refused.returncode == 2
            r, took = timed_ping(c, "-c", str(count), peer)
            assert r.returncode == 1, (count, r.stdout, r.stderr)
            assert count - 0.5 < took and took - overhead < count + 1, (count, took, overhead)
    finally:
        c.restore("s2", "ic1")


@pytest.mark.parametrize("args", [
    ["-c", "0", "127.0.0.1"],
    ["-c", "x", "127.0.0.1"],
    ["-c", "3"],
    [],
    ["127.0.0.1"],
    ["-c", "3", "-x"],
    ["-x", "127.0.0.1"],
    ["-c", "3", "127.0.0.1", "-i"],
    ["-c", "3", "no-such-host.invalid"],
])
def test_no_verdict_gives_2(c, args):
    r = ping(c, *args)
    assert r.returncode == 2, (args, r.stdout, r.stderr)
    assert r.stdout == ""


def test_unprivileged_user_pings_through_the_datagram_socket(c):
    # Without root the raw socket is refused; the ICMP datagram socket is open only to the
    # groups the (per network namespace) ping_group_range admits.
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PING, "-c", "2"]
    peer = c.address("s2", "ic1")
    c.exec("s1", ["sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"], check=True)
    try:
        for target in ("127.0.0.1", "::1", peer):
            r = c.exec("s1", nobody + [target], timeout=30)
            assert r.returncode == 0, (target, r.stdout, r.stderr)
            assert f"from {target}" in r.stdout
        c.exec("s1", ["sysctl", "-qw", "net.ipv4.ping_group_range=1 0"], check=True)
        r = c.exec("s1", nobody + ["127.0.0.1"], timeout=30)
        assert r.returncode == 2, (r.stdout, r.stderr)  # no socket: no verdict
    finally:
        c.exec("s1", ["sysctl", "-qw", "net.ipv4.ping_group_range=1 0"])
