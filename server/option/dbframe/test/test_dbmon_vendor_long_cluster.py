"""The slow case of the vendor database monitors, in the world of
test_dbmon_vendor_cluster.py: a DB2 check stuck on a locked table is given up at its
time-out, and the cancel of its statement through the shim makes the check's call come
back (PostgreSQL cancels the update), so that the check thread is joined."""

from mox_harness import wait_for
from test_dbmon_vendor_cluster import (  # noqa: F401 (fixtures)
    ENV, PASSWORD, WORK, bed, end_resident, params, resident, schema, start_resident)


def test_db2_overrun_is_cancelled(bed, schema):
    bed.pg.sql("SET ROLE nobody; CREATE TABLE montbl (num int not null primary key); "
               "INSERT INTO montbl VALUES (1)", db="mondb")
    at = bed.mark()
    body = params(libraryfullpath=f"{WORK}/libdb2cli.so", database="moxpg", instance="i",
                  table="montbl", username="nobody", password=PASSWORD, characterset="",
                  docreatedrop=0, beforeselectwait=0)
    pid = start_resident(bed, "db2w", "db1", resident("db2w", "db1", body, timeout=2),
                         prefix=ENV)
    log_at = len(bed.pg.log())
    locker = None
    try:
        wait_for(lambda: any("execute time" in t for t in bed.traces(at)), 20,
                 what="the first check")
        locker = bed.pg.session(db="mondb", name="locker")
        locker.send("BEGIN; LOCK TABLE nobody.montbl IN ACCESS EXCLUSIVE MODE; "
                    "SELECT 'locked';")
        wait_for(lambda: "locked" in locker.output(), 10, what="the lock")
        wait_for(lambda: bed.row("db2w", "db1")["monret"] == "200", 20, what="the time-out")
        assert bed.row("db2w", "db1")["descript"] == "Detected timeout error. "
        assert "canceling statement due to user request" in bed.pg.log()[log_at:]
        traces = bed.traces(at)
        assert any("timeout check error" in t for t in traces)
        assert not any("pthread_join ret" in t for t in traces)
    finally:
        if locker is not None:
            locker.send("COMMIT;")
            locker.stop()
        end_resident(bed, "db2w", pid)
