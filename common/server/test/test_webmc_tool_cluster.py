"""moxwebmc's log collection and configuration tool backend on three simulated servers
running the cluster's daemons (g1 on s1, a floating address among its resources); s1 runs
the web manager and the requests come from s1 with curl. The transaction servers collect
logs with a script of sh and tar and deliver configurations through the configuration
manager; a browser saves an archive. A stalled download, a silent client and the
cluster-shutdown action are in test_webmc_tool_long.py."""

import ast
import os
import re
import stat
import sys

import pytest

from mox_harness import INSTALL_PATH, cluster, wait_for

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "tests", "scenarios"))
from moxworld import BIN, Group, Server, mox_conf, start_group  # noqa: E402

SERVERS = ["s1", "s2", "s3"]
PORT = 29003
# No case times the heartbeats or the boot wait: the shortest time-out over a one-second
# interval, and the boot wait lets the heartbeats go after one interval, so the cluster is
# up that much sooner.
T_MS = 3000
FAST_BOOT = "<nm><bootwait><sigratio>1</sigratio></bootwait></nm>"
ARCHIVE = "log.tar.gz"
ROOT = "work/logc/vuvadi"  # the collection root below the install path
FIP, FIP_CHANGED = "198.18.1.100", "198.18.1.101"
HEAD = "ErrorCode=0\n"

# Packs the system log named by -s into the archive the transaction server sends back;
# fails while /tmp/fail exists and holds the collection while /tmp/hold exists.
COLLECT = """#!/bin/sh
[ "$1" = -z ] && { echo 10; exit 0; }
while [ $# -gt 0 ]; do
  case "$1" in -f) f=$2; shift;; -o) o=$2; shift;; -s) s=$2; shift;; esac; shift
done
[ -f /tmp/fail ] && exit 1
while [ -f /tmp/hold ]; do sleep 1; done
tar czf "$o/$f" -C "$(dirname "$s")" "$(basename "$s")"
"""


def trnsv_policy(exec_s):
    scr = ("<scr2><id>log</id><arname>log.tar.gz</arname>"
           "<collect><cmdline>work/test/collect.sh</cmdline><wkdir>log/</wkdir>"
           "<exclusive>1</exclusive></collect>"
           "<delivery><cmdline>work/test/collect.sh</cmdline><wkdir>d/</wkdir><exclusive>1"
           "</exclusive><extractdir>work/x1</extractdir></delivery>"
           f"<timeout><exec>{exec_s}</exec><comm>120</comm></timeout><retry>0</retry></scr2>")
    with open(os.path.join(os.environ["MOX_SOURCE_DIR"], "etc", "policy", "trnsv.pol")) as f:
        text = f.read()
    text = text.replace("</transfile>", scr + "</transfile>")
    return text.replace("<path>/var/log/messages</path>", "<path>/tmp/syslog</path>")


def vuvadi(getfile):
    return ("<vuvadi><use>1</use><security><clientlist><iprest>0</iprest></clientlist>"
            f"</security><server><logc><timeout><getfile>{getfile}</getfile></timeout></logc>"
            "</server><client><refreshinterval>1</refreshinterval></client></vuvadi>")


def conf(c, fip=FIP, getfile=3, servers=SERVERS):
    text = mox_conf(c, servers, T_MS, [Group("g1", ["r1"], fips={"f1": fip})])
    return text.replace("</root>", vuvadi(getfile) + FAST_BOOT + "</root>")


def start_webmc(c):
    job = c.start("s1", ["sh", "-c", f"trap '' USR1; {BIN}/moxwebmc"])
    try:
        wait_for(lambda: http(c, "Login.js")[0] == 200, 20, what="moxwebmc on s1")
    except TimeoutError:
        # What the server said before it went away names the fault.
        raise AssertionError(job.output() + c.srv["s1"].read("log/vuvadi.log.cur")[-3000:])
    return job


def stop_webmc(c, signal="TERM"):
    for pid in c.program_pids("s1", "moxwebmc"):
        c.exec("s1", ["kill", f"-{signal}", str(pid)])
    wait_for(lambda: not c.program_pids("s1", "moxwebmc"), 20, what="moxwebmc ended")


