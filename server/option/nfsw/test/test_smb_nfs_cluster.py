"""The file-service monitors in one simulated server. mox_sambaw against samba's smbd
(NT1, NTLMv1 allowed, a disk share, a printer share and IPC$, one tdbsam user) and a
scripted server for a refused session request; the trace holds the dumped messages, never
the password. mox_nfsw against nfs-ganesha (NFS 3 and 4, one export) and then against the
NFS stand-in (tests/tools/nfs-standin: the versions and mount statuses ganesha does not
give), both registered with the server's rpcbind. Each run is made as the resource monitor
makes it."""

import pytest

from mox_harness import cluster, wait_for
from mox_harness.appmon import Bed

S = "s1"
USER, PASSWORD = "smbmon", "Secret-smb-42"
REFUSING = 1139
EXPORT = "/export/data"


def monitor(name, share, address="127.0.0.1", port=139, password=PASSWORD, domain="WG",
            timeout=10):
    return (f'<sambaw name="{name}"><parameters><ipaddress>{address}</ipaddress>'
            f"<port>{port}</port><sharename>{share}</sharename><domain>{domain}</domain>"
            f"<username>{USER}</username><password>{password}</password></parameters>"
            f"<polling><timeout>{timeout}</timeout></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></sambaw>")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("sambaw")
        b.trace_all("nfsw")
        servers = [b.smbd(USER, PASSWORD),
                   b.scripted(REFUSING, [("send", b"\x83\x00\x00\x01\x8f"), ("close",)]),
                   b.rpcbind()]
        yield b
        for s in servers:
            s.stop()


def run(bed, **params):
    bed.configure(monitor("smb1", **params), ("sambaw",))
    bed.add_records([("sambaw", "smb1")])
    got, descript, traces, events = bed.run("sambaw", "smb1")
    assert not [t for t in traces if PASSWORD in t]
    assert events == []
    return got, descript, traces


def dumped(traces, mark):
    """The hexadecimal lines of the message dumped with `mark`, joined."""
    head = f"=== dumped by {mark} ==="
    at = next(i for i, t in enumerate(traces) if t.endswith(head))
    lines = []
    for t in traces[at + 1:]:
        text = t.rsplit("]", 1)[-1]
        if "===" in t or not text or not all(ch in "0123456789ABCDEF" for ch in text):
            break
        lines.append(text)
    return "".join(lines)


@pytest.mark.parametrize("params,status,text", [
    (dict(share="disk"), 0, "Success. "),
    (dict(share="printer"), 0, "Success. "),
    (dict(share="disk", address=""), 0, "Success. "),
    (dict(share="disk", password="wrong"), 6, "Detected authority error. "),
    (dict(share="IPC$"), 9, "Detected error in SAMBA. "),
    (dict(share="disk", port=REFUSING), 9, "Detected error in SAMBA. "),
], ids=["disk", "printer", "empty-address", "wrong-password", "ipc", "refused-session"])
def test_dialogue(bed, params, status, text):
    got, descript, traces = run(bed, **params)
    assert (got, descript) == (status, text)
    sends = [t.split("dumped by ")[1].split(" ")[0] for t in traces if "dumped by " in t]
    assert "login_set:send" not in sends
    if params.get("port") != REFUSING:
        assert dumped(traces, "neg_set:send").startswith("00000085FF534D4272")
        assert "login_set:recv" in sends
    if status == 0:
        assert dumped(traces, "disconnect_set:send").startswith("00000023FF534D4271")
        service = "4C5054313A00" if params["share"] == "printer" else "413A00"
        assert service in dumped(traces, "tree_set:recv")


def test_oversize_domain_is_refused_before_connecting(bed):
    got, descript, traces = run(bed, share="disk", domain="D" * 900)
    assert (got, descript) == (2, "Get config information error. [ret=9] ")
    assert not [t for t in traces if "dumped by" in t and "euc_to_sj" not in t]


# ----- NFS ---------------------------------------------------------------------------------

def nfs_monitor(name, version=3, method=0, sharedir=EXPORT, port=0, timeout=10):
    return (f'<nfsw name="{name}"><parameters><ipaddress>127.0.0.1</ipaddress>'
            f"<port>{port}</port><sharedir>{sharedir}</sharedir><method>{method}</method>"
            f"<nfsversion>{version}</nfsversion></parameters>"
            f"<polling><timeout>{timeout}</timeout></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></nfsw>")


def nfs_run(bed, **params):
    bed.configure(nfs_monitor("nfs1", **params), ("nfsw",))
    bed.add_records([("nfsw", "nfs1")])
    return bed.run("nfsw", "nfs1")


