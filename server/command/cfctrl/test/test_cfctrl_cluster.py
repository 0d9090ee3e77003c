"""moxcfctrl on two simulated servers with their event daemons, process managers and
transaction servers: the command line and its results, uploads from a workstation
directory (comparison, refusal, check only, partial delivery), the start-up download,
and removable media on loop devices (an ext4 image for the Windows format, a raw device
holding a tar archive for the Linux format)."""

import io
import os
import re
import subprocess
import tarfile
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.cfworld import (EUC_WORD, RCPROBE, conf, installed, read_bytes,
                                 reset_world, sjis, start_trnsv, start_world, stop_trnsv,
                                 write_bytes, write_conf)
from mox_harness.world import Server

CFCTRL = f"{INSTALL_PATH}/bin/moxcfctrl"
UP = f"{INSTALL_PATH}/work/test/up"  # the workstation directory on s1
MNT = "/tmp/fd"  # the medium's mount point on s1 (the server's own /tmp)

# The media are ext4 (no vfat here); one query of the mount table per check.
POLICY = """<?xml version="1.0" encoding="ASCII"?>
<root><cfctrl><type>cfctrl</type><path>bin/moxcfctrl</path><timeout>3</timeout>
<log><level>8</level><size>1000000</size></log>
<mount><path>/bin/mount</path><fs>ext4</fs><option></option><retry>3</retry>
<check>1</check><checkint>1</checkint><checkretry>1</checkretry></mount>
<umount><path>/bin/umount</path><retry>3</retry></umount>
<tar><path>/bin/tar</path><create>-cf</create><extract>-xf</extract></tar>
<grep><path>/bin/grep</path><file>/proc/mounts</file></grep></cfctrl></root>
"""

USAGE = "\n".join([
    "",
    "Usage: Upload configuration file",
    "         moxcfctrl --push -l|-w -x <path> [-c <hostname>|<IP>]",
    "                   [-h <hostname>|<IP>] [-p <portnumber>]",
    "                   [--force] [--nocheck]",
    "",
    "     : Download configuration file",
    "         moxcfctrl --pull -l|-w -x <path>",
    "                   [-h <hostname>|<IP>] [-p <portnumber>]",
    "",
    "     : Active add resource",
    "         moxcfctrl --dpush -l|-w -x <path> [-c <hostname>|<IP>]",
    "                   [-p <portnumber>] [--force]",
    "",
    "     : Check configuration file",
    "         moxcfctrl --compcheck -l|-w -x <path> [-c <hostname>|<IP>]",
    "                   [-p <portnumber>]",
    "",
    "",
]) + "\n"


def result(*lines):
    """What the result printer shows: an empty line, the lines, an empty line."""
    return "\n" + "".join(f"{line}\n" for line in lines) + "\n"


