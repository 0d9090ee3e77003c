"""The API client between simulated servers with two interconnects each: the interconnect
a request takes follows the node-manager segment, the socket is bound to this server's own
address on it, and a silent peer gives the time-out and leaves the handle unusable."""

import os
import re

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
CLI = f"{BUILD}/test-bin/moxapicl_cli"
HOST = f"{BUILD}/test-bin/moxapisv_host"
SERVERS = ["s1", "s2", "s3"]
NETWORKS = ["ic1", "ic2"]
PORT = 29301
TOUT = 2

# Policies other parts of the system install later; present here only if missing.
MISSING_POLICIES = {
    "lanhb": "<root><lanhb><useapi>1</useapi></lanhb></root>\n",
    "trnsv": "<root><trnsv><log><level>4</level></log></trnsv></root>\n",
    "reg": "<root><reg><evttime>1</evttime></reg></root>\n",
}


def mox_conf(c):
    servers = ""
    for i, s in enumerate(SERVERS):
        servers += (f'<server name="{s}"><priority>{i}</priority>'
                    f'<device id="0"><info>{c.address(s, "ic1")}/24</info></device>'
                    f'<device id="1"><info>{c.address(s, "ic2")}/24</info></device></server>')
    return ("<?xml version=\"1.0\"?>\n<root><all><edition>X</edition><version>1.0.0</version></all>"
            f"<cluster><api><port>{PORT}</port><timeout>{TOUT}</timeout></api>"
            "<trns><port>29302</port></trns>"
            f"<heartbeat><timeout>{conf.HBTO}</timeout></heartbeat></cluster>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb>'
            '<lanhb name="lanhb2"><priority>1</priority><device>1</device></lanhb></heartbeat>'
            f"{servers}</root>\n")


def start_host(c, server, script):
    path = f"/tmp/api-{server}.script"
    c.exec(server, f"cat > {path}", input=script, check=True)
    job = c.start(server, [HOST, "--script", path, "--port", str(PORT), "--maxsv", "3",
                           "--myindex", str(SERVERS.index(server)), "--allow", "198.18.0.0/15"])
    wait_for(lambda: "ready" in job.output(), 10, what=f"API test host on {server}")
    return job


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=NETWORKS) as c:
        conf_xml = mox_conf(c)
        for s in SERVERS:
            c.exec(s, f"cat > {INSTALL_PATH}/etc/mox.conf", input=conf_xml, check=True)
            for name, text in MISSING_POLICIES.items():
                pol = f"{INSTALL_PATH}/etc/policy/{name}.pol"
                c.exec(s, f"test -e {pol} || cat > {pol}", input=text, check=True)
        names = "11 0 names " + " ".join(SERVERS) + "\n"
        start_host(c, "s2", names + "3 0x55\n")
        start_host(c, "s3", names + "3 0 delay=30000\n")  # answers long after the time-out
        c.exec("s1", [CLI, "nm-up"], check=True)
        yield c


def cli(c, *args):
    r = c.exec("s1", [CLI, *args], timeout=60)
    return r.stdout + r.stderr


def test_request_follows_the_interconnect_status(c):
    out = cli(c, "s2", "grp_start", "g")
    assert "via 198.18.1.1>198.18.1.2" in out, out
    assert "grp_start 0x55" in out, out  # the server's status, passed through

    c.exec("s1", [CLI, "nm-set", "lanhb", "lanhb1", "1", "3"], check=True)
    c.cut("s1", "ic1")  # nothing can pass the first interconnect any more
    try:
        out = cli(c, "s2", "grp_start", "g")
        assert "via 198.18.2.1>198.18.2.2" in out, out
        assert "grp_start 0x55" in out, out
        out = cli(c, "-w", "s2", "grp_start", "g")
        assert "grp_start 0x55" in out, out

        c.exec("s1", [CLI, "nm-set", "lanhb", "lanhb2", "1", "9"], check=True)
        assert "connect 0x1000011" in cli(c, "s2", "grp_start", "g")
    finally:
        c.restore("s1", "ic1")
        for name in ("lanhb1", "lanhb2"):
            c.exec("s1", [CLI, "nm-set", "lanhb", name, "1", "1"], check=True)
    assert "via 198.18.1.1>198.18.1.2" in cli(c, "s2", "grp_start", "g")


def test_silent_peer_times_out_and_the_handle_fails_at_once(c):
    out = cli(c, "s3", "grp_start", "g", ",", "grp_start", "g")
    calls = re.findall(r"grp_start (0x[0-9a-f]+) (\d+) ms", out)
    assert [code for code, _ in calls] == ["0x100000d", "0x100000c"], out
    assert int(calls[0][1]) >= TOUT * 1000 - 100, out  # after the set time
    assert int(calls[1][1]) < TOUT * 1000, out  # without waiting again
