"""The configuration manager on two simulated servers with their event daemons, transaction
servers and process managers (no daemons in the slots): download with conversion, upload of
a comment-only change, the upload guard over live group status, the placeholder
configuration, unreachable and renamed servers, and what an uploaded tree may not carry."""

import json
import os

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.cfworld import (EUC_WORD, PORT, RCPROBE, SJIS_WORD, conf, installed,
                                 read_bytes, reset_world, start_trnsv, start_world, stop_trnsv,
                                 write_bytes, write_conf)
from mox_harness.world import Server

BUILD = os.environ["MOX_BUILD_DIR"]
CALL = os.path.join(BUILD, "test-bin", "cfmgr-call")
RAW = os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "tools", "trnsv-raw", "trnsv-raw")
UP = f"{INSTALL_PATH}/work/test/up"  # the caller's directory on s1
DOWN = f"{INSTALL_PATH}/work/test/down"

# A stub resource type "tagent": its configuration check appends a block to the check
# result file, and every run is recorded; a file fail_NAME makes NAME's check fail,
# fail_start_NAME its start.
AGENT = r"""#!/bin/sh
inst=${0%/bin/moxtagent}
case "$1" in
--test)
    echo "$2" >> "$inst/work/test/checked"
    f="$inst/vuvadi/check_result.txt"
    { echo "*****START [type : tagent][rscname : $2]"; echo "I [001] checked $2"
      echo "*****END [type : tagent][rscname : $2]"; } >> "$f"
    name=$2 ;;
--dactive) echo "start $3" >> "$inst/work/test/runs"; name=start_$3 ;;
--ddeactive) echo "stop $3" >> "$inst/work/test/runs"; exit 0 ;;
esac
[ -f "$inst/work/test/fail_$name" ] && exit 1
exit 0
"""
AGENT_POLICY = ("<root><tagent><type>tagent</type><path>bin/moxtagent</path>"
                "<compcheck>1</compcheck><dynamic>1</dynamic>"
                "<change><add>0x8</add><delete>0x8</delete></change></tagent>"
                "<resource><tagent><dependtype></dependtype></tagent></resource></root>\n")


def call(c, *args, server="s1"):
    r = c.exec(server, [CALL, *args], timeout=120)
    out = r.stdout
    assert "result=" in out, out + r.stderr
    result = int(out.split("result=")[1].split()[0], 16)
    objects = [line for line in out.splitlines() if line.startswith("object ")]
    return result, objects


def put_up(c, body, scripts=None, where=UP):
    """The caller's directory on s1 in workstation form (SJIS, CR LF)."""
    c.exec("s1", f"rm -rf {where} && mkdir -p {where}", check=True)
    write_bytes(c, "s1", f"{where}/mox.conf", body.replace(b"\n", b"\r\n"))
    for rel, text in (scripts or {}).items():
        write_bytes(c, "s1", f"{where}/{rel}", text.encode())


@pytest.fixture(scope="module")
def c():
    def setup(s, w):
        w.write("bin/moxtagent", AGENT, 0o755)
        w.write("etc/policy/tagent.pol", AGENT_POLICY)

    with cluster(["s1", "s2"], networks=["ic1"]) as c:
        start_world(c, {s: Server(c, s) for s in ("s1", "s2")}, setup)
        yield c


@pytest.fixture(autouse=True)
def running(c):
    """Every case starts from the same running configuration with g1 offline everywhere."""
    reset_world(c)
    yield


def test_pull_converts_and_keeps_named_scripts(c):
    w = c.worlds["s2"]
    write_conf(w, conf(c, comment=EUC_WORD))
    for rel in ("scripts/g1/r1/start.sh", "scripts/g1/gone/x", "scripts/stale/x",
                "scripts/cluster.s/y", "scripts/loose"):
        w.write(rel, "echo a\n")
    c.exec("s1", f"rm -rf {DOWN}", check=True)
    umask = c.exec("s1", "umask").stdout.strip()
    assert call(c, "pull", c.address("s2", "ic1"), DOWN, "SJIS")[0] == 0
    body = read_bytes(c, "s1", f"{DOWN}/mox.conf")
    assert SJIS_WORD in body and EUC_WORD not in body
    assert body.count(b"\r\n") == body.count(b"\n") > 0
    found = c.exec("s1", f"cd {DOWN} && find scripts | sort").stdout.split()
    assert found == ["scripts", "scripts/cluster.s", "scripts/cluster.s/y", "scripts/g1",
                     "scripts/g1/r1", "scripts/g1/r1/start.sh"]
    # The configuration keeps its own mode in workstation form: it holds the passwords.
    modes = c.exec("s1", f"stat -c %a {DOWN}/scripts/g1 {DOWN}/mox.conf "
                         f"{DOWN}/scripts/g1/r1/start.sh").stdout
    assert modes.split() == ["755", "600", "666"]
    assert c.exec("s1", "umask").stdout.strip() == umask
    # A relative directory is refused after the collection, before anything is written.
    assert call(c, "pull", "-", "rel/down", "SJIS")[0] == 3


