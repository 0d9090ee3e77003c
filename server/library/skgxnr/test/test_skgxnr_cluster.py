"""libmoxskgxnr loaded by the fake clusterware in two simulated servers (priorities 0 and
1) under the real process manager and control daemon, with the node manager's part played
by rcprobe: the exported names and linked libraries, the calls that need no segment, the
node queries, registration and deregistration reaching both servers' group segments, a
group name longer than a handle keeps, and a server going offline in the status poll."""

import contextlib
import os
import re
import shutil
import subprocess
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "process", "rc", "test"))
from rcworld import Server, mox_conf, prepare, rcprobe, stop_clusters, wait_running  # noqa: E402

BUILD = os.environ["MOX_BUILD_DIR"]
FAKE = os.path.join(BUILD, "test-bin", "skgxn-fake")
LIB = f"{INSTALL_PATH}/lib/libmoxskgxnr.so.1.0"
SERVERS = ["s1", "s2"]
EXPORTS = sorted(["skgxnqtsz", "skgxnqat", "skgxncin", "skgxncdel", "skgxntrace", "skgxnever",
                  "skgxnqgrp", "skgxnpbdata", "skgxnreg", "skgxndrg", "skgxnpstat",
                  "skgxnprdata", "skgxnsrg", "skgxnsdr", "skgxnqcnum", "skgxnqname",
                  "skgxnqanum", "skgxnqvnds"])
SANITIZER_RUNTIMES = re.compile(r"lib(asan|ubsan)\.so\.\d+")


@contextlib.contextmanager
def world():
    """The two servers with their daemons running and both in the node map (the bench
    uses it too)."""
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            prepare(srv, mox_conf(c, SERVERS,
                                  extra="<ocw><use>1</use><group>daemon</group></ocw>"))
            srv.start_event()
        for s in SERVERS:
            Server(c, s).start_pm()
        for s in SERVERS:
            srv = Server(c, s)
            wait_running(srv)
            for peer in SERVERS:
                rcprobe(srv, "node", peer, "1")
        for s in SERVERS:
            rcprobe(Server(c, s), "map", "s1=1", "s2=1")
        for s in SERVERS:
            srv = Server(c, s)
            wait_for(lambda: len(re.findall(r"memory was s(ynchronized|kipped)", srv.log("rc"))) >= 2,
                     60, what=f"{s} synchronised")
        try:
            yield c
        finally:
            stop_clusters(c, SERVERS)


@pytest.fixture(scope="module")
def c():
    with world() as c:
        yield c


def fake(c, server, *calls, timeout=60):
    r = c.exec(server, [FAKE, LIB, *calls], timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.splitlines()


def osm(c, server):
    """{group name: (pid, pname)} and {(group name, svid): (mid, pub, pri)} of a server."""
    out = rcprobe(Server(c, server), "osm")
    groups, names, members = {}, {}, {}
    for line in out.splitlines():
        m = re.match(r"group (\d+) name=(\S*) pid=(\d+) pname=(.*)$", line)
        if m:
            names[m.group(1)] = m.group(2)
            groups[m.group(2)] = (int(m.group(3)), m.group(4))
        m = re.match(r"member (\d+) (\d+) mid=(-?\d+) pub=(\S*) pri=(\S*)$", line)
        if m and int(m.group(2)) < len(SERVERS):
            members[(names[m.group(1)], int(m.group(2)))] = (int(m.group(3)), m.group(4),
                                                             m.group(5))
    return groups, members


def test_exports_and_needed_libraries():
    lib = os.path.join(BUILD, "lib", "libmoxskgxnr.so.1.0")
    syms = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True,
                          check=True).stdout.split()
    assert sorted(s for s in syms if not re.fullmatch(r"[0-9a-f]+|[A-Za-z]", s)) == EXPORTS
    dyn = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dyn)
    assert [n for n in needed if not SANITIZER_RUNTIMES.fullmatch(n)] == ["libc.so.6"], needed
    assert re.search(r"\(SONAME\)\s+Library soname: \[libmoxskgxnr\.so\.1\.0\]", dyn), dyn


