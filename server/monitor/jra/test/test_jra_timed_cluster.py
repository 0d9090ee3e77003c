"""moxjra_bigip's time bounds against the load balancer's stand-in: the drain wait's
polls with the default interval, and a load-percentage script ended at its time-out."""

import time

from test_jra_cluster import (bed, bigip, clear_requests, configure, jraw, lbadmin,  # noqa: F401
                              recovery, requests, script)


def test_drain_polls_with_the_defaults(bed):  # noqa: F811
    # Neither the time-out nor the interval configured: polls 5 seconds apart.
    cmd, ran = recovery(bed)
    configure(bed, [jraw("m1", lbcheck=1, cmd=cmd)], interval=None)
    script(bed, get_statistics=[("count", 2), ("count", 1), ("count", 0)])
    clear_requests(bed)
    assert bigip(bed, "disable") == (0, "")
    assert ran() == "run\n"
    polls = [r["time"] for r in requests(bed) if r["method"] == "get_statistics"]
    assert len(polls) == 3
    gaps = [b - a for a, b in zip(polls, polls[1:])]
    assert all(4.5 < g < 6.5 for g in gaps), gaps


def test_weight_script_ended_at_its_time_out_keeps_its_marker(bed):  # noqa: F811
    configure(bed, [jraw("m1", perf=1, timeout=2)])
    lbadmin(bed, 'echo "The percent of the load is \\"50\\""; exec sleep 60\n')
    script(bed)
    clear_requests(bed)
    start = time.monotonic()
    assert bigip(bed, "weight") == (0, "")
    took = time.monotonic() - start
    (req,) = requests(bed)
    assert req["ratios"] == ["50"]  # the marker came before the time-out
    assert 1.5 < took < 10, took
