"""moxvip inside simulated servers s1 and s2 on ic1 and ic2: the address on its named
interface and alias, the gratuitous ARP frames seen by the peer, an interface without an
IPv4 address, the notation and alias faults, the link check, and the configuration check
of the routing settings."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server/monitor/addrd/test"))
from addrworld import BIN, INSTALL_PATH, VIP, AddrServer, capture, captured, vip_resource  # noqa: E402
from mox_harness import cluster  # noqa: E402

S1_MAC = {"ic1": "0200c6120101", "ic2": "0200c6120201"}


@pytest.fixture(scope="module")
def c():
    with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:
        yield c


@pytest.fixture(scope="module")
def s1(c):
    s = AddrServer(c, "s1")
    s.prepare()
    s.shm("rsc", "g1", "vip", "vip1")
    return s


@pytest.fixture
def h(c, s1):
    yield s1
    c.restore("s1", "ic1")
    for dev in ("ic1", "ic2"):
        base = c.address("s1", dev)
        r = s1.run(["ip", "-j", "-4", "addr", "show", "dev", dev], check=True)
        for i in json.loads(r.stdout or "[]")[0].get("addr_info", []):
            if i["local"] != base:
                s1.run(["ip", "addr", "del", f"{i['local']}/{i['prefixlen']}", "dev", dev])
        if base not in s1.addrs(dev):
            s1.run(["ip", "addr", "add", f"{base}/24", "dev", dev], check=True)


def vip(s, *args, mode="--active"):
    return s.run([f"{BIN}/moxvip", mode, "-r", "vip1", "-g", "g1", *args], timeout=120)


def configure(s, **params):
    s.configure(resources=vip_resource(params=params))


def descript(s):
    return s.shm("rscdesc", "g1", "vip", "vip1").rstrip("\n")


def arp_replies(lines, mac):
    """(time, frame) of the ARP replies announcing VIP from `mac`."""
    ip = bytes(int(x) for x in VIP.split(".")).hex()
    want = "ffffffffffff" + mac + "0806" + "0001" "0800" "06" "04" "0002" + mac + ip + mac + ip
    return [(float(t), f) for t, kind, f in lines if kind == "arp" and f.startswith(want)]


def test_activation_announces_on_the_named_interface(c, h):
    configure(h, **{"arp/retry": 3})
    cap = capture(c, "s2", 60)
    r = vip(h)
    assert r.returncode == 0, r
    assert h.addrs()[VIP] == "ic1:0"
    assert descript(h) == "Success."
    replies = arp_replies(captured(c, cap), S1_MAC["ic1"])
    assert len(replies) == 3, replies
    assert all(len(f) == 120 and f[84:] == "0" * 36 for _, f in replies)  # 60 bytes, padded
    gaps = [b[0] - a[0] for a, b in zip(replies, replies[1:])]
    assert all(0.8 <= g <= 2.5 for g in gaps), gaps
    r = vip(h, mode="--deactive")
    assert r.returncode == 0, r
    assert VIP not in h.addrs()


def test_interface_without_an_ipv4_address_gets_the_default_mask_and_its_own_mac(c, h):
    h.run(["ip", "addr", "del", f"{c.address('s1', 'ic2')}/24", "dev", "ic2"], check=True)
    configure(h, ip="198.18.2.105", ifname="ic2", **{"arp/retry": 1})
    cap = capture(c, "s2", 30, dev="ic2")
    r = vip(h)
    assert r.returncode == 0, r
    r = h.run(["ip", "-j", "-4", "addr", "show", "dev", "ic2"], check=True)
    assert '"local":"198.18.2.105","prefixlen":24' in r.stdout.replace(" ", ""), r.stdout
    assert "Not found vip interface. [IF: ic2]" in h.log("vip")
    ip = "c6120269"
    frames = [f for _, kind, f in captured(c, cap) if kind == "arp" and ip in f]
    assert frames and all(f[12:24] == S1_MAC["ic2"] for f in frames), frames


@pytest.mark.parametrize("params, taken, code, alias", [
    ({"ip": f"{VIP}/33"}, [], 31, None),
    ({"ip": f"{VIP}/"}, [], 31, None),
    ({"ip": f"{VIP}/2x"}, [], 31, None),
    ({"ip": f"{VIP}%ic1"}, [], 29, None),
    ({"ifname": "ic1:5"}, ["ic1:5"], 28, None),
    ({"ifname": "ic1:7"}, ["ic1:5"], 0, "ic1:7"),
    ({"ip": f"{VIP}/24"}, ["ic1:0", "ic1:1"], 0, "ic1:2"),
    ({"ifname": ""}, [], 17, None),
])
def test_notation_and_alias_choice(c, h, params, taken, code, alias):
    for n, label in enumerate(taken):
        h.run(["ip", "addr", "add", f"198.18.1.{120 + n}/24", "dev", "ic1", "label", label],
              check=True)
    configure(h, **params)
    r = vip(h)
    assert r.returncode == code, (params, r)
    if alias is None:
        assert VIP not in h.addrs()
    else:
        assert h.addrs()[VIP] == alias
        assert vip(h, mode="--deactive").returncode == 0
        assert VIP not in h.addrs()


def test_link_down_takes_the_address_back(c, h):
    configure(h, monmii=1)
    c.cut("s1", "ic1")
    r = vip(h)
    assert r.returncode == 34, r
    assert descript(h) == "Detected NIC Link Down."
    assert VIP not in h.addrs()
    c.restore("s1", "ic1")
    configure(h, monmii=1, defmethod=7)
    r = vip(h)
    assert r.returncode == 35, r
    assert VIP not in h.addrs()


class TestCheckMode:
    RESULT = "vuvadi/check_result.txt"

    def check(self, s, params=None, servers=None):
        s.write("work/cfmgr/up/mox.conf", __import__("addrworld").mox_conf(
            ["s1", "s2"], resources=vip_resource(params=params, servers=servers)))
        os.makedirs(s.path("vuvadi"), exist_ok=True)
        if os.path.exists(s.path(self.RESULT)):
            os.unlink(s.path(self.RESULT))
        r = s.run([f"{BIN}/moxvip", "--test", "vip1"])
        return r.returncode, s.read(self.RESULT).splitlines()

    def test_valid_resource(self, h):
        per = {"s1": {"multicast/srcaddr": "198.18.1.1"}, "s2": {"multicast/srcaddr": "198.18.1.2"}}
        code, lines = self.check(h, {"protocol": "RIPver2,RIPngver1"}, per)
        assert (code, lines) == (0, ["*****START [type : vip][rscname : vip1]",
                                     "I [001] Success in a composition check.",
                                     "*****END [type : vip][rscname : vip1]"])

    @pytest.mark.parametrize("params, expect", [
        ({"protocol": "RIPver2, RIPngver1"}, ["E [010] Remove top blank. (value= RIPngver1)"]),
        ({"protocol": "RIPver2,"}, ["E [009] Routing Protocol is not set."]),
        ({"protocol": "ripver2"}, ["E [012] Routing Protocol is invalid. (value=ripver2)"]),
        ({"multicast/interval": 0}, ["E [004] Value of Send Interval is out of range. (value=0)"]),
        ({"multicast/interval": 31},
         ["E [004] Value of Send Interval is out of range. (value=31)"]),
        ({"ip": f"{VIP}%ic1"}, [f"E [006] IP address is invalid. (value={VIP}%ic1)"]),
        ({"ip": f"{VIP}/-1"}, [f"E [008] Subnet mask is invalid. (value={VIP}/-1)"]),
        ({"multicast/dstaddr": ""}, ["E [003] Parameter Destination IP Address is empty."]),
    ])
    def test_invalid_values(self, h, params, expect):
        per = {"s1": {"multicast/srcaddr": "198.18.1.1"}, "s2": {"multicast/srcaddr": "198.18.1.2"}}
        code, lines = self.check(h, params, per)
        assert code == 1
        assert [line for line in lines if line.startswith("E ")] == expect, lines

    def test_source_address_required_for_each_server_once(self, h):
        code, lines = self.check(h)
        assert code == 1
        assert [line for line in lines if line.startswith("E ")] == [
            "E [013] Parameter Source IP Address is required for each server."], lines


def test_old_ifconfig_with_a_long_link_address_is_refused(c, h):
    # The old output format with a 20-byte address, as an InfiniBand interface shows it.
    h.write("work/fixture/ifconfig", "#!/bin/sh\n"
            "echo 'ic1       Link encap:UNSPEC  HWaddr "
            + ":".join(["a0"] * 20) + "'\n"
            "echo '          inet addr:198.18.1.1  Bcast:198.18.1.255  Mask:255.255.255.0'\n",
            0o755)
    configure(h)
    r = h.run(["env", f"PATH={INSTALL_PATH}/work/fixture:/usr/sbin:/usr/bin:/sbin:/bin",
               f"{BIN}/moxvip", "--active", "-r", "vip1", "-g", "g1"])
    assert r.returncode == 18, r
    assert descript(h) == "Internal error. (status=18)"
    assert VIP not in h.addrs()
