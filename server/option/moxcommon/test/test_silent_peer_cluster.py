"""The HTTP, FTP, POP3 and NFS monitors against a peer that answers nothing: an address behind
a veth pair with a permanent neighbour entry of a MAC address nobody has, so every SYN and
datagram leaves and none is answered (a server gone with its address still in the neighbour
cache). A run ends by its own time-out with the connect failure, and a stop during the
connect (NFS: the port mapper's query) ends it at once, instead of either waiting for the
kernel's retries (about two minutes) or the RPC library's own time-outs. A resident database
monitor (its client library's connect waits out the kernel's retries) has its check given
up at the time-out come back and be joined, and ends at a stop within its bound."""

import re
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import RCPROBE, Bed
from mox_harness.dbmon import LIBMARIADB, LIBPQ

S = "s1"
SILENT, PORT = "198.19.200.2", 7110
TIMEOUT = 3  # the monitor's own polling time-out, seconds

MONITORS = {
    "httpw": (f'<httpw name="NAME"><parameters><port>{PORT}</port><requesturi>/</requesturi>'
              f"<servername>{SILENT}</servername><https>0</https>"
              f"<httpversion>1.1</httpversion></parameters>", "HTTP"),
    "ftpw": (f'<ftpw name="NAME"><parameters><ipaddress>{SILENT}</ipaddress><port>{PORT}</port>'
             f"<username>u</username><password>p</password></parameters>", "FTP"),
    "pop3w": (f'<pop3w name="NAME"><parameters><ipaddress>{SILENT}</ipaddress>'
              f"<port>{PORT}</port><certificate>1</certificate><username>u</username>"
              f"<password>p</password></parameters>", "POP3"),
    # The mount daemon's port comes from the silent port mapper, asked by datagram.
    "nfsw": (f'<nfsw name="NAME"><parameters><ipaddress>{SILENT}</ipaddress><port>0</port>'
             f"<sharedir>/export</sharedir><method>1</method><nfsversion>3</nfsversion>"
             f"</parameters>", "NFS"),
}
# Resident database monitors: a check at a time, settled at its first failure.
DATABASES = {
    "psqlw": f"<libraryfullpath>{LIBPQ}</libraryfullpath><username>u</username>",
    "mysqlw": f"<libraryfullpath>{LIBMARIADB}</libraryfullpath><username>u</username>"
              "<engine>InnoDB</engine>",
}

# Where each monitor is seen waiting on the silent peer: its SYN, or the socket of its
# datagram (never connected, so it shows no peer).
WAITING = {"nfsw": (["ss", "-Huanp"], '"mox_nfsw"')}
# What a run that timed out reports: the connect's errno, or the RPC client's -1.
FAILED_RET = {"nfsw": -1}


def monitor(kind, name, timeout):
    head = MONITORS[kind][0].replace("NAME", name)
    return (f"{head}<polling><timeout>{timeout}</timeout></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></{kind}>")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        for cmd in (["ip", "link", "add", "silent0", "type", "veth", "peer", "name", "silent1"],
                    ["ip", "addr", "add", "198.19.200.1/24", "dev", "silent0"],
                    ["ip", "link", "set", "silent1", "up"],
                    ["ip", "link", "set", "silent0", "up"],
                    ["ip", "neigh", "replace", SILENT, "lladdr", "02:00:5e:00:00:02", "dev",
                     "silent0", "nud", "permanent"]):
            c.exec(S, cmd, check=True)
        b = Bed(c, S)
        b.start_receiver()
        for kind in [*MONITORS, *DATABASES]:
            b.trace_all(kind)
        b.configure("", ())
        c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)
        yield b


def prepare(bed, kind, name, timeout):
    bed.configure(monitor(kind, name, timeout), (kind,))
    bed.add_records([(kind, name)])
    bed.c.exec(S, [RCPROBE, "mon-preset", kind, name], check=True)


def connecting(bed, kind):
    cmd, peer = WAITING.get(kind, (["ss", "-Htn", "state", "syn-sent"], f"{SILENT}:{PORT}"))
    return peer in bed.c.exec(S, cmd).stdout


@pytest.mark.parametrize("kind", sorted(MONITORS))
def test_a_silent_peer_fails_the_run_by_its_time_out(bed, kind):
    name = f"{kind}t"
    prepare(bed, kind, name, TIMEOUT)
    start = time.monotonic()
    r = bed.c.exec(S, [f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name], timeout=60)
    took = time.monotonic() - start
    descript = bed.row(kind, name)["descript"]
    ret = FAILED_RET.get(kind, 110)
    assert (r.returncode, descript) == (
        5, f"Failed to connect to {MONITORS[kind][1]} server. [ret={ret}] "), r.stdout
    # The kernel alone would retry the SYN for about two minutes.
    assert took < TIMEOUT + 20


