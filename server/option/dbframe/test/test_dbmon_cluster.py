"""The database monitors mox_psqlw and mox_mysqlw in one simulated server against a real
PostgreSQL 15 (port 5433) and MariaDB (port 3307): the framework's settings and modes, the
one-shot checks and table commands, the resident engine (launcher, daemon, reconfirmation,
the time-out that gives a check up, the delay warning, the tolerance of a server that
refuses connections). No trace, event or printed line holds a password."""

import datetime
import os
import re
import signal
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, reads_until, wait_for
from mox_harness.appmon import RCPROBE, Bed
from mox_harness.dbmon import LIBMARIADB, LIBPQ, Mariadb, Postgres

S = "s1"
PG, MY = 5433, 3307
PG_PASSWORD = "Pg-super-31"
USER, PASSWORD = "mon", "p a'ss\\"
MY_PASSWORD = "My-secret-58"
SILENT = 3390
PASSWORDS = (PG_PASSWORD, PASSWORD, MY_PASSWORD)

# Sanitizer reports of the monitors (the daemons keep no standard error) land in the
# tree's work directory.
os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), f"log_path={INSTALL_PATH}/work/asan"]))


def params(**p):
    return "".join(f"<{k}>{v}</{k}>" for k, v in p.items())


def monitor(kind, name, way=0, interval=60, timeout=20, reconfirmation=2, extra="", **p):
    return (f'<{kind} name="{name}"><parameters>{params(**p)}</parameters>'
            f"<way><start>{way}</start></way>"
            f"<polling><timeout>{timeout}</timeout><interval>{interval}</interval>"
            f"<reconfirmation>{reconfirmation}</reconfirmation></polling>{extra}"
            f"<relation><type>grp</type><name>g0</name></relation></{kind}>")


def pg_monitor(name="pg1", **over):
    p = dict(libraryfullpath=LIBPQ, ipaddress="127.0.0.1", port=PG, database="mondb",
             table="montbl", username="postgres", password=PG_PASSWORD, docreatedrop=1,
             beforeselectwait=0)
    p.update(over)
    return p


def my_monitor(**over):
    p = dict(libraryfullpath=LIBMARIADB, ipaddress="127.0.0.1", port=MY, database="mondb",
             table="montbl", username=USER, password=MY_PASSWORD, docreatedrop=1,
             beforeselectwait=0, engine="InnoDB")
    p.update(over)
    return p


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("psqlw")
        b.trace_all("mysqlw")
        b.configure("", ())
        c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
        b.pg = Postgres(c, S, PG, PG_PASSWORD)
        b.pg.sql(f"CREATE ROLE {USER} LOGIN PASSWORD 'p a''ss\\'")
        b.pg.sql('CREATE DATABASE "db name" OWNER mon')
        b.my = Mariadb(c, S, MY)
        b.my.sql(f"CREATE USER '{USER}'@'127.0.0.1' IDENTIFIED BY '{MY_PASSWORD}'; "
                 f"GRANT ALL ON *.* TO '{USER}'@'127.0.0.1'")
        yield b
        for kind in ("psqlw", "mysqlw"):
            for pid in c.program_pids(S, f"mox_{kind}"):
                c.exec(S, ["kill", "-KILL", str(pid)])
        b.my.stop()
        b.pg.stop()


@pytest.fixture
def fresh(bed, request):
    """A database of the test's own on both servers."""
    db = re.sub(r"\W", "_", request.node.name)[:40].lower()
    bed.pg.sql(f"DROP DATABASE IF EXISTS {db}")
    bed.pg.sql(f"CREATE DATABASE {db}")
    bed.my.sql(f"DROP DATABASE IF EXISTS {db}; CREATE DATABASE {db}")
    return db


def configure(bed, kind, name, **kw):
    bed.configure(monitor(kind, name, **kw), (kind,))
    bed.add_records([(kind, name)])
    bed.c.exec(S, ["rm", "-f", f"{INSTALL_PATH}/log/mox_{kind}.{name}.err"])


