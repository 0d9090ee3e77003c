"""A group holding the mirror disk md1 under the real control daemons of two simulated
servers (each with its mirror agent over mirkern-sim): the group starts on s1 (moxrc runs
moxmd --active), moves to s2 (--deactive on s1, --active on s2) and stops, each agent run
exiting 0, the mirror mounted where the group runs and nowhere else. Then s1 is lost while
its forced stop fails (the forced stop is on, and s1's BMC does not answer): s2 does not
start g1 by itself, nor activate md1 over a server that may still be writing when the
administrator starts g1 there (it says why), and activates it when the administrator says
so."""

import contextlib
import os
import re
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "common", "test"))
from mdnode import DP_MIB, PM_PROBE, MdNode, mirror_conf  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
BIN = f"{INSTALL_PATH}/bin"
POINT = "/mnt/md1"


# On for a lost server and complete, so moxpm takes it, but bound to fail when it is run:
# every server's BMC is at the hub's address, where no BMC answers.
FORCED_STOP = ("<forcestop><use>1</use><trigger>2</trigger><action>reset</action>"
               "<timeout>3</timeout><commandlist>ipmitool</commandlist>"
               '<command>ipmitool</command><bmc name="b0"><device>2</device></bmc></forcestop>'
               "<cialert><commandlist>ipmitool</commandlist><command>ipmitool</command>"
               "</cialert>")
BMC_TOOLS = ("<ipmi><forcestop><ipmitool><path>/usr/bin/ipmitool</path>"
             "<option><ifname>lan</ifname></option></ipmitool></forcestop>"
             "<cialert><ipmitool><path>/usr/bin/ipmitool</path></ipmitool></cialert></ipmi>")


def bmc_device(c):
    packed = c.exec(SERVERS[0], [f"{BIN}/moxpackpwd"], input="bmc-pw\n", check=True)
    return (f'<device id="2"><type>bmc</type><info>{c.router("ic2")}</info><user>admin</user>'
            f"<password>{packed.stdout.strip()}</password></device>")


def conf(c):
    """The mirror configuration as the agents read it, with what the cluster's daemons
    need: heartbeat time-outs, the transaction port, g1 as a failover group of both
    servers started by an operator, the md type and md1's time-outs."""
    policy = "".join(f'<policy name="{s}"><order>{i}</order></policy>'
                     for i, s in enumerate(SERVERS))
    text = mirror_conf(c, SERVERS, MIRRORS)
    for old, new in (
            *((f'<server name="{s}"><priority>{i}</priority>',
               f'<server name="{s}"><priority>{i}</priority>{bmc_device(c)}')
              for i, s in enumerate(SERVERS)),
            ("<api><port>29001</port><timeout>10</timeout></api>",
             "<api><port>29001</port><timeout>300</timeout></api><trns><port>29002</port></trns>"
             "<heartbeat><timeout>6000</timeout><interval>2000</interval></heartbeat>"
             "<haltp>0</haltp>"),
            ('<group name="g1">',
             '<group name="g1"><type>failover</type><start>0</start><failover>1</failover>'
             f"<exclusive>0</exclusive><failback>0</failback>{policy}"),
            ("</group><resource>", '</group><resource><types name="md"/>'),
            ("<heartbeat><types", "<rc><log><level>16</level></log></rc><heartbeat><types"),
            ("</api>", "</api>" + FORCED_STOP),
            ("</root>", BMC_TOOLS + "</root>"),
            ('<md name="md1">', '<md name="md1"><act><timeout>180</timeout></act>'
                                "<deact><timeout>180</timeout></deact>")):
        assert old in text, old
        text = text.replace(old, new, 1)
    return text


def logs(n):
    return "\n".join(f"--- {f}\n{n.read(f)[-size:]}" for f, size in (
        ("log/rc.log.cur", 3000), ("log/md.log.cur", 12000), ("log/mdfunc.log.cur", 4000)))


def mounted(n):
    return any(ln.split()[1] == POINT for ln in n.run(["cat", "/proc/mounts"]).stdout.splitlines())


def agent_runs(n):
    """("+" activation or "-" deactivation, exit status) of every run of md1's agent the
    control daemon logged."""
    runs = re.findall(r" ([+-]) md1\(g1\) (?:OK|NG\(exit=(\d+)\))$",
                      n.read("log/rc.log.cur"), re.M)
    return [(sign, int(code or 0)) for sign, code in runs]


def moxgrp(n, *args):
    """moxgrp's run, asked again while the servers are not yet all up (exits 34, 52)."""
    runs = []

    def ran():
        runs.append(n.run([f"{BIN}/moxgrp", *args], timeout=240))
        return runs[-1].returncode not in (34, 52)

    wait_for(ran, 90, what=f"moxgrp {' '.join(args)} on {n.name} taken")
    return runs[-1]


def current(n):
    r = n.run([f"{BIN}/moxgrp", "-n", "g1"])
    return r.stdout.strip() if r.returncode == 0 else None


def start_g1_on_s1(s1):
    r = moxgrp(s1, "-s", "g1", "-h", "s1")
    assert r.returncode == 0, r.stdout + logs(s1)
    wait_for(lambda: current(s1) == "s1", 120, what="g1 on s1")