@pytest.mark.parametrize("kind", sorted(MONITORS))
def test_a_stop_during_the_connect_ends_the_run_at_once(bed, kind):
    name = f"{kind}s"
    prepare(bed, kind, name, 600)
    job = bed.c.start(S, ["sh", "-c", 'echo "pid $$"; exec "$@"', "sh",
                          f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name], name=kind)
    wait_for(lambda: re.search(r"^pid \d+", job.output(), re.M), 20, what=f"{kind} started")
    pid = re.search(r"^pid (\d+)", job.output(), re.M).group(1)
    try:
        wait_for(lambda: connecting(bed, kind), 20, what=f"{kind} connecting")
        bed.c.exec(S, ["kill", "-TERM", pid], check=True)
        start = time.monotonic()
        status = job.wait(30)
        assert time.monotonic() - start < 10
    finally:
        if job.running():
            bed.c.exec(S, ["kill", "-KILL", pid])
            job.wait(30)
    assert status == 99
    assert bed.row(kind, name)["descript"] == "Accept SIGTERM signal (15). "


def database(kind, name, timeout):
    return (f'<{kind} name="{name}"><parameters>{DATABASES[kind]}<ipaddress>{SILENT}</ipaddress>'
            f"<port>{PORT}</port><database>d</database><table>t</table><password>p</password>"
            f"<docreatedrop>1</docreatedrop><beforeselectwait>0</beforeselectwait></parameters>"
            f"<way><start>1</start></way><polling><timeout>{timeout}</timeout>"
            f"<interval>2</interval><reconfirmation>0</reconfirmation></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></{kind}>")


def start_resident(bed, kind, name, timeout):
    bed.configure(database(kind, name, timeout), (kind,))
    bed.add_records([(kind, name)])
    bed.c.exec(S, [RCPROBE, "mon-preset", kind, name], check=True)
    r = bed.c.exec(S, [f"{INSTALL_PATH}/bin/mox_{kind}", "--monitor", "-n", name], timeout=60)
    assert r.returncode == 0, r.stdout
    return int(bed.row(kind, name)["monpid"])


def stop_resident(bed, kind, pid):
    """The resource monitor's stop of a resident monitor; the seconds it took."""
    bed.c.exec(S, ["kill", "-USR1", str(pid)], check=True)
    start = time.monotonic()
    wait_for(lambda: pid not in bed.c.program_pids(S, f"mox_{kind}"), 30,
             what=f"{kind}'s end")
    return time.monotonic() - start


def daemon_traces(bed, at):
    """The traces since `at` once the daemon's last one came (the launcher ends without)."""
    return wait_for(lambda: (lambda ts: ts if any("trace log terminate" in t for t in ts)
                             else None)(bed.traces(at)), 20, what="the daemon's last trace")


def kill_left(bed, kind):
    for pid in bed.c.program_pids(S, f"mox_{kind}"):
        bed.c.exec(S, ["kill", "-KILL", str(pid)])


@pytest.mark.parametrize("kind", sorted(DATABASES))
def test_a_database_check_given_up_is_joined(bed, kind):
    """A check still connecting at its time-out comes back and is joined: the time-out is
    settled (reconfirmation 0) and the daemon stays for its stop, instead of leaving the
    thread behind and ending as "Success." after the join's grace."""
    at = bed.mark()
    pid = start_resident(bed, kind, f"{kind}t", TIMEOUT)
    try:
        # 100: the preset, before the daemon wrote a result.
        wait_for(lambda: bed.row(kind, f"{kind}t")["monret"] != "100", 30,
                 what="the daemon's first result")
        # 200: the segment's word for a settled time-out.
        assert bed.row(kind, f"{kind}t")["monret"] == "200"
        assert stop_resident(bed, kind, pid) < 10
    finally:
        kill_left(bed, kind)
    traces = daemon_traces(bed, at)
    assert any("timeout check error" in t for t in traces)
    assert not [t for t in traces if "pthread_join ret" in t]


@pytest.mark.parametrize("kind", sorted(DATABASES))
def test_a_stop_during_a_database_connect_ends_the_daemon(bed, kind):
    at = bed.mark()
    pid = start_resident(bed, kind, f"{kind}s", 600)
    try:
        wait_for(lambda: connecting(bed, kind), 20, what=f"{kind} connecting")
        # Five seconds for the check thread to see the stop between checks, a second for
        # the program's own give-up; before, ten more went by for the join that failed.
        assert stop_resident(bed, kind, pid) < 12
    finally:
        kill_left(bed, kind)
    traces = daemon_traces(bed, at)
    assert any("call pthread_join" in t for t in traces)
    assert not [t for t in traces if "pthread_join ret" in t]