def http(c, path, post=None):
    """(status, head, body bytes) of one request from s1."""
    s1 = c.srv["s1"]
    os.makedirs(s1.path("work/test"), exist_ok=True)
    argv = ["curl", "-s", "--globoff", "-H", "X-Requested-With: t", "-D", "work/test/h", "-o",
            "work/test/b", "-w", "%{http_code}", f"http://{c.address('s1', 'ic1')}:{PORT}/{path}"]
    if post is not None:
        with open(s1.path("work/test/post"), "wb") as f:
            f.write(post if isinstance(post, bytes) else post.encode())
        argv[1:1] = ["--data-binary", "@work/test/post"]
    for rel in ("work/test/h", "work/test/b"):
        if os.path.exists(s1.path(rel)):
            os.unlink(s1.path(rel))
    r = c.exec("s1", ["sh", "-c", f"cd {INSTALL_PATH} && exec \"$@\"", "-"] + argv, timeout=120)
    got = []
    for rel in ("work/test/h", "work/test/b"):
        with open(s1.path(rel) if os.path.exists(s1.path(rel)) else os.devnull, "rb") as f:
            got.append(f.read())
    return int(r.stdout or 0), got[0].decode(errors="replace"), got[1]


def text(c, path, post=None):
    status, _, body = http(c, path, post)
    assert status == 200, (path, status, body)
    return body.decode(errors="replace")


def running_cluster(c, servers, exec_s=20):
    """Every server prepared with the collection script (run for at most exec_s seconds),
    its cluster started and ready; the stand-ins are proven before anything starts."""
    hosts = "127.0.0.1 localhost\n" + "".join(f"{c.address(s, 'ic1')} {s}\n" for s in servers)
    c.srv = {s: Server(c, s) for s in servers}
    for s, srv in c.srv.items():
        srv.prepare(conf(c, servers=servers))
        srv.write("etc/policy/trnsv.pol", trnsv_policy(exec_s))
        srv.write("work/test/collect.sh", COLLECT, 0o755)
        c.exec(s, f"printf 'system log of {s}\\n' > /tmp/syslog", check=True)
        # The servers know each other by name, as a real cluster's do.
        c.exec(s, f"printf '{hosts}' > /tmp/hosts && mount --bind /tmp/hosts /etc/hosts",
               check=True)
    for srv in c.srv.values():
        srv.start_cluster()
    for srv in c.srv.values():
        srv.wait_ready()


@pytest.fixture(scope="module")
def c():
    # c1 runs nothing: its address refuses every connection.
    with cluster(SERVERS + ["c1"], networks=["ic1"]) as c:
        running_cluster(c, SERVERS)

        def g1_on_s1():
            if c.srv["s1"].grp_current("g1") not in SERVERS:
                start_group(c.srv["s1"], "g1")
            return c.srv["s1"].grp_current("g1") == "s1"

        wait_for(g1_on_s1, 120, interval=2, what="g1 running on s1")
        start_webmc(c)
        yield c


def collect(c, servers):
    pairs = "".join(f"&svr{i}={s}&pat{i}=type1" for i, s in enumerate(servers, 1))
    body = text(c, f"LogCollect.js?Len={len(servers)}{pairs}")
    m = re.fullmatch(r'ErrorCode=0\nTaskID="(s1-\d+-[0-9a-f]{32})"\n', body)
    assert m, body
    return m.group(1)


def wait_ready(c, task):
    """Polls as the client does until the archive is ready; the last answer."""
    last = {}

    def ready():
        last["body"] = text(c, f"GetLogCollectProgress.js?TaskID={task}")
        assert not last["body"].startswith("ErrorCode=-"), last["body"]
        return last["body"].startswith("ErrorCode=1\n")

    wait_for(ready, 60, interval=0.2, what="archive ready")
    return last["body"]


def listing(c, data):
    path = c.srv["s1"].path("work/test/archive.tgz")
    with open(path, "wb") as f:
        f.write(data)
    r = c.exec("s1", ["tar", "tzf", f"{INSTALL_PATH}/work/test/archive.tgz"], check=True)
    return sorted(r.stdout.split())


