"""moxmd on two simulated servers with both agents up over mirkern-sim: the activation of
md1 (first construction, mount, both CPs' flags), the refusals with their exit statuses and
resource messages, the forced read-only activation, the undo of a failed mount and of a CP
lost after the mount, the deactivation, and the checks before any of it."""

import os
import subprocess
import sys
import threading

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "common", "test"))
from mdnode import DP_MIB, RCPROBE, MdNode, mirror_conf  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
MOXMD = f"{INSTALL_PATH}/bin/moxmd"
MOXHD = f"{INSTALL_PATH}/bin/moxhd"
FUNC_PROBE = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "mdfunc-probe")
POINT = "/mnt/md1"
FORCE_ACTIVE = 1 << 2  # the drivers' sync word


def conf(c, mount=""):
    """The mirror configuration, md1's own mount settings (an XML fragment) added."""
    text = mirror_conf(c, SERVERS, MIRRORS)
    return text.replace("<fs>ext4</fs>", f"<fs>ext4</fs><mount>{mount}</mount>", 1)


def logs(n):
    return "\n".join(f"--- {f}\n{n.read(f)[-4000:]}" for f in (
        "log/mdadmn.log.cur", "log/md.log.cur", "log/mdagent.log.cur", "log/mdfunc.log.cur"))


def start(n):
    out, code = n.moxcl("-s", "--md", "--local", "--force")
    assert code == 0, (out, logs(n))
    wait_for(lambda: n.probe("JupGetAgentStatus")["status"] == "2", 60,
             what=f"agent on {n.name}")


def stop(n):
    n.moxcl("-t", "--md", "--local", "--force")
    wait_for(lambda: not n.pids("moxmdagent"), 60, what=f"agent on {n.name} to end")


def restart_all(nodes, mount=""):
    for n in nodes:
        stop(n)
    for n in nodes:
        n.write("etc/mox.conf", conf(n.c, mount))
        n.write_cp("md1", init=0)
    for n in nodes:
        start(n)


def moxmd(n, *words, program=MOXMD, user=None, ipc=True):
    """moxmd's exit status; with `user` run as that user, who keeps access to root's IPC
    objects (CAP_IPC_OWNER) only with `ipc`."""
    argv = [program, *words]
    if user is not None:
        caps = ["--inh-caps", "+ipc_owner", "--ambient-caps", "+ipc_owner"] if ipc else []
        argv = ["setpriv", "--reuid", str(user), *caps, *argv]
    r = n.run(["env", *n.env, *argv], timeout=300)
    return r.returncode


def line(action, rsc="md1"):
    return (f"--{action}", "-r", rsc, "-g", "g1")


def message(n, rsc="md1"):
    """The resource's description as the resource monitor's segment holds it."""
    out = n.run([RCPROBE, "grp"], check=True).stdout
    for ln in out.splitlines():
        if ln.startswith(f"resource {rsc} "):
            return ln.split('descript="', 1)[1].rsplit('"', 1)[0]
    raise AssertionError(out)


def mounted(n):
    return any(ln.split()[1] == POINT for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines())


def mount_options(n):
    for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines():
        if ln.split()[1] == POINT:
            return ln.split()[3].split(",")
    return None


def readonly(n):
    return n.run(["blockdev", "--getro", n.dps["md1"]], check=True).stdout.strip()


def ports(n):
    r = n.run(["env", *n.env, FUNC_PROBE, "TarvosGetProcInfo", "/dev/NMP1"], check=True)
    values = dict(ln.split("=", 1) for ln in r.stdout.splitlines()[:-1])
    return values["ioport"], values["mountport"]


def flags(nodes, *names):
    return [tuple(n.cp("md1")[k] for k in names) for n in nodes]


def clear_message(n):
    n.run([RCPROBE, "rm-rsc", "g1", "md", "md1", "0", "0"], check=True)


@pytest.fixture(scope="module")
def nodes():
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        nodes = [MdNode(c, s, MIRRORS) for s in SERVERS]
        for n in nodes:
            n.write("etc/mox.conf", conf(c))
            n.prepare()
            # Never constructed, and the same empty file system on both sides.
            n.write_cp("md1", init=0)
            subprocess.run(["mkfs.ext4", "-q", "-F", n.dps["md1"]], check=True,
                           capture_output=True)
            n.run([RCPROBE, "rm-rsc", "g1", "md", "md1", "0", "0"], check=True)
            n.run([RCPROBE, "map", "s1=1", "s2=1"], check=True)
        for n in nodes:
            start(n)
        try:
            yield nodes
        finally:
            for n in nodes:
                n.run(["umount", POINT])
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


