"""moxwebmc looking for clusters: s1 and s2 run cluster A, s3 cluster B, each with the real
daemons and a web manager on port 29003; c1 (198.18.1.4) stands outside with one listed
address (198.18.1.10) and its own unlisted one. The search over the simulated network,
its codes, the address check in front of what makes the server connect elsewhere, and the
cluster answers web managers give each other."""

import json
import os
import re
import time

import pytest

from mox_harness import INSTALL_PATH, cluster, conf, wait_for

BIN = f"{INSTALL_PATH}/bin"
RCPROBE = f"{os.environ['MOX_BUILD_DIR']}/test-bin/rcprobe"
PORT = 29003
SERVERS = ["s1", "s2", "s3", "c1"]
CLUSTERS = {"A": ["s1", "s2"], "B": ["s3"]}
LISTED = "198.18.1.10"
UNLISTED = "198.18.1.4"  # c1's own address


def webmc_conf(updatemethod=1):
    return ("<vuvadi><use>1</use><http><port>29003</port></http>"
            "<security><clientlist><iprest>1</iprest>"
            '<ip name="198.18.1.1"/><ip name="198.18.1.2"/><ip name="198.18.1.3"/>'
            f'<ip name="{LISTED}"/></clientlist></security>'
            "<server><timeout>3</timeout><watchtimeout>1</watchtimeout><maxclient>4</maxclient>"
            f"</server><client><updatemethod>{updatemethod}</updatemethod>"
            "<retryinterval>2</retryinterval></client>"
            # A probe of an address without a host (.5) takes the 3 s of the server
            # time-out; the wait after the last probe must outlast the probe limit, or the
            # search ends before every probe slot has ended and the progress never shows 100.
            "<clusterlist><searchthreadnum>4</searchthreadnum><conecttimeout>2</conecttimeout>"
            "<waittimeout>6</waittimeout></clusterlist></vuvadi>")


def cluster_block(name):
    return (f"<cluster><name>{name}</name><comment>cluster {name}</comment><haltp>0</haltp>"
            "<heartbeat><timeout>2000</timeout><interval>1000</interval>"
            "<khbport><recv>29006</recv></khbport></heartbeat>"
            "<api><port>29001</port><timeout>10</timeout></api><trns><port>29002</port></trns>"
            "<downnotify>1</downnotify><event><method>0</method><port>29007</port></event>"
            "<timeinfo><use>1</use></timeinfo>"
            "<delaywarn><heartbeat>80</heartbeat><monitor>80</monitor></delaywarn>"
            "<exclusion><mount>0</mount></exclusion><altexec><use>0</use></altexec></cluster>"
            "<webalert><daemon><udpport>29008</udpport></daemon></webalert>"
            "<haltp><term>0</term><usehb>0</usehb><timeout>0</timeout></haltp>")


def cluster_conf(c, name, updatemethod=1):
    members = CLUSTERS[name]
    # The boot wait lets the heartbeats go after one interval instead of five: the servers
    # are online, and their clusters answered, that much sooner.
    return conf.mox_conf(cluster_block(name), conf.servers(members, conf.lan_devices(c, members)),
                         conf.heartbeat({"lanhb": ["lanhb1"]}), webmc_conf(updatemethod),
                         "<nm><bootwait><sigratio>1</sigratio></bootwait></nm>")


def write(c, server, rel, text):
    path = f"{INSTALL_PATH}/{rel}"
    c.exec(server, f"mkdir -p $(dirname {path}) && cat > {path}", input=text, check=True)


def log_text(c, server):
    return c.exec(server, f"cat {INSTALL_PATH}/log/vuvadi.log.cur 2>/dev/null").stdout


def http(c, server, path, src=LISTED, data=None, timeout=40):
    """(status, body) of one request from c1."""
    cmd = ["curl", "-s", "-m", str(timeout), "--interface", src, "-w", "\n%{http_code}"]
    if data is not None:
        cmd += ["--data-binary", "@-", "-H", "Content-Type: text/plain"]
    cmd.append(f"http://{c.address(server, 'ic1')}:{PORT}/{path}")
    r = c.exec("c1", cmd, input=data, timeout=timeout + 10)
    body, _, code = r.stdout.rpartition("\n")
    return int(code or 0), body