def run(c, *args, server="s1", timeout=120):
    r = c.exec(server, [CFCTRL, *args], timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def finished_log(c, server="s1", runs=1):
    """The command's log once `runs` runs since the last clear have written their end."""
    w = c.worlds[server]
    wait_for(lambda: w.log("cfctrl").count("cfctrl shutting down") >= runs, 10,
             what="the end of the run in the log")
    return w.log("cfctrl")


def put_up(c, body, rep=None, scripts=None):
    """The workstation directory on s1: server-form bodies written in workstation form."""
    c.exec("s1", f"rm -rf {UP} && mkdir -p {UP}", check=True)
    write_bytes(c, "s1", f"{UP}/mox.conf", sjis(body))
    if rep is not None:
        write_bytes(c, "s1", f"{UP}/mox.conf.rep", sjis(rep))
    for rel, text in (scripts or {}).items():
        write_bytes(c, "s1", f"{UP}/{rel}", text)


def read_binary(c, path):
    return subprocess.run(c.nsenter("s1") + ["cat", path], capture_output=True,
                          check=True).stdout


def mounted(c, *paths):
    table = c.exec("s1", ["cat", "/proc/mounts"]).stdout
    return [line for line in table.splitlines() if any(f" {p} " in f" {line}" for p in paths)]


@pytest.fixture(scope="module")
def c():
    def setup(s, w):
        w.write("etc/policy/cfctrl.pol", POLICY)

    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        start_world(c, {s: Server(c, s) for s in ("s1", "s2")}, setup)
        c.fdw = c.disk("fdw", 8)["s1"]  # Windows format: a file system
        c.fdl = c.disk("fdl", 8)["s1"]  # Linux format: a tar archive on the device
        subprocess.run(["mkfs.ext4", "-q", "-F", c.fdw], check=True, capture_output=True)
        yield c


@pytest.fixture
def running(c):
    """The same running configuration on both servers, g1 offline, no mounts on s1."""
    reset_world(c)
    for w in c.worlds.values():
        w.clear_logs("cfctrl")
    c.exec("s1", f"umount -q {MNT} /tmp/other; rm -rf {MNT} /tmp/other; mkdir -p {MNT} /tmp/other",
           check=False)
    yield
    c.exec("s1", f"umount -q {MNT} /tmp/other", check=False)


OPTION_CASES = [
    # name, arguments, status, standard output
    ("two modes", ["--push", "--pull"], 3, USAGE),
    ("check with force", ["--compcheck", "--force"], 4, USAGE),
    ("addition without checks", ["--dpush", "--nocheck"], 4, USAGE),
    ("addition to one server", ["--dpush", "-h", "s2"], 4, USAGE),
    ("port with a letter", ["--push", "-p", "12a"], 3, USAGE),
    ("relative directory too long with the start directory", ["--push", "-l", "-x", "d" * 1023],
     3, USAGE),
    ("directory too long", ["--push", "-l", "-x", "/" + "d" * 1023], 3, USAGE),
    ("directory without format", ["--push", "-x", "/tmp"], 3, USAGE),
    ("help after a mode", ["--push", "--help"], 3, USAGE),
    ("help", ["--help"], 0, USAGE),
    ("no mode", ["-l"], 4, USAGE),
    ("missing directory", ["--push", "-l", "-x", "/nonexist"], 5,
     "\n  target(/nonexist) does not exist.\n"
     + result("  The target directory does not exist.(code:5)")),
]


def test_command_line(c):
    for name, args, status, out in OPTION_CASES:
        rc, stdout, _ = run(c, *args)
        assert (rc, stdout) == (status, out), name
    c.worlds["s1"].clear_logs("cfctrl")
    r = c.exec("s1", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CFCTRL,
                      "--push"])
    assert (r.returncode, r.stdout) == (1, result("  Log in as root.(code:1)"))
    # A relative directory is taken from where the command was started.
    r = c.exec("s1", f"rm -rf /tmp/start && mkdir -p /tmp/start/rel && cd /tmp/start && "
                     f"{CFCTRL} --pull -l -x rel")
    assert r.returncode == 0, r.stdout
    assert read_binary(c, "/tmp/start/rel/mox.conf") == installed(c, "s1")
    # Only the root run wrote to the log.
    assert finished_log(c).count("cfctrl starting") == 1


def test_two_instances_at_once(c, running):
    c.exec("s1", ["mkdir", "-p", "/tmp/two"], check=True)
    both = (f"{CFCTRL} --pull -w -d {c.fdw} -m {MNT} > /tmp/two/a & a=$!; "
            f"{CFCTRL} --pull -w -d {c.fdw} -m {MNT} > /tmp/two/b & b=$!; "
            "wait $a; echo $?; wait $b; echo $?")
    r = c.exec("s1", both, timeout=120)
    assert sorted(int(x) for x in r.stdout.split()) == [0, 2], r.stdout
    outs = [c.exec("s1", ["cat", f"/tmp/two/{n}"]).stdout for n in "ab"]
    assert result("  This command is already run.(code:2)") in outs, outs
    assert not mounted(c, MNT)


