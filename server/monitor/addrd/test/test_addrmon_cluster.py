"""The resident address monitors in simulated servers s1 and s2 beside s3, their neighbour
with bird as RIP router and named as DNS server: moxvipw's announcements as bird learns
and drops the route, the RIP messages on the link, its settings faults; moxddnsw's cycle
against named with a recording update tool; the frame's daemon start and end."""

import os
import signal

import pytest

from addrworld import (BIN, INSTALL_PATH, KEY_SECRET, VIP, AddrServer, Neighbour, capture,
                       captured, ddns_resource, monitor, vip_resource, ZONE)
from mox_harness import cluster, wait_for

NSUPDATE = f"""#!/bin/sh
echo "$*" >> {INSTALL_PATH}/work/nsupdate.calls
while [ -f {INSTALL_PATH}/work/nsupdate.hang ]; do sleep 0.2; done
exec nsupdate "$@"
"""
DDNS_POL = ("<root><resource><ddns><parameters><nsupdate>"
            f"<path>{INSTALL_PATH}/work/nsupdate-rec</path></nsupdate>"
            "<dnsserver><port>53</port></dnsserver><host><recordttl>10</recordttl></host>"
            "</parameters></ddns></resource></root>")
FAST = {"ping/dnssvtimeout": 1, "ping/ddnsnametimeout": 1, "nslookup/timeout": 10,
        "nsupdate/timeout": 10}
SRC = {"s1": {"multicast/srcaddr": "198.18.1.1"}, "s2": {"multicast/srcaddr": "198.18.1.2"}}


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2", "s3"], networks=["ic1"]) as c:
        yield c


@pytest.fixture(scope="module")
def world(c):
    s1, s2 = AddrServer(c, "s1"), AddrServer(c, "s2")
    for s in (s1, s2):
        s.prepare()
        s.shm("mon", "vipw", "vipw1")
    s1.shm("mon", "ddnsw", "ddnsw1")
    s1.write("work/nsupdate-rec", NSUPDATE, 0o755)
    s1.write("etc/policy/ddns.pol", DDNS_POL)
    # Names resolve at s3's named, in s1 alone (its own mount namespace).
    s1.write("work/resolv.conf", "nameserver 198.18.1.3\n")
    s1.run(["mount", "--bind", f"{INSTALL_PATH}/work/resolv.conf", "/etc/resolv.conf"],
           check=True)
    n = Neighbour(c)
    n.start_named()
    yield s1, s2, n  # bird and named end with the cluster


@pytest.fixture(autouse=True)
def no_daemon_left(world):
    yield
    for s in world[:2]:
        s.kill_programs(["moxvipw", "moxddnsw"])


def vipw_conf(s, way=1, servers=SRC, **params):
    s.configure(resources=vip_resource(params=params, servers=servers),
                monitors=monitor("vipw", "vipw1", "vip1", way=way))


def ddnsw_conf(s, way=0, mon=None, timeout=30, margin=1, **params):
    s.configure(resources=ddns_resource(params=params),
                monitors=monitor("ddnsw", "ddnsw1", "ddns1", way=way, timeout=timeout,
                                 margin=margin, params={**FAST, **(mon or {})}))


def run(s, type_, *extra, timeout=120):
    # As the resource monitor leaves the row before it starts a resident monitor.
    s.shm("set", type_, f"{type_}1", "monpid", "0")
    s.shm("set", type_, f"{type_}1", "monret", "100")
    return s.run([f"{BIN}/mox{type_}", "--monitor", "-n", f"{type_}1", *extra], timeout=timeout)


def end_daemon(s, type_):
    pid = int(s.row(type_, f"{type_}1")["monpid"])
    s.run(["kill", "-USR1", str(pid)], check=True)
    wait_for(lambda: s.run(["kill", "-0", str(pid)]).returncode != 0, 30, what="daemon end")


def rip_entries(lines):
    """(time, source, destination, payload) of the RIP messages captured."""
    return [(float(t), *hops.split(">"), data) for t, kind, hops, data in lines if kind == "udp"]


