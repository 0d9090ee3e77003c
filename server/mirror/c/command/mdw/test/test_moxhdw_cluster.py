"""moxhdw, the monitor under its hybrid-disk name, on three simulated servers holding a
hybrid disk over two server groups: while a hand-over of the current right runs, a run
repeats the previous result and leaves the description alone."""

import os
import sys

from mox_harness import INSTALL_PATH, wait_for

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "common", "test"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "admin", "test"))
sys.path.insert(0, HERE)
from mdnode import RCPROBE, hybrid_cluster  # noqa: E402
from test_moxmdw_cluster import monitor_row  # noqa: E402

HDW = f"{INSTALL_PATH}/bin/moxhdw"


def test_hybrid_monitor_repeats_its_result_while_the_current_server_changes():
    # hd1 over {s1, s2} and {s3}: s1 and s3 current. While a hand-over of the current right
    # runs, there is no settled pair of current servers to judge from: the monitor keeps
    # its last result and leaves the description alone.
    groups = {"sgA": ["s1", "s2"], "sgB": ["s3"]}

    def with_monitor(text):
        return text.replace("</userw></monitor>", '</userw><types name="hdw"/><hdw name="hdw1">'
                            "<parameters><object>hd1</object></parameters></hdw></monitor>")

    with hybrid_cluster(groups, {"hd1": 1}, with_monitor) as nodes:
        for s in ("s1", "s2", "s3"):
            nodes[s].start_agent()
        s1 = nodes["s1"]
        s1.run([RCPROBE, "rm-grp", "g1", "-"], check=True)
        s1.run([RCPROBE, "mon", "hdw", "hdw1", "1"], check=True)

        def run():
            return s1.run(["env", *s1.env, HDW, "--monitor", "-n", "hdw1"],
                          timeout=60).returncode

        settled = run()
        assert monitor_row(s1, "hdw", "hdw1")[0] == settled, s1.logs()
        # A previous result that the settled state never gives.
        s1.run([RCPROBE, "mon-preset", "hdw", "hdw1"], check=True)
        previous = monitor_row(s1, "hdw", "hdw1")
        assert previous[0] != settled
        # A hand-over of the current right under way on s1, as its agent marks one.
        changing = s1.probe("TarvosSetShmCurChangingFlag", "0", "1")
        assert changing["result"] == "1", changing
        try:
            assert run() == previous[0], s1.read("log/hdw.log.cur")[-3000:]
            assert monitor_row(s1, "hdw", "hdw1") == previous
        finally:
            s1.probe("TarvosSetShmCurChangingFlag", "0", "0")
        wait_for(lambda: run() == settled, 30, what="the settled result again")
