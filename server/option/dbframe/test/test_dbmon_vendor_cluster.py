"""The monitors of the databases that Debian does not carry, in one simulated server.
mox_db2w for real: the CLI's ten names come from a shim of ours over unixODBC and the
PostgreSQL ODBC driver, against PostgreSQL 15, with the login "nobody" (in every Debian's
/etc/passwd) and its schema; the shim sets the ODBC version on each new environment and
reports PostgreSQL's 42P01 and 42P07 as the CLI's 42S02 and 42S01. mox_sybasew's resident
engine on the DB-Library stand-in of its unit tests (never with the companion library
beside it: its link would go to this machine's /lib). No trace, event or printed line
holds the password."""

import os
import shutil

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import BUILD, RCPROBE, Bed
from mox_harness.dbmon import Postgres

S = "s1"
PG = 5433
PG_PASSWORD = "Pg-super-31"
PASSWORD = "Nob-ody-62"
SHIM = os.path.join(BUILD, "test-lib", "db2", "libcli-odbc-shim.so")
DBLIB = os.path.join(BUILD, "test-lib", "sybase", "libdblib-standin.so")
SYB = f"{INSTALL_PATH}/work/syb"
DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"
WORK = f"{INSTALL_PATH}/work/db2w"
ENV = ("env", f"ODBCINI={WORK}/odbc.ini", f"ODBCSYSINI={WORK}")


def params(**p):
    return "".join(f"<{k}>{v}</{k}>" for k, v in p.items())


def monitor(name="db1", **over):
    p = dict(libraryfullpath=f"{WORK}/libdb2cli.so", database="moxpg", instance="db2inst1",
             table="montbl", username="nobody", password=PASSWORD, characterset="",
             docreatedrop=1, beforeselectwait=0)
    p.update(over)
    return (f'<db2w name="{name}"><parameters>{params(**p)}</parameters>'
            "<polling><timeout>30</timeout></polling>"
            "<relation><type>grp</type><name>g0</name></relation></db2w>")


def resident(kind, name, body, timeout=10):
    return (f'<{kind} name="{name}"><parameters>{body}</parameters>'
            f"<way><start>1</start></way><polling><timeout>{timeout}</timeout>"
            "<interval>1</interval><reconfirmation>0</reconfirmation></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></{kind}>")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("db2w")
        b.trace_all("sybasew")
        b.configure("", ())
        c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
        b.pg = Postgres(c, S, PG, PG_PASSWORD)
        b.pg.sql(f"CREATE ROLE nobody LOGIN PASSWORD '{PASSWORD}'")
        b.pg.sql("CREATE DATABASE mondb")
        os.makedirs(b.path("work", "db2w"), exist_ok=True)
        shutil.copy(SHIM, b.path("work", "db2w", "libdb2cli.so"))
        b.write("work/db2w/odbc.ini", f"[moxpg]\nDriver = {DRIVER}\nServername = 127.0.0.1\n"
                                      f"Port = {PG}\nDatabase = mondb\n")
        b.write("work/db2w/odbcinst.ini", "")
        os.makedirs(b.path("work", "syb"), exist_ok=True)
        shutil.copy(DBLIB, b.path("work", "syb", "libsybdb.so"))
        yield b
        for kind in ("db2w", "sybasew"):
            for pid in c.program_pids(S, f"mox_{kind}"):
                c.exec(S, ["kill", "-KILL", str(pid)])
        b.pg.stop()


@pytest.fixture
def schema(bed):
    """A fresh schema "nobody" and an empty shim log."""
    bed.pg.sql("DROP SCHEMA IF EXISTS nobody CASCADE; "
               "CREATE SCHEMA nobody AUTHORIZATION nobody", db="mondb")
    bed.write("work/db2w/calls", "")
    # The last alerted key: the CLI's -1 for most errors, which mutes the next one.
    bed.c.exec(S, ["rm", "-f", f"{INSTALL_PATH}/log/mox_db2w.db1.err"])


def run(bed, args=None, **over):
    bed.configure(monitor(**over), ("db2w",))
    bed.add_records([("db2w", "db1")])
    got, descript, traces, events = bed.run("db2w", "db1", args=args, prefix=ENV)
    texts = traces + [e[2] for e in events] + [descript]
    assert not [t for t in texts if PASSWORD in t]
    return got, descript, traces, events


