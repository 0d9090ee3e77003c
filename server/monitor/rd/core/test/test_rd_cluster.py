"""moxrd in one simulated server (rdworld): the shared record, the sample pipe and the agent
flag at start; samples stored, averaged, published and written to the monthly history;
thirteen months packed and pruned to eleven archives; the forecast of a seeded AR(1) series
and the predictions delivered by one read; equal values that leave nothing to fit; a daemon
restarted under a running reader; the stop during the wait time and during the wait for the
agent. Samples carry their own dates, so months, leap days and year ends need no clock."""

import os
import random
import re
import sys
import time

import pytest

from mox_harness import INSTALL_PATH, wait_for

sys.path.insert(0, os.path.dirname(__file__))
from rdworld import (  # noqa: E402
    AGENT, HIST, PIPE, PROBE, dump, epoch, kill_inside, rd_ipc, rd_policy, rd_world, segments,
    send)


@pytest.fixture(scope="module")
def world():
    with rd_world() as w:
        yield w


def test_start_with_the_agent_publishes_the_record(world):
    c, s, rd = world
    assert s.run(["pgrep", "-x", "-f", AGENT]).returncode == 0
    rd.start()
    wait_for(lambda: dump(s).get("sra_exist_flg") == "0", 5, what="agent flag 0")
    assert segments(s).count(56) == 1
    assert len(rd_ipc(s)) == 2
    d = dump(s)
    assert int(d["moxrd_pid"]) > 0 and d["resource_data_update_flg"] == "1"
    rd.wait_line("rddata_control Start.", 10)
    # The control daemon's election under the installed policy (margin 0.2).
    r = s.run([PROBE, "elect", "s1:80:4000000:0:0", "s2:20:1000000:0:0", "s3:75:3900000:0:0"])
    assert "ret=0 targets= 1 0 1" in r.stdout, r.stdout + r.stderr


def test_samples_are_stored_published_and_written(world):
    c, s, rd = world
    base = epoch(2024, 3, 5, 10, 0)
    send(s, [(base - 600, 10, 1000000, 900000)])
    rd.wait_line("rddate_get_resource_data first start. pipe data dumped.")
    assert not os.path.exists(s.path(HIST, "2024_03"))
    send(s, [(base + 60 * k, 25.5, 1000000, 400000) for k in range(10)])
    rd.wait_line("CPU_Average = 74.50(%)")
    r = s.run([PROBE, "get"])
    assert "ret=0 use=1 cpu=74.50 mem=400000" in r.stdout, r.stdout

    march = f"{HIST}/2024_03/resource_diagnosis_list.2024_0301-0307.csv"
    # The history is written after the publication.
    wait_for(lambda: len(s.read(march).splitlines()) == 11, 10, what="ten history lines")
    rows = s.read(march).splitlines()
    assert rows[0] == "DateTime,CPU_Utilization(%),Memory_CurrentSize(KB), Memory_TotalSize(KB)"
    assert rows[1:] == [f"2024/03/05 10:{k:02d}:00, 25.50,600000,1000000" for k in range(10)]

    # A leap day has a part of its own; its new month packs the other one.
    send(s, [(epoch(2024, 2, 29, 23, 59), 50, 1000000, 500000)])
    wait_for(lambda: os.path.exists(s.path(HIST, "2024_02", "resource_diagnosis_list.2024_0229-0229.csv")),
             30, what="leap day file")
    wait_for(lambda: os.path.exists(s.path(HIST, "2024_03.zip")), 10, what="March packed")
    assert not os.path.exists(s.path(HIST, "2024_03"))
    assert s.run(["zip", "-T", f"{INSTALL_PATH}/{HIST}/2024_03.zip"]).returncode == 0


