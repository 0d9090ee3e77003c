"""moxfip inside simulated servers h1 and h2 on ic1: activation with its announcement
and free-area record, the duplicate check before and after adding with its events, the
notation and alias rules, the ifconfig command path, the link check, deactivation,
"--add"/"--del", and the configuration check with its result file."""

import os
import threading

import pytest

from fipworld import FLOAT, PING, FipServer, capture, fixture_env, mox_conf, stop_capture
from mox_harness import cluster, wait_for

H1_MAC = "02:00:c6:12:01:01"


@pytest.fixture(scope="module")
def c():
    with cluster(["h1", "h2"], networks=["ic1"]) as c:
        yield c


@pytest.fixture(scope="module")
def servers(c):
    h1, h2 = FipServer(c, "h1"), FipServer(c, "h2")
    for s in (h1, h2):
        s.prepare(["h1", "h2"])
    return h1, h2


@pytest.fixture
def h(c, servers):
    h1, h2 = servers
    yield h1, h2
    c.restore("h1", "ic1")
    h1.reset(c.address("h1", "ic1"))
    h2.reset(c.address("h2", "ic1"))


def act(h1, *extra, mode="--active", env=None):
    return h1.fip(mode, "-r", "fip1", "-g", "g1", *extra, env=env)


def test_activation_announces_records_and_reaches_peer(c, h):
    h1, h2 = h
    h1.configure(["h1", "h2"], params={"arp/retry": 3})
    h1.shm("setfree", "fip1", "")
    cap = capture(c, "h2", 60)
    r = act(h1)  # it returns once its announcements are sent
    assert r.returncode == 0, r
    assert h1.addrs()[FLOAT] == "ic1:0"
    assert h1.show() == ("Success.", "ic1:0")
    stop_capture(c, cap)
    cap.wait(20)  # before h2 asks for the address itself
    replies = [line for line in cap.output().splitlines() if line == f"2 {FLOAT} {H1_MAC}"]
    assert len(replies) == 3, cap.output()
    assert c.exec("h2", [PING, "-c", "2", FLOAT]).returncode == 0

    r = act(h1, mode="--deactive")
    assert r.returncode == 0, r
    assert FLOAT not in h1.addrs()
    assert h1.show() == ("Success.", "ic1:0")  # deactivation leaves the free area
    r = act(h1, mode="--deactive")
    assert r.returncode == 0, r
    assert wait_for(lambda: f"{FLOAT} not activated." in h1.log(), 10)
    assert "fip1    : " in h1.log()


def test_every_activation_is_announced(c, h):
    # A takeover's only announcement lost on the way leaves every client with the old
    # owner until its ARP cache expires: each activation must reach a listener on the link.
    h1, h2 = h
    rounds = 30
    # No duplicate check before and no ping after: the announcement right after the
    # address goes up is what each round is about.
    h1.configure(["h1", "h2"], params={"ping/timeout": 0, "check/ping/execute": 0})
    cap = capture(c, "h2", 120)
    for i in range(rounds):
        r = act(h1)
        assert r.returncode == 0, (i, r)
        assert act(h1, mode="--deactive").returncode == 0, i
    stop_capture(c, cap)
    cap.wait(20)
    replies = [line for line in cap.output().splitlines() if line == f"2 {FLOAT} {H1_MAC}"]
    assert len(replies) == rounds, (len(replies), h1.log()[-3000:])


def test_ipv6_goes_onto_the_interface_itself(c, h):
    h1, _ = h
    h1.run(["ip", "-6", "addr", "add", "2001:2::1/64", "dev", "ic1", "nodad"], check=True)
    h1.configure(["h1", "h2"], ip="2001:2::100")
    r = act(h1)
    assert r.returncode == 0, r
    assert h1.addrs("-6")["2001:2::100"] == "ic1"
    assert h1.show() == ("Success.", "ic1")
    assert act(h1, mode="--deactive").returncode == 0
    assert "2001:2::100" not in h1.addrs("-6")


