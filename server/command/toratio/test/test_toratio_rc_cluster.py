"""moxtoratio -s against the real control daemon under the real process manager: the ratio
it prints is the one kept in the common segment, read through the cluster information
record moxrc returns."""

import os
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "process", "rc", "test"))
from rcworld import PMPROBE, Server, group, mox_conf, prepare, wait_running  # noqa: E402

S = "s1"
# What the daemon's cluster information record is built from.
CLUSTER_INFO = ("<heartbeat><timeout>5000</timeout><interval>1000</interval>"
                "<port><recv>29003</recv></port></heartbeat><bootwait>0</bootwait><haltp>0</haltp>")


@pytest.fixture(scope="module")
def srv():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        s = Server(c, S)
        conf = mox_conf(c, [S], groups=group("g1"))
        prepare(s, conf.replace("<heartbeat><timeout>5000</timeout></heartbeat>", CLUSTER_INFO))
        s.start_event()
        s.start_pm()
        wait_running(s)
        yield s
        s.stop_cluster()


def test_present_ratio_comes_from_the_daemon(srv):
    r = srv.run([f"{INSTALL_PATH}/bin/moxtoratio", "-s"])
    assert (r.stdout, r.returncode) == ("present toratio : 1\n", 0)
    srv.run([PMPROBE, "ratio", "4"], check=True)
    r = srv.run([f"{INSTALL_PATH}/bin/moxtoratio", "-s"])
    assert (r.stdout, r.returncode) == ("present toratio : 4\n", 0)


def restart_rc(srv, conf):
    """moxrc started again by its slot's recovery, reading `conf`."""
    srv.write("etc/mox.conf", conf)
    srv.clear_logs("rc")
    old = srv.pids("moxrc")
    srv.run(["kill", "-9", *map(str, old)], check=True)
    wait_for(lambda: srv.pids("moxrc") not in ([], old) and "initialize complete" in srv.log("rc"),
             60, what="moxrc restarted")


def test_present_ratio_needs_the_stall_setting(srv):
    # The cluster information the ratio travels in is refused by the daemon as a
    # configuration error without "/root/cluster/haltp"; the command says so.
    conf = srv.read("etc/mox.conf")
    try:
        restart_rc(srv, conf.replace("<haltp>0</haltp>", ""))
        r = srv.run([f"{INSTALL_PATH}/bin/moxtoratio", "-s"])
        assert (r.stdout, r.returncode) == (
            "Invalid configuration file.\n"
            "Create valid cluster configuration data by using the configuration tool.\n", 5)
    finally:
        restart_rc(srv, conf)
    r = srv.run([f"{INSTALL_PATH}/bin/moxtoratio", "-s"])
    assert r.returncode == 0, r.stdout
