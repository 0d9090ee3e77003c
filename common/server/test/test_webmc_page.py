"""The web manager's page as an administrator uses it, in one headless Chromium session on
s2 against s2's moxwebmc, on a running two-server cluster (g1 with a script resource on
s1 and s2; "g2<b>x" on s2 alone, not started, whose resource fails while a flag file
exists; the custom monitor mon1): where g1 runs, a move, stop and start confirmed on the
page, the monitor suspended and resumed, a failed start with its reason, markup in names
and alerts drawn as text, read-only rights, no change taken without a password from a
client the server does not believe, and s1 killed. The cases share the world and run in
order; each view's screenshot is kept below the build's work directory."""

import contextlib
import os
import shutil

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness.browser import Session
from mox_harness.world import Server

SERVERS = ["s1", "s2"]
BIN = f"{INSTALL_PATH}/bin"
WEB_PORT = 29003
SEND = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "moxlogsend")
SHOTS = os.path.join(os.environ["MOX_BUILD_DIR"], "work", "webmc_page")
G2 = "g2<b>x"
EXEC_POL = ("<root><exec><type>exec</type><path>bin/page-script.sh</path></exec>"
            "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")
# The resource agent: an activation fails while /tmp/fail-RESOURCE exists on the server.
AGENT = '#!/bin/sh\n[ "$1" = --active ] && [ -f "/tmp/fail-$3" ] && exit 1\nexit 0\n'
GENW = "#!/bin/sh\nexit 0\n"
DONE = ": done (ErrorCode 0)"  # an operation the server took
MARKUP_ALERT = '<img src=x onerror="window.injected=1"> & <b>not bold</b>'


def mox_conf(c, security="", clients=True):
    t = "<act><timeout>20</timeout></act><deact><timeout>20</timeout></deact>"
    clientlist = ("<clientlist><iprest>1</iprest>"
                  '<ip name="198.18.1.1"/><ip name="198.18.1.2"/></clientlist>')
    vuvadi = (f"<vuvadi><use>1</use><security>{clientlist if clients else ''}"
              f"{security}</security><client><refreshinterval>1</refreshinterval></client>"
              "</vuvadi>")
    mon = ('<genw name="mon1"><parameters><path>genw.sh</path><normalval>0</normalval>'
           "</parameters><polling><timing>0</timing><interval>5</interval><timeout>60</timeout>"
           "<reconfirmation>1</reconfirmation></polling><relation><type>cls</type><name></name>"
           "</relation><emergency><action>1</action><threshold><script>0</script>"
           "<restart>0</restart><fo>0</fo></threshold></emergency><target></target></genw>")
    return conf.mox_conf(
        "<cluster><name>page</name><bootwait>0</bootwait><haltp>0</haltp>"
        "<heartbeat><timeout>6000</timeout><interval>1000</interval>"
        "<khbport><recv>29006</recv></khbport></heartbeat>"
        "<api><port>29001</port><timeout>600</timeout></api><trns><port>29002</port></trns>"
        "<event><method>0</method><port>29008</port></event></cluster>"
        "<haltp><term>0</term><usehb>0</usehb><timeout>90</timeout></haltp>",
        conf.servers(SERVERS, conf.lan_devices(c, SERVERS)),
        conf.heartbeat({"lanhb": ["lanhb1"]}),
        conf.group("g1", resources=["script1"], policy=SERVERS),
        conf.group(G2.replace("<", "&lt;").replace(">", "&gt;"), resources=["script2"],
                   policy=["s2"], start=0),
        conf.resources(f'<exec name="script1">{t}</exec><exec name="script2">{t}</exec>'),
        conf.monitors(mon, ("genw",)), vuvadi)


def on(c, group, server="s2"):
    return c.exec(server, [f"{BIN}/moxgrp", "-n", group]).stdout.strip()


@pytest.fixture(scope="module")
def w():
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
            srv = Server(c, s)
            srv.write("etc/mox.conf", mox_conf(c))
            srv.write("etc/policy/exec.pol", EXEC_POL)
            srv.write("bin/page-script.sh", AGENT, mode=0o755)
            srv.write("scripts/monitor.s/mon1/genw.sh", GENW, mode=0o755)
            c.exec(s, f"rm -f {INSTALL_PATH}/tmp/sockevent && {BIN}/moxmonp --event -a 2 -r 0 "
                      f"-w 30 && {BIN}/moxmonp --trnsv -a 2 -r 0 -w 30 && {BIN}/moxpm",
                   check=True, timeout=90)
            # The alert daemon stores what the servers raise into the alert log.
            c.exec(s, [f"{BIN}/moxcl", "-s", "--alert"], check=True, timeout=90)
        with served(c, World) as world:
            yield world


