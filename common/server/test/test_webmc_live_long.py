"""The whole cluster stopped and started again through the web manager, on the running
cluster of test_webmc_live."""

from mox_harness import wait_for
from test_webmc_live import SERVERS, c, g1_on, get  # noqa: F401 (the module's cluster)


def test_cluster_stop_and_start(c):
    assert get(c, "/clusterstop.js") == (200, "ErrorCode=0\n")
    wait_for(lambda: not any(c.program_pids(s, "moxpm") for s in SERVERS), 120, interval=0.5,
             what="the cluster services stopped on both servers")
    assert get(c, "/clusterstart.js") == (200, "ErrorCode=0\n")
    wait_for(lambda: all(c.program_pids(s, "moxpm") for s in SERVERS), 120, interval=0.5,
             what="moxpm on both servers")
    wait_for(lambda: g1_on(c, "s1") in SERVERS, 120, interval=0.5, what="g1 started again")