@contextlib.contextmanager
def group_cluster(conf_of=conf):
    """Both servers under their control daemons with md1 constructed, each server's
    configuration `conf_of(cluster)`; the nodes."""
    with cluster(SERVERS, networks=["ic1", "ic2"]) as c:
        nodes = [MdNode(c, s, MIRRORS) for s in SERVERS]
        for n in nodes:
            c.check_standins(n.name)
            n.write("etc/mox.conf", conf_of(c))
            for alias, minor in MIRRORS.items():
                n.dps[alias] = c.disk(f"{n.name}dp{minor}", DP_MIB, servers=[n.name])[n.name]
                n.cps[alias] = c.disk(f"{n.name}cp{minor}", 4, servers=[n.name])[n.name]
                n.write_cp(alias)
            n.run(["mkdir", "-p", f"{INSTALL_PATH}/tmp"], check=True)
        # A constructed mirror: both CPs clean, both DPs the same file system.
        first, second = nodes
        subprocess.run(["mkfs.ext4", "-q", "-F", first.dps["md1"]], check=True,
                       capture_output=True)
        subprocess.run(["dd", f"if={first.dps['md1']}", f"of={second.dps['md1']}", "bs=1M",
                        "oflag=direct", "status=none"], check=True)
        for n in nodes:
            n.run(["rm", "-f", f"{INSTALL_PATH}/tmp/sockevent"])
            for kind in ("event", "trnsv"):
                n.run([f"{BIN}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
                      check=True, timeout=90)
            # The control daemon hands its environment to the agents: the driver commands'
            # stand-ins come first along its PATH.
            r = n.run(["env", *n.env, f"{BIN}/moxpm"], timeout=90)
            assert r.returncode == 0, (r.returncode, r.stderr)
        for n in nodes:
            wait_for(lambda: n.run([PM_PROBE, "actstat"]).stdout.strip() == "2", 90,
                     what=f"moxpm slots on {n.name}")
            wait_for(lambda: "initialize complete" in n.read("log/rc.log.cur"), 90,
                     what=f"moxrc on {n.name}")
            out, code = n.moxcl("-s", "--md", "--local", "--force")
            assert code == 0, (out, logs(n))
        for n in nodes:
            wait_for(lambda: n.probe("JupGetAgentStatus")["status"] == "2", 60,
                     what=f"mirror agent on {n.name}")
        try:
            yield nodes
        finally:
            for n in (n for n in nodes if c.running(n.name)):
                n.run([f"{BIN}/moxcl", "-t", "-w", "60"], timeout=180)
                n.run(["umount", POINT])
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp", "moxpm", "moxnm", "moxrc", "moxrm",
                                 "moxlanhb", "moxevent", "moxtrnsv"], clear_ipc=True)
                n.stop_driver_stubs()


@pytest.fixture(scope="module")
def nodes():
    with group_cluster() as nodes:
        yield nodes


def test_group_with_md1_starts_moves_and_stops(nodes):
    s1, s2 = nodes
    start_g1_on_s1(s1)
    assert mounted(s1) and not mounted(s2)
    assert s1.cp("md1")["active"] == 1
    assert agent_runs(s1) == [("+", 0)], logs(s1)
    # Started right after the agents, before the drivers' heartbeat opened the N/W ports:
    # the check's and the mount's writes reached s2 too, and a record written now is there
    # after the move.
    assert "mirror break" not in s1.read("log/mirkern.log"), s1.read("log/mirkern.log")[-4000:]
    s1.run(["dd", "if=/dev/urandom", f"of={POINT}/record", "bs=4096", "count=1",
            "oflag=direct,dsync", "status=none"], check=True)
    record = s1.run(["md5sum", f"{POINT}/record"], check=True).stdout.split()[0]

    r = moxgrp(s1, "-m", "g1", "-a", "s2")
    assert r.returncode == 0, r.stdout + logs(s1) + logs(s2)
    wait_for(lambda: current(s2) == "s2", 120, what="g1 on s2")
    assert mounted(s2) and not mounted(s1)
    assert (s1.cp("md1")["active"], s2.cp("md1")["active"]) == (0, 1)
    assert agent_runs(s1)[-1] == ("-", 0), logs(s1)
    assert agent_runs(s2) == [("+", 0)], logs(s2)
    assert s2.run(["md5sum", f"{POINT}/record"], check=True).stdout.split()[0] == record

    r = moxgrp(s2, "-t", "g1")
    assert r.returncode == 0, r.stdout + logs(s2)
    wait_for(lambda: not mounted(s2), 120, what="md1 unmounted on s2")
    assert agent_runs(s2)[-1] == ("-", 0), logs(s2)
    assert (s1.cp("md1")["shutdown"], s2.cp("md1")["shutdown"]) == (0, 0)


def test_failed_forced_stop_keeps_md1_off_the_survivor_until_the_administrator_says(nodes):
    s1, s2 = nodes
    start_g1_on_s1(s1)
    assert mounted(s1)
    runs = len(agent_runs(s2))
    s1.c.kill("s1")
    wait_for(lambda: "g1 is not started: s1 has not been forced off." in s2.read("log/rc.log.cur"),
             120, what="g1 held on s2")
    assert len(agent_runs(s2)) == runs, logs(s2)
    assert "actctrl_bmc_main(s1" in s2.read("log/rc.log.cur"), logs(s2)
    assert os.path.exists(s2.path("work/fstop/s1.failed"))
    # The administrator's start runs md1's agent once on s2, which refuses.
    moxgrp(s2, "-s", "g1", "-h", "s2")
    wait_for(lambda: len(agent_runs(s2)) > runs, 120, what="md1's agent run on s2")
    assert agent_runs(s2)[-1][0] == "+" and agent_runs(s2)[-1][1] != 0, logs(s2)
    assert not mounted(s2)
    assert s2.cp("md1")["active"] == 0
    wait_for(lambda: "The forced stop of the remote server failed"
             in s2.read("alert/log/alerttmp.alt"), 30, what="the refusal's alert")
    # The administrator's word activates it.
    r = s2.run(["env", *s2.env, f"{BIN}/moxmdctrl", "--active", "md1"], timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr + logs(s2)
    assert mounted(s2)
    assert s2.cp("md1")["active"] == 1
