"""moxvolmgr and moxvolmgrc inside a simulated server: real lvm2 volume groups (without
logical volumes: this kernel has no device-mapper) on the cluster's loop devices, a real
partial group; the LVM stand-in for the listings and failures lvm2 cannot show here; VxVM
and zpool stand-ins; the ZFS holder's ping to the peer server; the configuration check;
and the volume-manager command lock between two agents."""

import json
import subprocess

import pytest

from mox_harness import cluster, wait_for
from volmgrworld import AGENT, FAKE, ZFS, VolServer, lvm, vxvm, zfs


@pytest.fixture(scope="module")
def world():
    with cluster(["node1", "node2"], networks=["ic1"]) as c:
        devs = {n: c.disk(n, 16, servers=["node1"])["node1"] for n in ("pv1", "pv2", "pv3",
                                                                         "pv4")}
        h1 = VolServer(c, "node1")
        h1.prepare(list(devs.values()), [(0, c.address("node2", "ic1"))])
        for vg, pv in (("vg1", "pv1"), ("vg2", "pv2")):
            h1.lvm("vgcreate", "-q", vg, devs[pv])
        h1.lvm("vgcreate", "-q", "vg3", devs["pv3"], devs["pv4"])
        yield c, h1, devs


@pytest.fixture
def h1(world):
    _, h1, _ = world
    h1.reset()
    yield h1


def fake_state(h1, text):
    h1.state("fake", text)


# ----- LVM on real lvm2 -----------------------------------------------------------------

def test_real_lvm_imports_only_exported_groups_and_exports_both(h1):
    h1.lvm("vgexport", "vg2")
    h1.reset()
    h1.configure({"vm1": lvm("vg1 vg2")})
    r = h1.agent("--active")
    assert r.returncode == 0, (r, h1.log()[-3000:])
    assert h1.descript() == "Success."
    changes = [c for c in h1.calls("real") if not c.startswith("vgs ")]
    assert changes == ["vgimport vg2", "vgscan ", "vgchange -ay vg1 vg2"]
    attrs = h1.attrs()
    assert attrs["vg1"][2] == "-" and attrs["vg2"][2] == "-"

    h1.reset()
    assert h1.agent("--deactive").returncode == 0
    attrs = h1.attrs()
    assert attrs["vg1"][2] == "x" and attrs["vg2"][2] == "x"
    assert [c for c in h1.calls("real") if not c.startswith("vgs ")] == [
        "vgchange -an vg1 vg2", "vgexport vg1 vg2"]

    h1.reset()
    assert h1.agent("--deactive").returncode == 0
    assert [c.split()[0] for c in h1.calls("real")] == ["vgs"]
    # vgs's error output and a dated line naming the query go to the tool error log.
    assert "exec " in h1.read("log/volmgr_ex.log.cur")
    h1.lvm("vgimport", "vg1", "vg2")


def test_real_partial_and_missing_groups_stop_before_any_change(world, h1):
    c, _, devs = world
    h1.configure({"vm1": lvm("vg3"), "vm2": lvm("vg1 nosuchvg")})
    h1.accept([d for name, d in devs.items() if name != "pv4"])
    subprocess.run(["losetup", "-d", devs["pv4"]], check=True)
    assert "p" == h1.attrs()["vg3"][3]
    r = h1.agent("--active")
    assert r.returncode == 16
    assert h1.descript() == "Internal Error.(ret=16)"
    assert h1.agent("--deactive").returncode == 16
    r = h1.agent("--active", "vm2")
    assert r.returncode == 15
    assert h1.descript("vm2") == "Internal Error.(ret=15)"
    assert [c.split()[0] for c in h1.calls("real")] == ["vgs"] * 3 + ["vgs"]


# ----- LVM through the stand-in ---------------------------------------------------------