def test_collection_and_download(c):
    assert text(c, "GetLogCollectServerList.js").startswith(
        'ErrorCode=0\nServers.Length=3       \t\t\t\nServers[0]="s1"\n')
    task = collect(c, ["s2", "s3"])
    progress = wait_ready(c, task)
    head = "ErrorCode=1\nProgressData.Length=2       \t\t\t\n"
    assert progress.startswith(head), progress
    lines = progress[len(head):].splitlines()
    assert [re.sub(r',"[^"]*",', ",_,", l) for l in lines] == [
        'ProgressData[0]="s2",_,5,100,0', 'ProgressData[1]="s3",_,5,100,0'], progress

    status, reply_head, data = http(c, f"GetLogCollectResult.js?TaskID={task}")
    assert status == 200
    assert "Content-type: application/octet-stream\r\n" in reply_head
    assert f"Content-disposition: attachment; filename={ARCHIVE}\r\n" in reply_head
    assert listing(c, data) == [f"s2-{ARCHIVE}", f"s3-{ARCHIVE}"]
    # Without its random part the identity names nothing; after the download window
    # the task is gone with its directory.
    assert http(c, f"GetLogCollectResult.js?TaskID={task.rsplit('-', 1)[0]}")[0] == 404
    wait_for(lambda: http(c, f"GetLogCollectResult.js?TaskID={task}")[0] == 404, 20,
             interval=0.5, what="download window closed")
    wait_for(lambda: not os.path.exists(c.srv["s1"].path(ROOT, task)), 20,
             what="task directory removed")


def test_collection_without_archive(c):
    c.exec("s3", "touch /tmp/fail", check=True)
    try:
        task = collect(c, ["s3"])
        last = {}

        def done():
            last["body"] = text(c, f"GetLogCollectProgress.js?TaskID={task}")
            return not last["body"].startswith("ErrorCode=0\n")

        wait_for(done, 60, interval=0.5, what="the collection finished")
    finally:
        c.exec("s3", "rm -f /tmp/fail", check=True)
    assert re.fullmatch(r'ErrorCode=-2\nProgressData.Length=1       \t\t\t\n'
                        r'ProgressData\[0\]="s3","[^"]*",-?\d+,-?\d+,[1-9]\d*\n',
                        last["body"]), last["body"]
    assert http(c, f"GetLogCollectResult.js?TaskID={task}")[0] == 404


def test_collection_refusals(c):
    cases = [
        # name, request, status, answer
        ("Len 0", "LogCollect.js?Len=0", 400, None),
        ("missing pat2", "LogCollect.js?Len=2&svr1=s2&pat1=type1&svr2=s3", 400, None),
        ("no Len", "LogCollect.js?svr1=s2&pat1=type1", 400, None),
        ("unknown servers", "LogCollect.js?Len=1&svr1=nosuch&pat1=type1", 200, "ErrorCode=-1\n"),
        ("unknown task progress", "GetLogCollectProgress.js?TaskID=s1-1-00", 200,
         "ErrorCode=-1\n"),
        ("unknown task cancel", "CancelLogCollect.js?TaskID=s1-1-00", 200, "ErrorCode=-1\n"),
        ("unknown task result", "GetLogCollectResult.js?TaskID=s1-1-00", 404, None),
        ("result without task", "GetLogCollectResult.js", 400, None),
    ]
    for name, path, want, answer in cases:
        status, _, body = http(c, path)
        assert status == want, (name, status, body)
        if answer is not None:
            assert body.decode() == answer, (name, body)


# Sends a HEAD request and prints (as a Python literal) all the server sent until it closed.
HEAD_ONLY = f"""
import socket, sys
s = socket.create_connection((sys.argv[1], {PORT}), timeout=10)
s.sendall(("HEAD " + sys.argv[2] + " HTTP/1.0\\r\\n\\r\\n").encode())
got = b""
while True:
    b = s.recv(65536)
    if not b:
        break
    got += b
print(repr(got.decode("latin-1")))
"""