def test_duplicate_address_is_refused_or_forced(c, h):
    h1, h2 = h
    h2.run(["ip", "addr", "add", f"{FLOAT}/24", "dev", "ic1"], check=True)
    r = act(h1)
    assert r.returncode == 15, r
    assert h1.show()[0] == "IP address was already used."
    assert FLOAT not in h1.addrs()
    assert wait_for(lambda: [e for e in h1.events() if e[0] == "10" and FLOAT in e[1]], 10,
                    what="event 10")

    h1.configure(["h1", "h2"], params={"ping/force": 1})
    assert act(h1).returncode == 0
    assert FLOAT in h1.addrs()
    assert wait_for(lambda: [e for e in h1.events() if e[0] == "11" and FLOAT in e[1]], 10,
                    what="event 11")
    assert act(h1, mode="--deactive").returncode == 0

    # No duplicate check before and no ping after: the announcement right after the
    # address goes up is what each round is about.
    h1.configure(["h1", "h2"], params={"ping/timeout": 0, "check/ping/execute": 0})
    assert act(h1).returncode == 0  # no check at all
    assert FLOAT in h1.addrs()


def test_address_taken_after_the_ping_check_is_given_back(c, h):
    # h2 takes the address just after h1's ping found it silent: h1's ping stand-in says
    # nobody answered, so only the look after adding it can tell.
    h1, h2 = h
    h2.run(["ip", "addr", "add", f"{FLOAT}/24", "dev", "ic1"], check=True)
    ping = h1.path("bin/moxping")
    os.rename(ping, ping + ".real")
    try:
        h1.write("bin/moxping", "#!/bin/sh\nexit 1\n", 0o755)
        r = act(h1)
        assert r.returncode == 15, r
        assert h1.show()[0] == "IP address was already used."
        assert FLOAT not in h1.addrs()
        assert "02:00:C6:12:01:02" in h1.log()  # the holder's link address
        assert wait_for(lambda: [e for e in h1.events() if e[0] == "10" and FLOAT in e[1]], 10,
                        what="event 10")

        h1.configure(["h1", "h2"], params={"ping/force": 1})
        assert act(h1).returncode == 0
        assert FLOAT in h1.addrs()
        assert wait_for(lambda: [e for e in h1.events() if e[0] == "11" and FLOAT in e[1]], 10,
                        what="event 11")
    finally:
        os.replace(ping + ".real", ping)


def test_two_servers_starting_the_address_at_once(c, h):
    # Both find it silent and both add it; at most one keeps it, and each one's result
    # says whether it does.
    results = {}
    threads = [threading.Thread(target=lambda s=s: results.update({s.name: act(s).returncode}))
               for s in h]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held = {s.name: FLOAT in s.addrs() for s in h}
    assert sorted(results.values()) in ([0, 15], [15, 15]), results
    assert held == {name: code == 0 for name, code in results.items()}, (results, held)


def test_dynamic_update_mode_reads_the_configuration_being_applied(c, h):
    h1, _ = h
    h1.write("work/cfmgr/up/mox.conf", mox_conf(["h1", "h2"], ip="198.18.1.101",
                                                params={"ping/timeout": 0}))
    assert act(h1, mode="--dactive").returncode == 0
    assert "198.18.1.101" in h1.addrs() and FLOAT not in h1.addrs()
    assert act(h1, mode="--ddeactive").returncode == 0
    assert "198.18.1.101" not in h1.addrs()
    os.unlink(h1.path("work/cfmgr/up/mox.conf"))
    assert act(h1, mode="--dactive").returncode != 0  # nothing being applied


def test_allip_pings_every_server_address(c, h):
    h1, h2 = h
    h2.run(["ip", "addr", "add", "198.18.1.102/24", "dev", "ic1"], check=True)
    h1.configure(["h1", "h2"], params={"ping/allip": 1},
                 server_ips={"h1": FLOAT, "h2": "198.18.1.102"})
    r = act(h1)
    assert r.returncode == 15, r
    assert FLOAT not in h1.addrs()


def test_configured_address_is_never_run_as_a_command(c, h):
    h1, _ = h
    h1.configure(["h1", "h2"], ip=f"{FLOAT};touch /tmp/x")
    assert act(h1).returncode == 29
    assert act(h1, env=fixture_env()).returncode == 29
    assert h1.run(["test", "-e", "/tmp/x"]).returncode == 1


