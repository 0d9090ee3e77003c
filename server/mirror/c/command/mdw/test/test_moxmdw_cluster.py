"""moxmdw on two simulated servers over mirkern-sim, run as the resource monitor runs it
("--monitor -n mdw1") once its row exists: the exit code, the result word and the
description it leaves in the resource monitor's segment, the automatic recovery it starts
(a normal copy, or the other server asked to call itself constructed), and the recorded
reboot when the local side is unusable; and one run under the real resource monitor, whose
settings come from the installed policy."""

import os
import re
import shutil
import sys
import threading

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "common", "test"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "admin", "test"))
from mdnode import ADMN_PROBE, RCPROBE, mirror_cluster, mirror_conf, paced  # noqa: E402
from test_mdrecovery_cluster import ALERTS, LOGS, PACED, World, logs  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "process", "rm", "test"))
from rmworld import Server, current_run, kill_mon, prepare_mon, start_mon  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
MDW = f"{INSTALL_PATH}/bin/moxmdw"
MONITORS = ('<types name="mdw"/><mdw name="mdw1"><parameters><object>md1</object>'
            "</parameters></mdw>")


def conf(c, fullcopy=1, autorecovery=1, disk_error_action=0, diffrecovery=1, passes=None,
         pace=2048):
    limit = "" if passes is None else f"<iteration_times>{passes}</iteration_times>"
    text = mirror_conf(c, SERVERS, MIRRORS, LOGS + (
        f"<mdagent><autorecovery>{autorecovery}</autorecovery><diffrecovery>{diffrecovery}"
        f"</diffrecovery>{limit}</mdagent><mddriver><diskerror>"
        f"<action>{disk_error_action}</action></diskerror></mddriver>"))
    text = paced(text.replace("<fs>ext4</fs>", PACED + f"<fullcopy>{fullcopy}</fullcopy>"),
                 pace)
    text = text.replace("</userw></monitor>", "</userw>" + MONITORS + "</monitor>")
    return text


def monitor_row(n, rsctype, name):
    """(result word, description) of a monitor's row in n's resource-monitor segment."""
    out = n.run([RCPROBE, "mon-show", rsctype, name], check=True).stdout.rstrip("\n")
    head, descript = out.split(" descript=", 1)
    return int(dict(f.split("=", 1) for f in head.split(" "))["monret"]), descript


class MonWorld(World):
    def configure(self, **settings):
        for n in (self.s1, self.s2):
            n.write("etc/mox.conf", conf(self.c, **settings))

    def monitor(self, name="mdw1", args=None):
        line = args if args is not None else ["--monitor", "-n", name]
        return self.s1.run(["env", *self.s1.env, MDW, *line], timeout=60).returncode

    def dirty_writer(self, stop):
        """s1's first 2 MiB set dirty again and again, as a busy writer would keep them."""
        while not stop.is_set():
            self.s1.sim("fault", "dirty", "1", "0", "4095")
            stop.wait(0.1)

    def row(self, name="mdw1"):
        return monitor_row(self.s1, "mdw", name)


def test_run_by_the_resource_monitor_with_the_policy_defaults():
    # Only the object is configured: polling, relation, action and thresholds come from the
    # policy. No mirror agent runs here, so each run fails with exit code 1.
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        s = Server(c, "s1")
        prepare_mon(s, ['<mdw name="mdw1"><parameters><object>md1</object></parameters></mdw>'],
                    types=("tmon", "mdw"))
        shutil.copy(os.path.join(os.environ["MOX_STAGE"], "etc", "policy", "monitor", "mdw.pol"),
                    s.path("etc", "policy", "monitor", "mdw.pol"))
        s.start_event()
        try:
            start_mon(s)
            wait_for(lambda: "descript=The Mirror Agent has not started." in
                     s.run([RCPROBE, "mon-show", "mdw", "mdw1"]).stdout, 60, what="a failed run")
            wait_for(lambda: "type=mdw rsc=mdw1" in current_run(s), 30, what="moxrm's line")
        finally:
            kill_mon(s)


