"""Message-receive monitors under the real resource monitor in a cluster of real daemons on
two simulated servers: moxrm makes the monitors' rows from the configuration alone, and a
notice recovers the monitor's group, through libmoxmm (the outside library's message) and
through the transaction server (moxrexec --notice)."""

import os
import sys

import pytest

from mox_harness import cluster, wait_for

from mmworld import KEY, CTL, mm_policy

TESTS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "tests")
sys.path[:0] = [os.path.join(TESTS, "scenarios"), os.path.join(TESTS, "admin")]
import readme  # noqa: E402
from moxworld import BIN, PMPROBE, Group, Server, mox_conf  # noqa: E402

SERVERS = ["s1", "s2"]
NETWORKS = ["ic1"]


def readme_monitor(name, obj, target, restart, fo):
    """The README's message-receive monitor, with this test's names, thresholds and a first
    wait of 2 s."""
    line = readme.code_lines('<types name="mrw"/>')[0].removeprefix('<types name="mrw"/>')
    for old, value in (('name="mrw1"', f'name="{name}"'), ("hardware", obj), (">T<", f">{target}<"),
                       ("failover1", "g1"), ("<timeout>30<", "<timeout>2<"),
                       ("<restart>0<", f"<restart>{restart}<"), ("<fo>1<", f"<fo>{fo}<")):
        assert line.count(old) == 1, (old, line)
        line = line.replace(old, value)
    return line


# mfo fails g1 over on the outside library's message about T; mre restarts g1 on a notice
# sent by moxrexec.
MONITORS = (readme_monitor("mfo", "hardware", "T", restart=0, fo=1)
            + readme_monitor("mre", "cat1", "key1", restart=1, fo=0))


def rows(srv):
    r = srv.run([PMPROBE, "monitors"])
    assert r.returncode == 0, r.stderr
    out = {}
    for line in r.stdout.splitlines():
        f = dict(x.split("=", 1) for x in line.split(" ") if "=" in x)
        if "name" in f:
            out[f["name"]] = f
    return out


def status(srv, name):
    return rows(srv).get(name, {}).get("status")


def logs(srv):
    """What tells why a wait failed: each server's records and its daemons' last lines."""
    def detail():
        out = []
        for s in srv.values():
            out.append(f"--- {s.name} records {s.records()}")
            for module in ("rc", "rm", "mm", "trnsv"):
                out.append(f"--- {s.name} {module}\n" + s.log(module)[-3000:])
        return "\n".join(out)
    return detail


def r1_runs(srv, op):
    return [r for r in srv.records() if r[2:5] == ("end", op, "r1")]


@pytest.fixture(scope="module")
def world():
    with cluster(SERVERS, networks=NETWORKS) as c:
        srv = {s: Server(c, s) for s in SERVERS}
        conf = mox_conf(c, SERVERS, 3000, [Group("g1", ["r1"])])
        conf = conf.replace("</root>", f'<monitor><types name="mrw"/>{MONITORS}</monitor></root>')
        for s in SERVERS:
            srv[s].prepare(conf)
            srv[s].write("etc/policy/mm.pol", mm_policy(level=4))
        for s in SERVERS:
            srv[s].start_cluster()
        for s in SERVERS:
            srv[s].wait_ready()
        # g1 starts by itself on s1, the first server of its policy
        wait_for(lambda: srv["s1"].grp_current("g1") == "s1" and r1_runs(srv["s1"], "active"),
                 120, what="g1 on s1", detail=logs(srv))
        yield c, srv


def test_notices_recover_the_group_of_configured_monitors(world):
    c, srv = world
    s1, s2 = srv["s1"], srv["s2"]
    # The rows are moxrm's, normal once its threads have passed their first wait.
    for s in (s1, s2):
        for name in ("mfo", "mre"):
            wait_for(lambda: status(s, name) == "1", 60, what=f"{name} normal on {s.name}",
                     detail=logs(srv))

    s1.run([CTL, "--key", KEY, "send", "T", "disk failed", "--action", "1", "--seq", "1"],
           check=True)
    wait_for(lambda: status(s1, "mfo") == "257", 30, what="mfo failed on s1", detail=logs(srv))
    wait_for(lambda: s2.grp_current("g1") == "s2" and r1_runs(s2, "active"), 120,
             what="g1 failed over to s2", detail=logs(srv))
    assert r1_runs(s1, "deactive")
    assert rows(s1)["mfo"]["curfo"] == "1"
    assert status(s2, "mfo") == "1"

    starts = len(r1_runs(s2, "active"))
    r = s1.run([f"{BIN}/moxrexec", "--notice", "mre", "-h", c.address("s2", "ic1")], timeout=120)
    assert (r.returncode, r.stdout) == (
        0, f"MRW_NOTICE {c.address('s2', 'ic1')} : Success \n  mre\t: Restart[Success]\n"), \
        r.stdout + r.stderr
    wait_for(lambda: len(r1_runs(s2, "active")) > starts, 120, what="g1 restarted on s2",
             detail=logs(srv))
    assert r1_runs(s2, "deactive") and s2.grp_current("g1") == "s2"
    assert status(s2, "mre") == "257"
    assert "rm_xml_getmonrsc() failed" not in s1.log("rm") + s2.log("rm")