def clean(bed, traces, events, out=""):
    """No password anywhere, no sanitizer report."""
    texts = traces + [e[2] for e in events] + [out, bed.detail("pg1"), bed.detail("my1")]
    assert not [t for t in texts for p in PASSWORDS if p in t]
    assert [n for n in os.listdir(bed.path("work")) if n.startswith("asan")] == []


def run(bed, kind, name, args=None, timeout=90, closes_log=True):
    """One run to its end: (exit status, description, traces, events, standard output)."""
    bed.c.exec(S, [RCPROBE, "mon-preset", kind, name], check=True)
    at = bed.mark()
    argv = [f"{INSTALL_PATH}/bin/mox_{kind}", *(args or ("--monitor", "-n", name))]
    r = bed.c.exec(S, argv, timeout=timeout)
    assert r.returncode >= 0, r.stderr
    if closes_log:
        wait_for(lambda: any("trace log terminate" in t for t in bed.traces(at)), 10,
                 what="the run's last trace line")
    traces, events = bed.traces(at), bed.events(at)
    clean(bed, traces, events, r.stdout)
    return r.returncode, bed.row(kind, name)["descript"], traces, events, r.stdout


def pg_statements(bed, since):
    return [l for l in bed.pg.log()[since:].splitlines() if "statement:" in l]


# ----- the framework, through mox_psqlw -----------------------------------------------

def test_settings_and_modes_of_the_frame(bed, fresh):
    p = pg_monitor(database=fresh)
    del p["port"]
    configure(bed, "psqlw", "pg1", **p)
    got, _, _, _, out = run(bed, "psqlw", "pg1")
    assert (got, out) == (1, "Get config information error. [ret=2] \n")

    # Levels that name no method run nothing and succeed.
    for level in (2, 4, -1):
        configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh, docreatedrop=level))
        at = len(bed.pg.log())
        assert run(bed, "psqlw", "pg1")[:2] == (0, "Success. "), level
        assert pg_statements(bed, at) == [], level

    # An unreadable resident switch keeps 0: one check.
    configure(bed, "psqlw", "pg1", way="x", **pg_monitor(database=fresh))
    at = len(bed.pg.log())
    assert run(bed, "psqlw", "pg1")[:2] == (0, "Success. ")
    assert any("DROP TABLE montbl" in l for l in pg_statements(bed, at))
    assert bed.c.program_pids(S, "mox_psqlw") == []

    # Resident switch 2: nothing runs and the row is not touched.
    configure(bed, "psqlw", "pg1", way=2, **pg_monitor(database=fresh))
    bed.c.exec(S, [RCPROBE, "mon-preset", "psqlw", "pg1"], check=True)
    before = bed.row("psqlw", "pg1")
    at = len(bed.pg.log())
    assert run(bed, "psqlw", "pg1", closes_log=False)[0] == 0
    assert bed.row("psqlw", "pg1") == before
    assert pg_statements(bed, at) == []

    # The other database's commands end at once without a connection.
    configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh))
    for mode in ("--collect", "--checkpoint"):
        at = len(bed.pg.log())
        assert run(bed, "psqlw", "pg1", [mode, "-n", "pg1"])[0] == 0, mode
        assert "connection received" not in bed.pg.log()[at:], mode


@pytest.mark.parametrize("kind,table,engine", [
    ("psqlw", "t;drop table x", None),
    ("psqlw", "1abc", None),
    ("psqlw", "a.b.c", None),
    ("mysqlw", "montbl", "InnoDB;drop table x"),
    ("mysqlw", "x y", "InnoDB"),
])
def test_table_and_engine_must_be_identifiers(bed, fresh, kind, table, engine):
    p = pg_monitor(database=fresh, table=table) if kind == "psqlw" else \
        my_monitor(database=fresh, table=table, engine=engine)
    configure(bed, kind, "pg1" if kind == "psqlw" else "my1", **p)
    at = len(bed.pg.log())
    got, _, _, _, out = run(bed, kind, "pg1" if kind == "psqlw" else "my1")
    assert (got, out) == (1, "Invalid parameter. \n")
    assert "connection received" not in bed.pg.log()[at:]


