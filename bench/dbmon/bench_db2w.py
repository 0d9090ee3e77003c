#!/usr/bin/env python3
"""The DB2 monitor through the shim of its real case (the CLI's ten names over unixODBC
and the PostgreSQL ODBC driver) against unixODBC's own client on the same DSN, in one
simulated server with PostgreSQL 15 on 5433 as the tests make it:

  monitor: median wall time of one "mox_db2w --monitor -n NAME" run (select method, no
           wait before the query: connect, "select count(*) from montbl", fetch, release);
  isql:    median wall time of "isql -b DSN nobody PASSWORD" reading the same select from
           its standard input.

Run as root after building and staging the install tree, for example:
  cmake --install build/ci --prefix build/ci/stage
  MOX_BUILD_DIR=build/ci MOX_STAGE=build/ci/stage \\
      PYTHONPATH=tests/harness python3 bench/dbmon/bench_db2w.py [rounds]
"""

import json
import os
import shutil
import sys

from mox_harness import INSTALL_PATH, cluster
from mox_harness.appmon import BUILD, RCPROBE, Bed
from mox_harness.dbmon import Postgres

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
S = "b1"
PG = 5433
PW = "bench-pw-9"
DSN = "moxpg"
SELECT = "select count(*) from montbl"
SHIM = os.path.join(BUILD, "test-lib", "db2", "libcli-odbc-shim.so")
WORK = f"{INSTALL_PATH}/work/db2w"
ENV = ["env", f"ODBCINI={WORK}/odbc.ini", f"ODBCSYSINI={WORK}"]

# argv run `rounds` times with standard output and error on /dev/null and standard input
# from a file (or /dev/null); the median wall time and the last exit status.
MEASURE = r'''
import json, os, sys, time
rounds, stdin, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
times = []
for _ in range(rounds):
    t = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_RDWR)
        os.dup2(os.open(stdin, os.O_RDONLY), 0)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    _, status = os.waitpid(pid, 0)
    times.append(time.monotonic() - t)
times.sort()
print(json.dumps({"wall": times[len(times) // 2], "status": os.waitstatus_to_exitcode(status)}))
'''


def measure(c, argv, stdin=os.devnull):
    r = c.exec(S, ["python3", "-c", MEASURE, str(ROUNDS), stdin, *argv], timeout=600,
               check=True)
    return json.loads(r.stdout)


def main():
    with cluster([S], networks=["ic1"]) as c:
        b = Bed(c, S)
        b.start_receiver()
        p = Postgres(c, S, PG, PW)
        p.sql(f"CREATE ROLE nobody LOGIN PASSWORD '{PW}'")
        p.sql("CREATE DATABASE mondb")
        p.sql("CREATE SCHEMA nobody AUTHORIZATION nobody", db="mondb")
        p.sql("SET ROLE nobody; CREATE TABLE montbl (num int not null primary key); "
              "INSERT INTO montbl VALUES (1)", db="mondb")
        os.makedirs(b.path("work", "db2w"), exist_ok=True)
        shutil.copy(SHIM, b.path("work", "db2w", "libdb2cli.so"))
        b.write("work/db2w/odbc.ini", f"[{DSN}]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/"
                                      f"psqlodbcw.so\nServername = 127.0.0.1\nPort = {PG}\n"
                                      "Database = mondb\n")
        b.write("work/db2w/odbcinst.ini", "")
        b.write("work/db2w/select.sql", SELECT + "\n")
        params = (f"<libraryfullpath>{WORK}/libdb2cli.so</libraryfullpath><database>{DSN}"
                  "</database><instance>db2inst1</instance><table>montbl</table><username>"
                  f"nobody</username><password>{PW}</password><characterset></characterset>"
                  "<docreatedrop>3</docreatedrop><beforeselectwait>0</beforeselectwait>")
        b.configure(f'<db2w name="db2sel"><parameters>{params}</parameters>'
                    "<relation><type>grp</type><name>g0</name></relation></db2w>", ("db2w",))
        b.add_records([("db2w", "db2sel")])
        c.exec(S, [RCPROBE, "mon-preset", "db2w", "db2sel"], check=True)
        mon = measure(c, ENV + [f"{INSTALL_PATH}/bin/mox_db2w", "--monitor", "-n", "db2sel"])
        assert mon["status"] == 0, mon
        isql = measure(c, ENV + ["isql", "-b", DSN, "nobody", PW], f"{WORK}/select.sql")
        assert isql["status"] == 0, isql
        p.stop()
    print(json.dumps({"rounds": ROUNDS, "mox_db2w select_s": round(mon["wall"], 4),
                      "isql -b select_s": round(isql["wall"], 4)}, indent=2))


if __name__ == "__main__":
    main()
