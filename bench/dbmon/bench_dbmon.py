#!/usr/bin/env python3
"""Costs of the database monitors on one simulated server, against the servers' own
clients in the same run (PostgreSQL 15 on 5433, MariaDB on 3307, as the tests make them):

  check:    median wall time of one "mox_TYPE --monitor -n NAME" run (select method, no
            wait before the query; and the create method) and of "psql -c 'select 1'" and
            "mariadb -e 'select 1'" over TCP with a password;
  resident: the PostgreSQL daemon (select method, interval 0: a check every supervisor
            look): CPU seconds per check and per idle second (interval 60, between
            checks), resident memory after 30 and after 300 checks;
  overrun:  how long after its 2-second time-out a check waiting on a lock is given up
            (the supervisor looks every 0.5 s), over five overruns.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/dbmon/bench_dbmon.py [rounds]
"""

import json
import re
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import RCPROBE, Bed
from mox_harness.dbmon import LIBMARIADB, LIBPQ, Mariadb, Postgres

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
S = "b1"
PG, MY = 5433, 3307
PW = "bench-pw-9"

MEASURE = r'''
import json, os, sys, time
rounds, argv = int(sys.argv[1]), sys.argv[2:]
times = []
for _ in range(rounds):
    t = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_RDWR)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    _, status = os.waitpid(pid, 0)
    times.append(time.monotonic() - t)
times.sort()
print(json.dumps({"wall": times[len(times) // 2], "status": os.waitstatus_to_exitcode(status)}))
'''


def mon(kind, name, level, way=0, interval=60, timeout=20, **p):
    # The create method makes and drops a table of its own.
    p.setdefault("table", "montbl" if level != 1 else "montbl_c")
    body = "".join(f"<{k}>{v}</{k}>" for k, v in p.items())
    return (f'<{kind} name="{name}"><parameters>{body}<docreatedrop>{level}</docreatedrop>'
            f"<beforeselectwait>0</beforeselectwait></parameters>"
            f"<way><start>{way}</start></way><polling><timeout>{timeout}</timeout>"
            f"<interval>{interval}</interval></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></{kind}>")


def pg(name, level, **kw):
    return mon("psqlw", name, level, libraryfullpath=LIBPQ, ipaddress="127.0.0.1", port=PG,
               database="postgres", username="postgres", password=PW, **kw)


def my(name, level, **kw):
    return mon("mysqlw", name, level, libraryfullpath=LIBMARIADB, ipaddress="127.0.0.1",
               port=MY, database="mondb", username="mon", password=PW, engine="InnoDB", **kw)


def measure(c, argv, rounds=ROUNDS):
    r = c.exec(S, ["python3", "-c", MEASURE, str(rounds), *argv], timeout=600, check=True)
    return json.loads(r.stdout)


def proc_stat(c, pid):
    fields = c.exec(S, ["cat", f"/proc/{pid}/stat"], check=True).stdout.rsplit(")", 1)[1].split()
    ticks = int(c.exec(S, ["getconf", "CLK_TCK"]).stdout)
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    rss = int(re.search(r"VmRSS:\s+(\d+)", c.exec(S, ["cat", f"/proc/{pid}/status"]).stdout)
              .group(1))
    return cpu, rss


def checks(bed, at):
    return len([t for t in bed.traces(at) if "execute time" in t])


