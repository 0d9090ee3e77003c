"""mox_sambaw in a simulated server against samba's smbd (NT1, NTLMv1 allowed, a disk
share, a printer share and IPC$, one tdbsam user) and a scripted server for a refused
session request. Each run is made as the resource monitor makes it; the trace holds the
dumped messages, never the password."""

import pytest

from mox_harness import cluster
from mox_harness.appmon import Bed

S = "s1"
USER, PASSWORD = "smbmon", "Secret-smb-42"
REFUSING = 1139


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
        servers = [b.smbd(USER, PASSWORD),
                   b.scripted(REFUSING, [("send", b"\x83\x00\x00\x01\x8f"), ("close",)])]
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
