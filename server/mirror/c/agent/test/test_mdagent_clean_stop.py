"""A clean stop of both servers with forced stop configured (md1 synchronous, g1 on s1, a
writer of durable records there): the standby's cluster and mirror agent stopped first,
then the active's cluster. A standby stopped cleanly cannot be running: it leaves marked
behind, and the active goes on alone instead of holding its writes for it. Both stops
return within their bounds, and every record the writer acknowledged is on s1's data
partition afterwards (read from its image once both servers are down)."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "..",
                                "tests", "scenarios"))
from mdscenario import Run, Writer, missing  # noqa: E402
from mdworld import BIN, RECORDS_TOOL, SLOTS  # noqa: E402

# A stop's own bound: moxcl -t waits up to 60 s for the groups; far below the 130 s a held
# write would wait for its ACK1 time-out and the agent's word.
STOP_WAIT = 60
STOP_BOUND = 120


@pytest.fixture
def run(cluster):
    c = cluster(["s1", "s2"], networks=["ic1", "ic2", "mgmt"])
    r = Run(c, 0, 0, ["partition forced"], log=lambda line: None)
    try:
        r.start()
        yield r
    finally:
        r.stop()


def stop_cluster(n):
    try:
        r = n.run([f"{BIN}/moxcl", "-t", "-w", str(STOP_WAIT)], timeout=STOP_BOUND)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"moxcl -t on {n.name} did not return within {STOP_BOUND} s: "
                             f"{n.agent_log()[-3000:]}") from None
    assert r.returncode == 0, (r.stdout, r.stderr)


def records_of_image(image, path, tmp_path):
    """{slot: number} of a records file on an unmounted ext4 image, read with debugfs."""
    copy = tmp_path / os.path.basename(path)
    subprocess.run(["debugfs", "-R", f"dump {path} {copy}", image], check=True,
                   capture_output=True)
    r = subprocess.run([RECORDS_TOOL, "check", str(copy), str(SLOTS)], capture_output=True,
                       text=True, check=True)
    out = {}
    for line in r.stdout.splitlines():
        slot, what = line.split()
        out[int(slot)] = what if what == "bad" else int(what)
    return out


def test_a_clean_stop_of_the_standby_then_of_the_active_both_return(run, tmp_path):
    s1, s2 = run.srv["s1"], run.srv["s2"]
    run.wait_synced("s1")
    writer = Writer(run, "s1", 0)
    stop_cluster(s2)
    s2.stop_agent()
    # What lets s1 go on: s2 knows itself behind, and takes nothing over without a copy.
    assert s2.cp("md1")["dirty"] == 1, s2.agent_log()[-3000:]
    # Writes on s1 after the standby has gone: they must not wait for it.
    acked = len(writer.acks())
    writer.stop(run)
    assert writer.error() is None, writer.error()
    assert len(writer.acks()) > acked, "no write acknowledged once the standby had stopped"
    stop_cluster(s1)
    s1.stop_agent()
    assert not s1.mounted()
    gone = missing(records_of_image(s1.dps["md1"], "/" + os.path.basename(writer.path),
                                    tmp_path), writer.acks())
    assert not gone, gone[:5]