@pytest.mark.parametrize("ip, code", [
    (f"{FLOAT}/33", 31),
    ("2001:2::100/129", 31),
    (f"{FLOAT}/2x", 31),
    (f"{FLOAT}/", 31),
    (f"{FLOAT}/{'2' * 16}", 31),
    (f"{FLOAT}%ic1:10000", 30),
    (f"{FLOAT}%ic1:", 30),
    (f"{FLOAT}%ic1:ab", 30),
    ("fe80::1%ic1/64", 29),
    ("198.19.5.5", 17),  # no interface on its subnet
])
def test_notation_faults(c, h, ip, code):
    h1, _ = h
    h1.configure(["h1", "h2"], ip=ip, params={"ping/timeout": 0})
    r = act(h1)
    assert r.returncode == code, (ip, r)
    assert FLOAT not in h1.addrs()


def test_alias_choice(c, h):
    h1, _ = h
    for n, a in ((0, "198.18.1.101"), (1, "198.18.1.102")):
        h1.run(["ip", "addr", "add", f"{a}/24", "dev", "ic1", "label", f"ic1:{n}"], check=True)
    h1.configure(["h1", "h2"], ip=f"{FLOAT}/24%ic1", params={"ping/timeout": 0})
    assert act(h1).returncode == 0
    assert h1.addrs()[FLOAT] == "ic1:2"
    assert h1.show()[1] == "ic1:2"
    assert act(h1, mode="--deactive").returncode == 0

    h1.configure(["h1", "h2"], ip=f"{FLOAT}%ic1:1", params={"ping/timeout": 0})
    assert act(h1).returncode == 28
    h1.configure(["h1", "h2"], ip=f"{FLOAT}%ic1:7", params={"ping/timeout": 0})
    assert act(h1).returncode == 0
    assert h1.addrs()[FLOAT] == "ic1:7"


def test_twelve_character_interface_runs_out_of_alias_names(c, h):
    h1, _ = h
    name = "abcdefghijkl"
    h1.run(["ip", "link", "add", name, "type", "veth", "peer", "name", "xpeer"], check=True)
    try:
        h1.run(["ip", "link", "set", name, "up"], check=True)
        batch = "".join(f"addr add 198.19.{n // 200}.{n % 200 + 1}/16 dev {name} "
                        f"label {name}:{n}\n" for n in range(100))
        c.exec("h1", ["ip", "-batch", "-"], input=batch, check=True)
        h1.configure(["h1", "h2"], ip=f"198.19.250.1/16%{name}", params={"ping/timeout": 0})
        assert act(h1).returncode == 30
    finally:
        h1.run(["ip", "link", "del", name])


def test_ifconfig_command_path(c, h):
    h1, _ = h
    r = act(h1, env=fixture_env())
    assert r.returncode == 0, r
    calls = h1.fixture_calls()
    assert "-a" in calls, calls
    assert any(call.startswith("ic1:0 198.18.1.100 netmask 255.255.255.0 broadcast "
                               "198.18.1.255 up") for call in calls), calls
    assert h1.addrs()[FLOAT] == "ic1:0"
    r = act(h1, mode="--deactive", env=fixture_env())
    assert r.returncode == 0, r
    assert "ic1:0 down" in h1.fixture_calls()
    assert FLOAT not in h1.addrs()
    # Without the fixture, the host's ifconfig prints the new format: system calls.
    before = len(h1.fixture_calls())
    assert act(h1).returncode == 0
    assert len(h1.fixture_calls()) == before


def test_link_down_removes_the_address(c, h):
    h1, _ = h
    h1.configure(["h1", "h2"], params={"monmii": 1})
    h1.shm("setfree", "fip1", "untouched")
    c.cut("h1", "ic1")
    r = act(h1)
    assert r.returncode == 35, r
    assert h1.show() == ("Detected NIC Link Down.", "untouched")
    assert FLOAT not in h1.addrs()
    c.restore("h1", "ic1")
    h1.configure(["h1", "h2"], params={"monmii": 1, "defmethod": 7})
    r = act(h1)
    assert r.returncode == 36, r
    assert FLOAT not in h1.addrs()