def test_push_from_a_windows_directory(c, running):
    body = conf(c, comment=EUC_WORD)
    put_up(c, conf(c), rep=body, scripts={"scripts/g1/r1/start.sh": b"echo b\r\n"})
    rc, out, err = run(c, "--push", "-w", "-x", UP)
    delivered = "".join(f"  file delivery to server {c.address(s, 'ic1')} success.\n"
                        for s in ("s1", "s2"))
    assert (rc, out) == (0, "\n" + delivered + "\n"
                         "  The upload is completed successfully.(cfmgr:0)\n"
                         + result("  Command succeeded.(code:0)")), err
    for s in ("s1", "s2"):
        assert installed(c, s) == body  # mox.conf.rep, in server form
        assert read_bytes(c, s, f"{INSTALL_PATH}/scripts/g1/r1/start.sh") == b"echo b\n"
    # The copies of the configuration are root's alone, and the comparison's copy is gone.
    work = f"{INSTALL_PATH}/work/cfctrl/push"
    modes = c.exec("s1", f"stat -c %a {work} {work}/mox.conf", check=True).stdout.split()
    assert modes == ["700", "600"]
    assert c.exec("s1", ["test", "-e", f"{work}/compare"]).returncode != 0
    wait_for(lambda: "1 The cluster configuration was changed by"
             in c.worlds["s1"].read("work/test/events.log"), 10, what="the change event")


def test_upload_refused_checked_and_partly_delivered(c, running):
    w1 = c.worlds["s1"]
    base = conf(c)
    # A group-rated change while g1 runs on s1.
    assert w1.run([RCPROBE, "rm-grp", "g1", "1", "s1"]).returncode == 0
    put_up(c, conf(c, ip="198.18.1.101"))
    rc, out, _ = run(c, "--push", "-w", "-x", UP)
    assert (rc, out) == (82, "\n  The upload was stopped.(cfmgr:0x10000004)\n"
                         "  To upload the cluster configuration data,\n"
                         "  stop the groups to which you made changes.\n"
                         "  group : g1\n\n\n")
    assert installed(c, "s2") == base
    assert w1.run([RCPROBE, "rm-grp", "g1", "2", "-"]).returncode == 0

    # A check that passes delivers nothing.
    put_up(c, conf(c, comment=EUC_WORD))
    rc, out, _ = run(c, "--compcheck", "-w", "-x", UP)
    assert (rc, out) == (0, result("  The check is completed successfully.(cfmgr:0).",
                                   "  Command succeeded.(code:0)"))
    assert installed(c, "s1") == base and installed(c, "s2") == base

    # Without checks, the work copy must say how it was made.
    rc, out, _ = run(c, "--push", "-w", "-x", UP, "--nocheck")
    assert (rc, out) == (15, result(
        "  Failed to get a create flag.(code:15)",
        "  This floppy disk does not contain valid data created by the Vantry."))

    # s2 refuses the delivery (its delivery script is missing): s1 keeps the new data.
    deliver = c.worlds["s2"].path("bin", "moxconfdeliver")
    os.rename(deliver, deliver + ".away")
    try:
        rc, out, _ = run(c, "--push", "-w", "-x", UP)
    finally:
        os.rename(deliver + ".away", deliver)
    lines = out.splitlines()
    assert f"  file delivery to server {c.address('s1', 'ic1')} success." in lines
    assert any(line.startswith(f"  file delivery to server {c.address('s2', 'ic1')} failed."
                               "(status:") and line.endswith("(please retry later)")
               for line in lines), out
    assert rc == 41
    assert out.endswith(result("  File delivery failed on some servers.(code:41)",
                               "  Check if the other server is active and run the command again."))
    assert installed(c, "s1") == conf(c, comment=EUC_WORD)
    assert installed(c, "s2") == base


def delivered(c, *servers):
    return "".join(f"  file delivery to server {c.address(s, 'ic1')} success.\n" for s in servers)


UPLOADED = "\n  The upload is completed successfully.(cfmgr:0)\n" + result("  Command succeeded.(code:0)")


# A script resource of a type of its own, whose policy rates no change, beside r1 in g1.
EXEC_POLICY = ("<root><exec><type>exec</type><path>bin/true</path></exec><resource><exec>"
               "<act><timeout>60</timeout></act><deact><timeout>60</timeout></deact>"
               "<dependtype></dependtype></exec></resource></root>\n")
MEMBER = b'<resource name="exec@r2"/>'
ENTRY = b'<types name="exec"/><exec name="r2"/>'


