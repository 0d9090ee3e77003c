"""Every link of the server running g1 cut under a writer, md1 mirrored asynchronously: the
cut-off server loses the partition and stops its groups. Its md1 deactivation neither asks
the agent of the peer its node manager has declared down nor waits for the writes queued
towards that peer, which will never answer: they are marked in the bitmap at once. So the
control daemon ends within the process manager's stop wait (it used to be aborted after
it). Back, both sides have written apart; the forced copy from the survivor overwrites
every block either side marked, and both data partitions end equal."""

import time

import mdworld
from mdscenario import Run, Writer
from mox_harness import wait_for


def test_a_cut_off_server_stops_within_its_bounds(cluster, monkeypatch):
    driver = mdworld.DRIVER.replace("<syncmode>1</syncmode>", "<syncmode>0</syncmode>")
    assert driver != mdworld.DRIVER
    monkeypatch.setattr(mdworld, "DRIVER", driver)
    c = cluster(["s1", "s2"], networks=mdworld.NETS)
    run = Run(c, 0, 0, ["cut all"], log=lambda t: print(t, flush=True))
    try:
        run.start()
        run.wait_synced("s1")
        w = Writer(run, "s1", 1)
        wait_for(lambda: len(w.acks()) >= 20, 60, what="records acknowledged on s1")
        s1 = run.srv["s1"]
        logged = len(s1.read("log/pm.log.cur"))
        for net in mdworld.NETS:
            c.cut("s1", net)
        run.step("every link of s1 cut")
        cut = time.monotonic()
        wait_for(lambda: not c.running("s1"), 120, what="s1 halted after losing the partition")
        run.step(f"s1 down {time.monotonic() - cut:.1f} s after the cut")
        pm = s1.read("log/pm.log.cur")[logged:]
        assert "wait rc end" not in pm and "SIGABRT" not in pm, (
            pm[-2000:] + s1.read("log/mdadmn.log.cur")[-6000:] + s1.read("log/rc.log.cur")[-3000:])
        run.wait_active("s2")
        run.boot("s1")
        # Both sides wrote apart (s1 until its unmount, its writes acknowledged locally):
        # neither is newer by the colours, and the administrator keeps s2's data. The copy
        # overwrites on s1 what either side marked: an unmarked write of s1 would stay and
        # the data partitions would differ.
        both_red = {s: {"s1": "RED", "s2": "RED"} for s in run.servers}
        wait_for(lambda: {s: st[1] for s, st in run.statuses().items() if st} == both_red, 120,
                 interval=1, what="md1 RED/RED on both servers")
        run.force_copy("s2", discard_newer=True)
        run.check_equal("s2")
    finally:
        run.stop()