# ----- PostgreSQL one-shot ----------------------------------------------------------------

def test_pg_table_commands(bed, fresh):
    configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh))
    got, _, _, _, out = run(bed, "psqlw", "pg1", ["--createtable", "-n", "pg1"])
    assert (got, out) == (0, "Table montbl is created\n")
    assert int(bed.pg.sql("SELECT num FROM montbl", db=fresh)) > 1_000_000_000
    got, _, _, events, out = run(bed, "psqlw", "pg1", ["--createtable", "-n", "pg1"])
    assert got == 7
    assert out.splitlines() == ["create table PostgreSQL error(7)",
                                'ERROR:  relation "montbl" already exists']
    assert [e[:2] for e in events] == [("psqlw", 1)]
    got, _, _, _, out = run(bed, "psqlw", "pg1", ["--deletetable", "-n", "pg1"])
    assert (got, out) == (0, "Table montbl is deleted\n")
    got, _, _, _, out = run(bed, "psqlw", "pg1", ["--deletetable", "-n", "pg1"])
    assert got == 7 and out.startswith("PostgreSQL (drop) error\n")


def test_pg_update_creates_the_table_and_alerts_its_absence_once(bed, fresh):
    configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh, docreatedrop=0))
    alerts = []
    for _ in range(2):
        got, descript, traces, events, _ = run(bed, "psqlw", "pg1")
        assert (got, descript) == (0, "Success. ")
        alerts += [e for e in events if e[1] == 1]
        bed.pg.sql("DROP TABLE montbl", db=fresh)
    assert len(alerts) == 1 and 'relation "montbl" does not exist' in alerts[0][2]

    # An empty table: the update finds no row to read back.
    bed.pg.sql("CREATE TABLE montbl (num INTEGER NOT NULL PRIMARY KEY)", db=fresh)
    got, descript, traces, events, _ = run(bed, "psqlw", "pg1")
    assert (got, descript) == (8, "Failed to access with PSQL. ")
    assert any("PQgetvalue error value is null" in t for t in traces)
    assert [e[2].split(" pg1")[0] for e in events] == ["Failed to access with PSQL. "]


def test_pg_create_replaces_a_leftover_table_without_an_alert(bed, fresh):
    configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh))
    bed.pg.sql("CREATE TABLE montbl (num INTEGER NOT NULL PRIMARY KEY)", db=fresh)
    got, descript, _, events, _ = run(bed, "psqlw", "pg1")
    assert (got, descript, events) == (0, "Success. ", [])
    assert bed.pg.sql(f"SELECT to_regclass('montbl') IS NULL", db=fresh) == "t"


def test_pg_connection_string(bed, fresh):
    # Blanks, a quote and a backslash in the password, a blank in the database name.
    configure(bed, "psqlw", "pg1", **pg_monitor(database="db name", username=USER,
                                            password=PASSWORD.replace("&", "&amp;")))
    got, descript, traces, _, _ = run(bed, "psqlw", "pg1")
    assert (got, descript) == (0, "Success. ")
    info = [t for t in traces if "connect info:" in t]
    assert info and info[0].endswith(
        f"connect info: host = '127.0.0.1' dbname = 'db name' port = {PG} user = 'mon'")

    # No address: the local host; port 0: none, libpq's own (no server there).
    configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh, ipaddress="", port=0))
    got, descript, traces, events, _ = run(bed, "psqlw", "pg1")
    assert (got, descript) == (5, "Failed to connect to PSQL server. [ret=1] ")
    info = [t for t in traces if "connect info:" in t]
    assert info[0].endswith(f"connect info: host = 'localhost' dbname = '{fresh}' "
                            "user = 'postgres'")
    assert events == []


