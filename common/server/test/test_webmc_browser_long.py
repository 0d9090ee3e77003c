"""moxwebmc's error pages as a browser shows them; a mobile page opened with the right
credentials after another page, and again after its nonce expired: the browser resends the
old nonce and must get stale=true (a plain 401 would make it ask the user) to retry alone;
an operation embedded by a foreign page is refused."""

import hashlib

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.browser import browser

PORT = 29003
HA1 = hashlib.md5(b"madmin:CLUSTER:pw").hexdigest()
IDLE = 3  # seconds a nonce (and an idle connection) lives
CONF = ("<?xml version=\"1.0\"?>\n<root><vuvadi><mobile><use>1</use></mobile><security>"
        f"<mobile><adminpwd>{HA1}</adminpwd></mobile></security>"
        f"<server><timeout>{IDLE}</timeout></server></vuvadi></root>\n")


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "c1"], networks=["ic1"]) as c:
        for s in ("s1", "c1"):
            c.check_standins(s)
        c.exec("s1", f"mkdir -p {INSTALL_PATH}/tmp && cat > {INSTALL_PATH}/etc/mox.conf",
               input=CONF, check=True)
        c.exec("s1", f"mkdir -p {INSTALL_PATH}/webmc/html/mobile && echo '<title>Mobile</title>' "
                     f"> {INSTALL_PATH}/webmc/html/mobile/index.htm", check=True)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
               check=True)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxwebmc.sh", "start"], check=True, timeout=90)
        url = f"http://{c.address('s1', 'ic1')}:{PORT}/"
        wait_for(lambda: c.exec("c1", ["curl", "-sf", "-o", "/dev/null", url]).returncode == 0,
                 20, what="moxwebmc")
        yield c


def test_error_pages(c):
    s1 = c.address("s1", "ic1")
    out = browser(c, "c1", [
        {"open": f"http://{s1}:{PORT}/META-INF/x.htm"}, {"title": True},
        {"open": f"http://madmin:pw@{s1}:{PORT}/mobile/"}, {"title": True},
    ])
    assert out["results"][1] == "404 Not Found"
    assert out["results"][3] == "Mobile"  # through Chromium's Digest


def test_digest_in_the_browser(c):
    s1 = c.address("s1", "ic1")
    out = browser(c, "c1", [
        {"open": f"http://madmin:pw@{s1}:{PORT}/mobile/"}, {"title": True},
        {"pause": IDLE + 1},
        {"open": f"http://{s1}:{PORT}/mobile/"}, {"title": True},
    ])
    assert out["results"][1] == "Mobile"
    assert out["results"][4] == "Mobile"  # cached credentials, fresh nonce after stale=true


def test_foreign_page_cannot_operate(c):
    # A page from another host embeds operations as images while the browser holds the
    # mobile credentials: neither may run (the plain one is refused for its foreign Referer;
    # the browser does not hand the mobile one its credentials, so it stops at the password).
    s1 = c.address("s1", "ic1")
    c1 = c.address("c1", "ic1")
    page = ("<html><title>Foreign</title>"
            f"<img src=\"http://{s1}:{PORT}/groupstop.js?GroupName=g1\">"
            f"<img src=\"http://{s1}:{PORT}/mobile/groupstop.js?GroupName=g1\"></html>\n")
    site = c.exec("c1", "mktemp -d", check=True).stdout.strip()
    c.exec("c1", f"cat > {site}/index.html", input=page, check=True)
    c.start("c1", ["/usr/bin/python3", "-m", "http.server", "8000", "--bind", c1, "-d", site])
    wait_for(lambda: c.exec("c1", ["curl", "-sf", "-o", "/dev/null", f"http://{c1}:8000/"])
             .returncode == 0, 20, what="the foreign site")
    out = browser(c, "c1", [
        {"open": f"http://madmin:pw@{s1}:{PORT}/mobile/"}, {"title": True},
        {"open": f"http://{c1}:8000/"}, {"title": True},
        {"statuses": f"{PORT}/groupstop.js"}, {"statuses": "/mobile/groupstop.js"},
    ])
    assert out["results"][1] == "Mobile" and out["results"][3] == "Foreign"
    assert out["results"][4:] == [[403], [401]], out
