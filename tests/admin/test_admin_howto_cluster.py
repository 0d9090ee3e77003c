"""The README's how-to lines on two servers of the sample configuration: log collection with
the README's collection script and trnsv.pol entry, a remote execution, a trap manager and
an event routed to it, and the README's HTTP monitor. Every line is taken from the README's
text, so a README line that stops working fails here."""

import os
import shlex
import subprocess

import pytest

import readme
from mox_harness import INSTALL_PATH, cluster, wait_for

SERVERS = ["server1", "server2"]
BIN = f"{INSTALL_PATH}/bin"
CONF = f"{INSTALL_PATH}/etc/mox.conf"
TRNSV_POL = f"{INSTALL_PATH}/etc/policy/trnsv.pol"
GROUP = "failover1"
KEY = "the sample cluster's key\n"
SAMPLE_HEARTBEAT = "<timeout>90000</timeout><interval>3000</interval>"
TRIAL_HEARTBEAT = "<timeout>6000</timeout><interval>1000</interval>"
HTTP_OFF = f"{INSTALL_PATH}/work/http-off"  # the test's web server ends once this exists
TRAPS = f"{INSTALL_PATH}/work/traps"  # what the test's trap manager received
# A web server for the HTTP monitor, on the port the README's entry names.
WEB = f"""
import http.server, os
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
os.chdir({INSTALL_PATH!r} + "/work/www")
s = http.server.HTTPServer(("127.0.0.1", PORT), H)
s.timeout = 0.5
while not os.path.exists({HTTP_OFF!r}):
    s.handle_request()
"""
# A trap manager: every datagram it gets is appended to TRAPS.
TRAP_MANAGER = f"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", PORT))
while True:
    data = s.recv(65536)
    with open({TRAPS!r}, "ab") as f:
        f.write(data + b"\\n")
"""


def block(first):
    """The README's indented code block that begins with the line `first`, dedented."""
    lines = readme.text().splitlines()
    at = next(i for i, line in enumerate(lines)
              if line.startswith("    ") and line.strip().startswith(first))
    indent = len(lines[at]) - len(lines[at].lstrip())
    out = []
    for line in lines[at:]:
        if not line.startswith(" " * indent):
            break
        out.append(line[indent:])
    return "\n".join(out) + "\n"


def line(prefix):
    lines = readme.code_lines(prefix)
    assert len(lines) == 1, (prefix, lines)
    return lines[0]


class World:
    def __init__(self, c):
        self.c = c

    def run(self, server, argv, **kw):
        if isinstance(argv, str):
            argv = shlex.split(argv)
        return self.c.exec(server, [f"{BIN}/{argv[0]}", *argv[1:]], **kw)

    def on(self):
        return self.run("server1", ["moxgrp", "-n", GROUP]).stdout.strip()


def start_server(c, server):
    for start in readme.code_lines(f"{INSTALL_PATH}/bin/"):
        r = c.exec(server, shlex.split(start))
        assert r.returncode == 0, (server, start, r.stdout, r.stderr)


@pytest.fixture(scope="module")
def world():
    trap = line("<trap>")
    monitor = line('<types name="httpw"/>')
    port = int(monitor.split("<port>")[1].split("<")[0])
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            c.exec(s, f"umask 077 && cat > {INSTALL_PATH}/etc/hb.key", input=KEY, check=True)
            conf = c.exec(s, ["cat", f"{INSTALL_PATH}/etc/mox.conf.sample"], check=True).stdout
            assert SAMPLE_HEARTBEAT in conf and "</cluster>" in conf and "</root>" in conf
            # The README's trap manager, here on this server's own loopback.
            here = trap.replace("<srvname>198.18.1.9</srvname>", "<srvname>127.0.0.1</srvname>")
            assert here != trap
            conf = (conf.replace(SAMPLE_HEARTBEAT, TRIAL_HEARTBEAT)
                        .replace("</cluster>", here + "</cluster>", 1)
                        .replace("</root>", f"<monitor>{monitor}</monitor></root>", 1))
            c.exec(s, f"cat > {CONF}", input=conf, check=True)
            c.exec(s, f"mkdir -p {INSTALL_PATH}/work/www && echo up > "
                      f"{INSTALL_PATH}/work/www/index.html && rm -f {HTTP_OFF}", check=True)
            c.start(s, ["python3", "-c", WEB.replace("PORT", str(port))], name="web")
        for s in SERVERS:
            start_server(c, s)
        w = World(c)
        wait_for(lambda: w.on() == "server1", 120, what=f"{GROUP} on server1")
        yield w


def keeper_of(c, server, kind):
    for pid in c.program_pids(server, "moxmonp"):
        r = c.exec(server, ["cat", f"/proc/{pid}/cmdline"])
        if f"\0--{kind}\0" in "\0" + r.stdout:
            return pid
    return None


