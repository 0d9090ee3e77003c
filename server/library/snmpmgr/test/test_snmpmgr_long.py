"""The trap listener's stop against a callback that blocks longer than the stop waits: the
stop returns after its 30 s, and the callback ends later without a sanitizer report."""

import re

from mox_harness import wait_for

from test_snmpmgr import PROBE, PORT, Probe, configure, s, sanitizer_reports, send  # noqa: F401


def test_stop_waits_30s_for_a_blocked_callback(s):  # noqa: F811
    configure(s, bmc_of_s2=True)
    p = Probe(s, "--block", "40")
    try:
        assert p.starts() == [0]
        send(s.c, "s2", s.c.address("s1", "ic1"), b"\x30\x00")
        wait_for(lambda: p.callbacks(), 10, what="callback")
        p.signal("USR1")
        wait_for(lambda: "stop ret=" in p.job.output(), 60, what="stop")
        ms = int(re.search(r"stop ret=0 ms=(\d+)", p.job.output()).group(1))
        assert 29000 <= ms <= 36000, ms
    finally:
        out = p.end()
    assert "callbacks=1" in out
    assert sanitizer_reports(s) == []