def test_comment_only_push_by_the_web_manager(c):
    put_up(c, conf(c, comment=SJIS_WORD), {"scripts/g1/r1/start.sh": "echo b\r\n"})
    assert call(c, "-t", "vuvadi", "push", "-", UP) == (0, [])
    for s in ("s1", "s2"):
        body = installed(c, s)
        assert EUC_WORD in body and b"\r" not in body
        assert c.exec(s, ["cat", f"{INSTALL_PATH}/scripts/g1/r1/start.sh"]).stdout == "echo b\n"
        assert c.exec(s, ["stat", "-c", "%a", f"{INSTALL_PATH}/etc/mox.conf"]).stdout.strip() == "600"
    wait_for(lambda: "1 The cluster configuration was changed by Web Manager." in
             c.worlds["s1"].read("work/test/events.log"), 10, what="the configuration-change event")


def test_guard_refuses_a_running_group(c):
    assert c.worlds["s1"].run([RCPROBE, "rm-grp", "g1", "1", "s1"]).returncode == 0
    put_up(c, conf(c, ip="198.18.1.101"))
    result, objects = call(c, "push", "-", UP, "noforce", "list")
    assert result == 0x10000004
    assert objects == ["object type=1 grp=g1 rsc= rsctype="]
    assert b"198.18.1.101" not in installed(c, "s2")


def test_placeholder_is_first_construction(c):
    for w in c.worlds.values():
        write_conf(w, conf(c, extra="<dummyconf>1</dummyconf>"))
    assert c.worlds["s1"].run([RCPROBE, "rm-grp", "g1", "1", "s1"]).returncode == 0
    put_up(c, conf(c, ip="198.18.1.102"))
    assert call(c, "push", "-", UP)[0] == 0x10000010
    assert b"198.18.1.102" in installed(c, "s2")


def test_unreachable_and_renamed_servers(c):
    put_up(c, conf(c, ip="198.18.1.103"))
    stop_trnsv(c, "s2")
    try:
        assert call(c, "push", "-", UP)[0] == 42
        assert b"198.18.1.103" not in installed(c, "s1")
        assert call(c, "push", "-", UP, "force")[0] == 0
        assert b"198.18.1.103" in installed(c, "s1")
        assert b"198.18.1.103" not in installed(c, "s2")
    finally:
        start_trnsv(c, "s2")
    # s2 reached by its address under another name fails the server check.
    put_up(c, conf(c, names=("s1", "s2x")))
    assert call(c, "push", "-", UP)[0] == 49


def test_uploaded_tree_cannot_carry_links_or_odd_names(c):
    put_up(c, conf(c, extra='<group name=".."><type>failover</type></group>'
                           '<group name="a&quot;b"><type>failover</type></group>'),
           {"scripts/g1/r1/start.sh": "echo c\r\n"})
    c.exec("s1", f"ln -s /etc/shadow {UP}/scripts/g1/r1/shadow", check=True)
    result = call(c, "push", "-", UP)[0]
    assert result < 256, hex(result)
    for s in ("s1", "s2"):
        listing = c.exec(s, f"ls -la {INSTALL_PATH}/scripts/g1/r1").stdout
        assert "shadow" not in listing, listing
    # A download of that configuration empties nothing outside its work tree.
    c.exec("s1", f"rm -rf {DOWN}", check=True)
    assert call(c, "pull", "-", DOWN, "SJIS")[0] == 0
    assert c.exec("s1", ["test", "-f", f"{INSTALL_PATH}/etc/mox.conf"]).returncode == 0
    assert c.exec("s1", ["test", "-f", f"{DOWN}/scripts/g1/r1/start.sh"]).returncode == 0