def code(body):
    m = re.search(r"ErrorCode=(-?\d+)", body)
    return int(m.group(1)) if m else None


def names(body):
    return [m.group(1) for m in re.finditer(r'^ClusterList\[\d+\]="([^"]*)"', body, re.M)]


def threads(c, server):
    pid = c.program_pids(server, "moxwebmc")[0]
    return len(c.exec(server, ["ls", f"/proc/{pid}/task"]).stdout.split())


def gone(c, session):
    return code(http(c, "s1", f"GetSearchResult.js?SessionID={session}")[1]) == 268435458


@pytest.fixture(scope="module")
def c():
    with cluster(SERVERS, networks=["ic1"]) as c:
        for s in SERVERS:
            c.check_standins(s)
        c.exec("c1", ["ip", "addr", "add", f"{LISTED}/24", "dev", "ic1"], check=True)
        for name, members in CLUSTERS.items():
            for s in members:
                write(c, s, "etc/mox.conf", cluster_conf(c, name))
                c.exec(s, f"mkdir -p {INSTALL_PATH}/tmp", check=True)
                for kind in ("event", "trnsv"):
                    c.exec(s, [f"{BIN}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
                           check=True)
                c.exec(s, [f"{BIN}/moxpm"], check=True)
                r = c.exec(s, [f"{BIN}/moxwebmc.sh", "start"], timeout=90)
                assert r.returncode == 0, r.stdout + r.stderr
        for s, name in (("s1", "A"), ("s2", "A"), ("s3", "B")):
            wait_for(lambda: names(http(c, s, "GetDovovezAraperty.js?Count=0")[1]) == [name],
                     90, interval=0.5, what=f"cluster {name} answered by {s}")
        yield c


def test_search_lists_both_clusters(c):
    status, body = http(c, "s1", "SearchCluster.js?Action=1&StartIP=198.18.1.1"
                                 "&StopIP=198.18.1.5&MinPort=29003&MaxPort=29003&IPType=1")
    assert status == 200, body
    m = re.match(r'SessionID="(SESSIONID\d+)"\nErrorCode=0$', body)
    assert m, body
    session = m.group(1)
    # One search in the whole server, whoever asks.
    again = http(c, "s1", "SearchCluster.js?Action=1&StartIP=198.18.1.1&StopIP=198.18.1.1"
                          "&MinPort=1&MaxPort=1&IPType=1")[1]
    assert again.endswith("ErrorCode=268435457"), again

    seen = []

    def finished():
        text = http(c, "s1", f"GetSearchResult.js?SessionID={session.lower()}")[1]
        seen.append(text)
        return "Process=100\n" in text

    wait_for(finished, 60, interval=0.3, what="search progress 100")
    progress = [int(re.search(r"Process=(\d+)", t).group(1)) for t in seen]
    assert progress == sorted(progress), progress
    final = seen[-1]
    assert final.startswith("ErrorCode=0\nProcess=100\nClusterList.Length=2     \n"), final
    assert sorted(names(final)) == ["A", "B"], final
    assert "ServerList.Length=3\n" in final, final
    assert len(re.findall(r"^ServerList\[\d\]=", final, re.M)) == 3, final
    for absent in ("198.18.1.4", "198.18.1.5"):
        assert absent not in final, final
    # s1 answers the probe of its own address through its API server, s3 over HTTP.
    peer_query = re.compile(r"command\(/GetDovovezAraperty\.js\?Count=0\),IP=(::ffff:)?198\.18\.1\.1,")
    assert "Succeed to get the cluster Info from [198.18.1.1]:29003" in log_text(c, "s1")
    assert not peer_query.search(log_text(c, "s1"))
    assert peer_query.search(log_text(c, "s3"))
    wait_for(lambda: gone(c, session), 30, interval=0.5, what="the search freed")


SEARCH = "SearchCluster.js?Action=1&MinPort=29003&MaxPort=29003&IPType=1&StartIP=198.18.1.1"


@pytest.mark.parametrize("path, status, want", [
    (SEARCH.replace("MaxPort=29003", "MaxPort=65536") + "&StopIP=198.18.1.1", 200, 268435459),
    (SEARCH + "&StopIP=198.18.0.255", 200, -2),
    ("SearchCluster.js?Action=1&MinPort=1&MaxPort=1&IPType=2&StartIP=ff00::1&StopIP=ff00::2",
     200, 268435462),
    ("SearchCluster.js?Action=1&MinPort=1&MaxPort=1&IPType=2&StartIP=fd00::1&StopIP=fd01::1",
     200, -2),
    ("GetSearchResult.js?SessionID=SESSIONID42", 200, 268435458),
    ("SearchCluster.js?Action=2&SessionID=SESSIONID42", 200, 268435458),
    (SEARCH.replace("&IPType=1", "") + "&StopIP=198.18.1.1", 400, None),
    (SEARCH.replace("StartIP=198.18.1.1", "StartIP=" + "1" * 46) + "&StopIP=198.18.1.1", 400,
     None),
    ("SearchCluster.js?Action=3", 400, None),
], ids=["port above 65535", "stop below start", "ipv6 multicast", "ipv6 prefixes differ",
        "unknown session", "cancel unknown session", "no address type", "46-character address",
        "unknown action"])
def test_search_codes(c, path, status, want):
    got_status, body = http(c, "s1", path)
    assert got_status == status, body
    if want is not None:
        assert code(body) == want, body


def test_address_check(c):
    refused = ["SearchCluster.js?Action=1&StartIP=198.18.1.3&StopIP=198.18.1.3&MinPort=29003"
               "&MaxPort=29003&IPType=1",
               "ManualSearchCluster.js?Count=0",
               "GetDovovezAraperty.js?Count=1&IPs0=198.18.1.3&Ports0=29003"]
    open_ = ["GetDovovezAraperty.js?Count=0", "GetSearchResult.js?SessionID=SESSIONID7",
             "GetCLMPollingStatus.js", "ClusterDelete.js",
             "SearchCluster.js?Action=2&SessionID=SESSIONID7"]
    for path in refused:
        assert http(c, "s1", path, src=UNLISTED)[0] == 403, path
    for path in open_:
        assert http(c, "s1", path, src=UNLISTED)[0] == 200, path
    assert re.search(r"Access forbidden  for request ip=\[(::ffff:)?198\.18\.1\.4\]",
                     log_text(c, "s1"))


def test_exchange(c):
    status, body = http(c, "s3", "GetDovovezAraperty.js?Count=0")
    lines = body.splitlines()
    assert status == 200 and lines[0] == "ClusterList.Length=1" and lines[-1] == "ErrorCode=0"
    assert re.fullmatch(r'ClusterList\[0\]="B",\d+,"[^"]*",29003,1,"[^"]*"', lines[1]), body
    assert lines[2] == "ServerList.Length=1" and lines[3].startswith('ServerList[0]="s3",')

    # One cluster answers, the address without a host does not.
    status, body = http(c, "s1", "ManualSearchCluster.js?Count=2&IPs0=198.18.1.1&Ports0=29003"
                                 "&IPs1=198.18.1.99&Ports1=29003")
    assert status == 200 and body.endswith("ErrorCode=1\n"), body
    assert 'ClusterList[1]=" ",9,"198.18.1.99",29003,-1\n' in body, body
    assert names(body)[0] == "A" and "ServerList.Length=2\n" in body, body

    # A bad list starts no refresh thread.
    before = threads(c, "s1")
    post = "Count=1\nCLMMethod=2\nManagementIPs0=198.18.1.3\nPorts0=29003\nClusterNames0=B\n" \
           "PubLanIPs0=198.18.1.3\n"
    for path, data in (("GetDovovezAraperty.js", post),
                       ("GetDovovezAraperty.js?Count=2&IPs0=198.18.1.3&Ports0=29003"
                        "&IPs1=198.18.1.2", None),
                       ("ManualSearchCluster.js?Count=1&IPs0=" + "1" * 46 + "&Ports0=1", None)):
        assert http(c, "s1", path, data=data)[0] == 400, path
    assert threads(c, "s1") == before

    # The POST form with the public addresses tried after a management address that fails.
    post = "Count=1\nCLMMethod=1\nManagementIPs0=198.18.1.98\nPorts0=29003\nClusterNames0=B\n" \
           "PubLanIPs0=198.18.1.97|198.18.1.3\n"
    status, body = http(c, "s1", "GetDovovezAraperty.js", data=post)
    assert status == 200 and names(body) == ["B"] and body.endswith("ErrorCode=0\n"), body


HOLDER = """
import socket, sys, time
srv = socket.create_server(("198.18.1.4", 40100), backlog=256)
srv.settimeout(0.2)
held = []
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    try:
        held.append(srv.accept()[0])
    except socket.timeout:
        pass
print("held", len(held), flush=True)
"""


# The most threads process $1 had until file $2 appeared (a glob, no process per count).
PEAK = r"""
pid=$1 flag=$2 m=0
while [ ! -e "$flag" ]; do
    set -- /proc/$pid/task/*
    [ $# -gt $m ] && m=$#
    sleep 0.005
done
echo "peak $m"
"""


def test_refresh_threads_bounded(c):
    # A list longer than the thread cap, every entry a peer that accepts and never answers:
    # the queries run 64 at a time and every entry is still listed.
    count = 70
    holder = c.start("c1", ["python3", "-u", "-c", HOLDER, "60"])
    wait_for(lambda: "ready" in holder.output(), 15, what="the silent peers")
    post = f"Count={count}\nCLMMethod=0\n" + "".join(
        f"ManagementIPs{i}=198.18.1.4\nPorts{i}=40100\nClusterNames{i}=X\nPubLanIPs{i}=\n"
        for i in range(count))
    before = threads(c, "s1")
    # Counted inside s1 every few milliseconds: a count through a process started from
    # here each time can miss the queries' few seconds on a loaded machine.
    flag = f"{INSTALL_PATH}/tmp/peak-done"
    c.exec("s1", ["rm", "-f", flag], check=True)
    sampler = c.start("s1", ["sh", "-c", PEAK, "peak",
                             str(c.program_pids("s1", "moxwebmc")[0]), flag])
    job = c.start("c1", ["curl", "-s", "-m", "60", "--interface", LISTED, "--data-binary",
                         post, "-w", "\n%{http_code}",
                         f"http://{c.address('s1', 'ic1')}:{PORT}/GetDovovezAraperty.js"])
    while job.running():
        time.sleep(0.1)
    c.exec("s1", ["touch", flag], check=True)
    wait_for(lambda: "peak" in sampler.output(), 15, what="the thread count's peak")
    peak = int(sampler.output().split()[-1])
    body, _, status = job.output().rpartition("\n")
    assert status == "200" and body.startswith(f"ClusterList.Length={count}\n"), body
    assert body.endswith("ErrorCode=2\n") and body.count(",9,") == count, body
    # The request's own thread (unless it took one an earlier request left), and at most
    # 64 queries at once.
    assert before + 1 + 32 <= peak <= before + 1 + 64, (before, peak)
    # The request's thread may stay for the next connection.
    wait_for(lambda: threads(c, "s1") <= before + 1, 15, interval=0.2,
             what="the refresh threads gone")


@pytest.mark.parametrize("version, registering", [
    ("2.1.1", True), ("2.1.0", False), ("2.10.0", True), ("v2.1.1", True), ("", False),
    ("40000.0.0", True),  # its code past an int's range
])
def test_registry_versions(c, version, registering):
    # Registration is open to any address; 2.1.1 and later get the registering answer.
    status, body = http(c, "s1", f"GetDovovezAraperty.js?ClientVersion={version}"
                                 "&ClientPort=40000&Count=0", src=UNLISTED)
    assert status == 200 and names(body) == ["A"], body
    assert ('ErrorCode=0\nServerVersion=DivovadEvorIda3.3.0_Linux\nCLMPollingStatus=s1_' in body) \
        == registering, body
    assert body.endswith("ErrorCode=0\n") != registering, body


def test_registry_requests(c):
    status, body = http(c, "s1", "GetCLMPollingStatus.js?ClientVersion=2.1.1&ClientPort=40000",
                        src=UNLISTED)
    assert status == 200 and re.fullmatch(
        r"Ratio=\d+\nServerVersion=DivovadEvorIda3\.3\.0_Linux\nCLMPollingStatus=s1_\d+\n"
        r"ConnectTimeout=\d+\nKestraVionStatus=0\nErrorCode=0\n", body), body
    for path, want in (("UDPResponse.js?MsgType=update&ResponseCode=1&ClientPort=40000",
                        "ErrorCode=3"),
                       ("UDPResponse.js?MsgType=add&ResponseCode=0&ClientPort=40000",
                        "ErrorCode=3"),
                       ("ClusterDelete.js", "ErrorCode=0\nServerVersion=DivovadEvorIda3.3.0_Linux\n")):
        assert http(c, "s1", path, src=UNLISTED) == (200, want), path
    status, body = http(c, "s1", "UDPResponse.js?MsgType=update&ResponseCode=0&ClientPort=40000",
                        src=UNLISTED)
    assert status == 200 and "CLMPollingStatus=s1_" in body and names(body) == ["A"], body


PUSH = """
import json, socket, sys, time
S1, LISTED, UNLISTED = "198.18.1.1", "198.18.1.10", "198.18.1.4"
def push(src, hello=True):
    s = socket.create_connection((S1, 29003), timeout=5, source_address=(src, 0))
    if hello:
        s.sendall(b"RealTimeRefresh")
    return s
def read_until(s, want, wait):
    s.settimeout(0.2)
    out, end = b"", time.monotonic() + wait
    while want not in out and time.monotonic() < end:
        try:
            b = s.recv(4096)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return out, True
        if not b:
            return out, True
        out += b
    return out, False
def closed_within(s, wait):
    return read_until(s, b"\\0never", wait)
res = {}
silent = push(LISTED)
res["silent_hello"] = read_until(silent, b"\\n\\n", 5)[0].decode()
silent_since = time.monotonic()
talk = push(LISTED)
res["hello"] = read_until(talk, b"\\n\\n", 5)[0].decode()
talk.sendall(b"heartbeatrequest\\r\\n")
res["heartbeat"] = read_until(talk, b"\\n", 5)[0].decode()
short = push(LISTED)
read_until(short, b"\\n\\n", 5)
short.sendall(b"HeartBeatRequest\\r")
res["short"] = read_until(short, b"\\n", 4)[0].decode()
fourth = push(LISTED)
read_until(fourth, b"\\n\\n", 5)
fifth = push(LISTED)
res["fifth"] = [read_until(fifth, b"\\n\\n", 5)[0].decode(), closed_within(fifth, 3)[1]]
res["unlisted"] = list(map(lambda v: v.decode() if isinstance(v, bytes) else v,
                           closed_within(push(UNLISTED), 5)))
# The silent one goes after its heartbeat time-out; the others stay while they talk.
end = time.monotonic() + 30
gone = None
while time.monotonic() < end and gone is None:
    for s in (talk, short):
        s.sendall(b"HEARTBEATREQUEST\\r\\n")
    data, closed = read_until(silent, b"\\0never", 1)
    if closed:
        gone = time.monotonic() - silent_since
res["silent_gone_after"] = gone
print(json.dumps(res))
"""


def test_push(c):
    r = c.exec("c1", ["python3", "-c", PUSH], timeout=90)
    res = __import__("json").loads(r.stdout or "{}") if r.returncode == 0 else r.stderr
    assert isinstance(res, dict), res
    assert res["silent_hello"] == "ErrorCode=0\n\n" and res["hello"] == "ErrorCode=0\n\n", res
    assert res["heartbeat"] == "HeartBeatResponse\n", res
    assert res["short"] == "", res
    assert res["fifth"] == ["ErrorCode=2\n\n", True], res
    assert res["unlisted"] == ["", True], res
    # (retryinterval 2 x ratio 1 + 15) s from the first check, plus a cycle of two 1 s watches.
    assert res["silent_gone_after"] is not None and 14 <= res["silent_gone_after"] <= 25, res


EVENTS_DONE = "/tmp/push-events.done"
# Reads the pushed notices until the test leaves EVENTS_DONE (an empty EVENT_ALL notice may
# come at any time: an event flag raised for records already sent also gives one).
EVENTS = """
import json, os, socket, time
done = "%s"
if os.path.exists(done):
    os.remove(done)
p = socket.create_connection(("198.18.1.1", 29003), timeout=5, source_address=("198.18.1.10", 0))
p.sendall(b"RealTimeRefresh")
p.settimeout(0.2)
beat = time.monotonic()
end = beat + 90
while time.monotonic() < end and not os.path.exists(done):
    try:
        b = p.recv(4096)
    except socket.timeout:
        b = None
    if b == b"":
        break
    if b:
        print(json.dumps(b.decode()), flush=True)
    if time.monotonic() - beat > 2:
        p.sendall(b"HeartBeatRequest\\r\\n")
        beat = time.monotonic()
""" % EVENTS_DONE


def pushed(job):
    return "".join(json.loads(line) for line in job.output().splitlines() if line.startswith('"'))


def polling_status(c):
    m = re.search(r"PollingStatus=(\d+)", http(c, "s1", "getpollingstatus.js")[1])
    return int(m.group(1)) if m else None


def test_push_event_notices(c):
    job = c.start("c1", ["python3", "-u", "-c", EVENTS])
    wait_for(lambda: pushed(job).startswith("ErrorCode=0\n\n"), 15, what="the push hello")
    status = polling_status(c)

    # Records appended to the event ring as the control daemon appends them: each one a
    # line, the batch closed by an empty line. On a slow machine the three may come in more
    # than one batch, with the answers to the client's heartbeats and the servers' own
    # records of a cluster still starting between them.
    for n in (1, 2, 3):
        r = c.exec("s1", [RCPROBE, "evt-put", "0x1234", f"probe{n}", "s1", "s2"])
        assert r.returncode == 0, r.stdout + r.stderr
    line = (r'version=\d+,size=792,event=4660,seqno=\d+,srcname="probe{}",srcsrv="s1",'
            r'dstsrv="s2",EventType="EVENT_ALL"\n')
    batch = re.compile("(?:[^\n]*\n)*?".join(line.format(n) for n in (1, 2, 3))
                       + "(?:[^\n]+\n)*\n")
    try:
        wait_for(lambda: batch.search(pushed(job)), 20, what="three event lines")
    except TimeoutError:
        raise AssertionError((pushed(job), r.stdout, c.exec("s1", [RCPROBE, "evt"]).stdout[-3000:]))
    assert polling_status(c) > status

    # The change notices without a record: a time-information change, then an alert.
    # Each closes its batch, the heartbeats' answers maybe written before the close.
    for kind, event_type in (("tinfo", "EVENT_ALERT_TIMEINFO"), ("alert", "EVENT_ALL")):
        want = re.compile(re.escape('version=0,size=0,event=0,seqno=0,srcname="",srcsrv="",'
                                    f'dstsrv="",EventType="{event_type}"\n')
                          + "(?:HeartBeatResponse\n)*\n")
        mark = len(pushed(job))
        r = c.exec("s1", [RCPROBE, "post", kind])
        assert r.returncode == 0, r.stdout + r.stderr
        wait_for(lambda: want.search(pushed(job)[mark:]), 30, what=f"the {kind} notice",
                 detail=lambda: pushed(job)[-2000:])
    c.exec("c1", ["touch", EVENTS_DONE], check=True)
    job.wait(10)


NOTICE = """
import json, socket, time
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("198.18.1.4", 40000))
udp.settimeout(0.2)
p = socket.create_connection(("198.18.1.1", 29003), timeout=5, source_address=("198.18.1.10", 0))
p.sendall(b"RealTimeRefresh")
p.settimeout(0.2)
got, datagrams = b"", []
print("ready", flush=True)
end = time.monotonic() + 40
while time.monotonic() < end and not (datagrams and b'EventType="EVENT_ALL"' in got):
    try:
        datagrams.append(udp.recv(4096).decode())
    except socket.timeout:
        pass
    try:
        got += p.recv(4096)
    except socket.timeout:
        pass
    p.sendall(b"HeartBeatRequest\\r\\n")
print(json.dumps({"push": got.decode(), "datagrams": datagrams}), flush=True)
"""


def test_notices_of_a_cluster_event(c):
    # c1 is registered with port 40000 (the registry cases); s2's services stop.
    http(c, "s1", "GetDovovezAraperty.js?ClientVersion=2.1.1&ClientPort=40000&Count=0",
         src=UNLISTED)
    job = c.start("c1", ["python3", "-u", "-c", NOTICE])
    wait_for(lambda: "ready" in job.output(), 15, what="the notice listener")
    # On a loaded machine moxcl may stop waiting for the stop ("Command timeout."); the
    # stop goes on, and its events are what this case needs.
    r = c.exec("s2", [f"{BIN}/moxcl", "-t", "-h", "s2"], timeout=120)
    wait_for(lambda: '"datagrams"' in job.output(), 60,
             what=f"the notices (moxcl: {r.stdout.strip()})")
    res = __import__("json").loads(job.output().splitlines()[-1])
    assert re.search(r'version=\d+,size=\d+,event=\d+,seqno=\d+,srcname="[^"]*",srcsrv="[^"]*",'
                     r'dstsrv="[^"]*",EventType="EVENT_ALL"\n', res["push"]), res
    assert res["datagrams"], res
    body = "CLMPollingStatus=s1_"
    m = re.fullmatch(r"Version=DivovadEvorIda3\.3\.0_Linux\nMsgType=1\nSeq=(\d+)\nClsName=A\n"
                     r"DataLen=(\d+)\n\n(CLMPollingStatus=s1_\d+\n)", res["datagrams"][0])
    assert m and int(m.group(2)) == len(m.group(3)) and m.group(3).startswith(body), res


REGISTER = """
import socket, sys
from concurrent.futures import ThreadPoolExecutor
def register(src):
    s = socket.create_connection(("198.18.1.1", 29003), timeout=10, source_address=(src, 0))
    s.sendall(b"GET /GetCLMPollingStatus.js?ClientVersion=2.1.1&ClientPort=40000 HTTP/1.0\\r\\n\\r\\n")
    out = b""
    while (b := s.recv(4096)):
        out += b
    s.close()
    return b"CLMPollingStatus=s1_" in out
with ThreadPoolExecutor(4) as pool:
    print(sum(pool.map(register, sys.argv[1:])), flush=True)
"""


def test_registry_limit(c):
    # Any host may register: past 1024 clients a new one is answered but not entered.
    new = [f"198.18.{16 + i // 250}.{1 + i % 250}" for i in range(1025)]
    batch = "".join(f"addr add {a}/32 dev ic1\n" for a in new)
    c.exec("c1", ["ip", "-batch", "-"], input=batch, check=True)
    # One neighbour behind them all: a neighbour entry each would overflow s1's table.
    c.exec("s1", ["ip", "route", "add", "198.18.16.0/21", "via", UNLISTED], check=True)
    try:
        r = c.exec("c1", ["python3", "-c", REGISTER, *new], timeout=240)
        assert r.stdout.strip() == "1025", r.stdout + r.stderr
        full = re.compile(r"client list full \(1024\): client\((198\.18\.\d+\.\d+), 40000\) "
                          r"not registered\.")
        refused = full.findall(log_text(c, "s1"))
        # c1 itself may hold a place from the earlier cases: one or two newcomers are left out.
        assert 1 <= len(refused) <= 2 and set(refused) <= set(new), refused
    finally:
        c.exec("s1", ["ip", "route", "del", "198.18.16.0/21", "via", UNLISTED])
        c.exec("c1", ["ip", "-batch", "-"], input=batch.replace("addr add", "addr del"))


def test_search_cancelled_at_shutdown(c):
    # A search of addresses without hosts would run for minutes; stopping the server ends
    # it with the probes in flight, and the server starts again.
    searches = log_text(c, "s1").count("cluster search start.")
    status, body = http(c, "s1", "SearchCluster.js?Action=1&StartIP=198.18.1.20"
                                 "&StopIP=198.18.1.250&MinPort=29003&MaxPort=29005&IPType=1")
    assert status == 200 and code(body) == 0, body
    wait_for(lambda: log_text(c, "s1").count("cluster search start.") > searches, 10,
             what="the search")
    started = time.monotonic()
    r = c.exec("s1", [f"{BIN}/moxwebmc.sh", "stop"], timeout=90)
    took = time.monotonic() - started
    assert r.returncode == 0 and not c.program_pids("s1", "moxwebmc"), r.stdout + r.stderr
    assert took < 30, took
    log = log_text(c, "s1")
    assert log.count("Search end.") == log.count("cluster search start."), log[-2000:]
    r = c.exec("s1", [f"{BIN}/moxwebmc.sh", "start"], timeout=90)
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: names(http(c, "s1", "GetDovovezAraperty.js?Count=0")[1]) == ["A"], 60,
             interval=0.5, what="s1 answering again")