class TestGanesha:
    @pytest.fixture(scope="class")
    def ganesha(self, bed):
        g = bed.ganesha(EXPORT)
        yield g
        g.stop()

    @staticmethod
    def calls(ganesha, since):
        return [line.split("for Program ")[1].split(" has")[0]
                for line in ganesha.output()[since:].splitlines() if "for Program " in line]

    @pytest.mark.parametrize("params,status,calls", [
        (dict(version=3), 0, ["100005, Version 3, Function 1", "100003, Version 3, Function 0",
                              "100005, Version 3, Function 3"]),
        (dict(version=4), 0, ["100003, Version 4, Function 0"]),
        (dict(method=1), 0, ["100005, Version 1, Function 5"]),
        (dict(method=1, sharedir=EXPORT + "/"), 4, ["100005, Version 1, Function 5"]),
    ], ids=["v3-mount", "v4-null-only", "export-list", "export-list-trailing-slash"])
    def test_checks(self, bed, ganesha, params, status, calls):
        at = len(ganesha.output())
        got, descript, _, events = nfs_run(bed, **params)
        assert got == status, descript
        assert descript == ("Success. " if status == 0 else "")
        assert events == []
        # The dispatcher logs each call when it takes it.
        wait_for(lambda: len(self.calls(ganesha, at)) >= len(calls), 10, what="ganesha's log")
        assert self.calls(ganesha, at) == calls


@pytest.fixture
def standin(bed, tmp_path):
    """Starts the stand-in with its arguments; its mount status lies in bed's status file."""
    started = []

    def start(*args):
        s = bed.nfs_standin("--status", f"{bed.work}/mntstatus", "--export", EXPORT, *args)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def mount_status(bed, status):
    bed.write("work/appmon/mntstatus", f"{status}\n")


def standin_calls(s):
    return [line[5:] for line in s.output().splitlines() if line.startswith("CALL ")]


def test_nfs2_mounts_with_the_second_mount_version(bed, standin):
    mount_status(bed, 0)
    s = standin("--mount", "2", "--nfs", "2")
    got, descript, _, events = nfs_run(bed, version=2)
    assert (got, descript, events) == (0, "Success. ", [])
    assert standin_calls(s) == [f"mount 2 mnt {EXPORT}", "nfs 2 null udp",
                                f"mount 2 umnt {EXPORT}"]


def test_export_list_of_mount_version_1(bed, standin):
    s = standin("--mount", "1", "--nfs", "3")
    got, descript, _, events = nfs_run(bed, method=1)
    assert (got, descript, events) == (0, "Success. ", [])
    got, descript, _, events = nfs_run(bed, method=1, sharedir="/export")
    assert (got, descript, events) == (4, "", [])
    assert standin_calls(s) == ["mount 1 export", "mount 1 export"]


def test_nfs4_calls_null_over_tcp_without_mounting(bed, standin):
    s = standin("--mount", "3", "--nfs", "4")
    got, descript, _, _ = nfs_run(bed, version=4)
    assert (got, descript) == (0, "Success. ")
    assert standin_calls(s) == ["nfs 4 null tcp"]


def test_a_refused_mount_alerts_once_until_a_good_run(bed, standin):
    s = standin("--mount", "3", "--nfs", "3")
    alerts = []
    for status in (13, 13, 0, 13):
        mount_status(bed, status)
        got, descript, _, events = nfs_run(bed)
        assert got == (9 if status else 0)
        assert descript == ("Detected error in NFS. " if status else "Success. ")
        alerts.append([e[2].split(" nfs1")[0] for e in events])
    assert alerts == [["mount error(Permission denied)"], [], [], ["mount error(Permission denied)"]]
    # A refused mount is not unmounted.
    assert [c for c in standin_calls(s) if "umnt" in c] == [f"mount 3 umnt {EXPORT}"]


def test_unknown_version_and_unregistered_nfs(bed, standin):
    s = standin("--mount", "3", "--nfs", "")
    got, descript, traces, events = nfs_run(bed, version=5)
    assert (got, descript, events) == (3, "", [])
    assert standin_calls(s) == []
    mount_status(bed, 0)
    got, descript, _, events = nfs_run(bed, version=3)
    assert (got, descript) == (5, "Failed to connect to NFS server. [ret=-1] ")
    assert [e[2].split(":")[0] for e in events] == ["mox_nfsw"]
    assert standin_calls(s) == [f"mount 3 mnt {EXPORT}", f"mount 3 umnt {EXPORT}"]
