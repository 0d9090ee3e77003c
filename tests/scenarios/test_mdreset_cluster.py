"""A partition in which the server running g1 keeps it and resets its peer through the
peer's BMC: the peer dies while this side's mirror link is down, so nothing tells this
side's driver that the peer's end of their connections is gone. When the link returns
and the reset server boots, md1 is GREEN/GREEN again as soon as after a kill, with both
data partitions equal and every acknowledged record intact."""

import time

from mox_harness import wait_for
from mdscenario import Run

# A kill's repair takes 7-28 s from the killed server's boot here (loaded machine); a reset
# once took 60 s and more, every time the side that kept g1 had been cut off.
KILL_BOUND = 35


def test_reset_peer_mirrors_again_as_soon_as_after_a_kill(cluster):
    c = cluster(["s1", "s2"], networks=["ic1", "ic2", "mgmt"])
    run = Run(c, 1, 1, ("partition forced",), each=True, log=lambda t: print(t, flush=True))
    try:
        run.start()
        run.wait_synced("s1")
        w = run.acknowledged_writer("s1", 8, 60)
        # Only s1 can force its peer off: the partition's winner is the side it cut off.
        run.bmcs["s1"].refuse()
        for net in ("ic1", "ic2"):
            c.cut("s1", net)
        run.step("s1's interconnects cut, the router still reached")
        wait_for(lambda: not c.running("s2"), 120, what="s2 reset through its BMC")
        assert run.active_on("s1")
        alone = len(w.acks())
        wait_for(lambda: len(w.acks()) >= alone + 8, 60, what="s1 writing alone")
        for net in ("ic1", "ic2"):
            c.restore("s1", net)
        run.bmcs["s1"].refuse(False)
        run.boot("s2")
        began = time.monotonic()
        run.wait_green()
        took = time.monotonic() - began
        run.step(f"md1 GREEN/GREEN {took:.1f} s after s2's cluster was up")
        assert took <= KILL_BOUND, (took, run.steps,
                                    run.srv["s1"].read("log/mdadmn.log.cur")[-6000:])
        assert run.active_on("s1")
        run.check_equal("s1")
    finally:
        run.stop()