@pytest.mark.parametrize("state, status, calls", [
    # vg1's own line comes after those of vg10 and xvg1: only its own attributes count.
    ("vg vg10 wzx-n-\nvg xvg1 wzx-n-\nvg vg1 wz--n-\n", 0,
     ["vgs", "vgscan", "vgchange -ay vg1"]),
    ("partial-line\nvg vg1 wzx-n-\n", 0, ["vgs", "vgimport vg1", "vgscan", "vgchange -ay vg1"]),
    ("vg vg1 wz--n-\nflood vgs 1048576\n", 0, ["vgs", "vgscan", "vgchange -ay vg1"]),
])
def test_fake_listings(h1, state, status, calls):
    fake_state(h1, state)
    h1.configure({"vm1": lvm("vg1", tools=FAKE)})
    r = h1.agent("--active")
    assert r.returncode == status, h1.log()[-2000:]
    seen = [" ".join(c.split()[:1] + c.split()[3:]) for c in h1.calls("fake") if " begin " in c]
    assert [s.split()[0] if s.startswith("vgs ") else s for s in seen] == calls


@pytest.mark.parametrize("names, status, vgs_args", [
    # "devname3" missing ends the list, though "devname4" exists.
    ({"devname": "vg1 vg2", "devname2": "vg3", "devname4": "vg9"}, 0, "vg1 vg2 vg3"),
    # A name that could become an option or more than one argument is refused.
    ({"devname": "vg1", "devname2": "-ay"}, 9, None),
    ({"devname": "vg1 $(reboot)"}, 9, None),
])
def test_group_names_read(h1, names, status, vgs_args):
    fake_state(h1, "vg vg1 wz--n-\nvg vg2 wz--n-\nvg vg3 wz--n-\n")
    h1.configure({"vm1": lvm(**names, tools=FAKE)})
    assert h1.agent("--active").returncode == status
    queries = [c.split(" ", 3)[3] for c in h1.calls("fake") if c.startswith("vgs begin")]
    assert queries == ([f"--noheadings -o vg_attr,vg_name {vgs_args}"] if vgs_args else [])
    if status:
        assert h1.descript() == f"Internal Error.(ret={status})"


def test_dynamic_modes_read_the_new_configuration(h1):
    fake_state(h1, "vg vg9 wz--n-\n")
    h1.configure({"vm1": lvm("vg1", tools=FAKE)})
    h1.write("work/cfmgr/up/mox.conf", h1.conf({"vm9": lvm("vg9", tools=FAKE)}))
    assert h1.agent("--active", "vm9").returncode == 9
    assert h1.agent("--dactive", "vm9").returncode == 0
    assert h1.agent("--ddeactive", "vm9").returncode == 0
    starts = [c.split()[0] for c in h1.calls("fake") if " begin " in c]
    assert starts == ["vgs", "vgscan", "vgchange", "vgs", "vgchange", "vgexport"]


def test_tool_error_log_moves_aside_above_the_log_size(h1):
    fake_state(h1, "vg vg1 wz--n-\n")
    h1.configure({"vm1": lvm("vg1", tools=FAKE)}, logsize=150)
    for _ in range(3):
        assert h1.agent("--active").returncode == 0
    cur, pre = (h1.read(f"log/volmgr_ex.log.{s}").splitlines() for s in ("cur", "pre"))
    assert (len(pre), len(cur)) == (2, 1)
    assert cur[0].endswith(f" : exec {FAKE}/vgs --noheadings -o vg_attr,vg_name vg1")


def test_failing_vgchange_deactivates_and_names_the_command(h1):
    vg = "vg" + "1" * 70
    fake_state(h1, f"vg {vg} wz--n-\nfail vgchange 5\n")
    h1.configure({"vm1": lvm(vg, tools=FAKE)})
    r = h1.agent("--active")
    assert r.returncode == 18
    full = f'Command("exec {FAKE}/vgchange -ay {vg} 2>&1") Error.(cmdret=5)'
    assert h1.descript() == full[:127]
    starts = [c.split()[0] for c in h1.calls("fake") if " begin " in c]
    assert starts == ["vgs", "vgscan", "vgchange", "vgs", "vgchange"]