def with_script_resource(body):
    return body.replace(b'<resource name="fip@r1"/>', b'<resource name="fip@r1"/>' + MEMBER) \
        .replace(b'<types name="fip"/>', b'<types name="fip"/>' + ENTRY)


REMOVALS = [
    # name, what the upload leaves out
    ("the member and its entry", (MEMBER, ENTRY)),
    ("the member", (MEMBER,)),
    ("the entry", (ENTRY,)),
]


def test_removal_from_a_running_group_is_refused(c, running):
    # The control daemon would leave the removed resource running outside its group.
    w1 = c.worlds["s1"]
    two = with_script_resource(conf(c))
    for w in c.worlds.values():
        w.write("etc/policy/exec.pol", EXEC_POLICY)
        write_conf(w, two)
    assert w1.run([RCPROBE, "rm-grp", "g1", "1", "s1"]).returncode == 0
    try:
        for name, left_out in REMOVALS:
            body = two
            for part in left_out:
                body = body.replace(part, b"")
            put_up(c, body)
            rc, out, _ = run(c, "--push", "-w", "-x", UP)
            assert (rc, out) == (82, "\n  The upload was stopped.(cfmgr:0x10000004)\n"
                                 "  To upload the cluster configuration data,\n"
                                 "  stop the groups to which you made changes.\n"
                                 "  group : g1\n\n\n"), name
            assert installed(c, "s2") == two, name
    finally:
        assert w1.run([RCPROBE, "rm-grp", "g1", "2", "-"]).returncode == 0


def test_dynamic_addition_and_server_choice(c, running):
    body = conf(c, comment=EUC_WORD)
    put_up(c, body)
    # The library delivers with a pre-commit and starts what is new; the command's own
    # delivery and commit complete it.
    rc, out, err = run(c, "--dpush", "-w", "-x", UP)
    assert (rc, out) == (0, "\n" + delivered(c, "s1", "s2") + UPLOADED), err
    assert installed(c, "s1") == body and installed(c, "s2") == body

    # The node list asked from a server (-c), one server of it picked (-h), or none.
    reset_world(c)
    s2 = c.address("s2", "ic1")
    cases = [
        # name, arguments, status, output, servers that receive the upload
        ("-h names no server", ["-h", "s3"], 6,
         result("  Invalid host name.(code:6)",
                "  Server specified by -h option is not included in the configuration data."),
         []),
        ("-c with -h", ["-c", s2, "-h", "s2"], 0, UPLOADED, ["s2"]),
        ("-c", ["-c", s2], 0, "\n" + delivered(c, "s1", "s2") + UPLOADED, ["s1", "s2"]),
    ]
    for name, args, status, expected, receivers in cases:
        rc, out, err = run(c, "--push", "-w", "-x", UP, *args)
        assert (rc, out) == (status, expected), (name, err)
        for s in ("s1", "s2"):
            assert installed(c, s) == (body if s in receivers else conf(c)), (name, s)
        reset_world(c)


def test_installation_as_source(c, running):
    """Neither -l nor -w: an upload sends this server's installed configuration, a download
    without -h has nowhere else to go and does nothing; copies named mox.conf are readable
    by all only while the configuration's ocw file exists."""
    w1 = c.worlds["s1"]
    body = conf(c, comment=EUC_WORD)
    write_conf(w1, body)
    w1.write("scripts/g1/r1/start.sh", "echo i\n")
    rc, out, err = run(c, "--push")
    assert (rc, out) == (0, "\n" + delivered(c, "s1", "s2") + UPLOADED), err
    assert installed(c, "s2") == body
    assert read_bytes(c, "s2", f"{INSTALL_PATH}/scripts/g1/r1/start.sh") == b"echo i\n"

    w1.clear_logs("cfctrl")
    rc, out, _ = run(c, "--pull")
    assert (rc, out) == (0, result("  Command succeeded.(code:0)"))
    assert "do nothing" in finished_log(c)
    assert installed(c, "s1") == body

    def pulled_mode():
        c.exec("s1", "rm -rf /tmp/down && mkdir /tmp/down", check=True)
        rc, out, err = run(c, "--pull", "-l", "-x", "/tmp/down")
        assert rc == 0, out + err
        return c.exec("s1", ["stat", "-c", "%a", "/tmp/down/mox.conf"]).stdout.strip()

    ocw = body.replace(b"<cluster>", b"<cluster><ocw><ocwpath>/tmp/ocw</ocwpath></ocw>", 1)
    write_conf(w1, ocw)
    assert pulled_mode() == "600"
    c.exec("s1", ["touch", "/tmp/ocw"], check=True)
    try:
        assert pulled_mode() == "644"
    finally:
        c.exec("s1", ["rm", "-f", "/tmp/ocw"], check=True)


