"""libmoxpingnp inside a simulated server, pinging the peer server with moxping: Green while
the peer answers; when the peer's link is cut the resolution answer turns to 47 after
about count x interval and the status-2 notice follows only after the heartbeat time-out;
with the link back the resource is Green again and notifies 1."""

import os
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
HOST = os.path.join(BUILD, "test-bin", "pingnp-cluster-host")

CONFIG = """<root><cluster><heartbeat><timeout>3000</timeout></heartbeat></cluster>
<server name="s1"><priority>0</priority><device name="300"><info>on</info></device></server>
<server name="s2"><priority>1</priority></server>
<networkpartition><pingnp name="ping1"><device>300</device><interval>1</interval>
<timeout>1</timeout><count>2</count>
<grp name="0"><list name="0"><ip>{peer}</ip></list></grp></pingnp></networkpartition></root>
"""


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        tree = os.path.join(c.dir, "servers", "s1", "tree")
        with open(os.path.join(tree, "etc", "mox.conf"), "w") as f:
            f.write(CONFIG.format(peer=c.address("s2", "ic1")))
        yield c


def test_cut_peer_turns_red_and_is_reported_after_the_heartbeat_timeout(c):
    job = c.start("s1", [HOST, f"{INSTALL_PATH}/lib/libmoxpingnp.so", "ping1", "s2"])
    wait_for(lambda: "notify 4 ping1 1" in job.output(), 15, what="Green")
    out = job.output()
    assert "initialize 0" in out and "online 0" in out, out
    wait_for(lambda: "resolve 0" in job.output(), 5, what="answer 0 while Green")

    c.cut("s2", "ic1")
    try:
        wait_for(lambda: "resolve 47" in job.output(), 15, what="Red")
        red = time.monotonic()
        assert "notify 4 ping1 2" not in job.output()
        wait_for(lambda: "notify 4 ping1 2" in job.output(), 10, what="Red report")
        assert time.monotonic() - red > 2.0
    finally:
        c.restore("s2", "ic1")
    wait_for(lambda: job.output().count("notify 4 ping1 1") == 2, 15, what="Green again")
    pid = next(line.split()[1] for line in job.output().splitlines() if line.startswith("pid "))
    c.exec("s1", ["kill", "-TERM", pid], check=True)
    wait_for(lambda: "ended" in job.output(), 20, what="orderly end")