def test_log_collection_as_the_readme_sets_it_up(world):
    c = world.c
    script = block("#!/bin/sh")
    entry = line("<scr2><id>log</id>")
    program = entry.split("<cmdline>")[1].split("<")[0]
    for s in SERVERS:
        c.exec(s, f"cat > {INSTALL_PATH}/{program} && chmod 755 {INSTALL_PATH}/{program}",
               input=script, check=True)
        pol = c.exec(s, ["cat", TRNSV_POL], check=True).stdout
        assert pol.count("</scr1>") == 1
        c.exec(s, f"cat > {TRNSV_POL}", input=pol.replace("</scr1>", "</scr1>" + entry),
               check=True)
    collect = readme.inline("moxlogcc -o DIR")
    out = "/tmp/howto-logs"
    argv = [a if a != "DIR" else out for a in collect]
    # Before the restart the transaction servers do not know the new entry.
    c.exec("server1", ["rm", "-rf", out])
    world.run("server1", argv, timeout=120)
    assert not c.exec("server1", f"ls {out} 2>/dev/null").stdout.split()
    restart = readme.inline("moxmonp --trnsv -a")
    for s in SERVERS:
        pid = keeper_of(c, s, "trnsv")
        assert pid is not None, s
        c.exec(s, ["kill", "-USR2", str(pid)], check=True)
        wait_for(lambda: keeper_of(c, s, "trnsv") is None and
                 not c.program_pids(s, "moxtrnsv"), 60, what=f"{s}'s transaction server ended")
        r = world.run(s, restart)
        assert r.returncode == 0, (s, r.stdout, r.stderr)
    c.exec("server1", ["rm", "-rf", out])
    r = world.run("server1", argv, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    archives = c.exec("server1", f"ls {out}", check=True).stdout.split()
    assert len(archives) == 2, archives
    for a in archives:
        names = c.exec("server1", ["tar", "tzf", f"{out}/{a}"], check=True).stdout
        assert "log/rc.log.cur" in names, (a, names)


def test_remote_execution_as_the_readme_runs_it(world):
    c = world.c
    argv = shlex.split(line("moxrexec --script"))
    name, address = argv[2], argv[4]
    assert address == c.address("server2", "ic1")
    c.exec("server2", f"mkdir -p {INSTALL_PATH}/scripts/trnreq && printf '#!/bin/sh\\nexit 0\\n'"
                      f" > {INSTALL_PATH}/scripts/trnreq/{name} && "
                      f"chmod 755 {INSTALL_PATH}/scripts/trnreq/{name}", check=True)
    r = world.run("server1", argv, timeout=120)
    assert (r.returncode, r.stdout) == (
        0, f"EXEC_SCRIPT {address} : Success \n  script exitcode=0\n")
    for said in ("EXEC_SCRIPT 198.18.1.2 : Success", "  script exitcode=0"):
        assert f'"{said}"' in readme.text()
    # A script that is not there is a failure to the caller.
    r = world.run("server1", ["moxrexec", "--script", "nosuch", "-h", address], timeout=120)
    assert (r.returncode, r.stdout) == (
        2, f"EXEC_SCRIPT {address} : Specified script(nosuch) does not exist. \n")


def test_trap_as_the_readme_routes_it(world):
    c = world.c
    trap = line("<trap>")
    port = int(trap.split("<port>")[1].split("<")[0])
    route = line("sed -i '/^ID=11$/")
    for s in SERVERS:
        c.exec(s, ["sh", "-c", route], check=True)
    c.exec("server1", ["rm", "-f", TRAPS])
    c.start("server1", ["python3", "-c", TRAP_MANAGER.replace("PORT", str(port))], name="traps")
    wait_for(lambda: c.exec("server1", f"ss -Hlun 'sport = :{port}'").stdout.strip(), 30,
             what="the trap manager listening")
    assert world.run("server1", ["moxgrp", "-t", GROUP], timeout=120).returncode == 0
    assert world.run("server1", ["moxgrp", "-s", GROUP], timeout=120).returncode == 0
    wait_for(lambda: c.exec("server1", ["grep", "-aq", f"Group {GROUP} was started",
                                        TRAPS]).returncode == 0,
             60, what="the group's start as a trap")


def test_http_monitor_as_the_readme_writes_it(world):
    # With server1's web server gone, the monitor restarts the group once, then fails it
    # over to server2, whose web server answers.
    c = world.c
    wait_for(lambda: world.on() == "server1", 120, what=f"{GROUP} on server1")
    c.exec("server1", ["touch", HTTP_OFF], check=True)
    wait_for(lambda: world.on() == "server2", 180, interval=1,
             what=f"{GROUP} failed over by the HTTP monitor")