def test_deactivation_checks_still_listed_address(c, h):
    h1, _ = h
    h1.configure(["h1", "h2"], params={"check/ifconfig/error": 1, "check/ifconfig/retry": 1})
    assert act(h1).returncode == 0
    # A fixture that reports the alias as taken down but leaves it.
    os.replace(h1.path("work/fixture/ifconfig"), h1.path("work/fixture/ifconfig-real"))
    h1.write("work/fixture/ifconfig",
             "#!/bin/sh\n[ \"$2\" = down ] && exit 0\n"
             "exec \"$(dirname \"$0\")/ifconfig-real\" \"$@\"\n", 0o755)
    try:
        r = act(h1, mode="--deactive", env=fixture_env())
        assert r.returncode == 24, r
        assert h1.show()[0] == "Internal error. (status=24)"
        h1.configure(["h1", "h2"], params={"check/ifconfig/retry": 1})
        assert act(h1, mode="--deactive", env=fixture_env()).returncode == 0
    finally:
        os.replace(h1.path("work/fixture/ifconfig-real"), h1.path("work/fixture/ifconfig"))


def test_add_and_del_without_a_resource(c, h):
    h1, _ = h
    h1.shm("setfree", "fip1", "")
    r = h1.fip("--add", "-a", "198.18.1.101/24")
    assert r.returncode == 0, r
    assert h1.addrs()["198.18.1.101"] == "ic1:0"
    assert h1.show()[1] == ""
    assert h1.fip("--del", "-a", "198.18.1.101/24").returncode == 0
    assert "198.18.1.101" not in h1.addrs()


@pytest.mark.parametrize("args", [
    ["--active", "-r", "fip1"],
    ["--active", "-r", "fip1", "-g"],
    ["--active", "-r", "-x", "-g", "g1"],
    ["--start", "-r", "fip1", "-g", "g1"],
    ["--add", "-i", "ic1", "-r", "fip1"],
])
def test_invalid_options(c, h, args):
    h1, _ = h
    assert h1.fip(*args).returncode == 4


class TestCheckMode:
    RESULT = "vuvadi/check_result.txt"

    def check(self, h1, *args, **conf):
        h1.write("work/cfmgr/up/mox.conf", mox_conf(["h1", "h2"], **conf))
        os.makedirs(h1.path("vuvadi"), exist_ok=True)
        if os.path.exists(h1.path(self.RESULT)):
            os.unlink(h1.path(self.RESULT))
        r = h1.fip("--test", *args)
        with open(h1.path(self.RESULT)) as f:
            return r.returncode, f.read().splitlines()

    def test_valid_resource(self, h):
        h1, _ = h
        code, lines = self.check(h1, "fip1")
        assert (code, lines) == (0, ["*****START [type : fip][rscname : fip1]",
                                     "I [001] Success in a composition check.",
                                     "*****END [type : fip][rscname : fip1]"])

    @pytest.mark.parametrize("conf, line", [
        ({"ip": f"{FLOAT}/33"}, f"E [008] Subnet mask is invalid. (value={FLOAT}/33)"),
        ({"ip": "198.18.1.300"}, "E [006] IP address is invalid. (value=198.18.1.300)"),
        ({"ip": f"{FLOAT}%ic1:x"}, f"E [007] NIC alias is invalid. (value={FLOAT}%ic1:x)"),
        ({"ip": "/24"}, "E [003] Parameter IP address is empty."),
        ({"params": {"ping/retry": 1000}},
         "E [004] Value of Ping Retry Count is out of range. (value=1000)"),
        ({"params": {"monmii": 2}},
         "E [004] Value of Judge NIC Link Down as Abnormal is out of range. (value=2)"),
        ({"server_ips": {"h2": "fe80::1%ic1/64"}},
         "E [005] Format of FIP address is invalid. (value=fe80::1%ic1/64)"),
    ])
    def test_invalid_values(self, h, conf, line):
        h1, _ = h
        code, lines = self.check(h1, "fip1", **conf)
        assert code == 1
        assert lines[0] == "*****START [type : fip][rscname : fip1]"
        assert line in lines, lines
        assert "I [001] Success in a composition check." not in lines

    def test_arguments_and_comment(self, h):
        h1, _ = h
        code, lines = self.check(h1)
        assert (code, lines) == (1, ["*****START [type : fip][rscname : ]",
                                     "E [002] Invalid argument.",
                                     "*****END [type : fip][rscname : ]"])
        code, lines = self.check(h1, "fip1", comment="x" * 200)
        assert code == 1 and "E [098] Length of Comment is out of range." in lines