def test_upload_with_a_server_down(c, running):
    """s2's transaction server stopped: the comparison refuses, the operator's --nocheck
    or --force upload reaches s1 alone and ends with 0."""
    base = conf(c)
    unchecked = conf(c, comment=EUC_WORD,
                     extra="<selvane><create>1</create><restart>0</restart></selvane>")
    forced = conf(c, comment=b"forced")
    connect = ("\n  connect to server s1 success.\n"
               "  connect to server s2 failed.(status:N)(please retry later)\n")
    s1_only = connect + delivered(c, "s1")
    stop_trnsv(c, "s2")
    try:
        cases = [
            # name, body, arguments, status, output (statuses shown as N), s1 receives it
            ("checked", forced, [], 82,
             "\n  The upload was stopped.(cfmgr:0x2a)\n"
             "  There is one or more servers that cannot be connected to.\n"
             "  To apply cluster configuration information forcibly,\n"
             "  run the command again with \"--force\" option.\n\n", False),
            ("node list from the stopped server", forced,
             ["--force", "-c", c.address("s2", "ic1")], 33,
             result("  Failed to get the list of node.(code:33)",
                    "  Check if the server specified by -c is a member of the cluster."), False),
            ("without checks", unchecked, ["--nocheck"], 0,
             s1_only + result("  Command succeeded.(code:0)"), True),
            ("forced", forced, ["--force"], 0, s1_only + UPLOADED, True),
        ]
        for name, body, args, status, expected, received in cases:
            put_up(c, body)
            rc, out, err = run(c, "--push", "-w", "-x", UP, *args)
            assert (rc, re.sub(r"\(status:-?\d+\)", "(status:N)", out)) == (status, expected), \
                (name, err)
            assert installed(c, "s1") == (body if received else base), name
            assert installed(c, "s2") == base, name
            reset_world(c)
    finally:
        start_trnsv(c, "s2")


def test_library_that_cannot_start(c, running):
    """Without the manager library's policy the upload stops before any server is
    touched."""
    policy = c.worlds["s1"].path("etc", "policy", "cfmgr.pol")
    os.rename(policy, policy + ".away")
    try:
        put_up(c, conf(c, comment=EUC_WORD))
        rc, out, _ = run(c, "--push", "-w", "-x", UP)
    finally:
        os.rename(policy + ".away", policy)
    assert (rc, out) == (80, result("  Failed to initialize the cfmgr library.(code:80)",
                                    "  Check if memory or OS resources are sufficient."))
    assert installed(c, "s1") == conf(c) and installed(c, "s2") == conf(c)