def test_calls_before_and_around_a_context(c):
    out = fake(c, "s2", "ever 2 7 20", "ever 3 0 20", "ever 2 1 11", "ever 2 1 12",
               "qtsz 1", "qtsz 2", "qtsz 3", "qtsz 4", "qat 0",
               "cin", "trace 0x10000", "qat 1", "nest", "qat 3", "trace 0x20000", "qcnum", "cdel", "qgrp G")
    assert out == [
        'ever ret=1 cat=0 vers=2.1 vend="KESTRAVION X" next=00',
        'ever ret=0 cat=4 dep=0 op="major_skgxnvers failed" loc="skgxnever_0" vers=-1.-1 '
        'vend="####################" next=23',
        # Texts are cut to their fields, never overrun them.
        'ever ret=0 cat=6 dep=12 op="skgxnever: vendstr size is not b" loc="skgxnever_2" '
        'vers=2.1 vend="###########" next=23',
        'ever ret=1 cat=0 vers=2.1 vend="KESTRAVION X" next=23',
        "qtsz ret=184 cat=0", "qtsz ret=368 cat=0", "qtsz ret=40 cat=0",
        'qtsz ret=0 cat=4 dep=4 op="" loc="skgxnqtsz_1"',
        'qat ret=-1 cat=4 dep=0 op="" loc="skgxnqat_1"',
        "cin ret=1 cat=0 state=257",
        "trace ret=1 cat=0 mask=65536",
        "trace [0]SKGXNQAT: query attribute size - 1",
        "qat ret=32 cat=0",
        # A line raised inside the callback waits for it to return.
        "trace [0]SKGXNQAT: query attribute size - 3",
        "trace [1]SKGXNQAT: query attribute size - 2",
        "qat ret=32 cat=0",
        "trace ret=1 cat=0 mask=196608",
        "trace [0]SKGXNQCNUM: query local node number",
        "trace [0]SKGXNQCNUM: local node num = 1",
        "qcnum ret=1 cat=0 num=1",
        "trace [0]SKGXNCDEL: detached from DLM",
        "cdel ret=1 cat=0 state=0",
        'qgrp ret=0 cat=2 dep=0 op="skgxnqgrp: skgxncx has not been " loc="skgxnqgrp_2" '
        "map=eeeeeeee",
    ]


def test_node_queries(c):
    out = fake(c, "s2", "cin", "qvnds 32", "qvnds 31", "qname 2 300", "qname 1 2",
               "qname 1 1", "qname 1 null", "qanum S2", "qanum s1", "qgrp nosuch")
    assert out == [
        "cin ret=1 cat=0 state=257",
        "qvnds ret=1 cat=0 count=2 nodes=" + ",".join(str(i) for i in range(32)),
        # A vector too short is refused before anything is written into it.
        'qvnds ret=0 cat=5 dep=0 op="vect_size < sizeof(node_num) / s" loc="skgxnqvnds_1" '
        "count=99 nodes=" + ",".join(["4294967295"] * 31),
        'qname ret=0 cat=7 dep=0 op="shmnm_getnodename failed" loc="skgxnqcname_" len=99 '
        'name="" next=23',
        # A buffer of exactly the name's length: the name without its zero.
        'qname ret=1 cat=0 len=2 name="s2" next=23',
        'qname ret=0 cat=6 dep=0 op="bufsz < strlen(nodename)" loc="skgxnqcname_" len=2 '
        'name="" next=23',
        'qname ret=1 cat=0 len=2 name="" next=23',
        'qanum ret=0 cat=7 dep=0 op="shmnm_getnodepri failed" loc="skgxnqanum_3" num=99',
        "qanum ret=1 cat=0 num=0",
        "qgrp ret=1 cat=0 map=00000000",
    ]


def flag(c, server, name):
    Server(c, server).write(f"work/{name}", "")


def held(c, server, *calls):
    """The fake started in the background; it waits at each "waitfile"."""
    return c.start(server, [FAKE, LIB, *calls], name=f"skgxn-{server}")


def lines(job, prefix):
    return [l for l in job.output().splitlines() if l.startswith(prefix)]