def test_command_line_and_user(nodes):
    s1 = nodes[0]
    # Five words: nothing to name in a message.
    before = message(s1)
    assert moxmd(s1, "--active", "-r", "md1", "-g") == 2
    assert message(s1) == before
    assert moxmd(s1, "--activate", "-r", "md1", "-g", "g1") == 2
    # Not the superuser: refused, and said so for the resource; a user who cannot even
    # write the message gets 7.
    assert moxmd(s1, *line("active"), user=65534) == 6
    assert message(s1) == "User was not superuser."
    assert moxmd(s1, *line("active"), user=65534, ipc=False) == 7
    # Another program name does nothing at all.
    s1.run(["ln", "-sf", MOXMD, "/tmp/moxother"], check=True)
    assert moxmd(s1, *line("active"), program="/tmp/moxother") == 0
    assert not mounted(s1) and s1.cp("md1")["active"] == 0


def test_activation_and_deactivation(nodes):
    s1, s2 = nodes
    assert moxmd(s1, *line("active")) == 0, logs(s1)
    assert mounted(s1)
    assert s1.cp("md1")["init"] == 1  # constructed here first
    assert flags(nodes, "active", "shutdown") == [(1, 1), (0, 1)]
    assert s1.cp("md1")["mounted"] == 1
    assert readonly(s1) == "0" and ports(s1) == ("1", "1")

    # The other server may not take it while s1 holds it.
    clear_message(s2)
    assert moxmd(s2, *line("active")) == 80
    assert message(s2) == f"The mount point is already mounted.({POINT})"
    assert not mounted(s2) and s2.cp("md1")["active"] == 0

    assert moxmd(s1, *line("deactive")) == 0, logs(s1)
    assert not mounted(s1)
    assert readonly(s1) == "1" and ports(s1) == ("0", "0")
    assert flags(nodes, "active", "shutdown", "mounted") == [(0, 0, 0), (0, 0, 0)]

    # Deactivating again: not active.
    clear_message(s1)
    assert moxmd(s1, *line("deactive")) == 84
    assert message(s1) == f"The mirror disk resource is not mounted.({POINT})"


def test_refusals(nodes):
    s1, s2 = nodes
    # An interrupted activation is not undone by a deactivation.
    s1.set_cp("md1", "active", 2)
    assert moxmd(s1, *line("deactive")) == 84
    assert s1.cp("md1")["active"] == 2
    s1.set_cp("md1", "active", 0)

    # A recovery running here.
    assert s1.probe("TarvosSetShmRecoveryInfo", "0", "2")["result"] == "1"
    clear_message(s1)
    assert moxmd(s1, *line("active")) == 85
    assert message(s1) == "The recovery is in progress.(md1)"
    assert s1.probe("TarvosSetShmRecoveryInfo", "0", "0")["result"] == "1"

    # s1's data are behind (dirty), s2 holds the latest.
    s1.write_cp("md1", dirty=1)
    s2.write_cp("md1")
    st = s1.probe("DmMirrorStatus", "md1")
    assert (st["local.color"], st["remote.color"]) == ("4", "1"), st
    assert moxmd(s1, *line("active")) == 81
    assert message(s1) == "The local server does not have the latest data. (md1)"
    assert not mounted(s1) and flags(nodes, "active", "shutdown") == [(0, 0), (0, 0)]

    # Never constructed, and the local mirror is the bigger one.
    s1.write_cp("md1", init=0, size=(DP_MIB << 10) + 1024)
    s2.write_cp("md1", init=0)
    clear_message(s1)
    assert moxmd(s1, *line("active")) == 10
    assert message(s1) == "NMP size of the local server is greater than that of the remote server."
    assert not mounted(s1) and s1.cp("md1")["init"] == 0
    s1.write_cp("md1")


def force_active(nodes):
    """Whether each server's driver holds md1's force-active sync bit."""
    return [bool(n.sync_word() & FORCE_ACTIVE) for n in nodes]


