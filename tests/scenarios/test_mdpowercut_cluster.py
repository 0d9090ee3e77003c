"""A power cut of the server running g1 under a writer of durable records, with the driver's
connection time-out at the policy's longest: the survivor's activation does not leave the
first writes of its file-system check to find out that the peer the cluster declared down
is gone, so none of its writes is sent towards it or held for it, and g1 is up there with
md1 mounted long before one connection attempt to the gone server could have ended. Every
acknowledged record is on the survivor, and once the killed server is back the repaired
mirror's data partitions are equal: what the survivor wrote alone was marked for the
recovery.

The survivor's driver may still try to reach the gone server for the answer (ACK1) to a
write that server sent just before it went: when that write's local copy ends after the
killed server's sockets closed, the answer's reconnect is refused by the server on its way
down, or waits for its return. That is the driver answering its peer, not a write of its
own looking for it, and it holds up nothing of the activation; the second case makes that
answer late on purpose."""

import time

import mdworld
import pytest
from mdscenario import Run
from mox_harness import wait_for

CONNECT_TIMEOUT = 100
# Far more than a failover takes on a loaded machine, well short of the connection time-out.
DEADLINE = 60
# The driver's own words for a write of this server that went looking for the peer (each
# part of a synchronous send, and a send refused on a closed port), or was held for it.
OWN_WRITE_SENT_OR_HELD = ("failed to send sync", "holding unmirrored writes")


# late_ms: how long the survivor's next local write (the copy of one s1 sent) waits, set
# just before the kill, so that its answer leaves after s1's sockets closed.
@pytest.mark.parametrize("late_ms", [0, 30], ids=["kill", "answer after the kill"])
def test_the_survivor_mounts_md1_without_waiting_for_the_gone_peer(cluster, monkeypatch,
                                                                    late_ms):
    driver = mdworld.DRIVER.replace("<connecttimeout>2</connecttimeout>",
                                    f"<connecttimeout>{CONNECT_TIMEOUT}</connecttimeout>")
    assert driver != mdworld.DRIVER
    monkeypatch.setattr(mdworld, "DRIVER", driver)
    c = cluster(["s1", "s2"], networks=mdworld.NETS)
    run = Run(c, 0, 0, ["kill"], log=lambda t: print(t, flush=True))
    try:
        run.start()
        run.wait_synced("s1")
        run.acknowledged_writer("s1", 20, 60)
        s2 = run.srv["s2"]
        logged = len(s2.read("log/mirkern.log"))
        if late_ms:
            s2.sim("fault", "delay", str(late_ms), "1")
        run.down("s1", "killed")
        killed = time.monotonic()
        try:
            wait_for(lambda: run.active_on("s2"), DEADLINE, interval=0.2,
                     what="g1 active on s2 with md1 mounted")
        except TimeoutError:
            raise AssertionError(
                f"g1 not up on s2 {DEADLINE} s after the kill\n" +
                s2.read("log/mirkern.log")[-3000:] + s2.read("log/mdadmn.log.cur")[-3000:]
            ) from None
        print(f"g1 with md1 on s2 {time.monotonic() - killed:.1f} s after the kill", flush=True)
        since = s2.read("log/mirkern.log")[logged:]
        for line in OWN_WRITE_SENT_OR_HELD:
            assert line not in since, since[-3000:]
        run.check_records("s2", run.writers)
        run.boot("s1")
        run.check_equal("s2")
    finally:
        run.stop()
