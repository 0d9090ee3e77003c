"""mox_ftpw in a simulated server against pyftpdlib (on 127.0.0.1 with PASV, on ::1 with
EPSV) and scripted servers for the replies a real server does not give. Every run's trace
and events are searched for the password."""

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import RCPROBE, Bed

S = "s1"
USER, PASSWORD = "mon", "Secret-ftp-77"
FTP4, FTP6, SCRIPT, DATA = 2121, 2122, 2130, 8200  # DATA: (127,0,0,1,32,8)
PASSIVE = b"227 Entering Passive Mode (127,0,0,1,32,8)\r\n"


def monitor(name, port, address="127.0.0.1", password=PASSWORD, timeout=3):
    return (f'<ftpw name="{name}"><parameters><ipaddress>{address}</ipaddress>'
            f"<port>{port}</port><username>{USER}</username><password>{password}</password>"
            f"</parameters><polling><timeout>{timeout}</timeout></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></ftpw>")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("ftpw")
        servers = [b.pyftpd("127.0.0.1", FTP4, USER, PASSWORD),
                   b.pyftpd("::1", FTP6, USER, PASSWORD),
                   b.scripted(DATA, [("send", b"a.txt\r\n"), ("close",)])]
        yield b
        for s in servers:
            s.stop()


def run(bed, **params):
    bed.configure(monitor("ftp1", **params), ("ftpw",))
    bed.add_records([("ftpw", "ftp1")])
    got, descript, traces, events = bed.run("ftpw", "ftp1")
    assert not [t for t in traces + [e[2] for e in events] if PASSWORD in t]
    assert PASSWORD not in bed.detail("ftp1")
    assert any("PASS" in t for t in traces) or got != 0
    return got, descript, traces, events


def login(*middle):
    return [("send", b"220 Ready\r\n"), ("expect", b"USER"), ("send", b"331 pw\r\n"),
            ("expect", b"PASS"), ("send", b"230 in\r\n"), *middle]


@pytest.mark.parametrize("port,address", [(FTP4, "127.0.0.1"), (FTP6, "::1")],
                         ids=["pasv", "epsv"])
def test_login_and_listing(bed, port, address):
    got, descript, traces, events = run(bed, port=port, address=address)
    assert (got, descript, events) == (0, "Success. ", [])
    assert any(("PASV" if port == FTP4 else "EPSV") in t for t in traces)


def test_wrong_password_is_an_authority_error_with_its_alert(bed):
    # pyftpdlib answers a wrong password after 3 seconds.
    got, descript, _, events = run(bed, port=FTP4, password="wrong", timeout=10)
    assert (got, descript) == (6, "Detected authority error. ")
    assert [(m, i) for m, i, _ in events] == [("ftpw", 1)]
    assert events[0][2].startswith("530 ") and "ftp1" in events[0][2]


@pytest.mark.parametrize("script,status,text,alert", [
    ([("send", b"220 Ready\r\n"), ("expect", b"USER"), ("send", b"230 no password\r\n")],
     9, "Detected error in FTP. ", "230 no password"),
    ([("send", b"220-Welcome\r\n"), ("sleep", 0.3), ("send", b"220 Ready\r\n"),
      ("expect", b"USER"), ("send", b"331 pw\r\n"), ("expect", b"PASS"),
      ("send", b"230 in\r\n"), ("expect", b"PASV"), ("send", PASSIVE), ("expect", b"NLST"),
      ("send", b"125 go\r\n"), ("sleep", 0.3), ("send", b"226 done\r\n"),
      ("expect", b"QUIT"), ("send", b"221 bye\r\n")], 0, "Success. ", None),
    (login(("expect", b"PASV"), ("send", PASSIVE), ("expect", b"NLST"),
           ("send", b"150 go\r\n226 done\r\n"), ("expect", b"QUIT"), ("send", b"221 bye\r\n")),
     0, "Success. ", None),
    (login(("expect", b"PASV"), ("send", b"227 Entering Passive Mode 127,0,0,1,32,8\r\n")),
     5, "Failed to connect to FTP server. [ret=", "227 Entering Passive Mode 127,0,0,1,32,8"),
    ([("send", b"220 Ready\r\n"), ("shutdown",)], 4,
     "Detected function exception. [read, ret=0] ", None),
    ([("send", b"220-Welcome\r\n"), ("shutdown",)], 4,
     "Detected function exception. [read, ret=0] ", None),
], ids=["230-to-user", "two-chunk-greeting-and-125", "150-and-226-together",
        "no-parentheses", "close-after-greeting", "close-inside-a-reply"])
def test_scripted_replies(bed, script, status, text, alert):
    s = bed.scripted(SCRIPT, script)
    try:
        got, descript, _, events = run(bed, port=SCRIPT)
    finally:
        s.stop()
    assert got == status, descript
    assert descript.startswith(text)
    assert [e[2].split(" ftp1")[0] for e in events] == ([alert] if alert else [])
    sent = [line[4:] for line in s.output().splitlines() if line.startswith("got ")]
    assert f"PASS {PASSWORD}" in sent or status != 0


def test_sigterm_while_the_data_thread_waits(bed):
    # The control connection waits for the transfer's end and the data connection stays
    # silent: SIGTERM ends the run from the main thread while the data thread waits.
    data = bed.scripted(8201, [("sleep", 3600)])  # (127,0,0,1,32,9)
    control = bed.scripted(SCRIPT, login(
        ("expect", b"PASV"), ("send", b"227 Entering Passive Mode (127,0,0,1,32,9)\r\n"),
        ("expect", b"NLST"), ("send", b"150 go\r\n"), ("sleep", 3600)))
    try:
        bed.configure(monitor("ftp2", SCRIPT, timeout=600), ("ftpw",))
        bed.add_records([("ftpw", "ftp2")])
        bed.c.exec(S, [RCPROBE, "mon-preset", "ftpw", "ftp2"], check=True)
        at = bed.mark()
        job = bed.c.start(S, [f"{INSTALL_PATH}/bin/mox_ftpw", "--monitor", "-n", "ftp2"])
        line = wait_for(lambda: next((t for t in bed.traces(at) if "reply(4)" in t), None), 20,
                        what="the listing started")
        pid = line.split("[", 1)[1].split(":", 1)[0]
        bed.c.exec(S, ["kill", "-TERM", pid.lstrip("0")], check=True)
        assert job.wait(30) == 99
        assert bed.row("ftpw", "ftp2")["descript"] == "Accept SIGTERM signal (15). "
        assert "ERROR: " not in job.output() and "runtime error" not in job.output()
    finally:
        control.stop()
        data.stop()