def test_forced_activation(nodes):
    s1, s2 = nodes
    # option: the mount options in force afterwards (None: not mounted). The forced
    # activation leaves the DP read-only, so only these two can work on it.
    for option, words in (("5", {"ro"}), ("6", None)):
        s1.write_cp("md1", abnormal=1, isolated=2)  # RED: not the latest data
        s2.write_cp("md1")
        r = s1.probe("DmActiveMirror", option, "s1", "md1")
        assert r["result"] == "1", (option, r, logs(s1))
        opts = mount_options(s1)
        if words is None:
            assert opts is None, (option, opts)
        else:
            # Option 5: the configured "rw" became "ro".
            assert opts is not None and words <= set(opts) and not ({"rw", "ro"} - words) & set(
                opts), (option, opts)
        cp = s1.cp("md1")
        assert (cp["active"], cp["mounted"], cp["shutdown"]) == (3, int(words is not None), 1), (
            option, cp)
        assert cp["dirty"] == (1 if words is not None else 0), (option, cp)
        assert force_active(nodes) == [True, True], (option, logs(s1))
        # Deactivated like any other: unmounted, flags cleared.
        r = s1.probe("DmActiveMirror", "4", "s1", "md1")
        assert r["result"] == "1", (option, r, logs(s1))
        assert not mounted(s1)
        assert force_active(nodes) == [False, False], (option, logs(s1))
        cp = s1.cp("md1")
        assert (cp["active"], cp["mounted"], cp["shutdown"]) == (0, 0, 0), (option, cp)
        assert readonly(s1) == "1" and ports(s1) == ("0", "0")
    # A forced activation needs a RED local side.
    s1.write_cp("md1")
    assert s1.probe("DmActiveMirror", "3", "s1", "md1")["code"] == "0x260021"


def test_cp_lost_after_the_mount_is_undone(nodes):
    s1, s2 = nodes
    for n in nodes:
        n.write_cp("md1")
    image = os.path.join(s1.c.dir, "disks", "s1cp1.img")
    loop = s1.cps["md1"]
    # The mount program mounts, then waits while the test shrinks the CP under the agent
    # (the image is the host's, out of the server's sight).
    mounted_mark, go = s1.path("work", "mounted"), s1.path("work", "go")
    s1.write("stub-bin/mount-then-wait",
             f"#!/bin/sh\n/bin/mount \"$@\" || exit\ntouch {INSTALL_PATH}/work/mounted\n"
             f"while [ ! -e {INSTALL_PATH}/work/go ]; do sleep 0.1; done\n", 0o755)
    s1.write("etc/mox.conf", conf(s1.c, f"<path>{INSTALL_PATH}/stub-bin/mount-then-wait</path>"))
    result = {}
    run = threading.Thread(target=lambda: result.update(code=moxmd(s1, *line("active"))))
    try:
        clear_message(s1)
        run.start()
        wait_for(lambda: os.path.exists(mounted_mark), 60, what="md1 mounted by the program")
        os.truncate(image, 0)
        subprocess.run(["losetup", "-c", loop], check=True)
        open(go, "w").close()
        run.join(120)
        assert result.get("code") == 82, logs(s1)
        assert message(s1) == "Failed to access the cluster partition. "
        assert not mounted(s1), "left mounted on a closed, read-only device"
        assert readonly(s1) == "1" and ports(s1) == ("0", "0")
        assert s2.cp("md1")["shutdown"] == 0
    finally:
        run.join(120)
        s1.run(["umount", POINT])
        for f in (mounted_mark, go):
            if os.path.exists(f):
                os.unlink(f)
        s1.write("etc/mox.conf", conf(s1.c))
        os.truncate(image, 4 << 20)
        subprocess.run(["losetup", "-c", loop], check=True)
        s1.write_cp("md1")


def test_peer_agent_stopped(nodes):
    s1, s2 = nodes
    for n in nodes:
        n.write_cp("md1")
    stop(s2)
    try:
        assert moxmd(s1, *line("active")) == 0, logs(s1)
        assert mounted(s1) and s1.cp("md1")["active"] == 1
        assert moxmd(s1, *line("deactive")) == 0, logs(s1)
        assert not mounted(s1)
        stop(s1)
        clear_message(s1)
        assert moxmd(s1, *line("active")) == 1
        assert message(s1) == "The Mirror Agent has not started."
        # Under its hybrid-disk name the program speaks for an hd resource.
        s1.run([RCPROBE, "rm-rsc", "g1", "hd", "hd1", "0", "0"], check=True)
        assert moxmd(s1, *line("active", "hd1"), program=MOXHD) == 1
        assert message(s1, "hd1") == "The Mirror Agent has not started."
    finally:
        for n in nodes:
            if not n.pids("moxmdagent"):
                start(n)


