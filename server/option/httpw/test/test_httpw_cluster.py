"""mox_httpw in a simulated server against nginx (HTTP and HTTPS with a certificate of the
test CA, whose bundle is the server's trusted list), and against small scripted servers
for the answers nginx does not give. Each run is made as the resource monitor makes it;
its exit status, the description in the monitor's record and its trace are read back."""

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import RCPROBE, Bed

S = "s1"
HTTP, HTTPS, ROOT500, SILENT, CLOSING = 8080, 8443, 8081, 8090, 8091
ROGUE, ROGUE_TLS = 8082, 8444  # a certificate of the CA that no test trusts


def monitor(name, port, uri="", server="localhost", https=0, version="1.1", libssl="",
            timeout=5):
    return (f'<httpw name="{name}"><parameters><port>{port}</port><requesturi>{uri}'
            f"</requesturi><servername>{server}</servername><https>{https}</https>"
            f"<httpversion>{version}</httpversion><libssl>{libssl}</libssl></parameters>"
            f"<polling><timeout>{timeout}</timeout></polling>"
            f"<relation><type>grp</type><name>g0</name></relation></httpw>")


@pytest.fixture(scope="module")
def bed():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("httpw")
        b.make_ca()
        cert = b.issue("web", dns=["localhost"])
        b.trust_ca()
        rogue = b.issue("rogue", dns=["localhost"], by="other")
        servers = [b.nginx(HTTP, HTTPS, cert, error_port=ROOT500), b.nginx(ROGUE, ROGUE_TLS, rogue),
                   b.scripted(SILENT, [("sleep", 3600)]),
                   b.scripted(CLOSING, [("expect", b"HEAD"), ("close",)])]
        yield b
        for s in servers:
            s.stop()


def run(bed, name, **params):
    bed.configure(monitor(name, **params), ("httpw",))
    bed.add_records([("httpw", name)])
    return bed.run("httpw", name)


@pytest.mark.parametrize("params,status,text", [
    (dict(port=HTTP, uri="/index.html"), 0, "Success. "),
    (dict(port=HTTP, uri="/nope.html"), 9, "Detected error in HTTP. "),
    (dict(port=ROOT500, uri=""), 0, "Success. "),
    (dict(port=ROOT500, uri="/index.html"), 0, "Success. "),
    (dict(port=HTTP, uri="/index.html", version="1.0"), 0, "Success. "),
    (dict(port=HTTP, uri="", server="::1"), 0, "Success. "),
    (dict(port=HTTPS, uri="/index.html", https=1), 0, "Success. "),
    (dict(port=HTTPS, uri="/index.html", https=1, server="127.0.0.1"), 4, None),
    (dict(port=ROGUE_TLS, uri="/index.html", https=1), 4, None),
    (dict(port=HTTP, uri="/index.html", https=1), 4, None),
    (dict(port=HTTPS, uri="/index.html"), 9, "Detected error in HTTP. "),
    (dict(port=SILENT, uri="/index.html", timeout=1), 11, "Detected timeout error. "),
    (dict(port=CLOSING, uri="/index.html"), 9, "Detected error in HTTP. "),
    (dict(port=HTTP + 5, uri="/index.html"), 5, "Failed to connect to HTTP server. [ret=111] "),
    (dict(port=HTTP, uri="/index.html", https=1, libssl="/nonexistent/libssl.so"), 1,
     "Can not found library.  (libpath=/nonexistent/libssl.so, errno="),
], ids=["index", "missing", "root-500", "index-not-root", "http-1.0", "ipv6", "https",
        "https-address-not-in-certificate", "https-untrusted-ca", "https-plain-server", "plain-to-tls",
        "silent", "closing", "refused", "no-library"])
def test_answers(bed, params, status, text):
    got, descript, _, _ = run(bed, "web1", **params)
    assert got == status, descript
    if text is not None:
        assert descript == text or text.endswith("=") and descript.startswith(text)
    else:
        assert descript.startswith("Detected function exception. [SSL_connect, ret=")