@pytest.fixture(scope="module")
def world():
    with mirror_cluster(SERVERS, MIRRORS, conf=conf) as nodes:
        w = MonWorld(nodes[0].c, nodes)
        w.s1.run([RCPROBE, "rm-grp", "g1", "-"], check=True)
        w.s1.run([RCPROBE, "mon", "mdw", "mdw1", "1"], check=True)
        w.start_agents()
        yield w


def test_both_green_then_the_other_agent_gone(world):
    world.configure()
    world.fresh(s2_cp={})
    assert world.monitor() == 0, logs(world.s1)
    assert world.row()[0] == 1  # the local side's status: normal
    # Bad lines: 2, stored under the monitor's name; without a name nothing can be stored.
    for args, status in ((["--monitor", "-x", "mdw1"], 2), (["--monitor", "-n"], 7),
                         (["--monitor", "-n", "mdw1", "x"], 2)):
        assert world.monitor(args=args) == status, args
    assert world.row()[1] == "Invalid option or parameter."
    # A name no monitor has: 5, the description naming the monitor.
    world.s1.run([RCPROBE, "mon", "mdw", "mdw9", "1"], check=True)
    assert world.monitor("mdw9") == 5
    assert "resource is invalid.(mdw9)" in world.row("mdw9")[1]

    world.s2.stop_agent()
    try:
        assert world.monitor() == 52
        assert world.row()[1] == "The mirror driver of the remote server is not working."
    finally:
        world.s2.start_agent()


def test_no_recovery_without_auto_recovery(world):
    world.configure(autorecovery=0)
    world.fresh(s1_after={"active": 1})
    assert world.monitor() == 64, logs(world.s1)
    word, descript = world.row()
    assert descript == "Remote mirror disk is abnormal.(md1)"
    assert "Recovery start" not in world.s1.read("log/mdadmn.log.cur")
    assert world.record()["status"] == "0"


def test_remote_red_is_recovered_and_the_next_run_sees_it_recovering(world):
    world.configure()
    # A difference copy of every bit, paced: long enough for a second run to see it.
    bits = int(world.s1.run(["env", *world.s1.env, ADMN_PROBE, "bitmap-bits", "0"]).stdout
               .split("bits=")[1].split()[0])
    world.fresh(s1_cp={"diff": 1}, s2_cp={"dirty": 1, "diff": 1}, s2_bits=[(0, bits - 1)],
                s1_after={"active": 1})
    ended = world.s1.read("log/mdw.log.cur").count("CMDRet<64>")
    assert world.monitor() == 64, logs(world.s1)
    # The copy process, detached from the monitor, leaves the monitor's log working.
    wait_for(lambda: world.s1.read("log/mdw.log.cur").count("CMDRet<64>") > ended, 10,
             what="the monitor's last log line after the start")
    try:
        wait_for(lambda: world.record()["status"] == "2", 30, what="the copy under way")
    except TimeoutError:
        raise AssertionError(world.s1.read("log/mdw.log.cur")[-6000:] + logs(world.s1)) from None
    assert world.monitor() == 100
    world.wait_copy_end()
    assert "RECOVERY SUCCESS" in world.s1.read("log/mdadmn.log.cur"), logs(world.s1)
    assert world.s2.cp("md1")["dirty"] == 0
    assert world.monitor() == 0


def test_unconstructed_remote_without_full_copy_is_declared_constructed(world):
    world.configure(fullcopy=0)
    world.fresh(s2_cp={"init": 0}, s1_after={"active": 1})
    before = world.s1.read(ALERTS)
    assert world.monitor() == 0, logs(world.s1)
    assert world.s2.cp("md1")["init"] == 1
    wait_for(lambda: "asked to construct mirror disk md1 without an initial copy" in
             world.s1.read(ALERTS)[len(before):], 30, what="alert 20")
    assert "Recovery start" not in world.s1.read("log/mdadmn.log.cur")