def test_thirteen_months_leave_eleven_archives(world):
    c, s, rd = world
    s.run(["rm", "-rf", f"{INSTALL_PATH}/{HIST}"])
    months = [(2022 + (11 + i) // 12, (11 + i) % 12 + 1) for i in range(13)]  # 2022-12 .. 2023-12
    send(s, [(epoch(y, m, 28, 12), 30, 1000000, 500000) for y, m in months])
    # The month's line is written once its directory has been made and the others packed.
    wait_for(lambda: os.path.exists(s.path(HIST, "2023_12", "resource_diagnosis_list.2023_1222-1228.csv")),
             30, what="last month")
    names = sorted(os.listdir(s.path(HIST)))
    zips = [n for n in names if n.endswith(".zip")]
    assert [n for n in names if not n.endswith(".zip")] == ["2023_12"]
    assert zips == [f"{y}_{m:02d}.zip" for y, m in months[1:12]]
    for z in zips:
        assert s.run(["zip", "-T", f"{INSTALL_PATH}/{HIST}/{z}"]).returncode == 0, z


def taken(log):
    """Samples taken in by the intakes of a log text."""
    return sum(int(n) for n in re.findall(r"data_num = (\d+)", log))


def ar1(n, seed, mean, phi, sigma):
    rnd = random.Random(seed)
    x, out = mean, []
    for _ in range(n):
        x = mean + phi * (x - mean) + rnd.gauss(0, sigma)
        out.append(x)
    return out


def test_forecast_of_an_ar1_series(world):
    c, s, rd = world
    base = epoch(2024, 5, 1, 0, 0)
    cpu = ar1(125, 7, 40, 0.8, 4)
    free = ar1(125, 8, 500000, 0.7, 20000)
    mark = len(rd.log())
    send(s, [(base + 60 * k, round(cpu[k], 6), 1000000, int(free[k])) for k in range(125)])
    # The series may come in several intakes, each followed by an analysis once the store is
    # full: the last one has ended when the next cycle's receive is logged.
    wait_for(lambda: taken(rd.log()[mark:]) == 125, 120, what="125 samples taken in")
    end = rd.log().rindex("Memory_Average")
    rd.wait_line("rdcomu_recv failure", 120, after=end)
    assert len(s.read(f"{HIST}/statistical_analyze_list.csv").splitlines()) == 31
    rows = s.read(f"{HIST}/statistical_analyze_list.csv").splitlines()
    assert rows[0] == "DateTime,CPU_Utilization(%),Memory_CurrentSize(KB),Memory_TotalSize(KB)"
    last = base + 60 * 124
    for h, row in enumerate(rows[1:], start=1):
        when, util, used, total = row.split(",")
        assert when == time.strftime("%Y/%m/%d %H:%M:%S", time.gmtime(last + 60 * h))
        assert 0 <= float(util) <= 100 and 0 <= int(used) <= 1000000 and total == "1000000"
    assert "Failed in a statistical analysis" not in rd.log()[mark:]

    s.clear_logs("rdl")
    first = s.run([PROBE, "get"]).stdout
    m = re.search(r"ret=0 use=1 cpu=\S+ mem=\S+ cpu_predict=(\S+) mem_predict=(\S+)", first)
    assert m and float(m.group(1)) > 0 and float(m.group(2)) > 0, first
    second = s.run([PROBE, "get"]).stdout
    assert "cpu_predict=0.00 mem_predict=0" in second, second
    wait_for(lambda: "Predict_data not set." in s.log("rdl"), 10, what="no new prediction")


def test_restart_under_a_running_reader(world):
    c, s, rd = world
    reader = c.start("s1", [PROBE, "every", "1", "120"], name="reader")
    try:
        wait_for(lambda: "ret=0" in reader.output(), 15, what="first read")
        status, _ = rd.stop()
        assert status == 0
        seen = len(reader.output())
        rd.start()
        wait_for(lambda: "ret=0" in reader.output()[seen:], 30, what="read after the restart")
    finally:
        kill_inside(s, f"{PROBE} every 1 120")


def test_equal_values_have_no_model(world):
    c, s, rd = world
    # A fresh daemon, so that no analysis runs over a mix of the earlier series and these.
    status, _ = rd.stop()
    assert status == 0
    rd.start()
    rd.wait_line("rddata_control Start.", 15)
    base = epoch(2024, 7, 1, 0, 0)
    send(s, [(base - 60, 10, 1000000, 900000)])
    rd.wait_line("rddate_get_resource_data first start. pipe data dumped.")
    send(s, [(base + 60 * k, 25.5, 1000000, 400000) for k in range(120)])
    rd.wait_line("Statistic analysis is failed, no suitable degrees.", 60)
    rd.wait_line("Failed in a statistical analysis of CPU data.", 10)
    assert "Failed in a statistical analysis of memory data." not in rd.log()


def test_stop_during_the_wait_time_releases_everything(world):
    c, s, rd = world
    status, _ = rd.stop()
    assert status == 0
    rd_policy(s, waittime=600)
    rd.start()
    rd.wait_line("rdmain_read_policy_file End.", 15)
    status, took = rd.stop()
    # A wait that the stop did not end would last its 600 s, past the resource monitor's
    # 180-s limit before SIGKILL.
    assert status == 0 and took < 20
    assert "rdmain_fini End." in rd.log()
    assert not os.path.exists(s.path(PIPE))
    assert rd_ipc(s) == []
    rd_policy(s)


@pytest.mark.parametrize("written", ["", "10,1709632800,25.500000,1000000,400000,end\n"],
                         ids=["waiting-for-records", "recovering-from-a-bad-record"])
def test_stop_while_the_agent_holds_the_pipe_silent(world, written):
    c, s, rd = world
    rd.start()  # stopped by the test before
    rd.wait_line("rddata_control Start.", 15)
    # A writer that keeps the pipe open and sends nothing more: the receive waits its 10 s,
    # and after a bad record the drain pauses 3 x 5 s.
    holder = c.start("s1", ["sh", "-c", f'exec 3>"$1"; printf %s "$2" >&3; exec sleep 119',
                            "sh", f"{INSTALL_PATH}/{PIPE}", written], name="holder")
    try:
        wait_for(lambda: s.run(["pgrep", "-x", "-f", "sleep 119"]).returncode == 0, 10,
                 what="the silent writer")
        mark = len(rd.log())
        if not written:
            rd.wait_line("Read timeout", 30, after=mark)
        status, took = rd.stop()
        assert status == 0 and took < 5, took
        assert "rdmain_fini End." in rd.log()[mark:]
    finally:
        kill_inside(s, "sleep 119")
        holder.wait(10)


def test_without_the_agent_the_record_says_so(world):
    c, s, rd = world
    kill_inside(s, AGENT)
    rd.start()
    rd.wait_line("SRA pid get retry over. rdmain_monitor_sraproc abend.", 30)
    assert dump(s).get("sra_exist_flg") == "1"
    assert "rddata_control Start." not in rd.log()
    status, took = rd.stop()
    assert status == 0 and took < 20
    assert rd_ipc(s) == []