def test_registration_reaches_both_servers(c):
    w = f"{INSTALL_PATH}/work"
    one = held(c, "s1", "pid", "cin", "reg G -1 abcd -", "qgrp G", f"waitfile {w}/r1",
               "pstat -1", f"waitfile {w}/r2", "drg")
    wait_for(lambda: "waiting" in one.output(), 60, what="s1 registered")
    assert lines(one, "reg ") == ['reg ret=1 cat=0 memnum=0 flags=1 hname="G"'], (
        one.output() + Server(c, "s1").log("skgxnr"))
    assert lines(one, "qgrp ") == ["qgrp ret=1 cat=0 map=01000000"]
    pid = int(lines(one, "pid ")[0].split()[1])
    assert osm(c, "s1")[0]["G"] == (pid, FAKE)
    for s in SERVERS:
        assert osm(c, s)[1][("G", 0)] == (0, "4:61626364", "0:"), s

    two = held(c, "s2", "cin", "reg G -1 efgh -", f"waitfile {w}/r3", "drg")
    wait_for(lambda: "waiting" in two.output(), 60, what="s2 registered")
    assert lines(two, "reg ") == ['reg ret=1 cat=0 memnum=1 flags=1 hname="G"'], two.output()
    flag(c, "s1", "r1")
    wait_for(lambda: lines(one, "pstat "), 60, what="s1's poll")
    assert lines(one, "pstat ") == ["pstat ret=1 cat=0 map=03000000"]

    flag(c, "s2", "r3")
    wait_for(lambda: not two.running(), 60, what="s2 deregistered")
    flag(c, "s1", "r2")
    wait_for(lambda: not one.running(), 60, what="s1 deregistered")
    assert lines(one, "drg ") == ["drg ret=1 cat=0"], one.output()
    for s in SERVERS:
        _, members = osm(c, s)
        assert members[("G", 0)][0] == -1 and members[("G", 1)][0] == -1, (s, members)
    assert osm(c, "s1")[0]["G"][0] == 0


def test_group_name_longer_than_a_handle(c):
    name = "ABCDEFGHIJKLMNOPQRST"
    out = fake(c, "s1", "cin", f"reg {name} -1 - wxyz", "prdata 0 96", "drg")
    assert out[1:] == [
        f'reg ret=1 cat=0 memnum=0 flags=1 hname="{name[:18]}"',
        "prdata ret=1 cat=0 len=4 data=7778797a",
        "drg ret=1 cat=0",
    ], out
    for s in SERVERS:
        groups, members = osm(c, s)
        # The deregistration reached the group it registered, and made no other.
        assert sorted(groups) == sorted(["G", name]), (s, groups)
        assert members[(name, 0)][0] == -1, (s, members)


def test_library_bound_once_its_neighbours_are_there(c):
    tree = Server(c, "s2")
    lib = tree.path("work", "skglib")
    os.makedirs(lib, exist_ok=True)
    for f in os.listdir(tree.path("lib")):
        if ".so" in f and not f.startswith("libmoxipc"):
            shutil.copy(tree.path("lib", f), lib)
    w = f"{INSTALL_PATH}/work"
    job = c.start("s2", [FAKE, f"{w}/skglib/libmoxskgxnr.so.1.0", "qtsz 1", "ever 2 1 20",
                         "cin", f"waitfile {w}/bound", "qtsz 1", "cin"], name="skgxn-unbound")
    wait_for(lambda: "waiting" in job.output(), 30, what="the unbound calls")
    for f in os.listdir(tree.path("lib")):
        if f.startswith("libmoxipc"):
            shutil.copy(tree.path("lib", f), lib)
    flag(c, "s2", "bound")
    wait_for(lambda: not job.running(), 30, what="the bound calls")
    assert job.output().splitlines() == [
        "qtsz ret=0 cat=0",
        'ever ret=0 cat=0 vers=-1.-1 vend="####################" next=23',
        "cin ret=0 cat=0 state=0",
        "waiting",
        "qtsz ret=184 cat=0",
        "cin ret=1 cat=0 state=257",
    ]