def test_activation_right_after_the_agents_start_mirrors_every_write(nodes):
    s1, s2 = nodes
    for n in nodes:
        stop(n)
    # Equal data, both CPs constructed and clean: GREEN on both servers.
    ro = readonly(s2)
    subprocess.run(["blockdev", "--setrw", s2.dps["md1"]], check=True)
    subprocess.run(["dd", f"if={s1.dps['md1']}", f"of={s2.dps['md1']}", "bs=1M", "oflag=direct",
                    "status=none"], check=True)
    subprocess.run(["blockdev", "--setro" if ro == "1" else "--setrw", s2.dps["md1"]],
                   check=True)
    for n in nodes:
        n.write_cp("md1")
    log_start = len(s1.read("log/mirkern.log"))
    for n in nodes:
        start(n)
    # Within the drivers' first heartbeat round: their N/W ports are not open yet.
    assert moxmd(s1, *line("active")) == 0, logs(s1)
    try:
        s1.run(["dd", "if=/dev/urandom", f"of={POINT}/record", "bs=4096", "count=1",
                "oflag=direct,dsync", "status=none"], check=True)
    finally:
        assert moxmd(s1, *line("deactive")) == 0, logs(s1)
    log = s1.read("log/mirkern.log")[log_start:]
    assert "mirror break" not in log, log[-4000:]
    with open(s1.dps["md1"], "rb") as a, open(s2.dps["md1"], "rb") as b:
        assert a.read() == b.read()  # the check's, the mount's and the record's writes


def test_failed_mount_is_undone(nodes):
    s1, s2 = nodes
    restart_all(nodes, "<option>nosuchopt</option><retry>1</retry>")
    clear_message(s1)
    assert moxmd(s1, *line("active")) == 89, logs(s1)
    assert message(s1) == "Failed to execute the system command.(mount)"
    assert not mounted(s1)
    assert flags(nodes, "active", "shutdown", "mounted") == [(0, 0, 0), (0, 0, 0)]
    assert readonly(s1) == "1" and ports(s1) == ("0", "0")


def test_mirrors_not_here_or_not_in_order(nodes):
    """md2's DP is missing on both servers (its stack start marks it not in order); s1's
    configuration also names a third server s3 and md3 between s2 and s3, not defined on
    s1. Neither run touches md1."""
    s1, s2 = nodes
    for n in nodes:
        stop(n)
        n.cps["md2"] = n.c.disk(f"{n.name}cp2", 4, servers=[n.name])[n.name]
        n.write_cp("md1")
        n.write_cp("md2")
    two = mirror_conf(s1.c, SERVERS, {"md1": 1, "md2": 2})
    s2.write("etc/mox.conf", two)
    elsewhere = ('<md name="md3">' + "".join(
        f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{s}cp3</cppath>'
        f'<dppath>{INSTALL_PATH}/dev/{s}dp3</dppath></diskdev><mount><point>/mnt/md3</point>'
        '</mount></parameters></server>' for s in ("s2", "s3")) +
        '<parameters><nmppath>/dev/NMP3</nmppath><fs>ext4</fs><netdev name="0"><device>0'
        '</device><priority>0</priority></netdev></parameters></md></resource>')
    third = ('<server name="s3"><priority>2</priority><device id="0"><info>198.51.100.3/24</info>'
             '</device></server><group name="g1">')
    s1.write("etc/mox.conf", two.replace("</resource>", elsewhere, 1).replace(
        '<group name="g1">', third, 1))
    for n in nodes:
        try:
            start(n)
        except TimeoutError as e:
            raise AssertionError(f"{e}\n{logs(n)}") from None
    before = flags(nodes, "active", "shutdown", "mounted")
    s1.run([RCPROBE, "rm-rsc", "g1", "md", "md3", "0", "0"], check=True)
    assert moxmd(s1, *line("active", "md3")) == 0, logs(s1)
    assert moxmd(s1, *line("deactive", "md3")) == 0, logs(s1)
    assert message(s1, "md3") == ""
    s1.run([RCPROBE, "rm-rsc", "g1", "md", "md2", "0", "0"], check=True)
    assert moxmd(s1, *line("active", "md2")) == 16, logs(s1)
    assert message(s1, "md2") == "One or more nmp resource is abnormal."
    assert not mounted(s1) and flags(nodes, "active", "shutdown", "mounted") == before