def main():
    out = {}
    with cluster([S], networks=["ic1"]) as c:
        b = Bed(c, S)
        b.start_receiver()
        b.configure("", ())
        c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
        p = Postgres(c, S, PG, PW)
        m = Mariadb(c, S, MY)
        m.sql(f"CREATE USER 'mon'@'127.0.0.1' IDENTIFIED BY '{PW}'; "
              "GRANT ALL ON *.* TO 'mon'@'127.0.0.1'; CREATE DATABASE mondb")
        p.sql("CREATE TABLE montbl (num INTEGER NOT NULL PRIMARY KEY); "
              "INSERT INTO montbl VALUES (1)")
        m.sql("CREATE TABLE montbl (num int not null primary key); INSERT INTO montbl "
              "VALUES (1)", db="mondb")
        names = [("psqlw", "pgsel", pg("pgsel", 3)), ("psqlw", "pgcre", pg("pgcre", 1)),
                 ("mysqlw", "mysel", my("mysel", 3)), ("mysqlw", "mycre", my("mycre", 1))]
        b.configure("".join(x for _, _, x in names), ("psqlw", "mysqlw"))
        b.add_records([(k, n) for k, n, _ in names])
        check = {}
        for kind, name, _ in names:
            r = measure(c, [f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name])
            assert r["status"] == 0, (name, r)
            check[name] = r["wall"]
        check["psql select 1"] = measure(c, ["env", f"PGPASSWORD={PW}", "psql", "-h",
                                             "127.0.0.1", "-p", str(PG), "-U", "postgres",
                                             "-X", "-c", "select 1"])["wall"]
        check["mariadb select 1"] = measure(c, ["mariadb", "--no-defaults", "-h", "127.0.0.1",
                                                "-P", str(MY), "-umon", f"-p{PW}", "-e",
                                                "select 1"])["wall"]
        out["check_s"] = check

        # Resident: checks back to back, then idle between the checks of interval 60.
        res = {}
        b.configure(pg("pgres", 3, way=1, interval=0, timeout=20), ("psqlw",))
        b.add_records([("psqlw", "pgres")])
        c.exec(S, [RCPROBE, "mon-preset", "psqlw", "pgres"], check=True)
        at = b.mark()
        c.exec(S, [f"{INSTALL_PATH}/bin/mox_psqlw", "--monitor", "-n", "pgres"], check=True)
        pid = int(b.row("psqlw", "pgres")["monpid"])
        t0 = time.monotonic()
        for n in (30, 300):
            wait_for(lambda: checks(b, at) >= n, 900, interval=0.2, what=f"{n} checks")
            cpu, rss = proc_stat(c, pid)
            res[f"rss_kib_after_{n}"] = rss
            res[f"cpu_s_per_check_{n}"] = round(cpu / checks(b, at), 5)
        res["checks_per_s"] = round(checks(b, at) / (time.monotonic() - t0), 2)
        c.exec(S, ["kill", "-USR1", str(pid)])
        wait_for(lambda: pid not in c.program_pids(S, "mox_psqlw"), 20)

        b.configure(pg("pgidle", 3, way=1, interval=60, timeout=20), ("psqlw",))
        b.add_records([("psqlw", "pgidle")])
        c.exec(S, [RCPROBE, "mon-preset", "psqlw", "pgidle"], check=True)
        c.exec(S, [f"{INSTALL_PATH}/bin/mox_psqlw", "--monitor", "-n", "pgidle"], check=True)
        pid = int(b.row("psqlw", "pgidle")["monpid"])
        time.sleep(3)
        cpu0, _ = proc_stat(c, pid)
        time.sleep(30)
        cpu1, _ = proc_stat(c, pid)
        res["idle_cpu_percent"] = round((cpu1 - cpu0) / 30 * 100, 3)
        c.exec(S, ["kill", "-USR1", str(pid)])
        wait_for(lambda: pid not in c.program_pids(S, "mox_psqlw"), 20)
        out["resident"] = res

        # Overrun: the update waits on a lock past its 2-second time-out.
        late = []
        b.configure(pg("pgover", 0, way=1, interval=1, timeout=2), ("psqlw",))
        b.add_records([("psqlw", "pgover")])
        for _ in range(5):
            c.exec(S, [RCPROBE, "mon-preset", "psqlw", "pgover"], check=True)
            at = b.mark()
            s = p.session()
            s.send("BEGIN; LOCK TABLE montbl IN ACCESS EXCLUSIVE MODE; SELECT 'locked';")
            wait_for(lambda: "locked" in s.output(), 10)
            c.exec(S, [f"{INSTALL_PATH}/bin/mox_psqlw", "--monitor", "-n", "pgover"],
                   check=True)
            pid = int(b.row("psqlw", "pgover")["monpid"])
            wait_for(lambda: any("timeout check error" in t for t in b.traces(at)), 20)
            line = next(t for t in b.traces(at) if "timeout check error" in t)
            late.append(float(re.search(r"time=([\d.]+) sec", line).group(1)) - 2)
            s.send("COMMIT;")
            s.stop()
            c.exec(S, ["kill", "-USR1", str(pid)])
            wait_for(lambda: pid not in c.program_pids(S, "mox_psqlw"), 20)
        late.sort()
        out["overrun_late_s"] = {"median": round(late[2], 3), "max": round(late[-1], 3)}
        m.stop()
        p.stop()
    print(json.dumps(out, indent=2))


if __name__ == "__main__":
    main()
