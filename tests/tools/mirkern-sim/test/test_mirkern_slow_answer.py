"""A request that the driver holds longer than the simulator's read deadline (a synchronous
write waiting for the ACK1 of a silent peer) still gets its answer: the block device in
front of the simulator sees the write end when the driver ends it, not an I/O error when
its own wait runs out."""

import time

import pytest

from mox_harness import wait_for
from test_mirkern_mirror import peer, peer_lines, solo, world  # noqa: F401 (fixtures)

ACK_TIMEOUT = 12  # beyond the 10 s within which a request has to arrive whole


@pytest.mark.parametrize("solo", [{"ack_timeout": ACK_TIMEOUT}], indirect=True)
def test_a_write_held_past_the_read_deadline_is_answered(solo):
    c, a = solo
    job = peer(c, "listen", "accept", 20000, "read-write", 20000, "sleep",
               ACK_TIMEOUT * 1000 + 3000)
    start = time.monotonic()
    assert a.sim.write(5, 8, b"\x11" * 4096) == 0
    assert time.monotonic() - start >= ACK_TIMEOUT - 0.2  # given up by its ACK1 time-out
    assert a.log().count("<event: 151> NMP5 ACK1 timeout.") == 1
    wait_for(lambda: a.diff() == 1, 20, what="the timed-out write's bit")
    # the same connection goes on serving
    assert a.diff() == 1
    peer_lines(job)