def test_offline_server_leaves_the_group(c):
    w = f"{INSTALL_PATH}/work"
    one = held(c, "s1", "cin", "reg H -1 aa -", f"waitfile {w}/h1", "pstat 0",
               f"waitfile {w}/h2", "pstat 0", f"waitfile {w}/h3")
    wait_for(lambda: "waiting" in one.output(), 60, what="s1 registered")
    two = held(c, "s2", "cin", "reg H -1 bb -", f"waitfile {w}/h4")
    wait_for(lambda: "waiting" in two.output(), 60, what="s2 registered")
    wait_for(lambda: osm(c, "s1")[1].get(("H", 1), (None,))[0] == 1, 30,
             what="s2's member on s1")
    try:
        flag(c, "s1", "h1")
        wait_for(lambda: lines(one, "pstat "), 30, what="s1's first poll")
        assert lines(one, "pstat ") == ["pstat ret=1 cat=0 map=03000000"]
        rcprobe(Server(c, "s1"), "node", "s2", "2")
        flag(c, "s1", "h2")
        wait_for(lambda: len(lines(one, "pstat ")) == 2, 30, what="s1's poll after s2 left")
        assert lines(one, "pstat ")[1] == "pstat ret=1 cat=0 map=01000000"
        members = osm(c, "s1")[1]
        assert members[("H", 1)] == (-2, "0:", "0:"), members
        assert members[("G", 1)][0] == -2, members
    finally:
        rcprobe(Server(c, "s1"), "node", "s2", "1")
        flag(c, "s1", "h3")
        flag(c, "s2", "h4")


def test_gone_process_seen_by_the_process_monitor(c):
    """The clusterware process monitor on s1 finds the registered process gone and marks
    its member -2 on both servers; s2's status poll sees the reconfiguration."""
    w = f"{INSTALL_PATH}/work"
    one = held(c, "s1", "pid", "cin", "reg K -1 aa -", f"waitfile {w}/k1")
    wait_for(lambda: "waiting" in one.output(), 60, what="s1 registered")
    pid = int(lines(one, "pid ")[0].split()[1])
    two = held(c, "s2", "cin", "reg K -1 bb -", f"waitfile {w}/k2", "pstat 0",
               f"waitfile {w}/k3", "pstat 0", f"waitfile {w}/k4")
    wait_for(lambda: "waiting" in two.output(), 60, what="s2 registered")
    wait_for(lambda: osm(c, "s2")[1].get(("K", 0), (None,))[0] == 0, 30, what="s1's member")
    flag(c, "s2", "k2")
    wait_for(lambda: lines(two, "pstat "), 30, what="s2's first poll")
    s1 = Server(c, "s1")
    # Processes of earlier cases' groups that ended without deregistering stay recorded;
    # the monitor is to find this group's alone.
    for name in osm(c, "s1")[0]:
        if name != "K":
            rcprobe(s1, "osm-grp", name, "0", "-")
    rcprobe(s1, "mon", "osmw", "osmw1", "1")
    rcprobe(s1, "mon-preset", "osmw", "osmw1")
    try:
        assert s1.run([f"{INSTALL_PATH}/bin/moxosmw", "--monitor", "-n", "osmw1"],
                      timeout=60).returncode == 0
        c.exec("s1", ["kill", "-9", str(pid)], check=True)
        for s in SERVERS:
            wait_for(lambda: osm(c, s)[1][("K", 0)][0] == -2, 30, what=f"member -2 on {s}")
        assert osm(c, "s1")[1][("K", 0)] == (-2, "2:6161", "0:")
        flag(c, "s2", "k3")
        wait_for(lambda: len(lines(two, "pstat ")) == 2, 30, what="s2's poll after s1's loss")
        assert lines(two, "pstat ")[1] == "pstat ret=1 cat=0 map=02000000", two.output()
    finally:
        for pid_ in s1.pids("moxosmw"):
            c.exec("s1", ["kill", "-USR1", str(pid_)])
        flag(c, "s1", "k1")
        flag(c, "s2", "k4")
        wait_for(lambda: not s1.pids("moxosmw"), 10, what="moxosmw ended")