def test_one_server_and_download_from_a_server(c, running):
    w2 = c.worlds["s2"]
    body = conf(c, comment=EUC_WORD)
    # Upload to the server named by one of its addresses only.
    put_up(c, body)
    rc, out, err = run(c, "--push", "-w", "-x", UP, "-h", c.address("s2", "ic1"))
    assert (rc, out) == (0, "\n  The upload is completed successfully.(cfmgr:0)\n"
                         + result("  Command succeeded.(code:0)")), err
    assert installed(c, "s2") == body and installed(c, "s1") == conf(c)
    # Download of s2's configuration in workstation form; what it does not name is left out.
    for rel in ("scripts/g1/r1/start.sh", "scripts/stale/x"):
        w2.write(rel, "echo d\n")
    c.exec("s1", "rm -rf /tmp/down && mkdir /tmp/down", check=True)
    rc, out, err = run(c, "--pull", "-w", "-x", "/tmp/down", "-h", c.address("s2", "ic1"))
    assert (rc, out) == (0, result("  Command succeeded.(code:0)")), err
    names = c.exec("s1", "cd /tmp/down && find . -type f | sort").stdout.split()
    assert names == ["./mox.conf", "./scripts/g1/r1/start.sh"]
    assert read_binary(c, "/tmp/down/mox.conf") == sjis(body)
    assert c.exec("s1", "stat -c %a /tmp/down/mox.conf").stdout.split() == ["600"]
    assert read_binary(c, "/tmp/down/scripts/g1/r1/start.sh") == b"echo d\r\n"
    # Port 0 is the transaction client's configured port.
    c.exec("s1", "rm -rf /tmp/down0 && mkdir /tmp/down0", check=True)
    rc, out, err = run(c, "--pull", "-w", "-x", "/tmp/down0", "-h", c.address("s2", "ic1"),
                     "-p", "0")
    assert (rc, out) == (0, result("  Command succeeded.(code:0)")), err
    assert read_binary(c, "/tmp/down0/mox.conf") == sjis(body)
    # Without a format or directory it becomes this server's configuration.
    rc, out, err = run(c, "--pull", "-h", c.address("s2", "ic1"))
    assert rc == 0, out + err
    assert installed(c, "s1") == body
    assert read_bytes(c, "s1", f"{INSTALL_PATH}/etc/mox.conf.prev") == conf(c)


def test_startup_download(c, running):
    w1, w2 = c.worlds["s1"], c.worlds["s2"]
    first = conf(c, comment=EUC_WORD)
    write_conf(w1, first)
    # s2 takes the configuration of s1, the server of priority 0.
    rc, out, _ = run(c, "--startup", server="s2")
    assert (rc, out) == (0, result("  Command succeeded.(code:0)"))
    assert installed(c, "s2") == first
    assert read_bytes(c, "s2", f"{INSTALL_PATH}/etc/mox.conf.prev") == conf(c)
    # s1 is that server itself.
    rc, out, _ = run(c, "--startup")
    assert (rc, out) == (0, result("  Command succeeded.(code:0)"))
    assert "priority 0(s1) is own(not download)" in finished_log(c)
    # Nobody answers on that port: at most "timeout" (3) attempts.
    w2.clear_logs("cfctrl")
    start = time.monotonic()
    rc, out, _ = run(c, "--startup", "-p", "29999", server="s2")
    elapsed = time.monotonic() - start
    assert rc == 31
    assert out.startswith("\n  connect to server s1 failed.(status:"), out
    assert out.endswith(result("  Failed to connect to trnsv.(code:31)",
                               "  Check if the other server is active.")), out
    assert 1 <= finished_log(c, "s2").count("-> retry") <= 3
    assert elapsed < 30, elapsed


def test_startup_stopped_by_a_dummy_configuration(c, running):
    w1, w2 = c.worlds["s1"], c.worlds["s2"]
    dummy = conf(c, extra="<dummyconf>1</dummyconf>")
    cases = [
        # name, s1's configuration, s2's configuration, log line on s2
        ("installed one is a dummy", conf(c, comment=EUC_WORD), dummy,
         "dummyconf detected. do not download config."),
        ("downloaded one is a dummy", dummy, conf(c),
         "dummyconf detected. do not copy config."),
    ]
    for name, first, second, logged in cases:
        write_conf(w1, first)
        write_conf(w2, second)
        c.exec("s2", ["rm", "-f", f"{INSTALL_PATH}/etc/mox.conf.prev"], check=True)
        w2.clear_logs("cfctrl")
        rc, out, _ = run(c, "--startup", server="s2")
        assert (rc, out) == (0, result("  Command succeeded.(code:0)")), name
        assert installed(c, "s2") == second, name
        assert c.exec("s2", ["test", "-e", f"{INSTALL_PATH}/etc/mox.conf.prev"]).returncode, name
        assert logged in finished_log(c, "s2"), name