def test_odd_collection_path_download_and_clean_up(c):
    """A collection root whose name holds shell syntax is only a name; Chromium's copy of
    an archive equals curl's; a stop removes the collection root, and a start after a kill
    empties it."""
    from mox_harness.browser import browser
    s1 = c.srv["s1"]
    odd = "work/a;touch pwned"
    pol = open(os.path.join(os.environ["MOX_SOURCE_DIR"], "etc", "policy", "logc.pol")).read()
    mox = s1.read("etc/mox.conf")
    # What a shell would remove first when it split the name at the ";".
    s1.write("work/a/keep", "")
    stop_webmc(c)
    s1.write("etc/policy/logc.pol", pol.replace("<path>/work/logc</path>", f"<path>/{odd}</path>"))
    s1.write("etc/mox.conf", mox.replace("<getfile>3</getfile>", "<getfile>120</getfile>"), 0o600)
    try:
        start_webmc(c)
        task = collect(c, ["s2"])
        wait_ready(c, task)
        assert os.path.isfile(s1.path(odd, "vuvadi", task, ARCHIVE))
        status, _, data = http(c, f"GetLogCollectResult.js?TaskID={task}")
        assert status == 200
        # HEAD: the same head, no bytes after it, and the connection closed.
        head_only = ast.literal_eval(c.exec(
            "s1", ["python3", "-c", HEAD_ONLY, c.address("s1", "ic1"),
                   f"/GetLogCollectResult.js?TaskID={task}"], timeout=30).stdout.strip())
        assert head_only.startswith("HTTP/1.0 200 ") and head_only.endswith("\r\n\r\n"), head_only
        assert f"Content-length: {len(data)}\r\n" in head_only
        out = browser(c, "s2", [{"download": f"http://{c.address('s1', 'ic1')}:{PORT}/"
                                             f"GetLogCollectResult.js?TaskID={task}",
                                 "name": ARCHIVE, "timeout": 30}])
        with open(out["files"][ARCHIVE], "rb") as f:
            assert f.read() == data
        # A cancel after the archive marks the finished servers cancelled; the archive
        # stays downloadable.
        cancelled = text(c, f"CancelLogCollect.js?TaskID={task}")
        assert re.fullmatch(r'ErrorCode=0\nProgressData.Length=1       \t\t\t\n'
                            r'ProgressData\[0\]="s2","[^"]+",5,100,1\n', cancelled), cancelled
        assert http(c, f"GetLogCollectResult.js?TaskID={task}")[2] == data
        # A stop takes the task's directory with the collection root.
        stop_webmc(c)
        assert not os.path.exists(s1.path(odd, "vuvadi"))
        start_webmc(c)
        task = collect(c, ["s2"])
        wait_ready(c, task)
        stop_webmc(c, "KILL")
        assert os.path.isdir(s1.path(odd, "vuvadi", task))
        start_webmc(c)
        assert os.listdir(s1.path(odd)) == []
        assert os.path.exists(s1.path("work", "a", "keep"))
        for d in ("", "bin", "work", "work/a"):
            assert not os.path.exists(s1.path(d, "pwned")), d
    finally:
        stop_webmc(c)
        s1.write("etc/policy/logc.pol", pol)
        s1.write("etc/mox.conf", mox, 0o600)
        start_webmc(c)