def test_request_forms_and_what_is_traced(bed):
    # The request as a server sees it: the Host line only for HTTP/1.1 (no blank).
    for version, lines in (("1.1", ["HEAD /x HTTP/1.1", "Host:localhost", ""]),
                           ("1.0", ["HEAD /x HTTP/1.0", ""]), ("2", None)):
        port = 8100 + len(version)
        want = lines or ["HEAD /x HTTP/1.1", "Host:localhost", ""]
        s = bed.scripted(port, [("expect", b"")] * len(want) +
                         [("send", b"HTTP/1.1 302 Found\r\n\r\n")])
        try:
            got, descript, traces, _ = run(bed, "web2", port=port, uri="/x", version=version)
            assert (got, descript) == (0, "Success. ")
            sent = [l[4:] for l in s.output().splitlines() if l.startswith("got ")]
            assert sent[:len(want)] == want
            assert any("[web2]" in t for t in traces), traces
        finally:
            s.stop()


def test_default_library_name_when_the_others_are_hidden(bed):
    # Debian names its library "libssl.so.3"; "libssl.so" comes only with the development
    # files. Hidden by a whiteout in an overlay of a mount namespace of the run's own.
    libdir = "/usr/lib/x86_64-linux-gnu"
    hide = (f"mkdir -p /tmp/ov/up /tmp/ov/work && mknod /tmp/ov/up/libssl.so c 0 0 && "
            f"mount -t overlay overlay -o lowerdir={libdir},upperdir=/tmp/ov/up,"
            f"workdir=/tmp/ov/work {libdir} && exec \"$@\"")
    bed.configure(monitor("web3", HTTPS, uri="/index.html", https=1), ("httpw",))
    bed.add_records([("httpw", "web3")])
    try:
        got, descript, traces, _ = bed.run("httpw", "web3",
                                           prefix=("unshare", "-m", "sh", "-c", hide, "sh"))
    finally:
        bed.c.exec(S, "rm -rf /tmp/ov")
    assert (got, descript) == (0, "Success. ")
    assert any("dlopen(libssl.so.3) ok" in t for t in traces), traces
    assert any("dlopen(libssl.so) error" in t for t in traces)


def test_not_configured_and_bad_command_lines(bed):
    bed.configure(monitor("web4", HTTP), ("httpw",))
    bed.add_records([("httpw", "web4"), ("httpw", "other")])
    assert bed.run("httpw", "other")[:2] == (3, "")  # nothing written for an unknown monitor
    assert bed.run("httpw", "web4", args=("--monitor", "-x", "web4"))[0] == 3


def test_sigterm_while_waiting_on_a_silent_server(bed):
    bed.configure(monitor("web5", SILENT, uri="/index.html", timeout=600), ("httpw",))
    bed.add_records([("httpw", "web5")])
    bed.c.exec(S, [RCPROBE, "mon-preset", "httpw", "web5"], check=True)
    at = bed.mark()
    job = bed.c.start(S, [f"{INSTALL_PATH}/bin/mox_httpw", "--monitor", "-n", "web5"])
    line = wait_for(lambda: next((t for t in bed.traces(at) if "request: HEAD" in t), None),
                    20, what="the request sent")
    pid = line.split("[", 1)[1].split(":", 1)[0]
    bed.c.exec(S, ["kill", "-TERM", pid.lstrip("0")], check=True)
    assert job.wait(30) == 99
    assert bed.row("httpw", "web5")["descript"] == "Accept SIGTERM signal (15). "
    assert any("accept SIGTERM signal(15)" in t for t in bed.traces(at))
    assert "ERROR: " not in job.output() and "runtime error" not in job.output()


def test_not_root(bed):
    # The receiver's socket as root made it takes only root's lines; opened for this case,
    # so that the run gets past its trace log to the check of its user.
    sock = f"{INSTALL_PATH}/tmp/sockevent"
    mode = bed.c.exec(S, ["stat", "-c", "%a", sock], check=True).stdout.strip()
    bed.configure(monitor("web6", HTTP), ("httpw",))
    bed.add_records([("httpw", "web6")])
    bed.c.exec(S, ["chmod", "666", sock], check=True)
    try:
        got, _, traces, _ = bed.run("httpw", "web6", prefix=(
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"))
    finally:
        bed.c.exec(S, ["chmod", mode, sock], check=True)
    assert got == 10
    assert any("not root user" in t for t in traces), traces