def test_windows_medium_round_trip(c, running):
    w1 = c.worlds["s1"]
    write_conf(w1, conf(c, comment=EUC_WORD))
    w1.write("scripts/g1/r1/start.sh", "echo a\n")
    # A replacement left on the medium by an earlier upload goes.
    c.exec("s1", f"mount {c.fdw} /tmp/other && touch /tmp/other/mox.conf.rep && "
           "umount /tmp/other", check=True)
    rc, out, err = run(c, "--pull", "-w", "-d", c.fdw, "-m", MNT)
    assert (rc, out) == (0, result("  Command succeeded.(code:0)")), err
    assert not mounted(c, MNT, c.fdw)
    c.exec("s1", ["mount", c.fdw, "/tmp/other"], check=True)
    try:
        names = c.exec("s1", "cd /tmp/other && find . -type f | sort").stdout.split()
        body = read_binary(c, "/tmp/other/mox.conf")
        script = read_binary(c, "/tmp/other/scripts/g1/r1/start.sh")
    finally:
        c.exec("s1", ["umount", "/tmp/other"], check=True)
    assert names == ["./mox.conf", "./scripts/g1/r1/start.sh"]
    assert body == sjis(conf(c, comment=EUC_WORD))
    assert script == b"echo a\r\n"
    # And back: the medium mounted read-only, converted into every server's form.
    reset_world(c)
    rc, out, err = run(c, "--push", "-w", "-d", c.fdw, "-m", MNT)
    assert rc == 0, out + err
    assert not mounted(c, MNT, c.fdw)
    for s in ("s1", "s2"):
        assert installed(c, s) == conf(c, comment=EUC_WORD)
        assert read_bytes(c, s, f"{INSTALL_PATH}/scripts/g1/r1/start.sh") == b"echo a\n"


def test_medium_refusals(c, running):
    link = f"{INSTALL_PATH}/dev/fdw"  # a link to the device: found by its real path
    cases = [
        # name, mount made first, arguments, status, first result line
        ("mounted at the mount point", MNT, ["-d", c.fdw, "-m", MNT], 76,
         "  Floppy device was already mounted.(code:76)"),
        ("device mounted elsewhere", "/tmp/other", ["-d", link, "-m", MNT], 76,
         "  Floppy device was already mounted.(code:76)"),
        ("no mount point", None, ["-d", c.fdw, "-m", "/tmp/nonexist"], 77,
         "  Failed to mount the floppy disk.(code:77)"),
        ("no file system", None, ["-d", c.fdl, "-m", MNT], 72,
         "  Failed to mount the floppy disk.(code:72)"),
    ]
    for name, where, args, status, first in cases:
        c.worlds["s1"].clear_logs("cfctrl")
        if where:
            c.exec("s1", ["mount", c.fdw, where], check=True)
        try:
            rc, out, err = run(c, "--pull", "-w", *args)
        finally:
            if where:
                c.exec("s1", ["umount", where], check=True)
        assert (rc, out.splitlines()[1]) == (status, first), (name, out, err)
        log = finished_log(c)
        quiet = sum(1 for line in log.splitlines()
                    if "execcmd(/bin/mount " in line and " > /dev/null 2>&1) failed" in line)
        if status == 72:
            # Three quiet attempts, then one whose messages reach the operator.
            assert quiet == 3 and err.strip(), (name, log, err)
        else:
            assert quiet == 0 and "cmd(/bin/mount -" not in log, (name, log)
        assert not mounted(c, MNT), name
    # Something else at a mount point with a space, which the mount table writes as \040.
    spaced = "/tmp/with space"
    c.exec("s1", ["mkdir", "-p", spaced], check=True)
    c.exec("s1", ["mount", "-t", "tmpfs", "none", spaced], check=True)
    try:
        rc, out, err = run(c, "--pull", "-w", "-d", c.fdw, "-m", spaced)
    finally:
        c.exec("s1", ["umount", spaced], check=True)
    assert (rc, out.splitlines()[1]) == (76, "  Floppy device was already mounted.(code:76)"), \
        (out, err)


