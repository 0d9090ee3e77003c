"""moxwebmc's error pages as a browser shows them; a mobile page opened with the right
credentials after another page."""

import hashlib

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.browser import browser

PORT = 29003
HA1 = hashlib.md5(b"madmin:CLUSTER:pw").hexdigest()
CONF = ("<?xml version=\"1.0\"?>\n<root><vuvadi><mobile><use>1</use></mobile><security>"
        f"<mobile><adminpwd>{HA1}</adminpwd></mobile></security></vuvadi></root>\n")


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