def test_pg_refusal_one_shot(bed, fresh):
    """A smart shutdown held open by a session: PQping is told to be refused."""
    configure(bed, "psqlw", "pg1", **pg_monitor(database=fresh, ignoreerrorflg=0))
    s = bed.pg.session()
    s.send("SELECT 1;")
    # A smart stop waits only for sessions already connected: psql connects after it opens.
    wait_for(lambda: "\n1\n" in s.output(), 20, what="the session's answer")
    try:
        bed.pg.pg_ctl("stop", "-m", "smart", "--no-wait")
        wait_for(lambda: "57P03" in bed.pg.sql("SELECT 1", check=False).stderr or
                 "shutting down" in bed.pg.sql("SELECT 1", check=False).stderr, 20,
                 what="the smart shutdown")
        got, descript, traces, events, _ = run(bed, "psqlw", "pg1")
        assert (got, descript, events) == (5, "", [])
        assert not any("PQconnectdb start" in t for t in traces)
    finally:
        s.stop()
        wait_for(lambda: not bed.pg.daemon.job.running(), 30, what="postgres ended")
        bed.pg.start()


# ----- MariaDB one-shot -------------------------------------------------------------------

def test_my_one_shot_checks(bed, fresh):
    configure(bed, "mysqlw", "my1", **my_monitor(database=fresh, password="wrong"))
    results = [run(bed, "mysqlw", "my1") for _ in range(2)]
    assert [r[:2] for r in results] == [(5, "Failed to connect to MYSQL server. [ret=1045] ")] * 2
    assert len([e for r in results for e in r[3]]) == 1
    assert any("passwd:passwd is hidden" in t for t in results[0][2])

    configure(bed, "mysqlw", "my1", **my_monitor(database=fresh, engine=""))
    got, descript, _, _, _ = run(bed, "mysqlw", "my1")
    assert got == 7 and descript.startswith("Failed to execute SQL statement (MYSQL). [ret=")

    # Update on a new database creates the table with the update's value.
    configure(bed, "mysqlw", "my1", **my_monitor(database=fresh, docreatedrop=0))
    got, descript, _, events, _ = run(bed, "mysqlw", "my1")
    assert (got, descript) == (0, "Success. ")
    assert ["1146" in e[2] or "doesn't exist" in e[2] for e in events] == [True]
    assert f"{fresh}.montbl" in bed.my.sql("SHOW TABLES", db=fresh) or \
        bed.my.sql("SHOW TABLES", db=fresh) == "montbl"

    # The create method replaces the leftover table (1050 alerted once).
    configure(bed, "mysqlw", "my1", **my_monitor(database=fresh))
    got, descript, _, events, _ = run(bed, "mysqlw", "my1")
    assert (got, descript) == (0, "Success. ")
    assert len(events) == 1 and "already exists" in events[0][2]
    assert bed.my.sql("SHOW TABLES", db=fresh) == ""

    # An empty table: 8 and only the access alert.
    bed.my.sql("CREATE TABLE montbl (num int not null primary key)", db=fresh)
    configure(bed, "mysqlw", "my1", **my_monitor(database=fresh, docreatedrop=0))
    got, descript, _, events, _ = run(bed, "mysqlw", "my1")
    assert (got, descript) == (8, "Failed to access with MYSQL. ")
    assert [e[2].split(" my1")[0] for e in events] == ["Failed to access with MYSQL. "]


def test_my_table_commands(bed, fresh):
    configure(bed, "mysqlw", "my1", **my_monitor(database=fresh))
    got, _, _, _, out = run(bed, "mysqlw", "my1", ["--createtable", "-n", "my1"])
    assert (got, out) == (0, "Table montbl is created\n")
    got, _, _, _, out = run(bed, "mysqlw", "my1", ["--createtable", "-n", "my1"])
    assert (got, out) == (7, "create table error montbl error=1050\n")
    got, _, _, _, out = run(bed, "mysqlw", "my1", ["--deletetable", "-n", "my1"])
    assert (got, out) == (0, "Table montbl is deleted\n")