def test_hanging_vgimport_times_out_and_leaves_nothing(h1):
    fake_state(h1, "vg vg1 wzx-n-\nhang vgimport 60\n")
    h1.configure({"vm1": lvm("vg1", tools=FAKE, **{"import/timeout": 1})})
    r = h1.agent("--active")
    assert r.returncode == 255
    assert h1.descript() == "Internal Error.(ret=-1)"
    left = h1.run(["sh", "-c", "pgrep -f 'fake/vgimpor[t]' || true"]).stdout.split()
    assert left == []


def test_sigterm_to_the_agent_ends_its_tool(h1):
    fake_state(h1, "vg vg1 wzx-n-\nhang vgimport 60\n")
    h1.configure({"vm1": lvm("vg1", tools=FAKE)})
    job = h1.c.start("node1", [AGENT, "--active", "-r", "vm1", "-g", "g1"])
    wait_for(lambda: any(c.startswith("vgimport begin") for c in h1.calls("fake")), 20,
             what="vgimport started")
    h1.run(["kill", "-TERM", *map(str, h1.pids("moxvolmgr"))], check=True)
    job.wait(20)

    def tool_left():
        return h1.run(["sh", "-c", "pgrep -f 'fake/vgimpor[t]' || true"]).stdout.split()
    wait_for(lambda: not tool_left(), 10, what="vgimport gone")


def test_command_lock_serialises_agents(h1):
    def overlap(lock):
        h1.reset()
        fake_state(h1, "vg vg1 wz--n-\nvg vg2 wz--n-\nhang vgchange 3\n")
        h1.configure({"vm1": lvm("vg1", tools=FAKE, **{"lvm/vgchange/lock": lock}),
                      "vm2": lvm("vg2", tools=FAKE, **{"lvm/vgchange/lock": lock})})
        jobs = [h1.c.start("node1", [AGENT, "--active", "-r", r, "-g", "g1"])
                for r in ("vm1", "vm2")]
        assert [j.wait(60) for j in jobs] == [0, 0]
        spans = {}
        for line in h1.calls("fake"):
            tool, what, ns = line.split()[:3]
            if tool == "vgchange":
                spans.setdefault(what, []).append(int(ns))
        (_, b2), (e1, _) = sorted(spans["begin"]), sorted(spans["end"])
        return b2 < e1
    assert not overlap(1)
    assert overlap(0)


# ----- VxVM ------------------------------------------------------------------------------

VX_DISKS = "disk loop90 disk01 dg1\n"


def vx_imports(h1):
    return [json.loads(c) for c in h1.calls("vx") if json.loads(c)[0] == "vxdg"
            and "import" in json.loads(c)]


@pytest.mark.parametrize("clear, force, state, status, imports, events", [
    (1, 1, "group dg1 node2\nfail vxdg 1\n", 12,
     [["-t", "import"], ["-t", "-C", "import"], ["-t", "-C", "-f", "import"]], ["10", "11"]),
    (0, 1, "group dg1 node2\n", 0, [["-t", "import"], ["-t", "-f", "import"]], []),
    # Already imported here: the allowed retry still runs, and its failure is an event.
    (1, 0, "group dg1 node1\n", 10, [["-t", "import"], ["-t", "-C", "import"]], ["10"]),
])
def test_vxvm_import_retries(h1, clear, force, state, status, imports, events):
    h1.state("vx", VX_DISKS + state)
    h1.configure({"vm1": vxvm("dg1", **{"import/clear": clear, "import/force": force})})
    r = h1.agent("--active")
    assert r.returncode == status, h1.log()[-2000:]
    assert [c[1:-1] for c in vx_imports(h1)] == imports
    wait_for(lambda: [e[0] for e in h1.events()] == events, 10, what=f"events {events}")
    if status == 10:
        assert h1.descript() == "Already Imported."
        assert not [c for c in h1.calls("vx") if "vxrecover" in c]


