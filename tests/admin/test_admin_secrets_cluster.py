"""The files that hold the cluster's secrets, as an administrator leaves them: a mox.conf
with a password and a cluster key file, both 0644 as a copy from a 0644 sample leaves them.
s1 runs the cluster; s2 is where the start with a key moxpm must refuse is tried."""

import os
import re
import stat
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import Group, Server, mox_conf  # noqa: E402

BIN = f"{INSTALL_PATH}/bin"
KEY = "the key of the secrets cluster\n"
SECURITY = "<vuvadi><security><adminpwd>adminpw</adminpwd></security></vuvadi>"


def conf_with_secrets(c, groups=(Group("g1", ["r1"]),)):
    conf = mox_conf(c, ["s1"], 6000, list(groups), networks=["ic1"])
    conf = conf.replace("</interval></heartbeat>",
                        f"</interval><keyfile>{INSTALL_PATH}/etc/hb.key</keyfile></heartbeat>", 1)
    return conf.replace("</root>", SECURITY + "</root>", 1)


def mode(srv, rel):
    return stat.S_IMODE(os.stat(srv.path(rel)).st_mode)


@pytest.fixture(scope="module")
def world():
    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        srv = {s: Server(c, s) for s in ("s1", "s2")}
        conf = conf_with_secrets(c)
        for s in srv.values():
            s.prepare(conf)
            s.write("etc/hb.key", KEY, 0o644)
        srv["s1"].start_cluster()
        # The event daemon writes the logs: s2's moxpm is to tell why it ends.
        srv["s2"].run([f"{BIN}/moxmonp", "--event", "-a", "2", "-r", "0", "-w", "30"],
                      check=True, timeout=90)
        srv["s1"].wait_ready()
        yield c, srv


def test_start_makes_readable_secret_files_private(world):
    c, srv = world
    s1 = srv["s1"]
    assert (mode(s1, "etc/mox.conf"), mode(s1, "etc/hb.key")) == (0o600, 0o600)
    log = s1.log("pm")
    for what, rel in (("configuration file holding a password", "etc/mox.conf"),
                      ("cluster key file", "etc/hb.key")):
        line = f"{what}({INSTALL_PATH}/{rel}) was readable by group or others (mode 0644)"
        assert log.count(line) == 1, log[-3000:]


@pytest.mark.parametrize("name,key,owner,reason", [
    ("short key", "short\n", 0, "holds 6 bytes, fewer than 16"),
    ("key of another user", KEY, 65534, "is owned by uid 65534, not by root"),
])
def test_key_file_moxpm_cannot_mend_ends_the_start(world, name, key, owner, reason):
    c, srv = world
    s2 = srv["s2"]
    s2.write("etc/hb.key", key, 0o600)
    os.chown(s2.path("etc/hb.key"), owner, owner)
    try:
        s2.run([f"{BIN}/moxpm"], timeout=90)
        line = f"cluster key file({INSTALL_PATH}/etc/hb.key) {reason}"
        wait_for(lambda: line in s2.log("pm") and not c.program_pids("s2", "moxpm"), 60,
                 what=f"moxpm on s2 ending for the {name}", detail=lambda: s2.log("pm")[-3000:])
    finally:
        for pid in c.program_pids("s2", "moxpm"):  # today's moxpm runs on: no daemon stays
            c.exec("s2", ["kill", "-9", str(pid)])
        os.chown(s2.path("etc/hb.key"), 0, 0)


def test_upload_tells_an_empty_admin_password_and_keeps_its_work_private(world):
    c, srv = world
    s1, work = srv["s1"], "/tmp/admin-secrets-conf"
    s1.run(["sh", "-c", f"rm -rf {work} && mkdir -p {work}"], check=True)
    r = s1.run([f"{BIN}/moxcfctrl", "--pull", "-l", "-x", work], timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    text = s1.run(["cat", f"{work}/mox.conf"], check=True).stdout
    assert "<adminpwd>adminpw</adminpwd>" in text
    s1.run(["sh", "-c", f"cat > {work}/mox.conf"],
           input=text.replace("<adminpwd>adminpw</adminpwd>", "<adminpwd></adminpwd>"), check=True)
    r = s1.run([f"{BIN}/moxcfctrl", "--push", "-l", "-x", work], timeout=120)
    assert "/root/vuvadi/security/adminpwd is empty: it counts as no password.\n" in r.stdout, \
        r.stdout + r.stderr
    # The work folders hold copies of mox.conf with every password in them.
    assert os.path.isdir(s1.path("work/cfmgr/cur"))
    for rel in ("work/cfmgr", "work/cfmgr/cur"):
        assert mode(s1, rel) == 0o700, rel


def test_upload_of_a_new_group_and_monitor_while_running_says_when_they_run(world):
    # Neither is taken up by the running daemons: the answer says so instead of passing
    # them for running.
    c, srv = world
    s1, work = srv["s1"], "/tmp/admin-secrets-add"
    running = s1.read("etc/mox.conf")
    pwd = re.search(r"<adminpwd>[^<]*</adminpwd>", running).group(0)
    conf = conf_with_secrets(c, [Group("g1", ["r1"]), Group("g2", ["r2"], monitor=True)])
    s1.run(["sh", "-c", f"rm -rf {work} && mkdir -p {work} && cat > {work}/mox.conf"],
           input=conf.replace("<adminpwd>adminpw</adminpwd>", pwd), check=True)
    r = s1.run([f"{BIN}/moxcfctrl", "--push", "-l", "-x", work], timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    added = [ln for ln in r.stdout.splitlines() if " is added: " in ln]
    assert added == [f"{o} is added: the cluster runs it from its next start."
                     for o in ("group g2", "resource exec@r2", "monitor scnmon@mon-g2")], r.stdout
    assert "The upload is completed successfully." in r.stdout
