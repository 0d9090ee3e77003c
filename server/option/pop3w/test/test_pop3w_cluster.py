"""mox_pop3w in a simulated server against dovecot (plain passwords in a passwd-file, so
that its greeting offers APOP) and scripted servers for the edge replies. Every run's trace
and events are searched for the password."""

import hashlib

import pytest

from mox_harness import cluster
from mox_harness.appmon import Bed

S = "s1"
USER, PASSWORD = "mon", "Secret-pop-42"
POP3, SCRIPT = 1110, 1130
STAMP = b"<1896.697170952@dbc.mtview.ca.us>"


def monitor(name, port, certificate=1, password=PASSWORD, timeout=3):
    return (f'<pop3w name="{name}"><parameters><ipaddress>127.0.0.1</ipaddress>'
            f"<port>{port}</port><certificate>{certificate}</certificate>"
            f"<username>{USER}</username><password>{password}</password></parameters>"
            f"<polling><timeout>{timeout}</timeout></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></pop3w>")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("pop3w")
        server = b.dovecot(POP3, USER, PASSWORD)
        yield b
        server.stop()


def run(bed, **params):
    bed.configure(monitor("pop1", **params), ("pop3w",))
    bed.add_records([("pop3w", "pop1")])
    got, descript, traces, events = bed.run("pop3w", "pop1")
    assert not [t for t in traces + [e[2] for e in events] if PASSWORD in t]
    assert PASSWORD not in bed.detail("pop1")
    return got, descript, events


@pytest.mark.parametrize("certificate", [1, 0], ids=["user-pass", "apop"])
def test_dovecot_logins(bed, certificate):
    assert run(bed, port=POP3, certificate=certificate) == (0, "Success. ", [])


def test_dovecot_refuses_a_wrong_password(bed):
    got, descript, events = run(bed, port=POP3, password="wrong", timeout=10)
    assert (got, descript) == (6, "Detected authority error. ")
    assert [(m, i) for m, i, _ in events] == [("pop3w", 1)]
    assert events[0][2].startswith("-ERR")


def digest(upper=False):
    d = hashlib.md5(STAMP + PASSWORD.encode()).hexdigest()
    return (d.upper() if upper else d).encode()


OK = b"+OK\r\n"


@pytest.mark.parametrize("certificate,script,status,text,alert,sent", [
    (1, [("send", b"+OK ready\r\n"), ("expect", b"USER"), ("send", OK), ("expect", b"PASS"),
         ("send", b"+O"), ("sleep", 0.3), ("send", b"K\r\n"), ("expect", b"NOOP"),
         ("send", OK), ("expect", b"QUIT"), ("send", OK)],
     0, "Success. ", None, ["USER mon", f"PASS {PASSWORD}", "NOOP", "QUIT"]),
    (0, [("send", b"+OK " + STAMP + b"\r\n"), ("expect", b"APOP mon " + digest()),
         ("send", b"-ERR lower\r\n"), ("expect", b"APOP mon " + digest(True)), ("send", OK),
         ("expect", b"NOOP"), ("send", OK), ("expect", b"QUIT"), ("send", OK)],
     0, "Success. ", None, [f"APOP mon {digest().decode()}",
                            f"APOP mon {digest(True).decode()}", "NOOP", "QUIT"]),
    (0, [("send", b"+OK " + STAMP + b"\r\n"), ("expect", b"APOP"), ("send", b"-ERR one\r\n"),
         ("expect", b"APOP"), ("send", b"-ERR two\r\n")],
     6, "Detected authority error. ", "-ERR two", None),
    (0, [("send", b"+OK no stamp\r\n")], 6, "Detected authority error. ", None, []),
    (0, [("send", b"+OK <" + b"s" * 243 + b">\r\n")], 6, "Detected authority error. ", None, []),
    (1, [("send", b"-ERR go away\r\n")], 9, "Detected error in POP3. ", "-ERR go away", []),
    (1, [("send", b"+OK ready\r\n"), ("expect", b"USER"), ("shutdown",)],
     9, "Detected error in POP3. ", None, ["USER mon"]),
], ids=["user-pass-in-pieces", "apop-upper-case-retry", "apop-refused-twice",
        "no-timestamp", "stamp-and-password-too-long", "error-greeting", "close-after-greeting"])
def test_scripted_dialogues(bed, certificate, script, status, text, alert, sent):
    s = bed.scripted(SCRIPT, script)
    try:
        got, descript, events = run(bed, port=SCRIPT, certificate=certificate)
    finally:
        s.stop()
    assert (got, descript) == (status, text)
    assert [e[2].split(" pop1")[0] for e in events] == ([alert] if alert else [])
    if sent is not None:
        assert [l[4:] for l in s.output().splitlines() if l.startswith("got ")] == sent
