"""A synchronous write held by the driver of the server running g1 (md1 on two simulated
servers under the real control daemons, no forced stop) while its peer is up but active on
md1 itself, as after a partition in which both took the group: the agent's watcher neither
marks the peer stale (a later copy from here would overwrite the peer's acknowledged
writes) nor lets the write go; the write fails, never written, and the deactivation of g1
here then ends instead of waiting for it."""

import os
import sys

import pytest

from mox_harness import wait_for

sys.path.insert(0, os.path.dirname(__file__))
from test_moxmd_held_cluster import held_conf, ports  # noqa: E402
from test_moxmd_moxrc_cluster import (  # noqa: E402
    group_cluster, logs, mounted, moxgrp, start_g1_on_s1)


@pytest.fixture(scope="module")
def nodes():
    with group_cluster(held_conf) as nodes:
        yield nodes


def test_a_write_held_while_the_peer_is_active_fails_and_the_peer_stays_unmarked(nodes):
    s1, s2 = nodes
    start_g1_on_s1(s1)
    wait_for(lambda: ports(s1) == (1, 1), 60, what="md1's N/W and I/O ports open on s1")
    # s2 took md1 over while the two did not see each other: its CP says so.
    s2.set_cp("md1", "active", 1)
    # The mirror's link lost, the heartbeats on ic2 still up: s2 stays up for s1.
    s1.c.cut("s1", "ic1")
    try:
        assert mounted(s1)
        written = s1.run(["dd", "if=/dev/urandom", "of=/mnt/md1/held", "bs=4096", "count=1",
                          "oflag=direct,dsync", "status=none"], timeout=300)
        assert written.returncode != 0, s1.agent_log()[-4000:]
        s1.wait_agent_line("held writes failed: the peer is active itself",
                           "the agent's line on the failed write")
        assert s2.cp("md1")["dirty"] == 0
        # md1 leaves s1 with the group: nothing held keeps its unmount waiting.
        r = moxgrp(s1, "-t", "g1")
        assert r.returncode == 0, r.stdout + logs(s1)
        assert not mounted(s1)
    finally:
        s1.c.restore("s1", "ic1")
