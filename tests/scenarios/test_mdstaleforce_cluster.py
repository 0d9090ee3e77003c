"""A forced copy asked from the stale side of a RED/RED mirror. s1 is killed under g1, g1
moves to s2, a writer of durable records acknowledges its records on s2 alone, s2 is killed
too, and both come back: neither can tell the direction from the colours, only from the
last update times each side keeps. `moxmdctrl --force s1 md1` would copy s1's older data
over s2's and erase what s2 acknowledged: it is refused, naming the newer side and the word
that takes the loss, and nothing is copied. The copy from s2 then repairs the mirror with
every acknowledged record intact."""

from mdscenario import Run
from mdworld import BIN, NETS
from mox_harness import wait_for

RECORDS = 60


def test_a_forced_copy_from_the_older_side_is_refused(cluster):
    c = cluster(["s1", "s2"], networks=NETS)
    run = Run(c, 0, 0, ["kill"], log=lambda t: print(t, flush=True))
    try:
        run.start()
        run.wait_synced("s1")
        run.down("s1", "killed")
        run.wait_active("s2")
        w = run.acknowledged_writer("s2", RECORDS, 120)
        w.stop(run)
        run.down("s2", "killed")
        run.boot("s1")
        run.boot("s2")
        red = {"s1": "RED", "s2": "RED"}
        seen = {}

        def both_red():
            seen.update(run.statuses())
            return all((seen.get(s) or (None, None))[1] == red for s in run.servers)
        wait_for(both_red, 120, interval=1, what=f"md1 RED/RED on both servers ({seen})")

        s1 = run.srv["s1"]
        r = s1.run(["env", *s1.env, f"{BIN}/moxmdctrl", "--force", "s1", "md1"], timeout=300)
        run.step(f"moxmdctrl --force s1 md1: exit {r.returncode} {r.stdout!r} {r.stderr!r}")
        assert (r.returncode, r.stdout, r.stderr) == (
            255, "",
            "Error: The data of md1 on server s2 are newer than those of the recovery source "
            "s1. \nA forced recovery from s1 discards them. \nTo discard them, add "
            "-discardnewer before the server name.\n")
        run.force_copy("s2")
        run.wait_green()
        run.operator_start("s2")
        run.wait_active("s2")
        run.check_records("s2", run.writers)
    finally:
        run.stop()
