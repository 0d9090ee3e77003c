"""The web manager's page, the slower views, in one headless Chromium session on s2 against
s2's moxwebmc on the running two-server cluster of test_webmc_page: the mobile page (its
Digest sign-in the browser's own) shows where g1 runs and moves it, the configuration
tool lists, loads and checks the configuration with the check shown before an apply that
is then cancelled, and a log collection of s2 ends in an archive the page offers."""

import hashlib
import os
import shutil

import pytest

import test_webmc_page as page
import test_webmc_tool_cluster as tool
from mox_harness import INSTALL_PATH, cluster
from mox_harness.world import Server

SERVERS = page.SERVERS
BIN = page.BIN
SHOTS = os.path.join(os.environ["MOX_BUILD_DIR"], "work", "webmc_page_long")
DONE = page.DONE
HA1 = hashlib.md5(b"madmin:CLUSTER:mpw").hexdigest()


def mox_conf(c):
    text = page.mox_conf(c, f"<mobile><adminpwd>{HA1}</adminpwd></mobile>")
    return text.replace("<vuvadi><use>1</use>", "<vuvadi><use>1</use><mobile><use>1</use></mobile>")


@pytest.fixture(scope="module")
def w():
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    hosts = "127.0.0.1 localhost\n"
    with cluster(SERVERS, networks=["ic1"]) as c:
        hosts += "".join(f"{c.address(s, 'ic1')} {s}\n" for s in SERVERS)
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            srv.write("etc/mox.conf", mox_conf(c))
            srv.write("etc/policy/exec.pol", page.EXEC_POL)
            srv.write("bin/page-script.sh", page.AGENT, mode=0o755)
            srv.write("scripts/monitor.s/mon1/genw.sh", page.GENW, mode=0o755)
            srv.write("etc/policy/trnsv.pol", tool.trnsv_policy(20))
            srv.write("work/test/collect.sh", tool.COLLECT, mode=0o755)
            c.exec(s, f"printf 'system log of {s}\\n' > /tmp/syslog", check=True)
            # The servers know each other by name, as a real cluster's do.
            c.exec(s, f"printf '{hosts}' > /tmp/hosts && mount --bind /tmp/hosts /etc/hosts",
                   check=True)
            c.exec(s, f"rm -f {INSTALL_PATH}/tmp/sockevent && {BIN}/moxmonp --event -a 2 -r 0 "
                      f"-w 30 && {BIN}/moxmonp --trnsv -a 2 -r 0 -w 30 && {BIN}/moxpm",
                   check=True, timeout=90)
        with page.served(c, World) as world:
            yield world


class World(page.World):
    def shot(self, name):
        files = self.b.run([{"screenshot": name}])["files"]
        shutil.copy(files[name], os.path.join(SHOTS, name))


def test_mobile_page(w):
    # Signed in once through the URL, then the page's own address: a page whose address
    # holds credentials may not make requests from it.
    w.run({"open": w.url.replace("http://", "http://madmin:mpw@") + "mobile/"},
          {"open": w.url + "mobile/"}, {"wait": "#state", "text": "Connected."})
    assert w.cell("group", "g1", "td.on", want="s1") == "s1"
    # The mobile page watches and moves groups; the server's own actions stay on the full page.
    assert not w.run({"script": "return document.querySelectorAll('[data-op=\"serverstop.js\"]')"
                                ".length;"})[0]
    asked, result = w.operate("group", "g1", "groupmove.js", "s2")
    assert asked == "Move group g1 from server s1 to server s2?" and result.endswith(DONE), result
    assert w.cell("group", "g1", "td.on", want="s2", timeout=60)
    w.shot("mobile.png")


def test_configuration_tool(w):
    w.run({"open": w.url}, {"wait": "#state", "text": "Connected."})
    w.view("config")
    w.run({"click": "#tool-open"})
    conf = w.until("return [...document.querySelectorAll('#tool-files button')]"
                   ".map(b => b.textContent).find(t => t.endsWith('/mox.conf'));", timeout=60)
    w.run({"script": "[...document.querySelectorAll('#tool-files button')]"
                     ".find(b => b.textContent === arguments[0]).click();", "args": [conf]})
    text = w.until("const t = document.getElementById('tool-text').value;"
                   "return t.includes('<cluster>') && t;")
    assert "<name>page</name>" in text
    # The check comes first and is shown; the apply itself is only asked for.
    w.run({"click": "#tool-apply"})
    check = w.until("return document.getElementById('confirm').open && "
                    "document.getElementById('tool-check').textContent;", timeout=60)
    assert check.startswith("Check: "), check
    w.shot("configuration-check.png")
    w.run({"click": "#confirm-cancel"})
    assert w.run({"script": "return document.getElementById('result').textContent;"})[0] == ""


def test_log_collection(w):
    w.view("logs")
    w.until("return document.querySelectorAll('#log-servers input').length === 2;")
    w.run({"script": "document.querySelector('#log-servers input[value=\"s1\"]').checked = false;"},
          {"click": "#log-start"})
    asked = w.until("return document.getElementById('confirm').open && "
                    "document.getElementById('confirm-text').textContent;")
    assert asked == "Collect the logs of s2 into one archive?"
    w.run({"click": "#confirm-ok"})
    href = w.until("const a = document.getElementById('log-download');"
                   "return !a.hidden && a.getAttribute('href');", timeout=90)
    assert "GetLogCollectResult.js?TaskID=" in href
    w.shot("logs-ready.png")
    w.run({"script": "window.archive = null; fetch(arguments[0]).then(r => r.arrayBuffer()"
                     ".then(b => { window.archive = [r.status, b.byteLength]; }));",
           "args": [href]})
    status, size = w.until("return window.archive;", timeout=60)
    assert status == 200 and size > 0, (status, size)