def test_vxvm_failing_recovery_deports_and_failing_vxvol_is_ignored(h1):
    h1.state("vx", VX_DISKS + "group dg1 -\nfail vxrecover 3\n")
    h1.configure({"vm1": vxvm("dg1")})
    assert h1.agent("--active").returncode == 12
    assert "group dg1 -" in h1.read("work/vx/vxvm.state")
    h1.state("vx", VX_DISKS + "group dg1 node1\nfail vxvol 1\n")
    assert h1.agent("--deactive").returncode == 0
    assert "group dg1 -" in h1.read("work/vx/vxvm.state")


# ----- ZFS -------------------------------------------------------------------------------

def zfs_calls(h1):
    return [" ".join(c.split()[2:]) for c in h1.calls("zfs")]


@pytest.mark.parametrize("state, params, status, message, last", [
    ("pool tank ONLINE node1\n", {}, 10, "Already Imported.", "list -H -o health tank"),
    ("pool tank ONLINE node2\n", {"import/force": 0}, 12, None, "list -H -o health tank"),
    ("pool tank ONLINE node2\n", {}, 11, "Other Host Imported.(host=node2)",
     "list -H -o health tank"),
    ("pool tank ONLINE node9\n", {}, 20, "Not Cluster Host Imported.(host=node9)",
     "list -H -o health tank"),
    ("pool tank ONLINE a/../b\n", {}, 20, None, "list -H -o health tank"),
    ("pool tank ONLINE node2\nfail import-f 1\nleave DEGRADED\n",
     {"zpool/pingchk": 0}, 12, None, "export -f tank"),
])
def test_zfs_activation(h1, state, params, status, message, last):
    h1.state("zfs", state)
    h1.configure({"vm1": zfs("tank", **params)})
    r = h1.agent("--active")
    assert r.returncode == status, h1.log()[-2000:]
    if message:
        assert h1.descript() == message
    assert zfs_calls(h1)[-1] == last
    if status != 12:
        assert "import -f tank" not in zfs_calls(h1)


def test_zfs_holder_that_does_not_answer_is_forced(world, h1):
    c, _, _ = world
    h1.state("zfs", "pool tank ONLINE node2\n")
    h1.configure({"vm1": zfs("tank")})
    c.cut("node2", "ic1")
    try:
        r = h1.agent("--active")
    finally:
        c.restore("node2", "ic1")
    assert r.returncode == 0, h1.log()[-2000:]
    assert zfs_calls(h1)[-1] == "import -f tank"


def test_zfs_ping_addresses(h1):
    ping = f"{ZFS}/ping"
    h1.write("work/zfs/ping", "#!/bin/sh\necho \"$*\" >> ${0%/ping}/ping.calls\n"
             "exit $(cat ${0%/ping}/ping.exit)\n", 0o755)
    # (devices of the holder, exit of the ping, agent's status, the ping's arguments)
    cases = [([(0, "198.18.1.2"), (1, "198.18.1.3"), (100, "198.18.1.4")], 0, 11,
              "-c 2 198.18.1.2 198.18.1.3"),
             # An interconnect as the configuration writes it, with its prefix length.
             ([(0, "198.18.1.2/24"), (1, "198.18.1.3/24")], 0, 11,
              "-c 2 198.18.1.2 198.18.1.3"),
             ([(100, "198.18.1.4")], 1, 20, None),
             ([(0, "198.18.1.2")], 2, 19, "-c 2 198.18.1.2")]
    for devices, code, status, argv in cases:
        h1.reset()
        h1.write("work/zfs/ping.exit", f"{code}\n")
        h1.write("work/zfs/ping.calls", "")
        h1.peer_devices = devices
        h1.state("zfs", "pool tank ONLINE node2\n")
        h1.configure({"vm1": zfs("tank", **{"zpool/pingcmd": ping})})
        assert h1.agent("--active").returncode == status
        assert h1.read("work/zfs/ping.calls").splitlines() == ([argv] if argv else [])
    h1.peer_devices = [(0, h1.c.address("node2", "ic1"))]


# ----- moxvolmgrc ------------------------------------------------------------------------