def table_of_nobody(bed):
    return bed.pg.sql("SELECT to_regclass('nobody.montbl') IS NOT NULL", db="mondb") == "t"


def out_of(bed, args, **over):
    bed.configure(monitor(**over), ("db2w",))
    r = bed.c.exec(S, [*ENV, f"{INSTALL_PATH}/bin/mox_db2w", *args])
    assert PASSWORD not in r.stdout
    return r.returncode, r.stdout


def test_methods_through_the_shim(bed, schema):
    # Update on a fresh schema: the table is missing (42S02), made in the user's schema.
    got, descript, traces, events = run(bed, docreatedrop=0)
    assert (got, descript) == (0, "Success. ")
    assert table_of_nobody(bed)
    assert any("SQLSTATE:42S02" in t for t in traces)
    # The driver's two-line message, one event per line.
    assert [e[1] for e in events] == [1, 1]
    assert 'relation "montbl" does not exist' in events[0][2]
    value = int(bed.pg.sql("SELECT num FROM nobody.montbl", db="mondb"))
    assert value > 1_000_000_000

    # Update on the table: the new time is read back.
    assert run(bed, docreatedrop=0)[:2] == (0, "Success. ")
    assert int(bed.pg.sql("SELECT num FROM nobody.montbl", db="mondb")) >= value

    # Select.
    assert run(bed, docreatedrop=3)[:2] == (0, "Success. ")

    # Create over the leftover table (42S01): dropped, made again, dropped at the end.
    got, descript, traces, _ = run(bed, docreatedrop=1)
    assert (got, descript) == (0, "Success. ")
    assert any("SQLSTATE:42S01" in t for t in traces)
    assert not table_of_nobody(bed)

    # Select on a missing table: a statement failure.
    got, descript, _, _ = run(bed, docreatedrop=3)
    assert (got, descript) == (7, "Failed to execute SQL statement (DB2). [ret=-1] ")


def test_table_commands_through_the_shim(bed, schema):
    got, out = out_of(bed, ["--createtable", "-n", "db1"])
    assert (got, out) == (0, "Table montbl is created\n")
    assert table_of_nobody(bed)
    got, out = out_of(bed, ["--createtable", "-n", "db1"])
    assert got == 7 and out.startswith("create table error(montbl)\n")
    assert "already exists" in out
    got, out = out_of(bed, ["--deletetable", "-n", "db1"])
    assert (got, out) == (0, "Table montbl is deleted\n")
    got, out = out_of(bed, ["--deletetable", "-n", "db1"])
    assert got == 7 and out.startswith("Failed to execute SQL statement (DB2). [ret=-1] \nmsg=")


def test_wrong_password_and_unknown_user(bed, schema):
    got, descript, _, events = run(bed, password="wrong")
    assert (got, descript) == (5, "Failed to connect to DB2 server. [ret=-1] ")
    assert events and "password authentication failed" in events[0][2]

    bed.write("work/db2w/calls", "")
    got, descript, traces, _ = run(bed, username="nouser")
    assert (got, descript) == (6, "Detected authority error. ")
    assert any("username(nouser) no exist(" in t for t in traces)
    assert bed.read("work/db2w/calls") == ""


def start_resident(bed, kind, name, monitors, prefix=()):
    bed.configure(monitors, (kind,))
    bed.add_records([(kind, name)])
    bed.c.exec(S, ["rm", "-f", f"{INSTALL_PATH}/log/mox_{kind}.{name}.err"])
    bed.c.exec(S, [RCPROBE, "mon-preset", kind, name], check=True)
    r = bed.c.exec(S, [*prefix, f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name],
                   timeout=60)
    assert r.returncode == 0, r.stdout
    pid = int(bed.row(kind, name)["monpid"])
    assert pid in bed.c.program_pids(S, f"mox_{kind}")
    return pid


def end_resident(bed, kind, pid):
    bed.c.exec(S, ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in bed.c.program_pids(S, f"mox_{kind}"), 8,
             what="the daemon's end on SIGUSR1")


