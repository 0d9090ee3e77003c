"""Run by test_harness.py under -p mox_harness.tsan (never collected by itself): the racy
program of $MOX_RACY in a server killed, booted and killed again, and in one left running
until the cluster goes. The case passes; the plugin must fail the run on the three reports."""

import os
import shutil

from mox_harness import INSTALL_PATH, ServerTree, wait_for


def race(c, server):
    job = c.start(server, [f"{INSTALL_PATH}/work/{os.path.basename(RACY)}"])
    wait_for(lambda: "raced" in job.output(), 30, what=f"the race in {server}",
             detail=job.output)


RACY = os.environ["MOX_RACY"]


def test_races_in_killed_rebooted_and_running_servers(cluster):
    c = cluster(["s1", "s2"])
    for s in c.servers:
        shutil.copy(RACY, ServerTree(c, s).path("work"))
    race(c, "s1")
    c.kill("s1")
    c.boot("s1")
    race(c, "s1")  # most likely the same pid as in the first boot: one file name
    c.kill("s1")
    race(c, "s2")