def test_tool_file_exchange(c):
    s1 = c.srv["s1"]
    m = re.fullmatch(r"ErrorCode=0\nWorkGuid=(work/selvane/s1-\d+)\n", text(c, "CreateWorkDirectory.js"))
    assert m
    guid = m.group(1)
    listed = text(c, f"DownloadConfigFileList.js?WorkGuid={guid}")
    assert listed.startswith("ErrorCode=0       \t\t\t\nCmdError=0\nFiles.Length="), listed
    assert f"={guid}/mox.conf\n" in listed
    # The pulled configuration holds its passwords: the folder and the copy are root's alone.
    assert stat.S_IMODE(os.stat(s1.path(guid)).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(s1.path(guid, "mox.conf")).st_mode) == 0o600
    # Policy files by their last dot; a directory link back into the tree lists nothing twice.
    for rel in ("etc/x.polx", "etc/x.pol.bak"):
        s1.write(rel, "")
    os.symlink(".", s1.path("etc", "policy", "loop"))
    try:
        policies = text(c, "DownloadPolicyFileList.js")
    finally:
        os.unlink(s1.path("etc", "policy", "loop"))
    files = re.findall(r"^Files\[\d+\]=(.*)$", policies, re.M)
    assert policies.startswith(f"ErrorCode=0       \t\t\t\nFiles.Length={len(files)} ")
    assert "etc/policy/trnsv.pol" in files and "etc/x.polx" in files
    assert "etc/x.pol.bak" not in files and len(set(files)) == len(files)

    policy = s1.read("etc/policy/trnsv.pol").encode()
    status, _, body = http(c, "DownloadFile.js?FileName=etc/policy/trnsv.pol")
    assert status == 200
    assert body == f'ErrorCode=0\nFile="etc/policy/trnsv.pol",{len(policy)},"bin"\n'.encode() + policy

    pulled = open(s1.path(guid, "mox.conf"), "rb").read()
    edited = pulled.replace(FIP.encode(), FIP_CHANGED.encode())
    assert edited != pulled
    upload = (f"FILENAME={guid}/up/mox.conf\r\nSIZE={len(edited)}\r\nTYPE=asc\r\n"
              "OVERWRITE=1\r\n").encode() + edited
    assert text(c, "UploadFile.js", upload) == HEAD
    target = s1.path(guid, "up", "mox.conf")
    assert open(target, "rb").read() == edited
    assert os.stat(target).st_mode & 0o777 == 0o600

    outside = s1.path("work", "selvane2")
    os.makedirs(outside, exist_ok=True)
    os.symlink("/etc", s1.path("work", "selvane", "link"))
    open(s1.path(guid, "kept"), "w").close()
    refused = [
        # name, request, POST body or None
        ("climbing guid", "DeleteWorkDirectory.js?WorkGuid=work/selvane/../../etc", None),
        ("linked guid", "DeleteWorkDirectory.js?WorkGuid=work/selvane/link", None),
        ("sibling area", "DeleteWorkDirectory.js?WorkGuid=work/selvane2", None),
        ("the area itself", "DeleteWorkDirectory.js?WorkGuid=work/selvane", None),
        ("sibling list", "DownloadConfigFileList.js?WorkGuid=work/selvane2", None),
        ("file outside etc", "DownloadFile.js?FileName=etc/../bin/moxwebmc", None),
        ("file through link", "DownloadFile.js?FileName=work/selvane/link/hostname", None),
        ("missing file", "DownloadFile.js?FileName=etc/nosuch.pol", None),
        ("clm other file", "DownloadCLMFile.js?FileName=etc/policy/trnsv.pol", None),
        ("upload climbing", "UploadFile.js",
         f"FILENAME={guid}/../x\nSIZE=1\nTYPE=bin\nOVERWRITE=1\nx"),
        ("upload other area", "UploadFile.js",
         "FILENAME=work/selvane2/x\nSIZE=1\nTYPE=bin\nOVERWRITE=1\nx"),
        ("upload through link", "UploadFile.js",
         "FILENAME=work/selvane/link/pwned\nSIZE=1\nTYPE=bin\nOVERWRITE=1\nx"),
        ("upload type exe", "UploadFile.js", f"FILENAME={guid}/y\nSIZE=1\nTYPE=exe\nOVERWRITE=1\nx"),
        ("upload no overwrite", "UploadFile.js",
         f"FILENAME={guid}/kept\nSIZE=1\nTYPE=bin\nOVERWRITE=0\nx"),
        ("upload three lines", "UploadFile.js", f"FILENAME={guid}/z\nTYPE=bin\nOVERWRITE=1\n"),
    ]
    for name, path, post in refused:
        status, _, body = http(c, path, post)
        assert (status, body) == (200, b"ErrorCode=-1\n"), (name, status, body)
    assert os.path.isdir(outside) and os.path.isdir(s1.path("work", "selvane"))
    assert os.path.exists("/etc/hostname") and not os.path.exists("/etc/pwned")
    assert open(s1.path(guid, "kept")).read() == ""
    assert not any(os.path.exists(s1.path(guid, n)) for n in ("y", "z", "x"))
    assert not os.path.exists(s1.path("work", "x"))
    os.unlink(s1.path("work", "selvane", "link"))
    c.guid = guid


