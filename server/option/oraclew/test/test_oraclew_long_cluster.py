"""The Oracle monitor's slow case: tnsping ended at time-out x ratio - 1 with a ratio of 2
(5 s for a time-out of 3), in the world of test_oraclew_cluster.py."""

import re

from test_oraclew_cluster import S, bed, configure, params, run, tnsping  # noqa: F401
from mox_harness.appmon import RCPROBE


def test_tnsping_deadline_follows_the_ratio(bed):
    bed.c.exec(S, [RCPROBE, "cm-ratio", "2"], check=True)
    try:
        configure(bed, "o3", timeout=3, **params(bed))
        tnsping(bed, "OK (1 msec)\n", sleep=60)
        got, descript, traces, alerts = run(bed, "o3")
        assert (got, descript, alerts) == (99, "Internal error. (status=99) ", [])
        line = next(t for t in traces if "tnsping timeout error" in t)
        assert 5.0 < float(re.search(r"error ([\d.]+) sec", line).group(1)) < 6.0
    finally:
        bed.c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