def test_two_pushes_at_once_leave_one_configuration(c):
    forms = {}
    for n, ip in enumerate(("198.18.1.110", "198.18.1.111")):
        where = f"{UP}{n}"
        put_up(c, conf(c, ip=ip), {f"scripts/g1/r1/s{n}": f"{n}\r\n" * 2000}, where=where)
        forms[ip] = conf(c, ip=ip)
    jobs = [c.start("s1", [CALL, "push", "-", f"{UP}{n}"], name=f"push{n}") for n in (0, 1)]
    for job in jobs:
        job.wait(timeout=120)
        assert "result=0x00000000" in job.output(), job.output()
    body = installed(c, "s1")
    assert body in forms.values() and installed(c, "s2") == body
    ip = next(k for k, v in forms.items() if v == body)
    n = 0 if ip.endswith("110") else 1
    for s in ("s1", "s2"):
        names = c.exec(s, ["ls", f"{INSTALL_PATH}/scripts/g1/r1"]).stdout.split()
        assert names == [f"s{n}"], (s, names)


def with_tagents(body, names, group="g3"):
    """body with a group of "tagent" resources."""
    entries = "".join(f'<resource name="tagent@{n}"/>' for n in names)
    rscs = "".join(f'<tagent name="{n}"/>' for n in names)
    body = body.replace(b"</resource></root>",
                        f'<types name="tagent"/>{rscs}</resource></root>'.encode())
    return body.replace(b"<resource><types",
                        f'<group name="{group}"><type>failover</type>{entries}</group>'
                        "<resource><types".encode(), 1)


def test_agent_checks_of_new_resources(c):
    w = c.worlds["s1"]
    c.exec("s1", f"rm -f {INSTALL_PATH}/work/test/checked {INSTALL_PATH}/work/test/fail_*",
           check=True)
    w.write("vuvadi/check_result.txt", "old run\n")
    w.write("work/test/fail_n1", "")
    body = with_tagents(conf(c), ["n1", "n2"], "g2")
    put_up(c, body)
    try:
        assert call(c, "compare", "-", UP, "noforce", "5")[0] == 0x10100000
    finally:
        c.exec("s1", f"rm -f {INSTALL_PATH}/work/test/fail_n1")
    assert w.read("work/test/checked").split() == ["n1", "n2"]
    result = w.read("vuvadi/check_result.txt")
    assert result.count("*****START [type : tagent]") == 2 and "checked n2" in result
    assert w.read("vuvadi/check_result.txt.old") == "old run\n"
    # A type that is no plain word runs nothing.
    body = conf(c).replace(b"</root>", b'<group name="g2"><resource name="../x@n3"/></group>'
                           b"</root>")
    put_up(c, body)
    assert call(c, "compare", "-", UP, "noforce", "5")[0] == 3


def raw_start(c, server, name, group):
    data = b"".join(x.encode().ljust(32, b"\0") for x in ("tagent", name, group))
    r = c.exec(server, [RAW, "127.0.0.1", str(PORT), "30"],
               input=json.dumps([{"code": 38, "data": data.hex()}]), timeout=90)
    return [json.loads(line) for line in r.stdout.splitlines()]


def test_dynamic_addition_rolls_back_a_failed_start(c):
    """Last in the file: the process managers are killed (a dynamic addition goes ahead
    only while the cluster's process manager does not run on a server that is up)."""
    running = with_tagents(conf(c), ["r0"])
    for s, w in c.worlds.items():
        write_conf(w, running)
        w.write("work/cfmgr/up/mox.conf", running.decode())
        assert w.run([RCPROBE, "rm-grp", "g3", "1", s, "1"]).returncode == 0
        assert raw_start(c, s, "r0", "g3")[0]["status"] == 0
        c.exec(s, f"rm -f {INSTALL_PATH}/work/test/runs", check=True)
        w.kill_programs(["moxpm"])
        assert w.run([RCPROBE, "nm-up"]).returncode == 0
    c.worlds["s1"].write("work/test/fail_start_a3", "")
    names = ["r0", "a1", "a2", "a3", "a4", "a5"]
    put_up(c, with_tagents(conf(c), names))
    out = c.exec("s1", [CALL, "compare", "-", UP, "noforce", "4"], timeout=120).stdout
    assert "result=0x10001000" in out and "rscname=a3" in out, out
    for s, w in c.worlds.items():
        runs = w.read("work/test/runs").split("\n")
        starts = [r for r in runs if r.startswith("start")]
        stops = [r for r in runs if r.startswith("stop")]
        assert starts == ["start a1", "start a2", "start a3"], (s, runs)
        assert stops == ["stop a3", "stop a2", "stop a1"], (s, runs)