def test_unmount_that_fails(c, running):
    """An unmount that always fails: its attempts each followed by the retry line, then
    73; a count of 0 still makes one attempt."""
    w1 = c.worlds["s1"]
    try:
        for retry, attempts in ((2, 2), (0, 1)):
            w1.write("etc/policy/cfctrl.pol", POLICY.replace(
                "<umount><path>/bin/umount</path><retry>3</retry>",
                f"<umount><path>/bin/false</path><retry>{retry}</retry>"))
            rc, out, err = run(c, "--pull", "-w", "-d", c.fdw, "-m", MNT)
            c.exec("s1", ["umount", MNT], check=True)
            assert rc == 73, (retry, out, err)
            assert out.count("\n  retry umount.....\n") == attempts, (retry, out)
            assert out.endswith(result("  Failed to umount the floppy disk.(code:73)",
                                       "  Check if it is inserted.")), (retry, out)
    finally:
        w1.write("etc/policy/cfctrl.pol", POLICY)


def test_mount_check_that_hangs(c, running):
    """A search command that never ends: each query is ended with its process group, the
    check gives up and the mount goes ahead."""
    w1 = c.worlds["s1"]
    w1.write("work/test/hang.sh", "#!/bin/sh\nsleep 317\n", 0o755)
    w1.write("etc/policy/cfctrl.pol", POLICY.replace(
        "<grep><path>/bin/grep</path>", f"<grep><path>{INSTALL_PATH}/work/test/hang.sh</path>"))
    try:
        rc, out, err = run(c, "--pull", "-w", "-d", c.fdw, "-m", MNT)
    finally:
        w1.write("etc/policy/cfctrl.pol", POLICY)
    assert (rc, out) == (0, result("  Command succeeded.(code:0)")), err
    assert "hang.sh : thread timeout ignore." in finished_log(c)
    assert not mounted(c, MNT)
    assert c.exec("s1", ["pgrep", "-f", "sleep 317"]).returncode == 1


def test_linux_medium_round_trip(c, running):
    w1 = c.worlds["s1"]
    body = conf(c, comment=EUC_WORD)
    write_conf(w1, body)
    w1.write("scripts/g1/r1/start.sh", "echo l\n")
    assert run(c, "--pull", "-l", "-d", c.fdl)[0] == 0
    reset_world(c)
    rc, out, err = run(c, "--push", "-l", "-d", c.fdl)
    assert rc == 0, out + err
    for s in ("s1", "s2"):
        assert installed(c, s) == body
        assert read_bytes(c, s, f"{INSTALL_PATH}/scripts/g1/r1/start.sh") == b"echo l\n"


def write_archive(c, members):
    """A tar archive straight onto the Linux medium: (name, content or None, link or None)."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, content, link in members:
            info = tarfile.TarInfo(name)
            if link is not None:
                info.type, info.linkname = tarfile.SYMTYPE, link
                tar.addfile(info)
            else:
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    with open(c.fdl, "r+b") as dev:
        dev.write(data.getvalue().ljust(64 * 1024, b"\0"))


def test_archive_cannot_reach_outside(c, running):
    body = conf(c, comment=EUC_WORD)
    base = [("./mox.conf", body, None), ("./scripts/g1/r1/start.sh", b"echo t\n", None)]
    # A member that climbs out is refused by the archiver; nothing is delivered.
    write_archive(c, base + [("../x", b"outside\n", None)])
    rc, out, _ = run(c, "--push", "-l", "-d", c.fdl)
    assert rc == 75, out
    for path in (f"{INSTALL_PATH}/work/cfctrl/x", f"{INSTALL_PATH}/work/x"):
        assert c.exec("s1", ["test", "-e", path]).returncode != 0, path
    assert installed(c, "s2") == conf(c)
    # A link is unpacked inside W but never delivered.
    write_archive(c, base + [("./scripts/g1/r1/shadow", None, "/etc/shadow")])
    rc, out, err = run(c, "--push", "-l", "-d", c.fdl)
    assert rc == 0, out + err
    for s in ("s1", "s2"):
        names = c.exec(s, ["ls", "-A", f"{INSTALL_PATH}/scripts/g1/r1"]).stdout.split()
        assert names == ["start.sh"], (s, names)
        assert installed(c, s) == body


def test_device_name_is_no_command(c):
    rc, out, _ = run(c, "--pull", "-l", "-d", '/dev/x";touch /tmp/p;"')
    assert (rc, out) == (74, result("  Command(tar -cf) failed.(code:74)",
                                    "  Check if the floppy disk is inserted."))
    assert c.exec("s1", ["test", "-e", "/tmp/p"]).returncode != 0
