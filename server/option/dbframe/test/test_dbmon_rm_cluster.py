"""mox_psqlw resident under the resource monitor moxrm and the real process manager in
simulated server s1, against PostgreSQL 15: the launcher's exit, the daemon in the row,
its alive stamp moving; a stopped server written only at the third failure, and the
daemon ended at once by moxrm's SIGUSR1 and started again once the server is back."""

import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/process/rm/test"))
from mox_harness import cluster, reads_until, wait_for  # noqa: E402
from mox_harness.appmon import RCPROBE  # noqa: E402
from mox_harness.dbmon import LIBPQ, Postgres  # noqa: E402
from mox_harness.world import log_time, log_times  # noqa: E402
from rmworld import (Server, current_run, kill_mon, prepare_mon, sanitizer_reports,  # noqa: E402
                     start_mon, tmon)

PW = "rm-pg-pw-4"


@pytest.fixture(scope="module")
def s():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        server = Server(c, "s1")
        params = (f"<parameters><libraryfullpath>{LIBPQ}</libraryfullpath><ipaddress>127.0.0.1"
                  f"</ipaddress><port>5433</port><database>postgres</database><table>montbl"
                  f"</table><username>postgres</username><password>{PW}</password>"
                  "<docreatedrop>1</docreatedrop><beforeselectwait>0</beforeselectwait>"
                  "</parameters>")
        mon = tmon("pg1", interval=2, timeout=5, retry=2, type_="psqlw",
                   extra="<way><start>1</start></way>" + params)
        prepare_mon(server, [mon], types=("psqlw",))
        server.start_event()
        server.pg = Postgres(c, "s1", 5433, PW)
        yield server
        kill_mon(server)
        server.pg.stop()


def row(s):
    out = s.run([RCPROBE, "mon-show", "psqlw", "pg1"]).stdout.rstrip("\n")
    head, descript = out.split(" descript=", 1)
    fields = dict(f.split("=", 1) for f in head.split(" "))
    fields["descript"] = descript
    return fields


def test_resident_psqlw_under_the_resource_monitor(s):
    start_mon(s)
    wait_for(lambda: row(s)["monpid"] != "0" and row(s)["monret"] == "0", 60,
             what="daemon registered and normal")
    pid = int(row(s)["monpid"])
    wait_for(lambda: s.pids("mox_psqlw") == [pid], 10, what="the launcher gone")
    assert "NG in starting" not in current_run(s)
    alive = row(s)["alive"]
    wait_for(lambda: row(s)["alive"] != alive, 10, what="the alive stamp moving")

    s.pg.pg_ctl("stop", "-m", "fast")
    try:
        # Two failures leave the row; the third is written. The write's line is stamped
        # before the row is written, so no row read before that stamp may show it. Only this
        # daemon's lines count: the first check may fail another way while the server stops,
        # and a daemon started after this one logs its own failures to the same file.
        def lines(marker):
            return [ln for ln in s.log("psqlw").splitlines()
                    if f"[{pid:05d}:" in ln and marker in ln]

        seen = reads_until(lambda: row(s)["monret"], lambda m: m == "5", 30,
                           what="the settled failure")
        assert row(s)["descript"] == "Failed to connect to PSQL server. [ret=1] "
        wait_for(lambda: lines("sts=5 "), 10, what="the write's line")
        written = log_times("\n".join(lines("WriteShmrmRes")), "sts=5 ")
        assert len(written) == 1
        failures = [ln for ln in lines("database check error :") if log_time(ln) <= written[0]]
        assert [ln.rsplit(" ", 1)[1] for ln in failures] == ["errcnt=1", "errcnt=2", "errcnt=3"]
        assert [m for t, m in seen if t < written[0] and m != "0"] == [], seen
        t = time.monotonic()
        wait_for(lambda: pid not in s.pids("mox_psqlw"), 25, what="the daemon ended")
        assert time.monotonic() - t < 20  # SIGUSR1, not the SIGKILL 30 s later
    finally:
        wait_for(lambda: not s.pg.daemon.job.running(), 30, what="postgres ended")
        s.pg.start()
    wait_for(lambda: row(s)["monret"] == "0" and int(row(s)["monpid"]) not in (0, pid), 90,
             what="a new daemon, normal again")
    assert sanitizer_reports(s) == []