@pytest.mark.parametrize("args, status, out", [
    (["-c", "-I"], 0, "success."),
    (["-C"], 16, "Invalid option."),
    (["-i", "-C", "-f", "-d"], 16, "Invalid option."),
    (["--help", "-x"], 0, "Import all volmgr resource."),
    (["-x", "--help"], 16, "Invalid option."),
])
def test_command_options(h1, args, status, out):
    h1.state("vx", VX_DISKS + "group dg1 node2\n")
    h1.configure({"vm1": vxvm("dg1", **{"import/force": 1})})
    r = h1.command(*args)
    assert r.returncode == status, r
    assert out in r.stdout
    if args == ["-c", "-I"]:
        assert [c[1:-1] for c in vx_imports(h1)] == [["-t", "-C", "import"]]
        assert "sem_entercrit_vxcmd" in h1.log("volmgrc")


def test_command_import_export_and_failure(h1):
    h1.configure({})
    r = h1.command("-i")
    assert (r.returncode, r.stdout) == (0, "")
    h1.state("zfs", "pool tank ONLINE node2\n")
    h1.configure({"vm1": zfs("tank")})
    r = h1.command("-i", "-f")
    assert (r.returncode, r.stdout.strip()) == (0, "success."), r
    assert zfs_calls(h1) == ["import -f tank"]
    r = h1.command("-i", "-d")
    assert (r.returncode, r.stdout.strip()) == (0, "success.")
    assert zfs_calls(h1)[-1] == "export tank"
    r = h1.command("-d")
    assert (r.returncode, r.stdout.strip()) == (83, "failed.")


def test_command_failed_import_fails_although_the_activation_succeeds(h1):
    # The stand-in's vgchange succeeds whatever was imported: only the import tells.
    fake_state(h1, "vg vg1 wzx-n-\nvg vg2 wzx-n-\nvg vg3 wzx-n-\nfail vgimport 5\n")
    h1.configure({f"vm{i}": lvm(f"vg{i}", tools=FAKE) for i in (1, 2, 3)})
    r = h1.command("-i")
    assert (r.returncode, r.stdout.strip()) == (83, "failed."), r
    starts = [c.split()[0] for c in h1.calls("fake") if " begin " in c]
    assert starts == ["vgimport", "vgchange"], "every step still runs"
    assert "incomplete(import lvm vg) (ret=" in h1.log("volmgrc")


# ----- configuration check ---------------------------------------------------------------

RESULT = "vuvadi/check_result.txt"


def check(h1, params):
    h1.write("work/cfmgr/up/mox.conf", h1.conf({"vm1": params}))
    h1.write(RESULT, "")
    r = h1.agent("--test")
    return r.returncode, [line for line in h1.read(RESULT).splitlines()
                          if line[:1] in ("E", "I")]


def test_check(h1):
    key = "/root/resource/volmgr@vm1/parameters/"
    cases = [
        (lvm("vg1 vg2"), 0, ["I [001] Success in a composition check."]),
        (lvm("vg1 nosuchvg"), 1, ["E [006] volume(nosuchvg) is illegal."]),
        (lvm("vg1", **{"lvm/vgs/opt": ""}), 1, [f"E [002] {key}lvm/vgs/opt not exists."]),
        (lvm("vg1", **{"lvm/vgs/to": 0}), 1, ["E [005] exec_cmd(exec vgs vg1 2>&1) failed."]),
        (lvm("vg1;reboot"), 1, ["E [006] volume(vg1;reboot) is illegal."]),
        (vxvm("dg1"), 0, ["I [001] Success in a composition check."]),
        (vxvm("dg7"), 1, ["E [006] volume(dg7) is illegal."]),
        # A pool is checked by its keys alone.
        (zfs("tank"), 0, ["I [001] Success in a composition check."]),
        (zfs("tank", **{"zpool/pingchk": 2}), 1,
         [f"E [003] {key}zpool/pingchk is out of range. (0 - 1)"]),
    ]
    for params, status, lines in cases:
        h1.reset()
        h1.state("vx", VX_DISKS + "group dg1 -\n")
        got = check(h1, params)
        assert got == (status, lines), params
        if lines[0].startswith("E [002]"):
            assert h1.calls("real") == []