@pytest.mark.timed
def test_my_silent_listener_ends_at_the_connect_time_out(bed, fresh):
    s = bed.scripted(SILENT, [("sleep", 60)])
    try:
        configure(bed, "mysqlw", "my1", timeout=2, **my_monitor(database=fresh, port=SILENT))
        # Ends at the time-out times the ratio, long before the listener's 60 s; the upper
        # bounds leave a loaded machine's start of the monitor some seconds.
        for ratio, low, high in ((1, 1.8, 8), (2, 3.8, 11)):
            bed.c.exec(S, [RCPROBE, "cm-ratio", str(ratio)], check=True)
            t = time.monotonic()
            got = run(bed, "mysqlw", "my1")[0]
            took = time.monotonic() - t
            assert got == 5 and low <= took <= high, (ratio, took)
    finally:
        bed.c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
        s.stop()


# ----- resident ----------------------------------------------------------------------------

def start_resident(bed, kind, name):
    bed.c.exec(S, [RCPROBE, "mon-preset", kind, name], check=True)
    r = bed.c.exec(S, [f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name], timeout=60)
    assert r.returncode == 0, r.stdout
    pid = int(bed.row(kind, name)["monpid"])
    assert pid in bed.c.program_pids(S, f"mox_{kind}")
    return pid


def end_resident(bed, kind, pid):
    bed.c.exec(S, ["kill", "-USR1", str(pid)])
    wait_for(lambda: pid not in bed.c.program_pids(S, f"mox_{kind}"), 8,
             what="the daemon's end on SIGUSR1")
    clean(bed, [], [])


def test_pg_resident_reconfirms_a_stopped_server(bed, fresh):
    configure(bed, "psqlw", "pg1", way=1, interval=2, timeout=5, **pg_monitor(database=fresh))
    at = bed.mark()
    pid = start_resident(bed, "psqlw", "pg1")
    alive = []
    wait_for(lambda: alive.append(bed.row("psqlw", "pg1")["alive"]) or len(set(alive)) > 2,
             20, interval=0.5, what="the alive stamp moving")
    assert bed.row("psqlw", "pg1")["monret"] == "0"
    bed.pg.pg_ctl("stop", "-m", "fast")
    try:
        fails = lambda: bed.trace_times(at, "database check error :5")
        seen = reads_until(lambda: bed.row("psqlw", "pg1")["monret"], lambda m: m != "0", 30,
                           what="the third")
        wait_for(lambda: len(fails()) >= 3, 10, what="the third failure's record")
        assert len(fails()) == 3
        assert [m for t, m in seen if t < fails()[2] and m != "0"] == [], seen
        row = bed.row("psqlw", "pg1")
        assert (row["monret"], row["descript"]) == ("5", "Failed to connect to PSQL server. [ret=1] ")
        t = time.monotonic()
        end_resident(bed, "psqlw", pid)
        assert time.monotonic() - t < 5
    finally:
        wait_for(lambda: not bed.pg.daemon.job.running(), 30, what="postgres ended")
        bed.pg.start()
    clean(bed, bed.traces(at), bed.events(at))


def lock_table(bed, db):
    s = bed.pg.session(db=db, name="locker")
    s.send("BEGIN; LOCK TABLE montbl IN ACCESS EXCLUSIVE MODE; SELECT 'locked';")
    wait_for(lambda: "locked" in s.output(), 10, what="the lock")
    return s


def backends(bed, db):
    return bed.pg.sql(f"SELECT pid FROM pg_stat_activity WHERE datname='{db}' AND "
                      "application_name='mox_psqlw'").split()