def checks(bed, at):
    return len([t for t in bed.traces(at) if "execute time" in t])


def test_db2_resident_creates_the_table_only_until_its_first_write(bed, schema):
    at = bed.mark()
    body = params(libraryfullpath=f"{WORK}/libdb2cli.so", database="moxpg", instance="i",
                  table="montbl", username="nobody", password=PASSWORD, characterset="",
                  docreatedrop=0, beforeselectwait=0)
    pid = start_resident(bed, "db2w", "db1", resident("db2w", "db1", body), prefix=ENV)
    try:
        wait_for(lambda: checks(bed, at) >= 2, 20, what="two checks")
        assert bed.row("db2w", "db1")["monret"] == "0"
        assert table_of_nobody(bed)
        bed.pg.sql("DROP TABLE nobody.montbl", db="mondb")
        wait_for(lambda: bed.row("db2w", "db1")["monret"] != "0", 20, what="the failure")
        row = bed.row("db2w", "db1")
        assert (row["monret"], row["descript"]) == (
            "7", "Failed to execute SQL statement (DB2). [ret=-1] ")
        assert not table_of_nobody(bed)
    finally:
        end_resident(bed, "db2w", pid)
    assert not [t for t in bed.traces(at) if PASSWORD in t]


def syb_body(**over):
    p = dict(libraryfullpath=f"{SYB}/libsybdb.so", database="mondb", dbservername="SYB1",
             table="montbl", username="sa", password=PASSWORD, hostname="", sybasemonitor="",
             docreatedrop=0, beforeselectwait=0)
    p.update(over)
    return params(**p)


def syb_reset(bed, state=""):
    assert not os.path.exists(bed.path("work", "syb", "libsybunic.so"))
    for f in ("calls", "table"):
        if os.path.exists(bed.path("work", "syb", f)):
            os.remove(bed.path("work", "syb", f))
    bed.write("work/syb/state", state)


def test_sybase_resident_initialises_once_and_creates_only_until_its_first_write(bed):
    syb_reset(bed)
    at = bed.mark()
    pid = start_resident(bed, "sybasew", "sy1", resident("sybasew", "sy1", syb_body()))
    try:
        wait_for(lambda: checks(bed, at) >= 2, 20, what="two checks")
        assert bed.row("sybasew", "sy1")["monret"] == "0"
        calls = bed.read("work/syb/calls").splitlines()
        # DB-Library is initialised by the check thread's first cycle only, and never ended.
        assert [c for c in calls if c.startswith("dbinit")] != []
        assert len([c for c in calls if c.startswith("dbinit")]) == 1
        assert "dbexit" not in calls
        assert len([c for c in calls if c.startswith("dbcmd CREATE TABLE")]) == 1
        # The table goes as the next update starts: removed while a check runs, it would
        # fail that check's read-back instead (8).
        bed.write("work/syb/state", "drop UPDATE\n")
        wait_for(lambda: bed.row("sybasew", "sy1")["monret"] != "0", 20, what="the failure")
        row = bed.row("sybasew", "sy1")
        assert (row["monret"], row["descript"]) == (
            "7", "Failed to execute SQL statement (SYBASE). [ret=20018] ")
    finally:
        end_resident(bed, "sybasew", pid)
    assert not [t for t in bed.traces(at) if PASSWORD in t]


def test_sybase_resident_whose_initialisation_fails_ends_its_cycle_by_the_time_out(bed):
    syb_reset(bed, "dbinit 0\n")
    at = bed.mark()
    pid = start_resident(bed, "sybasew", "sy1",
                         resident("sybasew", "sy1", syb_body(), timeout=2))
    try:
        # Nothing is written before the time-out: the record keeps the preset's 100.
        wait_for(lambda: bed.row("sybasew", "sy1")["monret"] not in ("0", "100"), 20,
                 what="the time-out")
        row = bed.row("sybasew", "sy1")
        assert (row["monret"], row["descript"]) == ("200", "Detected timeout error. ")
        assert any("sybase init error(4)" in t for t in bed.traces(at))
        assert any("timeout check error" in t for t in bed.traces(at))
        assert "dblogin" not in bed.read("work/syb/calls").splitlines()
    finally:
        end_resident(bed, "sybasew", pid)