LISTEN = """
import json, socket, sys, time
s = socket.create_connection((sys.argv[1], 29003), timeout=5, source_address=("198.18.1.10", 0))
s.sendall(b"RealTimeRefresh")
s.settimeout(0.2)
end, beat = time.monotonic() + float(sys.argv[2]), time.monotonic()
while time.monotonic() < end:
    try:
        b = s.recv(4096)
    except socket.timeout:
        b = None
    except ConnectionResetError:
        b = b""
    if b == b"":
        print("closed", flush=True)
        break
    if b:
        print(json.dumps(b.decode()), flush=True)
    if time.monotonic() - beat > 2:
        s.sendall(b"HeartBeatRequest\\r\\n")
        beat = time.monotonic()
"""


def restart_webmc(c, server):
    for action in ("stop", "start"):
        r = c.exec(server, [f"{BIN}/moxwebmc.sh", action], timeout=90)
        assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: http(c, server, "GetDovovezAraperty.js?Count=0")[0] == 200, 60,
             interval=0.5, what=f"moxwebmc on {server} answering")


def push_session(c, server, seconds):
    """A push client on c1 that sends a heartbeat every 2 s for `seconds`."""
    return c.start("c1", ["python3", "-u", "-c", LISTEN, c.address(server, "ic1"), str(seconds)])


