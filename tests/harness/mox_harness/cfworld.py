"""A two-server world for the configuration transfer (libmoxcfmgr and moxcfctrl): each
server with its event daemon, process manager (no daemons in the slots) and transaction
server, the same small configuration, and helpers for configurations in server form
(EUC-JP, LF) and workstation form (SJIS, CR LF)."""

import os

from . import INSTALL_PATH, wait_for
from .conf import pm_policy

BUILD = os.environ.get("MOX_BUILD_DIR", "")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
PORT = 29452

# Stands in for the event daemon's alert program: one line "ID MESSAGE" per event.
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/test/events.log"
"""

# "Configuration" in EUC-JP (server form) and SJIS (workstation form).
EUC_WORD = bytes.fromhex("a5b3a5f3a5d5a5a3a5ae")
SJIS_WORD = bytes.fromhex("8352839383748342834d")


def conf(c, names=("s1", "s2"), ip="198.18.1.100", extra="", comment=b""):
    """mox.conf in server form: s1 first in priority, group g1 with one address resource."""
    servers = "".join(
        f'<server name="{n}"><priority>{i}</priority><device id="0"><info>'
        f'{c.address(s, "ic1")}/24</info></device></server>'
        for i, (n, s) in enumerate(zip(names, ("s1", "s2"))))
    text = (f'<?xml version="1.0" encoding="EUC-JP"?>\n<root>'
            f"<cluster><name>c1</name><trns><port>{PORT}</port></trns>"
            "<heartbeat><timeout>90000</timeout><interval>3000</interval></heartbeat></cluster>"
            f"{servers}"
            '<group name="g1"><type>failover</type><resource name="fip@r1"/></group>'
            f'<resource><types name="fip"/><fip name="r1"><parameters><ip>{ip}</ip>'
            "</parameters></fip></resource>"
            f"{extra}</root>\n")
    return text.encode().replace(b"<root>", b"<root><!-- " + comment + b" -->", 1)


def sjis(body):
    """A server-form configuration in workstation form."""
    return body.replace(EUC_WORD, SJIS_WORD).replace(b"\n", b"\r\n")


def write_conf(w, body):
    with open(w.path("etc", "mox.conf"), "wb") as f:
        f.write(body)
    os.chmod(w.path("etc", "mox.conf"), 0o600)


def host(c, server, path):
    """The host's path of a file in a server's install tree."""
    return c.worlds[server].path(os.path.relpath(path, INSTALL_PATH))


def write_bytes(c, server, path, data):
    p = host(c, server, path)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)


def read_bytes(c, server, path):
    with open(host(c, server, path), "rb") as f:
        return f.read()


def installed(c, server):
    return read_bytes(c, server, f"{INSTALL_PATH}/etc/mox.conf")


def start_trnsv(c, server):
    c.exec(server, [f"{INSTALL_PATH}/bin/moxmonp", "--trnsv", "-a", "1", "-r", "0", "-w", "30"],
           check=True)
    wait_for(lambda: c.program_pids(server, "moxtrnsv"), 10, what="moxtrnsv")


def stop_trnsv(c, server):
    """The transaction server and its keeper killed: the server refuses connections."""
    pids = c.program_pids(server, "moxmonp") + c.program_pids(server, "moxtrnsv")
    c.exec(server, ["kill", "-9", *map(str, pids)], check=True)
    wait_for(lambda: not c.program_pids(server, "moxtrnsv"), 10, what=f"moxtrnsv gone on {server}")


def start_world(c, worlds, setup=None):
    """Brings the daemons up on every server of `worlds` ({name: Server}); `setup(name,
    world)` adds a module's own files before anything starts."""
    c.worlds = worlds
    for s, w in worlds.items():
        c.check_standins(s)
        write_conf(w, conf(c))
        w.write("etc/policy/pm.pol", pm_policy([]))
        w.write("bin/moxalert", ALERT, 0o755)
        os.makedirs(w.path("work", "test"), exist_ok=True)
        if setup is not None:
            setup(s, w)
        w.start_event()
        w.start_pm()
        wait_for(lambda w=w: w.run([RCPROBE, "nm-up"]).returncode == 0, 15, what="segments")
        start_trnsv(c, s)


def reset_world(c):
    """The running configuration of start_world again, empty script trees, g1 offline."""
    for s, w in c.worlds.items():
        write_conf(w, conf(c))
        c.exec(s, f"rm -rf {INSTALL_PATH}/scripts && mkdir -p {INSTALL_PATH}/scripts && "
                  f"{RCPROBE} rm-grp g1 2 -", check=True)