@contextlib.contextmanager
def served(c, make_world):
    """Once g1 runs on s1: moxwebmc on s2 and a browser session on its page, as the world
    make_world(c, session, url); the servers' clusters are stopped afterwards."""
    try:
        wait_for(lambda: on(c, "g1", "s1") == "s1" and on(c, "g1") == "s1", 120,
                 interval=0.5, what="g1 on s1")
    except TimeoutError as e:
        logs = {m: Server(c, "s1").log(m)[-3000:] for m in ("pm", "rc", "rm", "nm")}
        raise AssertionError(f"{e}: {logs}") from e
    c.start("s2", ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc"])
    url = f"http://{c.address('s2', 'ic1')}:{WEB_PORT}/"
    wait_for(lambda: c.exec("s2", ["curl", "-sf", "-o", "/dev/null", url]).returncode == 0,
             30, what="moxwebmc on s2")
    b = Session(c, "s2")
    try:
        yield make_world(c, b, url)
    finally:
        b.close()
        for s in SERVERS:
            if c.running(s):
                Server(c, s).stop_cluster()


class World:
    def __init__(self, c, b, url):
        self.c, self.b, self.url = c, b, url

    def run(self, *steps):
        return self.b.run(list(steps))["results"]

    def shot(self, name):
        files = self.b.run([{"screenshot": name}])["files"]
        shutil.copy(files[name], os.path.join(SHOTS, name))

    def view(self, name):
        self.run({"click": f'nav button[data-view="{name}"]'})

    def until(self, script, *args, timeout=30):
        try:
            return self.run({"until": script, "args": list(args), "timeout": timeout})[0]
        except RuntimeError as e:
            # What the page showed instead.
            shown = self.run({"script": "return [document.getElementById('result').textContent,"
                                        " document.getElementById('overview').innerText];"})
            raise AssertionError(f"{e}\npage: {shown}") from None

    def cell(self, kind, name, css, timeout=30, want=None):
        """The text of `css` in the overview row of the object (waits for it)."""
        return self.until(CELL, kind, name, css, want, timeout=timeout)

    def operate(self, kind, name, op, choice=None):
        """Clicks the object's operation, reads the confirmation, confirms, and returns
        (the confirmation, the result shown)."""
        asked = self.until(CLICK, kind, name, op, choice)
        self.run({"click": "#confirm-ok"})
        result = self.until("const t = document.getElementById('result').textContent;"
                            "return t.includes(arguments[0]) && t;", asked.rstrip("?"))
        return asked, result


# The text of a part of an object's row, once present (and equal to `want`, if given).
CELL = """const [kind, name, css, want] = arguments;
const row = [...document.querySelectorAll('#overview [data-' + kind + ']')]
  .find(r => r.dataset[kind] === name);
const part = row && row.querySelector(css);
const text = part && part.textContent;
return text && (want === null || text === want) ? text : null;"""

# Clicks an operation of an object (choosing a server first) and returns the confirmation.
CLICK = """const [kind, name, op, choice] = arguments;
const row = [...document.querySelectorAll('#overview [data-' + kind + ']')]
  .find(r => r.dataset[kind] === name);
const button = row && row.querySelector('button[data-op="' + op + '"]');
if (!button) return null;
if (choice !== null) {
  const sel = button.previousElementSibling;
  if (![...sel.options].some(o => o.value === choice)) return null;
  sel.value = choice;
}
button.click();
const dlg = document.getElementById('confirm');
return dlg.open ? document.getElementById('confirm-text').textContent : null;"""

# Visible operation controls of the page.
VISIBLE_ACTIONS = """return [...document.querySelectorAll('.act, [data-op]')]
  .filter(e => e.offsetParent !== null).map(e => e.textContent);"""


def test_overview_shows_where_g1_runs(w):
    w.run({"open": w.url}, {"wait": "#state", "text": "Connected."})
    assert w.cell("group", "g1", "td.on", want="s1") == "s1"
    assert w.cell("group", "g1", "td.st") == "online"
    assert w.cell("server", "s1", "td.st") == "online"
    assert w.cell("server", "s2", "td.st") == "online"
    assert w.cell("server", "s1", "td:nth-child(4)") == "g1"
    assert w.cell("group", G2, "td.st") == "offline"
    assert w.cell("monitor", "mon1", "td.st", want="normal")
    w.shot("overview.png")


# The word and colour class of a heartbeat in a server's row, once the word is `want`.
LINK = """const [server, link, want] = arguments;
const row = [...document.querySelectorAll('#overview [data-server]')]
  .find(r => r.dataset.server === server);
const div = row && [...row.querySelectorAll('td div')]
  .find(d => d.firstChild && d.firstChild.textContent === link + ' ');
const badge = div && div.querySelector('span.state');
return badge && (want === null || badge.textContent === want)
  ? [badge.textContent, badge.className] : null;"""

# Every colour a server reports for a heartbeat or partition resource, with its word and
# class; all bits set is a state that could not be read.
LINK_COLOURS = [(0, "normal", "online"), (3, "caution", "warn"), (4, "error", "error"),
                (9, "unknown", "warn"), (15, "unused", "offline"),
                (0xFFFFFFFF, "unreadable", "warn")]


def test_heartbeat_states_have_their_words(w):
    # A working heartbeat, on each server's row as s2 asked that server.
    for s in SERVERS:
        assert w.until(LINK, s, "lanhb1", "normal") == ["normal", "state online"]
    got = w.run({"script": "return arguments[0].map(v => stateOf(LINK_STATES, v));",
                 "args": [[v for v, _, _ in LINK_COLOURS]]})[0]
    assert got == [[word, cls] for _, word, cls in LINK_COLOURS]


def test_markup_is_drawn_as_text(w):
    w.c.exec("s2", [SEND, "-t", "logprobe", "-e", "2", MARKUP_ALERT], check=True)
    # The group's name, as the server answers it, is the name shown.
    assert w.cell("group", G2, "span.name") == G2
    w.view("alerts")
    shown = w.until("document.getElementById('alert-go').click();"
                    "return [...document.querySelectorAll('#alerttable td.msg')]"
                    ".map(t => t.textContent).find(t => t.includes(arguments[0]));", MARKUP_ALERT)
    assert MARKUP_ALERT in shown, shown
    # No element came from server text, and its handler never ran.
    assert w.run({"script": "return [document.querySelectorAll('#alerttable img, #alerttable b,"
                            " #overview b').length, window.injected || 0];"})[0] == [0, 0]
    w.shot("alerts.png")
    w.view("props")
    w.run({"click": "#props-choose button"})
    assert w.until("const t = document.getElementById('proptable');"
                   "return t && t.textContent.includes('ClusterName') && t.textContent;")
    w.shot("properties.png")
    w.view("logs")
    w.until("return document.querySelectorAll('#log-servers input').length === 2;")
    w.shot("logs.png")
    w.view("config")
    w.shot("configuration.png")
    w.view("overview")


def test_move_stop_start_g1(w):
    asked, result = w.operate("group", "g1", "groupmove.js", "s2")
    assert asked == "Move group g1 from server s1 to server s2?"
    assert result.endswith(DONE), result
    assert w.cell("group", "g1", "td.on", want="s2", timeout=60)
    assert on(w.c, "g1") == "s2"

    asked, result = w.operate("group", "g1", "groupstop.js")
    assert asked == "Stop group g1 on server s2?" and result.endswith(DONE), result
    # The state and the server come from separate answers: each is waited for.
    assert w.cell("group", "g1", "td.st", want="offline", timeout=60)
    assert w.cell("group", "g1", "td.on", want="nowhere", timeout=60)

    asked, result = w.operate("group", "g1", "groupstart.js", "s2")
    assert asked == "Start group g1 on server s2?" and result.endswith(DONE), result
    assert w.cell("group", "g1", "td.st", want="online", timeout=60)
    assert w.cell("group", "g1", "td.on", want="s2", timeout=60)


def test_suspend_resume_monitor(w):
    asked, result = w.operate("monitor", "mon1", "MonitorSuspend.js")
    assert asked == "Suspend monitor mon1 on every server?" and result.endswith(DONE), result
    assert w.cell("monitor", "mon1", "td.st", want="suspended", timeout=60)
    asked, result = w.operate("monitor", "mon1", "MonitorResume.js")
    assert asked == "Resume monitor mon1 on every server?" and result.endswith(DONE), result
    assert w.cell("monitor", "mon1", "td.st", want="normal", timeout=60)


def test_failed_start_shows_its_reason(w):
    w.c.exec("s2", "touch /tmp/fail-script2", check=True)
    try:
        asked, result = w.operate("group", G2, "groupstart.js", "s2")
        assert asked == f"Start group {G2} on server s2?", asked
        settled = "return text && !['offline', 'starting'].includes(text) &&"
        word = w.until(CELL.replace("return text &&", settled),
                       "group", G2, "td.st", None, timeout=90)
        assert word in ("start failed", "error"), word
        reason = w.cell("group", G2, ".reason")
        assert "script2" in reason or G2 in reason, reason
        w.shot("failed-start.png")
    finally:
        w.c.exec("s2", "rm -f /tmp/fail-script2", check=True)


def test_read_only_rights(w):
    server = Server(w.c, "s2")
    server.write("etc/mox.conf", mox_conf(
        w.c, "<adminpwd>adminpw</adminpwd><userpwd>userpw</userpwd>"))
    try:
        w.run({"open": w.url},
              {"until": "return !document.getElementById('signin').hidden && "
                        "document.getElementById('signin-why').textContent;"})
        w.run({"script": "document.getElementById('signin-user').value = 'user';"
                         "document.getElementById('signin-password').value = 'userpw';"},
              {"click": "#signin-go"}, {"wait": "#who", "text": "Read only"})
        assert w.cell("group", "g1", "td.on") == "s2"
        assert w.run({"script": VISIBLE_ACTIONS})[0] == []
        w.shot("read-only.png")
        # The server, not just the page, refuses the user's operation.
        w.run({"script": "window.refused = null; fetch('/groupstop.js?GroupName=g1', {headers: "
                         "{'X-Requested-With': 'XMLHttpRequest', 'Authorization': 'user:userpw'}})"
                         ".then(r => { window.refused = r.status; });"})
        assert w.until("return window.refused;") == 403
        assert on(w.c, "g1") == "s2"
    finally:
        server.write("etc/mox.conf", mox_conf(w.c))
        w.run({"script": "sessionStorage.clear();"}, {"open": w.url},
              {"wait": "#who", "text": "Full rights"})


def restart_webmc(w):
    for pid in w.c.program_pids("s2", "moxwebmc"):
        w.c.exec("s2", ["kill", str(pid)])
    wait_for(lambda: not w.c.program_pids("s2", "moxwebmc"), 30, what="moxwebmc ended")
    w.c.start("s2", ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc"])
    wait_for(lambda: w.c.exec("s2", ["curl", "-sf", "-o", "/dev/null", w.url]).returncode == 0,
             30, what="moxwebmc on s2")


def test_no_password_keeps_changes_to_the_servers(w):
    """s1's browser reaches s2 from a port any user binds: without an administrator password
    s2 takes no change from it. The header says so; should the page still offer an operation
    (rights changed since it was drawn), the server's own refusal text is shown."""
    where = on(w.c, "g1")
    server = Server(w.c, "s2")
    # Without a full-rights client list, which would name s1 (read when moxwebmc starts).
    server.write("etc/mox.conf", mox_conf(w.c, clients=False))
    restart_webmc(w)
    b = Session(w.c, "s1")
    try:
        other = World(w.c, b, w.url)
        other.run({"open": w.url}, {"wait": "#state", "text": "Connected."})
        who = other.run({"read": "#who"})[0]
        conf = other.run({"script": "return fetch('/getconfiguration.js?VuvAdiVersion=1', "
                                    "{headers: {'X-Requested-With': 'XMLHttpRequest'}})"
                                    ".then(r => r.text());"})[0]
        assert who.startswith("Read only: no administrator password is set"), (who, conf)
        assert other.run({"script": VISIBLE_ACTIONS})[0] == []
        other.run({"script": "document.body.classList.remove('readonly');"})
        _, result = other.operate("group", "g1", "groupstop.js")
        assert "refused by the server (HTTP 403): No administrator password is set" in result, \
            result
        assert on(w.c, "g1") == where
    finally:
        b.close()
        server.write("etc/mox.conf", mox_conf(w.c))
        restart_webmc(w)
    # Without a page behind it, an absent icon is a miss, not a server fault.
    favicon = w.c.exec("s2", ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              w.url + "favicon.ico"]).stdout
    assert favicon == "404", favicon


def test_server_killed(w):
    asked, result = w.operate("group", "g1", "groupmove.js", "s1")
    assert result.endswith(DONE), result
    assert w.cell("group", "g1", "td.on", want="s1", timeout=60)
    w.c.kill("s1")  # every process of the server at once, as a power loss
    assert w.cell("server", "s1", "td.st", want="offline", timeout=90)
    assert w.cell("group", "g1", "td.on", want="s2", timeout=90)
    assert w.cell("group", "g1", "td.st", want="online", timeout=60)
    # Whatever s2 now reports for its heartbeat, the page has a word for it.
    word, _ = w.until(LINK, "s2", "lanhb1", None)
    assert not word.startswith("state "), word
    w.view("alerts")
    # Asked again each round: the loss is written while the page looks.
    alert = w.until("document.getElementById('alert-go').click();"
                    "return [...document.querySelectorAll('#alerttable tbody tr')]"
                    ".map(r => r.textContent).find(t => t.includes('s1') && "
                    "!t.includes('not bold'));", timeout=60)
    assert alert, alert
    w.shot("server-lost.png")