def overrun_is_given_up(bed, db, ratio):
    """The update waits on an ACCESS EXCLUSIVE lock past the time-out: the check is given
    up at 5 s times the ratio with the row unchanged; after the release the next check
    thread's first connection ends the server process the given-up check left, writes 0,
    and the daemon ends one interval later."""
    bed.c.exec(S, [RCPROBE, "cm-ratio", str(ratio)], check=True)
    try:
        configure(bed, "psqlw", "pg1", way=1, interval=2, timeout=5,
                  **pg_monitor(database=db, docreatedrop=0))
        at = bed.mark()
        pid = start_resident(bed, "psqlw", "pg1")
        wait_for(lambda: any("execute time" in t for t in bed.traces(at)), 20,
                 what="the first check")
        locker = lock_table(bed, db)
        try:
            wait_for(lambda: any("timeout check error" in t for t in bed.traces(at)),
                     20 * ratio, what="the time-out")
            line = next(t for t in bed.traces(at) if "timeout check error" in t)
            took = float(re.search(r"time=([\d.]+) sec", line).group(1))
            assert 5 * ratio <= took <= 5 * ratio + 1.5
            assert bed.row("psqlw", "pg1")["monret"] == "0"
            left = backends(bed, db)
            assert len(left) == 1
        finally:
            locker.send("COMMIT;")
            locker.stop()
        wait_for(lambda: pid not in bed.c.program_pids(S, "mox_psqlw"), 30,
                 what="the daemon's end after the next success")
        assert any(f"KillPsqlProcess procpid: {left[0]}" in t for t in bed.traces(at))
        assert left[0] not in backends(bed, db)
        assert bed.row("psqlw", "pg1")["monret"] == "0"
        clean(bed, bed.traces(at), bed.events(at))
    finally:
        bed.c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)


@pytest.mark.timed
def test_pg_overrun_is_given_up_and_its_backend_ended(bed, fresh):
    overrun_is_given_up(bed, fresh, 1)


def test_pg_overrun_without_reconfirmation_is_written_at_once(bed, fresh):
    nr = ("<emergency><timeout><notreconfirmation><set>1</set><use>1</use>"
          "</notreconfirmation></timeout></emergency>")
    configure(bed, "psqlw", "pg1", way=1, interval=2, timeout=5, extra=nr,
          **pg_monitor(database=fresh, docreatedrop=0))
    at = bed.mark()
    pid = start_resident(bed, "psqlw", "pg1")
    wait_for(lambda: any("execute time" in t for t in bed.traces(at)), 20, what="first check")
    locker = lock_table(bed, fresh)
    try:
        wait_for(lambda: bed.row("psqlw", "pg1")["monret"] == "200", 20, what="200")
        assert bed.row("psqlw", "pg1")["descript"] == "Detected timeout error. "
    finally:
        locker.send("COMMIT;")
        locker.stop()
    end_resident(bed, "psqlw", pid)


def trace_time(line):
    """The time a trace line was written (its head "I yy/mm/dd HH:MM:SS.mmm[")."""
    stamp = re.search(r"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d+)\[", line).group(1)
    return datetime.datetime.strptime(stamp, "%y/%m/%d %H:%M:%S.%f").timestamp()