def test_unusable_local_side_reboots_when_configured(world):
    world.configure(disk_error_action=1)
    world.fresh(s2_cp={})
    # The magic word gone under the running agent: the local side is BLACK.
    world.s1.set_cp("md1", "init", 1)
    fd = os.open(world.s1.cps["md1"], os.O_WRONLY)
    try:
        os.pwrite(fd, b"\0" * 16, 0)
        os.fsync(fd)
    finally:
        os.close(fd)
    assert world.monitor() == 58, logs(world.s1)
    word, descript = world.row()
    assert descript == "Local mirror disk is unknown or not constructed.(md1)"
    assert word == 8  # not constructed
    wait_for(lambda: any(a.split()[:1] == ["reboot"] for a in world.c.recorded_actions("s1")),
             10, what="recorded reboot")
    world.configure()


def test_both_active_is_told_once_on_each_server_and_never_copied(world):
    # Both sides active after a partition in which each server kept md1: each may hold
    # acknowledged writes the other lacks, so the monitors of both servers report it (66,
    # BLUE/BLUE, status 128 as the result word), raise the alert once and copy nothing.
    world.configure()
    world.s2.run([RCPROBE, "rm-grp", "g1", "-"], check=True)
    world.s2.run([RCPROBE, "mon", "mdw", "mdw1", "1"], check=True)
    world.fresh(s2_cp={}, s1_after={"active": 1})
    world.s2.set_cp("md1", "active", 1)
    try:
        before = {n.name: n.read(ALERTS) for n in (world.s1, world.s2)}
        for n in (world.s1, world.s2):
            for _ in range(2):
                code = n.run(["env", *n.env, MDW, "--monitor", "-n", "mdw1"],
                             timeout=60).returncode
                assert code == 66, logs(n)
            assert monitor_row(n, "mdw", "mdw1")[0] == 128
            out = n.run(["env", *n.env, f"{INSTALL_PATH}/bin/moxmdstat", "-m", "md1"],
                        timeout=60).stdout
            assert re.search(r"Mirror Color\s+BLUE\s+BLUE", out), out
        for n in (world.s1, world.s2):
            wait_for(lambda n=n: "is active on both servers" in n.read(ALERTS)[
                len(before[n.name]):], 30, what=f"the both-active alert on {n.name}")
        for n in (world.s1, world.s2):
            # Two runs, one alert: raised by the run that found the state.
            told = [line for line in n.read(ALERTS)[len(before[n.name]):].splitlines()
                    if "is active on both servers" in line and f" {n.name} " in line]
            assert len(told) == 1, told
            assert "Recovery start" not in n.read("log/mdadmn.log.cur")
            assert n.probe("recovery-record", "0")["status"] == "0"
    finally:
        world.s2.set_cp("md1", "active", 0)


def test_bitmap_percentages_only_for_difference_copies(world):
    world.configure()
    world.fresh(s2_cp={})
    p = world.s1.probe("DmGetDiffpercent", "md1", "0")
    assert (p["result"], p["local"], p["remote"]) == ("1", "0", "0"), p
    world.configure(diffrecovery=0)
    p = world.s1.probe("DmGetDiffpercent", "md1", "0")
    assert (p["result"], p["local"], p["remote"], p["total"]) == ("1", "-1", "-1", "-1"), p
    world.configure()


