"""Application monitors in a simulated server, run as the resource monitor runs them, and
the real servers they watch. A `Bed` holds one server's monitor world: a receiver that
takes the event daemon's end of the log transport (every trace line and event of the
monitors, read back per run), the monitors' records in the resource-management segment
(rcprobe), the configuration, and the runs. The servers (`nginx`, `pyftpd`, `dovecot`,
`scripted`) run on the server's loopback with their state on tmpfs mounts of a mount
namespace of their own, so nothing of the host's /run, /var/lib or /var/log is touched; a
test CA (tests/tools/testca) signs their certificates and its bundle is bound over the
system's trusted list inside the server only."""

import os
import re
import signal
import textwrap

from . import conf
from .cluster import INSTALL_PATH, wait_for
from .tree import ServerTree
from .world import log_times

BUILD = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
SOURCE = os.environ.get("MOX_SOURCE_DIR", os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", "..")))
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
LOGRECV = os.path.join(BUILD, "test-bin", "moxlogrecv")
TESTCA = os.path.join(SOURCE, "tests", "tools", "testca", "testca")
NFS_STANDIN = os.path.join(BUILD, "test-bin", "nfs-standin")
SCRIPTED = os.path.join(os.path.dirname(__file__), "scripted_server.py")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

# Daemon state on tmpfs of a mount namespace of the daemon's own; the shell prints its
# process id (the daemon's, after exec) for the stop.
_PRIVATE = ('mount -t tmpfs none /run && mount -t tmpfs none /var/log && '
            'mount -t tmpfs none /var/lib && echo "pid $$" && exec "$@"')


class Daemon:
    """A server program started in the simulated server; `stop()` ends it by its id."""

    def __init__(self, c, server, argv, ready, name):
        self.c, self.server = c, server
        self.job = c.start(server, ["unshare", "-m", "sh", "-c", _PRIVATE, "sh", *argv],
                           name=name)
        wait_for(lambda: re.search(r"^pid \d+", self.job.output(), re.M), 20,
                 what=f"{name} started")
        self.pid = int(re.search(r"^pid (\d+)", self.job.output(), re.M).group(1))
        wait_for(lambda: ready(self) or not self.job.running(), 30, what=f"{name} ready")
        assert self.job.running(), self.job.output()

    def output(self):
        return self.job.output()

    def stop(self):
        if self.job.running():
            self.c.exec(self.server, ["kill", "-TERM", str(self.pid)])
            try:
                self.job.wait(20)
            except Exception:
                self.c.exec(self.server, ["kill", "-KILL", str(self.pid)])
                self.job.wait(20)


def listening(c, server, port):
    out = c.exec(server, ["ss", "-Hltn"]).stdout
    return re.search(rf"[:\]]{port}\s", out) is not None


class Bed(ServerTree):
    """The monitor world of one simulated server."""

    def __init__(self, c, server):
        super().__init__(c, server)
        self.c, self.server = c, server
        # Files of the servers and certificates: written here from the host, named by
        # the install path inside the server.
        self.host = self.path("work", "appmon")
        self.work = f"{INSTALL_PATH}/work/appmon"
        self.receiver = None
        os.makedirs(self.host, exist_ok=True)

    # ----- the log transport -------------------------------------------------------
    def start_receiver(self):
        self.receiver = self.c.start(self.server, [LOGRECV, "-w", "86400"], name="logrecv")
        wait_for(lambda: "listening" in self.receiver.output(), 20, what="moxlogrecv")

    def mark(self):
        return len(self.receiver.output())

    def records(self, since=0):
        """The records received after `since` (a mark()): dicts of their fields."""
        out = []
        for line in self.receiver.output()[since:].splitlines():
            if not line.startswith("bytes="):
                continue
            rec = {}
            head, _, msg = line.partition(" msg=")
            for field in head.split(" "):
                k, _, v = field.partition("=")
                rec[k] = v
            rec["msg"] = msg
            out.append(rec)
        return out

    def traces(self, since=0):
        return [r["msg"] for r in self.records(since) if "eventid" not in r]

    def trace_times(self, since, marker):
        """Epoch seconds of each trace after `since` that holds marker, by its own stamp (a
        line reaches the receiver later than the change it was written before)."""
        return log_times("\n".join(self.traces(since)), marker)

    def events(self, since=0):
        """(module, event id, text) of each event, as its alert-log destination got it."""
        return [(r["type"], int(r["eventid"]), r["msg"]) for r in self.records(since)
                if "eventid" in r and r["dest"] == "5"]

    # ----- configuration and records -------------------------------------------------
    def trace_all(self, kind):
        """The monitor type's trace log at its highest level, so that a run's every line
        reaches the receiver (and its last one, "trace log terminate", ends the run's)."""
        rel = f"etc/policy/monitor/{kind}.pol"
        self.write(rel, self.read(rel).replace("<level>4</level>", "<level>32</level>"))

    def configure(self, monitors, kinds):
        """monitors: the XML of the monitors' elements; kinds: their types."""
        self.write("etc/mox.conf", conf.mox_conf(conf.cluster(name="c"),
                                                 conf.servers([self.server]),
                                                 conf.monitors(monitors, kinds)))

    def add_records(self, monitors):
        """monitors: (type, name) pairs, each given a record of the segment."""
        self.c.exec(self.server, [RCPROBE, "rm-grp", "g0", "-"], check=True)
        for kind, name in monitors:
            self.c.exec(self.server, [RCPROBE, "mon", kind, name, "1"], check=True)

    def row(self, kind, name):
        out = self.c.exec(self.server, [RCPROBE, "mon-show", kind, name],
                          check=True).stdout.rstrip("\n")
        head, descript = out.split(" descript=", 1)
        fields = dict(f.split("=", 1) for f in head.split(" "))
        fields["descript"] = descript
        return fields

    def run(self, kind, name, args=None, prefix=(), timeout=90):
        """Runs the monitor as the resource monitor does (its record preset, then
        "--monitor -n NAME"); returns (exit status, description, traces, events)."""
        self.c.exec(self.server, [RCPROBE, "mon-preset", kind, name], check=True)
        at = self.mark()
        argv = [*prefix, f"{INSTALL_PATH}/bin/mox_{kind}",
                *(args if args is not None else ("--monitor", "-n", name))]
        r = self.c.exec(self.server, argv, timeout=timeout)
        # The trace log's end is the run's last record.
        wait_for(lambda: any("trace log terminate" in t for t in self.traces(at)) or
                 not any(self.traces(at)), 10, what="the run's last trace line")
        return r.returncode, self.row(kind, name)["descript"], self.traces(at), self.events(at)

    def detail(self, name):
        """The monitor's detail log (its memory log written out), empty when there is none."""
        return self.read(f"log/{name}_detail.err")

    # ----- certificates ----------------------------------------------------------------
    def make_ca(self):
        self.ca = os.path.join(self.work, "ca")
        if not os.path.exists(os.path.join(self.host, "ca", "ca.crt")):
            self.c.exec(self.server, [TESTCA, "init", self.ca], check=True)
        return self.ca

    def issue(self, name, dns=(), ips=(), by="ca"):
        argv = [TESTCA, "issue", self.ca, name, "--by", by]
        for d in dns:
            argv += ["--dns", d]
        for a in ips:
            argv += ["--ip", a]
        self.c.exec(self.server, argv, check=True)
        return os.path.join(self.ca, f"{name}.crt"), os.path.join(self.ca, f"{name}.key")

    def trust_ca(self):
        """The test CA's bundle in the place of the system's trusted list, in this server."""
        self.c.exec(self.server, ["mount", "--bind", os.path.join(self.ca, "bundle.crt"),
                                  SYSTEM_BUNDLE], check=True)

    # ----- servers -----------------------------------------------------------------------
    def nginx(self, port, tls_port=None, cert=None, error_port=None):
        """nginx on 127.0.0.1 and ::1: /index.html, anything else 404; HTTPS on tls_port
        with cert (crt, key); on error_port "/" answers 500."""
        h, d = os.path.join(self.host, "nginx"), os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(h, "html"), exist_ok=True)
        with open(os.path.join(h, "html", "index.html"), "w") as f:
            f.write("<html><body>monitored</body></html>\n")
        root = ""
        errors = (f"server {{ listen 127.0.0.1:{error_port}; root {d}/html;"
                  f" location = / {{ return 500; }} }}") if error_port else ""
        tls = ""
        if tls_port:
            tls = (f"server {{ listen 127.0.0.1:{tls_port} ssl; listen [::1]:{tls_port} ssl;"
                   f" ssl_certificate {cert[0]}; ssl_certificate_key {cert[1]};"
                   f" root {d}/html; {root} }}")
        with open(os.path.join(h, f"nginx-{port}.conf"), "w") as f:
            f.write(textwrap.dedent(f"""\
                user root;
                worker_processes 1;
                daemon off;
                pid /run/nginx.pid;
                error_log stderr;
                events {{ worker_connections 64; }}
                http {{
                  access_log off;
                  client_body_temp_path /run/body; proxy_temp_path /run/proxy;
                  fastcgi_temp_path /run/fastcgi; uwsgi_temp_path /run/uwsgi;
                  scgi_temp_path /run/scgi;
                  server {{ listen 127.0.0.1:{port}; listen [::1]:{port}; root {d}/html; {root} }}
                  {tls}
                  {errors}
                }}
                """))
        return Daemon(self.c, self.server, ["nginx", "-e", "stderr", "-c",
                                            os.path.join(d, f"nginx-{port}.conf")],
                      lambda _: listening(self.c, self.server, port), "nginx")

    def pyftpd(self, address, port, user, password):
        """pyftpdlib with one user whose home holds two files."""
        home = os.path.join(self.work, "ftphome")
        os.makedirs(os.path.join(self.host, "ftphome"), exist_ok=True)
        for n in ("a.txt", "b.txt"):
            with open(os.path.join(self.host, "ftphome", n), "w") as f:
                f.write(n + "\n")
        code = textwrap.dedent(f"""\
            import logging, sys
            from pyftpdlib.authorizers import DummyAuthorizer
            from pyftpdlib.handlers import FTPHandler
            from pyftpdlib.servers import FTPServer
            logging.basicConfig(level=logging.INFO, stream=sys.stdout)
            a = DummyAuthorizer()
            a.add_user(sys.argv[1], sys.argv[2], {home!r}, perm="elr")
            FTPHandler.authorizer = a
            FTPServer(({address!r}, {port}), FTPHandler).serve_forever()
            """)
        return Daemon(self.c, self.server, ["/usr/bin/python3", "-c", code, user, password],
                      lambda _: listening(self.c, self.server, port), "pyftpd")

    def dovecot(self, port, user, password):
        """dovecot's POP3 on 127.0.0.1 with one user of a passwd-file of plain passwords,
        so that APOP is offered."""
        h, d = os.path.join(self.host, "dovecot"), os.path.join(self.work, "dovecot")
        os.makedirs(h, exist_ok=True)
        mail = "/tmp/popmail"
        with open(os.path.join(h, "users"), "w") as f:
            f.write(f"{user}:{{PLAIN}}{password}::::::\n")
        os.chmod(os.path.join(h, "users"), 0o644)
        with open(os.path.join(h, "dovecot.conf"), "w") as f:
            f.write(textwrap.dedent(f"""\
                protocols = pop3
                listen = 127.0.0.1
                base_dir = /run/dovecot
                state_dir = /run/dovecot-state
                log_path = /dev/stderr
                ssl = no
                disable_plaintext_auth = no
                auth_mechanisms = plain apop
                first_valid_uid = 1
                passdb {{
                  driver = passwd-file
                  args = scheme=PLAIN {d}/users
                }}
                userdb {{
                  driver = static
                  args = uid=65534 gid=65534 home={mail}/%u
                }}
                mail_location = maildir:~/Maildir
                service pop3-login {{
                  inet_listener pop3 {{
                    port = {port}
                  }}
                  inet_listener pop3s {{
                    port = 0
                  }}
                }}
                service imap-login {{
                  inet_listener imap {{
                    port = 0
                  }}
                }}
                """))
        self.c.exec(self.server, f"mkdir -p {mail} && chmod 1777 {mail}", check=True)
        return Daemon(self.c, self.server, ["dovecot", "-F", "-c",
                                            os.path.join(d, "dovecot.conf")],
                      lambda _: listening(self.c, self.server, port), "dovecot")

    def scripted(self, port, script, address="127.0.0.1"):
        """A TCP server that plays `script` to each client, a list of steps:
        ("send", bytes), ("expect", prefix) reads a line, ("sleep", s), ("close",), and
        ("shutdown",): the end of the stream, reading on (scripted_server.py)."""
        path = os.path.join(self.work, f"script-{port}.py")
        with open(os.path.join(self.host, f"script-{port}.py"), "w") as f:
            f.write(repr(script))
        return Daemon(self.c, self.server, ["/usr/bin/python3", SCRIPTED, address, str(port), path],
                      lambda _: listening(self.c, self.server, port), "scripted")

    def smbd(self, user, password, port=139):
        """samba's smbd on 127.0.0.1:port speaking NT1 with NTLMv1 allowed: a disk share
        "disk", a printer share "printer" and IPC$; one tdbsam user, whose Unix account
        is in an /etc/passwd bound over the system's for smbd only. Its private, state,
        lock and pid directories lie on the daemon's /run."""
        h, d = os.path.join(self.host, "samba"), os.path.join(self.work, "samba")
        os.makedirs(os.path.join(h, "disk"), exist_ok=True)
        with open("/etc/passwd") as f:
            passwd = f.read()
        with open(os.path.join(h, "passwd"), "w") as f:
            f.write(passwd + f"{user}:x:4711:4711::/nonexistent:/usr/sbin/nologin\n")
        run = "/run/samba"
        with open(os.path.join(h, "smb.conf"), "w") as f:
            f.write(textwrap.dedent(f"""\
                [global]
                workgroup = WG
                server role = standalone server
                server min protocol = NT1
                ntlm auth = ntlmv1-permitted
                smb ports = {port}
                interfaces = 127.0.0.1
                bind interfaces only = yes
                passdb backend = tdbsam:{run}/private/passdb.tdb
                private dir = {run}/private
                state directory = {run}/state
                lock directory = {run}/lock
                pid directory = {run}/pid
                cache directory = {run}/cache
                ncalrpc dir = {run}/ncalrpc
                binddns dir = {run}/bind-dns
                log file = /dev/stdout
                log level = 1
                map to guest = never
                load printers = no
                printing = bsd
                printcap name = /dev/null
                disable spoolss = yes
                [disk]
                path = {d}/disk
                read only = yes
                [printer]
                path = /tmp
                printable = yes
                """))
        conf_path = os.path.join(d, "smb.conf")
        dirs = " ".join(f"{run}/{n}" for n in ("private", "state", "lock", "pid", "cache",
                                              "ncalrpc", "bind-dns"))
        script = (f"mkdir -p {dirs} && mount --bind {d}/passwd /etc/passwd && "
                  f"printf '%s\\n%s\\n' \"$1\" \"$1\" | smbpasswd -c {conf_path} -s -a {user} && "
                  f"exec smbd --foreground --no-process-group --debug-stdout -s {conf_path}")
        return Daemon(self.c, self.server, ["sh", "-c", script, "sh", password],
                      lambda _: listening(self.c, self.server, port), "smbd")

    def rpcbind(self):
        """rpcbind on the server's port 111, in insecure mode: the servers that register
        with it run in mount namespaces of their own, without its local socket."""
        return Daemon(self.c, self.server, ["sh", "-c", "mkdir -p /run/rpcbind && exec rpcbind -f -i"],
                      lambda _: listening(self.c, self.server, 111), "rpcbind")

    def nfs_standin(self, *args):
        """tests/tools/nfs-standin with its arguments, registered with rpcbind."""
        return Daemon(self.c, self.server, [NFS_STANDIN, *args],
                      lambda d: "ready" in d.output(), "nfs-standin")

    def ganesha(self, export="/export/data"):
        """nfs-ganesha with its VFS backend on 127.0.0.1, NFS 3 and 4 over TCP and UDP,
        one export of a directory of the bed at `export` (also its NFS 4 pseudo path),
        registered with rpcbind; its log (calls of the dispatcher included) on standard
        output. Its state and recovery directories lie on the daemon's /run and /var/lib."""
        h, d = os.path.join(self.host, "ganesha"), os.path.join(self.work, "ganesha")
        os.makedirs(os.path.join(h, "data"), exist_ok=True)
        with open(os.path.join(h, "data", "file"), "w") as f:
            f.write("exported\n")
        with open(os.path.join(h, "ganesha.conf"), "w") as f:
            f.write(textwrap.dedent(f"""\
                NFS_CORE_PARAM {{
                  Protocols = 3, 4;
                  Bind_addr = 127.0.0.1;
                  Enable_NLM = false;
                  Enable_RQUOTA = false;
                }}
                NFSV4 {{ Graceless = true; RecoveryBackend = fs; }}
                NFS_KRB5 {{ Active_krb5 = false; }}
                EXPORT {{
                  Export_Id = 1;
                  Path = {export};
                  Pseudo = {export};
                  Access_Type = RO;
                  Squash = No_Root_Squash;
                  Protocols = 3, 4;
                  Transports = TCP, UDP;
                  SecType = sys;
                  FSAL {{ Name = VFS; }}
                }}
                LOG {{
                  Default_Log_Level = EVENT;
                  COMPONENTS {{ DISPATCH = DEBUG; }}
                }}
                """))
        # The export is a tmpfs of its own holding a copy of the bed's data: ganesha's VFS
        # backend needs file handles, which an install tree on an overlay does not give.
        script = (f"mkdir -p {export} /var/lib/nfs/ganesha /run/ganesha && "
                  f"mount -t tmpfs -o size=16m ganesha-export {export} && "
                  f"cp -a {d}/data/. {export}/ && "
                  f"exec ganesha.nfsd -F -L /dev/stdout -f {d}/ganesha.conf -p /run/ganesha/pid")
        return Daemon(self.c, self.server, ["sh", "-c", script],
                      lambda _: listening(self.c, self.server, 2049), "ganesha")