def test_route_follows_the_announcer_and_is_withdrawn_at_its_end(c, world):
    s1, s2, n = world
    n.start_bird()
    vipw_conf(s1, protocol="RIPver2,RIPngver1")
    s1.clear_log("vipw")
    r = run(s1, "vipw")
    assert r.returncode == 0, r
    row = s1.row("vipw", "vipw1")
    pid = int(row["monpid"])
    assert s1.run(["kill", "-0", str(pid)]).returncode == 0
    wait_for(lambda: n.routes().get(f"{VIP}/32") == "198.18.1.1", 30, what="route via s1")
    # The RIPng worker cannot bind an IPv4 source; the RIP worker keeps the monitor normal.
    # bird may learn the route before the cycle's first report is written.
    wait_for(lambda: s1.row("vipw", "vipw1")["monret"] == "0", 10, what="the first report")
    wait_for(lambda: "getaddrinfo() failed." in s1.log("vipw"), 10, what="the RIPng worker's end")
    assert s1.row("vipw", "vipw1")["descript"] == "Success."
    alive = s1.row("vipw", "vipw1")["checkcnt"]
    wait_for(lambda: s1.row("vipw", "vipw1")["checkcnt"] != alive, 10, what="health report")

    cap = capture(c, "s3", 60, port=520)
    end_daemon(s1, "vipw")
    msgs = rip_entries(captured(c, cap))
    # The capture may begin a cycle or two before the end: announcements (metric 1) until
    # then, and the end's one withdrawal (metric 16) last.
    metrics = [m[3][-8:] for m in msgs]
    assert metrics and metrics[-1] == "00000010" and metrics.count("00000010") == 1, msgs
    assert set(metrics[:-1]) <= {"00000001"}, msgs
    assert msgs[0][1:3] == ("198.18.1.1:520", "224.0.0.9:520")
    wait_for(lambda: f"{VIP}/32" not in n.routes(), 20, what="route dropped")

    # The group moves: s2 announces from its own source address.
    vipw_conf(s2, protocol="RIPver2")
    assert run(s2, "vipw").returncode == 0
    wait_for(lambda: n.routes().get(f"{VIP}/32") == "198.18.1.2", 30, what="route via s2")
    end_daemon(s2, "vipw")


def test_ripng_route_from_the_link_local_source(c, world):
    s1, _, n = world
    if n.bird is None:
        n.start_bird()
    def link_local():
        out = s1.run(["ip", "-6", "-o", "addr", "show", "dev", "ic1", "scope", "link"],
                     check=True).stdout
        return out.split()[3].split("/")[0] if out and "tentative" not in out else None
    local = wait_for(link_local, 20, what="link-local address past its duplicate check")
    vipw_conf(s1, protocol="RIPngver1", servers={}, ip="2001:db8::105",
              **{"multicast/dstaddr": "ff02::9", "multicast/srcaddr": local})
    assert run(s1, "vipw").returncode == 0
    wait_for(lambda: n.routes("rip6").get("2001:db8::105/128") == local, 30,
             what="RIPng route via s1")
    end_daemon(s1, "vipw")
    wait_for(lambda: "2001:db8::105/128" not in n.routes("rip6"), 20, what="route dropped")


def test_one_cycle_sends_version_1_on_the_listed_ports_only(c, world):
    s1, _, _ = world
    vipw_conf(s1, way=0, protocol="RIPver1", **{"multicast/dstaddr": "198.18.1.255",
                                                 "protocols/rip/port": "520,,521",
                                                 "protocols/rip/nexthop": "198.18.1.1"})
    cap = capture(c, "s3", 30)
    r = run(s1, "vipw")
    assert r.returncode == 0, r
    msgs = rip_entries(captured(c, cap))
    vip = "".join(f"{int(x):02x}" for x in VIP.split("."))
    body = "0201000000020000" + vip + "00000000" "00000000" "00000001"
    assert [(m[1], m[2], m[3]) for m in msgs] == [
        ("198.18.1.1:520", "198.18.1.255:520", body)] * 2, msgs


@pytest.mark.parametrize("params, code, text", [
    ({"protocol": "ripver2"}, 1, "Initialize error."),
    ({"protocol": "RIPver2", "ifname": "nosuch0"}, 2, "Invalid interface. (err=19)"),
    ({"protocol": "RIPver2", "protocols/rip/port": ",520"}, 1, "Initialize error."),
])
def test_announcer_faults(c, world, params, code, text):
    s1, _, _ = world
    vipw_conf(s1, way=0, **params)
    r = run(s1, "vipw")
    assert r.returncode == code, r
    assert s1.row("vipw", "vipw1")["descript"] == text


# ----- moxddnsw -------------------------------------------------------------------------

