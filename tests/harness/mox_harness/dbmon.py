"""Database servers for the database monitors' tests, inside a simulated server: a
PostgreSQL 15 cluster made by initdb and a MariaDB data directory made by
mariadb-install-db, each with its data, socket and log below the server's /tmp and run
through appmon's Daemon (a mount namespace of its own with tmpfs over /run, /var/lib and
/var/log), so nothing of the host's database state is touched. `sql` runs a statement
through the server's own client over its socket, `session` keeps a client open (a lock
held, a shutdown held open)."""

import os
import shlex
import time

from .appmon import Daemon, listening
from .cluster import wait_for

PG_BIN = "/usr/lib/postgresql/15/bin"
LIBPQ = "/usr/lib/x86_64-linux-gnu/libpq.so.5"
LIBMARIADB = "/usr/lib/x86_64-linux-gnu/libmariadb.so.3"


def _as_postgres(argv):
    return ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", *argv]


class Session:
    """A client kept open in the simulated server; statements are fed line by line."""

    def __init__(self, c, server, argv, name):
        self.c, self.server = c, server
        self.fifo = f"/tmp/{name}-{os.getpid()}-{time.monotonic_ns()}.in"
        c.exec(server, ["mkfifo", "-m", "666", self.fifo], check=True)
        # The fifo is held open for writing by `sleep` so the client reads until stop.
        cmd = (f"sleep 100000 > {self.fifo} & echo \"holder $!\"; "
               f"exec {shlex.join(argv)} < {self.fifo}")
        self.job = c.start(server, ["sh", "-c", cmd], name=name)
        wait_for(lambda: "holder" in self.job.output(), 10, what=f"{name} open")
        self.holder = int(self.job.output().split("holder ")[1].split()[0])

    def send(self, text):
        self.c.exec(self.server, ["sh", "-c", f"cat > {self.fifo}"], input=text + "\n",
                    check=True)

    def output(self):
        return self.job.output()

    def stop(self):
        self.c.exec(self.server, ["kill", str(self.holder)])
        try:
            self.job.wait(20)
        finally:
            self.c.exec(self.server, ["rm", "-f", self.fifo])


class Postgres:
    def __init__(self, c, server, port, password):
        self.c, self.server, self.port = c, server, port
        self.data = f"/tmp/pg{port}"
        self.sock = f"/tmp/pgsock{port}"
        c.exec(server, f"rm -rf {self.data} {self.sock} && mkdir -p {self.data} {self.sock} && "
                       f"chown postgres:postgres {self.data} {self.sock} && "
                       f"printf '%s\\n' {shlex.quote(password)} > {self.data}.pw && "
                       f"chown postgres {self.data}.pw", check=True)
        c.exec(server, _as_postgres([f"{PG_BIN}/initdb", "-D", self.data, "-U", "postgres",
                                     "--auth-local=trust", "--auth-host=scram-sha-256",
                                     f"--pwfile={self.data}.pw"]), check=True, timeout=120)
        self.start()

    def start(self):
        self.daemon = Daemon(self.c, self.server, _as_postgres([
            f"{PG_BIN}/postgres", "-D", self.data, "-p", str(self.port), "-k", self.sock,
            "-c", "listen_addresses=localhost", "-c", "log_statement=all",
            "-c", "logging_collector=off", "-c", "fsync=off"]),
            lambda _: listening(self.c, self.server, self.port), "postgres")

    def psql_argv(self, db="postgres"):
        return _as_postgres([f"{PG_BIN}/psql", "-h", self.sock, "-p", str(self.port),
                             "-U", "postgres", "-d", db, "-X", "-q", "-A", "-t",
                             "-v", "ON_ERROR_STOP=1"])

    def sql(self, text, db="postgres", check=True):
        r = self.c.exec(self.server, self.psql_argv(db) + ["-c", text], check=check)
        return r.stdout.strip() if check else r

    def session(self, db="postgres", name="psql"):
        return Session(self.c, self.server, self.psql_argv(db), name)

    def log(self):
        return self.daemon.output()

    def pg_ctl(self, *args):
        return self.c.exec(self.server, _as_postgres([f"{PG_BIN}/pg_ctl", "-D", self.data,
                                                      *args]), timeout=60)

    def stop(self):
        self.daemon.stop()


class Mariadb:
    def __init__(self, c, server, port):
        self.c, self.server, self.port = c, server, port
        self.data = f"/tmp/mdb{port}"
        self.sock = f"/tmp/mdb{port}.sock"
        c.exec(server, f"rm -rf {self.data} && mkdir -p {self.data}", check=True)
        c.exec(server, ["mariadb-install-db", "--no-defaults", f"--datadir={self.data}",
                        "--user=root", "--skip-test-db", "--auth-root-authentication-method=normal"],
               check=True, timeout=180)
        self.start()

    def start(self):
        self.daemon = Daemon(self.c, self.server, [
            "mariadbd", "--no-defaults", f"--datadir={self.data}", f"--port={self.port}",
            "--bind-address=127.0.0.1", f"--socket={self.sock}", "--user=root",
            f"--pid-file={self.data}/mariadbd.pid", "--log-error=", "--skip-log-bin",
            "--general-log=1", f"--general-log-file={self.data}/general.log",
            "--innodb-buffer-pool-size=16M", "--skip-name-resolve"],
            lambda _: listening(self.c, self.server, self.port), "mariadbd")

    def client_argv(self, db=None):
        argv = ["mariadb", "--no-defaults", "-S", self.sock, "-uroot", "-N", "-B"]
        return argv + ([db] if db else [])

    def sql(self, text, db=None, check=True):
        r = self.c.exec(self.server, self.client_argv(db) + ["-e", text], check=check)
        return r.stdout.strip() if check else r

    def session(self, db=None, name="mariadb"):
        return Session(self.c, self.server, self.client_argv(db), name)

    def general_log(self):
        return self.c.exec(self.server, ["cat", f"{self.data}/general.log"]).stdout

    def stop(self):
        self.daemon.stop()