def test_apply_with_actions(c):
    guid = c.guid
    up = f"{guid}/up"
    checked = text(c, f"ApplyConfig.js?WorkGuid={up}&check=1")
    assert checked == 'Object.Length=1       \t\t\t\nObject[0]=1,"g1"\nErrorCode=268435460\n'
    actions = "ActionCount=2\nAction{1}=ActionType=10&GroupName=g1\nAction{2}=ActionType=13\n"
    assert text(c, "ServiceAction.js", actions) == "ErrorCode=2\n"
    wait_for(lambda: c.srv["s1"].grp_current("g1") not in SERVERS, 60, what="g1 stopped")
    for kind in ("0", "-1"):
        body = f"ActionCount=1\nAction{{1}}=ActionType={kind}\n"
        assert text(c, "ServiceAction.js", body) == "ErrorCode=1\n", kind
    assert text(c, f"ApplyConfig.js?WorkGuid={up}&check=0") == "Object.Length=0\nErrorCode=0\n"
    uploaded = open(c.srv["s1"].path(up, "mox.conf"), "rb").read().replace(b"\r\n", b"\n")
    for s in ("s1", "s2"):
        assert open(c.srv[s].path("etc", "mox.conf"), "rb").read() == uploaded, s
    assert text(c, f"DeleteWorkDirectory.js?WorkGuid={guid}") == HEAD
    assert not os.path.exists(c.srv["s1"].path(guid))

    # A removal that fails is answered as failed: a read-only file system inside.
    m = re.fullmatch(r"ErrorCode=0\nWorkGuid=(work/selvane/s1-\d+)\n", text(c, "CreateWorkDirectory.js"))
    assert m
    ro = f"{INSTALL_PATH}/{m.group(1)}/ro"
    c.exec("s1", f"mkdir {ro} && mount -t tmpfs none {ro} && touch {ro}/f && "
                 f"mount -o remount,ro {ro}", check=True)
    try:
        assert text(c, f"DeleteWorkDirectory.js?WorkGuid={m.group(1)}") == "ErrorCode=-1\n"
        assert c.exec("s1", ["test", "-f", f"{ro}/f"]).returncode == 0
    finally:
        c.exec("s1", ["umount", ro], check=True)
    assert text(c, f"DeleteWorkDirectory.js?WorkGuid={m.group(1)}") == HEAD
    assert not os.path.exists(c.srv["s1"].path(m.group(1)))


def test_config_id_and_api_data(c):
    assert text(c, "GetConfigId.js") == "ErrorCode=-1\n"
    s1 = c.srv["s1"]
    body = s1.read("etc/mox.conf")
    s1.write("etc/mox.conf", body.replace("</root>", "<selvane><configid>id-7</configid>"
                                          "</selvane></root>"), 0o600)
    try:
        assert text(c, "GetConfigId.js") == 'ConfigId="id-7"\nErrorCode=0\n'
    finally:
        s1.write("etc/mox.conf", body, 0o600)
    got = text(c, "GetApiData.js", "s2\r\nmoxgetsrvinfo\r\nGetNetInfo\r\n")
    assert got.startswith("ErrorCode=0\nApiCode=0\nComputerName=s2\n"), got
    assert f'"{c.address("s2", "ic1")}"' in got
    assert text(c, "GetApiData.js", "nosuch\nmoxgetsrvinfo\nGetNetInfo\n") == "ErrorCode=-1\n"

    # A name whose first address refuses: the next address answers. The refusing one is
    # IPv6, which the resolver puts before IPv4.
    refusing = "fd00:c6::4"
    c.exec("s1", ["ip", "-6", "addr", "add", "fd00:c6::1/64", "dev", "ic1", "nodad"], check=True)
    c.exec("c1", ["ip", "-6", "addr", "add", f"{refusing}/64", "dev", "ic1", "nodad"], check=True)
    hosts = c.exec("s1", ["cat", "/etc/hosts"], check=True).stdout
    c.exec("s1", "cat >> /etc/hosts", input=f"{refusing} twoaddr\n{c.address('s2', 'ic1')} "
                                              f"twoaddr\n{refusing} deadaddr\n", check=True)
    try:
        got = text(c, "GetApiData.js", "twoaddr\nmoxgetsrvinfo\nGetNetInfo\n")
        assert got.startswith("ErrorCode=0\nApiCode=0\nComputerName=s2\n"), got
        log = c.exec("s1", f"cat {INSTALL_PATH}/log/vuvadi.log.cur").stdout
        assert re.search(rf"call apiclw_param_get\(s1 , {re.escape(refusing)}, moxgetsrvinfo, "
                         r"\.\.\.\)get outsize\(-?\d+\) failed", log), log[-2000:]
        # Its only address refusing: still answered, with the client's code.
        got = text(c, "GetApiData.js", "deadaddr\nmoxgetsrvinfo\nGetNetInfo\n")
        m = re.fullmatch(r"ErrorCode=0\nApiCode=(-?\d+)\n", got)
        assert m and int(m.group(1)) != 0, got
    finally:
        c.exec("s1", "cat > /etc/hosts", input=hosts, check=True)
        c.exec("s1", ["ip", "-6", "addr", "del", "fd00:c6::1/64", "dev", "ic1"])