@pytest.fixture
def ddns(world):
    s1, _, n = world
    for f in ("work/nsupdate.calls", "work/nsupdate.hang"):
        if os.path.exists(s1.path(f)):
            os.unlink(s1.path(f))
    n.nsupdate(f"update delete h1.{ZONE}. A")
    s1.clear_log("ddnsw")
    yield s1, n
    n.c.exec("s3", ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=0"])


def calls(s):
    return s.read("work/nsupdate.calls").splitlines()


def test_missing_name_is_registered_and_the_secret_stays_out_of_logs(ddns):
    s1, n = ddns
    ddnsw_conf(s1)
    r = run(s1, "ddnsw")
    assert r.returncode == 0, r
    assert n.dig("h1") == ["198.18.1.1"]
    row = s1.row("ddnsw", "ddnsw1")
    assert (row["monret"], row["descript"]) == ("0", "Success.")
    assert len(calls(s1)) == 1 and calls(s1)[0].startswith("-d ")
    assert os.listdir(s1.path("work/ddnsw")) == []  # the update file lives one cycle
    assert oct(os.stat(s1.path("work/ddnsw")).st_mode & 0o777) == "0o700"
    for rel in ("log/ddnsw.log.cur", "work/events.log", "work/nsupdate.calls"):
        assert KEY_SECRET not in s1.read(rel), rel

    # Registered already: no update this time.
    assert run(s1, "ddnsw").returncode == 0
    assert len(calls(s1)) == 1


def test_name_at_another_address_is_updated(ddns):
    s1, n = ddns
    n.nsupdate(f"update add h1.{ZONE}. 10 A 198.18.6.50")
    s1.run(["ip", "addr", "add", "198.18.6.5/32", "dev", "lo"], check=True)
    try:
        ddnsw_conf(s1, **{"host/ip": "198.18.6.5"})
        r = run(s1, "ddnsw")
        assert r.returncode == 0, r
        assert len(calls(s1)) == 1
        assert "198.18.6.5" in n.dig("h1")
    finally:
        s1.run(["ip", "addr", "del", "198.18.6.5/32", "dev", "lo"])


def test_silent_dns_server_is_reported_while_the_cycle_goes_on(c, ddns):
    s1, n = ddns
    c.exec("s3", ["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"], check=True)
    ddnsw_conf(s1)
    r = run(s1, "ddnsw")
    assert r.returncode == 6, r
    assert s1.row("ddnsw", "ddnsw1")["descript"] == \
        "Ping can not reach the DNS Server.(dns server=198.18.1.3)"
    assert n.dig("h1") == ["198.18.1.1"]  # the update still ran


def test_a_name_that_would_add_update_commands_is_refused(ddns):
    s1, n = ddns
    ddnsw_conf(s1, **{"host/ddnsname": f"h1.{ZONE}&#10;update delete ns.{ZONE}"})
    r = run(s1, "ddnsw")
    assert r.returncode == 1, r
    assert s1.row("ddnsw", "ddnsw1")["descript"] == "Initialize error."
    assert calls(s1) == [] and n.dig("ns") == ["198.18.1.3"]


def test_hanging_update_is_ended_at_its_limit_and_at_the_end_request(c, ddns):
    s1, n = ddns
    s1.write("work/nsupdate.hang", "")
    ddnsw_conf(s1, mon={"nsupdate/timeout": 2})
    r = run(s1, "ddnsw")
    assert r.returncode == 5, r
    assert "thread timeout. process :ddnsw_nsupdate" in s1.log("ddnsw")
    assert s1.run(["pgrep", "-f", "nsupdate-rec"]).returncode == 1

    ddnsw_conf(s1, way=1, mon={"nsupdate/timeout": 60}, timeout=120)
    assert run(s1, "ddnsw").returncode == 0
    wait_for(lambda: len(calls(s1)) == 2, 30, what="update running")
    end_daemon(s1, "ddnsw")
    row = s1.row("ddnsw", "ddnsw1")
    assert (row["monret"], row["descript"]) == ("12", "Thread cancel finished.")
    assert s1.run(["pgrep", "-f", "nsupdate-rec"]).returncode == 1


# ----- the frame ------------------------------------------------------------------------

@pytest.mark.parametrize("argv", [
    ["--monitor", "--MONITOR", "-n", "vipw1"],
    ["--monitor", "-n"],
    ["--monitor", "-n", "-x"],
    ["-n", "vipw1"],
    ["--monitor", "-n", "vipw1", "--other"],
    ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--monitor", "-n", "vipw1"],
])
def test_invalid_command_lines_end_at_once(world, argv):
    s1, _, _ = world
    vipw_conf(s1, way=0, protocol="RIPver2")
    s1.shm("set", "vipw", "vipw1", "monret", "100")
    prog = f"{BIN}/moxvipw"
    full = argv[:4] + [prog] + argv[4:] if argv[0] == "setpriv" else [prog, *argv]
    r = s1.run(full)
    assert r.returncode == 1, r
    assert s1.row("vipw", "vipw1")["monret"] == "100"  # nothing was run


def test_small_stack_size_is_raised(world):
    s1, _, _ = world
    policy = s1.read("etc/policy/rm.pol")
    s1.write("etc/policy/rm.pol", policy.replace("<stacksize>0</stacksize>",
                                                 "<stacksize>100</stacksize>"))
    try:
        vipw_conf(s1, way=0, protocol="RIPver2")
        s1.clear_log("vipw")
        assert run(s1, "vipw").returncode == 0
        assert "invalid stack size. (val=100->16384)" in s1.log("vipw")
    finally:
        s1.write("etc/policy/rm.pol", policy)