@pytest.mark.timed
@pytest.mark.parametrize("hold,warned", [(4.3, True), (3.0, False)])
def test_pg_delay_warning(bed, fresh, hold, warned):
    """The update waits on a lock that its holder releases `hold` seconds after the
    check's start (from the server's clock, whatever the harness's latency)."""
    configure(bed, "psqlw", "pg1", way=1, interval=30, timeout=5, **pg_monitor(database=fresh,
                                                                           docreatedrop=0))
    bed.pg.sql("CREATE TABLE montbl (num INTEGER NOT NULL PRIMARY KEY); "
               "INSERT INTO montbl VALUES (0)", db=fresh)
    locker = lock_table(bed, fresh)
    at = bed.mark()
    pid = start_resident(bed, "psqlw", "pg1")
    wait_for(lambda: any("PQexec(update) start" in t for t in bed.traces(at)), 10,
             what="the update waiting")
    # Connecting and registering come before the update: some 0.1 to 0.3 s of the check.
    start = trace_time(next(t for t in bed.traces(at) if "PQexec(update) start" in t)) - 0.2
    locker.send(f"SELECT pg_sleep_until(to_timestamp({start + hold})); COMMIT;")
    wait_for(lambda: any("execute time" in t for t in bed.traces(at)), 20, what="the check")
    locker.stop()
    # The warning follows the settings' trace that ends the evaluation of a good check.
    def evaluated():
        t = bed.traces(at)
        done = [i for i, x in enumerate(t) if "execute time" in x][0]
        return any("appname:" in x for x in t[done:])
    wait_for(evaluated, 10, what="the evaluation")
    if warned:
        wait_for(lambda: [e for e in bed.events(at) if e[1] == 71], 10, what="event 71")
    else:
        time.sleep(1)
    got = [e for e in bed.events(at) if e[1] == 71]
    end_resident(bed, "psqlw", pid)
    took = [t for t in bed.traces(at) if "execute time" in t or "timeout check" in t]
    if warned:
        assert len(got) == 1 and got[0][2].startswith("Monitor pg1 delayed: timeout 5 s"), took
    else:
        assert got == [], took


@pytest.mark.timed
def test_pg_tolerance_of_refusals(bed, fresh):
    configure(bed, "psqlw", "pg1", way=1, interval=1, timeout=5, reconfirmation=1,
          **pg_monitor(database=fresh, ignoreerrorflg=0, ignoretimeout=3))
    at = bed.mark()
    pid = start_resident(bed, "psqlw", "pg1")
    wait_for(lambda: any("execute time" in t for t in bed.traces(at)), 20, what="first check")
    s = bed.pg.session()
    s.send("SELECT 1;")
    # A smart stop waits only for sessions already connected: psql connects after it opens.
    wait_for(lambda: "\n1\n" in s.output(), 20, what="the session's answer")
    try:
        refusals = lambda: bed.trace_times(at, "refuses connections")
        bed.pg.pg_ctl("stop", "-m", "smart", "--no-wait")
        seen = reads_until(lambda: bed.row("psqlw", "pg1")["monret"], lambda m: m == "200", 40,
                           what="200")
        wait_for(lambda: len(refusals()) >= 5, 10, what="five refusals")
        # Below the limit of 4 the refusals are reported as success: the row is left alone.
        before_fourth = [m for t, m in seen if t < refusals()[3]]
        assert before_fourth and set(before_fourth) == {"0"}, seen
        assert bed.row("psqlw", "pg1")["descript"] == "Detected timeout error. "
    finally:
        s.stop()
        end_resident(bed, "psqlw", pid)
        wait_for(lambda: not bed.pg.daemon.job.running(), 30, what="postgres ended")
        bed.pg.start()


def test_my_overrun_under_a_read_lock_is_given_up(bed, fresh):
    configure(bed, "mysqlw", "my1", way=1, interval=2, timeout=5,
          **my_monitor(database=fresh, docreatedrop=0))
    at = bed.mark()
    pid = start_resident(bed, "mysqlw", "my1")
    wait_for(lambda: any("execute time" in t for t in bed.traces(at)), 20, what="first check")
    s = bed.my.session(name="ftwrl")
    s.send("FLUSH TABLES WITH READ LOCK; SELECT 'locked';")
    try:
        wait_for(lambda: any("timeout check error" in t for t in bed.traces(at)), 20,
                 what="the time-out")
        # The time-out is traced before the second connection that kills the query.
        wait_for(lambda: any("KILL QUERY" in t for t in bed.traces(at)), 20,
                 what="the query killed")
        assert bed.row("mysqlw", "my1")["monret"] == "0"
    finally:
        s.send("UNLOCK TABLES;")
        s.stop()
    wait_for(lambda: pid not in bed.c.program_pids(S, "mox_mysqlw"), 30,
             what="the daemon's end after the next success")
    clean(bed, bed.traces(at), bed.events(at))