def push_heard(job):
    """What the push client heard, and whether the server closed the connection."""
    return pushed(job), "closed" in job.output().splitlines()


def test_push_refused_and_late_watch(c):
    # updatemethod 0: a push client is told 1 and closed.
    write(c, "s3", "etc/mox.conf", cluster_conf(c, "B", updatemethod=0))
    restart_webmc(c, "s3")
    job = push_session(c, "s3", 10)
    job.wait(20)
    assert push_heard(job) == ("ErrorCode=1\n\n", True), job.output()

    # The event watch cannot start (its semaphores' key unusable): the thread started with
    # the server ends, a registration meanwhile hears -1 and is closed; once the key is
    # back, the next registration gets a thread that works.
    write(c, "s3", "etc/mox.conf", cluster_conf(c, "B"))
    key = f"{INSTALL_PATH}/work/ipc/semevt.key"
    c.exec("s3", f"mv {key} /tmp/semevt.key && ln -s /nonexistent {key}", check=True)
    try:
        restart_webmc(c, "s3")
        wait_for(lambda: "apiclw_start_event_watch() failed" in log_text(c, "s3"), 30,
                 interval=0.5, what="the watch start failing")
        job = push_session(c, "s3", 10)
        job.wait(20)
        heard, closed = push_heard(job)
        # (a registration just before the thread had ended would hear 0 first)
        assert heard.endswith("ErrorCode=-1\n\n") and closed, job.output()
    finally:
        c.exec("s3", f"rm -f {key} && mv /tmp/semevt.key {key}", check=True)
    job = push_session(c, "s3", 40)
    wait_for(lambda: pushed(job).startswith("ErrorCode=0\n\n"), 15, what="the push hello")
    wait_for(lambda: "HeartBeatResponse\n" in pushed(job), 15, what="a heartbeat answered")
    r = c.exec("s3", [RCPROBE, "post", "tinfo"])
    assert r.returncode == 0, r.stdout + r.stderr
    wait_for(lambda: 'EventType="EVENT_ALERT_TIMEINFO"' in pushed(job), 20,
             what="the time-information notice")
    assert not push_heard(job)[1], job.output()


def test_unreadable_local_cluster(c):
    # Last: s3's cluster services are stopped for good.
    r = c.exec("s3", [f"{BIN}/moxcl", "-t"], timeout=120)

    def answer():
        return http(c, "s3", "GetDovovezAraperty.js?Count=0")[1]

    wait_for(lambda: answer() == "ClusterList.Length=0\nServerList.Length=0\nErrorCode=2\n", 60,
             interval=0.5, what=f"the failure answer (moxcl: {r.stdout.strip()})")