def test_refused_registrations(c):
    out = fake(c, "s1", "cin", "reg G 32 - -", f"reg G -1 {'p' * 256} -",
               f"reg G -1 {'p' * 255} {'q' * 97}", "reg G -1 - - 2 33", f"reg {'g' * 32} -1 - -",
               "drg", "pstat 0", "pbdata G 5 96")
    assert out[1:] == [
        'reg ret=0 cat=7 dep=32 op="skgxnreg: the member number is t" loc="skgxnreg_17" '
        'memnum=32 flags=0 hname=""',
        'reg ret=0 cat=6 dep=256 op="skgxnreg: pbdatlen>SKGXNPBDTLEN" loc="skgxnreg_12" '
        'memnum=-1 flags=0 hname=""',
        'reg ret=0 cat=6 dep=97 op="skgxnreg: prdatlen>SKGXNPRDTLEN" loc="skgxnreg_11" '
        'memnum=-1 flags=0 hname=""',
        'reg ret=0 cat=6 dep=33 op="skgxnreg: gsize too big" loc="skgxnreg_13" '
        'memnum=-1 flags=0 hname=""',
        # The group table takes names of at most 31 characters.
        'reg ret=0 cat=5 dep=0 op="shmosm_addgrp failed" loc="skgxnreg_15" '
        'memnum=-1 flags=0 hname=""',
        'drg ret=0 cat=4 dep=0 op="skgxndrg: no group is registered" loc="skgxndrg_2"',
        'pstat ret=16 cat=4 dep=0 op="skgxnpstat: not registered" loc="skgxnpstat_3" '
        "map=eeeeeeee",
        'pbdata ret=0 cat=7 dep=0 op="skgxnr_get_data failed" loc="skgxnpbdata3" len=99 data=',
    ], out


# A local user other than the clusterware's account, against every System V object of the
# server: attach each segment for writing and take a semaphore of each set, without waiting.
ATTACK = r"""
import ctypes, errno
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
class Sembuf(ctypes.Structure):
    _fields_ = [("num", ctypes.c_ushort), ("op", ctypes.c_short), ("flg", ctypes.c_short)]
def rows(name):
    return [l.split() for l in open("/proc/sysvipc/" + name).read().splitlines()[1:]]
for r in rows("shm"):
    at = libc.shmat(int(r[1]), None, 0)
    print("shm", r[1], "attached" if at not in (None, ctypes.c_void_p(-1).value) else
          errno.errorcode[ctypes.get_errno()])
for r in rows("sem"):
    op = Sembuf(0, -1, 0o4000 | 0o10000)  # IPC_NOWAIT | SEM_UNDO: given back at exit
    rc = libc.semop(int(r[1]), ctypes.byref(op), 1)
    print("sem", r[1], "taken" if rc == 0 else errno.errorcode[ctypes.get_errno()])
"""


def test_clusterware_objects_are_its_groups_alone(c):
    """The clusterware's segment, the node manager's and the cluster semaphore set are its
    account's group's (cluster/ocw/group) and root's: another local user can neither write
    a segment nor take a semaphore."""
    gid = int(c.exec("s1", ["getent", "group", "daemon"], check=True).stdout.split(":")[2])
    shm = [ln.split() for ln in c.exec("s1", ["cat", "/proc/sysvipc/shm"]).stdout.splitlines()[1:]]
    sem = [ln.split() for ln in c.exec("s1", ["cat", "/proc/sysvipc/sem"]).stdout.splitlines()[1:]]
    # key shmid perms ... uid gid cuid cgid: no object is writable by others, and the
    # clusterware's three are its group's.
    for row in shm + sem:
        assert int(row[2], 8) & 0o002 == 0, row
    shared = [row for row in shm if int(row[8]) == gid] + [row for row in sem if int(row[5]) == gid]
    assert len(shared) == 3 and all(int(row[2], 8) == 0o660 for row in shared), (shm, sem)
    r = c.exec("s1", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "/usr/bin/python3", "-c", ATTACK], check=True)
    lines = r.stdout.splitlines()
    assert lines and not [ln for ln in lines if ln.endswith(("attached", "taken"))], r.stdout
    # The clusterware's calls still work for root.
    fake(c, "s1", "cin", "cdel")