@pytest.mark.parametrize("limit", [3, 0])
def test_passes_end_at_the_limit_or_when_nothing_is_left(world, limit):
    # Each pass paced to about 4 s of copying: the writer, a process started from here each
    # time, keeps the bits dirty between passes on a loaded machine too.
    world.configure(passes=limit, pace=512)
    # An active mark left by an earlier case keeps the agent's stop from unloading the
    # driver, which would then keep its earlier pace.
    for n in (world.s1, world.s2):
        n.set_cp("md1", "active", 0)
    kept = world.s1.agent_log().count("JupTerminate failed")
    world.fresh(s1_cp={"diff": 1}, s2_cp={"dirty": 1, "diff": 1})
    assert world.s1.agent_log().count("JupTerminate failed") == kept, logs(world.s1)
    before = world.s1.read(ALERTS)
    stop = threading.Event()
    writer = threading.Thread(target=world.dirty_writer, args=(stop,))
    writer.start()
    try:
        wait_for(lambda: world.s1.probe("DmGetDiffNum", "0")["diffnum"] != "0", 10,
                 what="dirty bits on s1")
        r = world.s1.probe("JupRecoveryCreateMirror", "0", "2", as_program="moxmdctrl")
        assert (r["result"], r["code"]) == ("1", "0x200000"), logs(world.s1)
        if limit == 0:
            # Without a limit the passes go on while the writer does; then the copy ends.
            wait_for(lambda: world.s1.read("log/mdadmn.log.cur").count(
                "total bitmap diffnum is still not 0, localdiffnum") >= 4, 120,
                what="a fourth pass")
            stop.set()
        world.wait_copy_end()
    finally:
        stop.set()
        writer.join()
        world.configure()
    log = world.s1.read("log/mdadmn.log.cur")
    if limit:
        assert "total bitmap diffnum is still not 0, current_iteration=3 , total_iteration=3" \
            in log, logs(world.s1)
        assert "RECOVERY ERROR" in log
        assert world.s2.cp("md1")["dirty"] == 1
        wait_for(lambda: re.search(r"Failed to recover the mirror disk\. .*\(md1\)",
                                   world.s1.read(ALERTS)[len(before):]), 30, what="event 5")
    else:
        passes = int(re.search(r"total bitmap diffnum is  0, current_iteration=(\d+) , "
                               r"total_iteration=0", log)[1])
        assert passes > 4, log[-4000:]
        assert "RECOVERY SUCCESS" in log
        assert world.s2.cp("md1")["dirty"] == 0
    assert world.record()["status"] == "0"


def only_elsewhere(text, c):
    """s1's configuration with a third server s3 and a mirror md2 of s2 and s3, watched by
    mdw2: a mirror s1 knows of but holds no side of."""
    s3 = ('<server name="s3"><priority>2</priority>' + "".join(
        f'<device id="{i}"><info>{c.address("s2", net)[:-2]}.200/24</info></device>'
        for i, net in enumerate(("ic1", "ic2"))) + "</server>")
    sides = "".join(
        f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{s}cp2</cppath>'
        f"<dppath>{INSTALL_PATH}/dev/{s}dp2</dppath></diskdev><mount><point>/mnt/md2</point>"
        "</mount></parameters></server>" for s in ("s2", "s3"))
    md2 = (f'<md name="md2">{sides}<parameters><nmppath>/dev/NMP2</nmppath><fs>ext4</fs>'
           '<netdev name="0"><device>0</device><priority>0</priority></netdev></parameters></md>')
    text = text.replace('<group name="g1">', s3 + '<group name="g2"><resource name="md@md2"/>'
                        '</group><group name="g1">', 1)
    text = text.replace("</resource>", md2 + "</resource>", 1)
    return text.replace("</mdw></monitor>", '</mdw><mdw name="mdw2"><parameters><object>md2'
                        "</object></parameters></mdw></monitor>", 1)


def test_mirror_held_only_by_other_servers_is_nothing_to_check(world):
    world.configure()
    world.s1.stop_agent()
    world.s1.write("etc/mox.conf", only_elsewhere(conf(world.c), world.c))
    try:
        world.s1.start_agent()
        world.s1.run([RCPROBE, "mon", "mdw", "mdw2", "1"], check=True)
        assert world.monitor("mdw2") == 0, logs(world.s1)
    finally:
        world.s1.stop_agent()
        world.configure()
        world.s1.start_agent()

