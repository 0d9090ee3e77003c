"""Simulated servers for the virtual IP agent and the resident address monitors: s1 and
s2 hold the virtual address, s3 is their neighbour, with bird as a RIP router and named
as a DNS server with a dynamic zone. Configuration builders, the IPC objects (addr-shm),
the event daemon with a recording alert program, and a packet reader on a link."""

import json
import os
import time

from mox_harness import INSTALL_PATH, ServerTree, conf, wait_for

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
ADDRSHM = os.path.join(BUILD, "test-bin", "addr-shm")
BIN = f"{INSTALL_PATH}/bin"
VIP = "198.18.1.105"
ZONE = "example.test"
KEY_SECRET = "c2VjcmV0LWRkbnMta2V5LWZvci10ZXN0cw=="

ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/events.log"
"""

# Frames on a link for the given seconds: "TIME KIND HEX" per frame, KIND "arp" or "udp"
# (the UDP payload of the port), until the stop file appears (and a second more).
CAPTURE = r"""
import os, socket, struct, sys, time
dev, seconds, stop, port = sys.argv[1], float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind((dev, 0))
s.settimeout(0.2)
print("ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    if os.path.exists(stop):
        end = min(end, time.monotonic() + 1)
        os.unlink(stop)
    try:
        f, addr = s.recvfrom(4096)
    except socket.timeout:
        continue
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    t = time.monotonic()
    etype = int.from_bytes(f[12:14], "big")
    if etype == 0x0806:
        print(f"{t:.3f} arp {f.hex()}", flush=True)
    elif etype == 0x0800 and f[23] == 17:
        ihl = (f[14] & 15) * 4
        udp = f[14 + ihl:]
        dport = int.from_bytes(udp[2:4], "big")
        if port in (0, dport):
            src = ".".join(str(b) for b in f[26:30])
            dst = ".".join(str(b) for b in f[30:34])
            sport = int.from_bytes(udp[0:2], "big")
            print(f"{t:.3f} udp {src}:{sport}>{dst}:{dport} {udp[8:].hex()}", flush=True)
    elif etype == 0x86dd and f[20] == 17:
        udp = f[54:]
        dport = int.from_bytes(udp[2:4], "big")
        if port in (0, dport):
            print(f"{t:.3f} udp6 -:{dport} {udp[8:].hex()}", flush=True)
"""

BIRD_CONF = """log stderr all;
router id 198.18.1.3;
protocol device { scan time 1; }
protocol rip rip4 {
    ipv4 { import all; export none; };
    interface "ic1" { version %(version)s; update time 5; timeout time 30; };
}
# The announcer's RIPng leaves with hop limit 1 (IPV6_MULTICAST_HOPS): bird's check of
# 255 is turned off.
protocol rip ng rip6 {
    ipv6 { import all; export none; };
    interface "ic1" { update time 5; timeout time 30; ttl security off; };
}
"""

NAMED_CONF = """options {
    directory "%(dir)s";
    pid-file "%(dir)s/named.pid";
    listen-on port 53 { any; };
    listen-on-v6 { none; };
    recursion no;
    dnssec-validation no;
    allow-query { any; };
};
controls { };
key "name" { algorithm hmac-sha256; secret "%(secret)s"; };
zone "%(zone)s" {
    type master;
    file "%(dir)s/zone.db";
    allow-update { key "name"; };
};
"""

ZONE_DB = """$TTL 60
@ IN SOA ns.%(zone)s. admin.%(zone)s. 1 60 60 600 60
@ IN NS ns.%(zone)s.
ns IN A 198.18.1.3
"""


def vip_resource(name="vip1", params=None, servers=None):
    p = {"ip": VIP, "ifname": "ic1", "protocol": "RIPver2", "multicast/dstaddr": "224.0.0.9",
         "multicast/srcaddr": "198.18.1.1", "multicast/interval": 1,
         "ping/timeout": 0, "arp/retry": 0, **(params or {})}
    per = "".join(f'<server name="{s}"><parameters>{conf.fields(v, sep="/")}</parameters></server>'
                  for s, v in (servers or {}).items())
    return (f'<vip name="{name}"><comment>virtual</comment>'
            f'<parameters>{conf.fields(p, sep="/")}</parameters>{per}</vip>')


def ddns_resource(name="ddns1", params=None):
    p = {"dnsserver/name": "198.18.1.3", "dnsserver/keyname": "hmac-sha256:name",
         "dnsserver/keyvalue": KEY_SECRET, "host/ddnsname": f"h1.{ZONE}",
         "host/ip": "198.18.1.1", **(params or {})}
    return f'<ddns name="{name}"><parameters>{conf.fields(p, sep="/")}</parameters></ddns>'


def monitor(type_, name, obj, way=1, interval=1, timeout=10, margin=1, params=None):
    p = {"object": obj, **(params or {})}
    return (f'<{type_} name="{name}"><polling><interval>{interval}</interval>'
            f"<timeout>{timeout}</timeout></polling><margin>{margin}</margin>"
            f"<way><start>{way}</start></way>"
            f'<parameters>{conf.fields(p, sep="/")}</parameters></{type_}>')


def mox_conf(servers, resources="", monitors=""):
    srv = "".join(f'<server name="{s}"><priority>{i}</priority></server>'
                  for i, s in enumerate(servers))
    return ('<?xml version="1.0"?>\n<root><cluster><name>c1</name></cluster>'
            f'{srv}<resource><types name="vip"/><types name="ddns"/>{resources}</resource>'
            f'<monitor><types name="vipw"/><types name="ddnsw"/>{monitors}</monitor>'
            "</root>\n")


class AddrServer(ServerTree):
    def prepare(self):
        self.configure()
        self.write("bin/moxalert", ALERT, 0o755)
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{BIN}/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.shm("setup")

    def configure(self, servers=("s1", "s2"), **kw):
        self.write("etc/mox.conf", mox_conf(servers, **kw))

    def shm(self, *args):
        r = self.run([ADDRSHM, *args])
        assert r.returncode == 0, f"addr-shm {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def row(self, type_, name):
        return dict(line.split("=", 1) for line in self.shm("show", type_, name).splitlines())

    def log(self, module):
        return self.read(f"log/{module}.log.cur")

    def clear_log(self, module):
        self.write(f"log/{module}.log.cur", "")

    def addrs(self, dev="ic1", family="-4"):
        r = self.run(["ip", "-j", family, "addr", "show", "dev", dev], check=True)
        return {i["local"]: i.get("label", dev)
                for link in json.loads(r.stdout or "[]") for i in link.get("addr_info", [])}

    def events(self):
        return [line.split(" ", 1) for line in self.read("work/events.log").splitlines()]


def capture(c, server, seconds, port=0, dev="ic1"):
    stop = f"/tmp/cap.{os.getpid()}.{time.monotonic_ns()}.stop"
    job = c.start(server, ["python3", "-c", CAPTURE, dev, str(seconds), stop, str(port)],
                  name="capture")
    job.stop_file, job.server = stop, server
    wait_for(lambda: "ready" in job.output(), 10, what="capture ready")
    return job


def captured(c, job):
    """The capture's lines once it has ended: [(time, kind, fields...)]."""
    c.exec(job.server, ["touch", job.stop_file], check=True)
    job.wait(20)
    return [line.split(" ") for line in job.output().splitlines()[1:] if line.strip()]


class Neighbour:
    """bird and named in s3."""

    def __init__(self, c, name="s3"):
        self.c, self.name = c, name
        self.tree = ServerTree(c, name)
        self.bird = self.named = None

    def start_bird(self, version=2):
        self.stop_bird()
        self.tree.write("work/bird.conf", BIRD_CONF % {"version": version})
        self.bird = self.c.start(self.name, ["bird", "-f", "-c", f"{INSTALL_PATH}/work/bird.conf",
                                             "-s", "/tmp/bird.ctl", "-P", "/tmp/bird.pid"],
                                 name="bird")
        wait_for(lambda: self.birdc("show", "status").returncode == 0, 20, what="bird up")

    def stop_bird(self):
        if self.bird is not None and self.bird.running():
            self.c.exec(self.name, "kill $(cat /tmp/bird.pid)")
            self.bird.wait(20)
        self.bird = None

    def birdc(self, *args):
        return self.c.exec(self.name, ["birdc", "-s", "/tmp/bird.ctl", *args])

    def routes(self, protocol="rip4"):
        """The RIP (or, with "rip6", RIPng) routes bird holds: {prefix: next hop}."""
        out = {}
        for line in self.birdc("show", "route", "protocol", protocol).stdout.splitlines():
            parts = line.split()
            if parts and "/" in parts[0]:
                out[parts[0]] = None
                last = parts[0]
            if "via" in parts:
                out[last] = parts[parts.index("via") + 1]
        return out

    def start_named(self):
        d = f"{INSTALL_PATH}/work/named"
        self.tree.write("work/named/named.conf",
                        NAMED_CONF % {"dir": d, "secret": KEY_SECRET, "zone": ZONE})
        self.tree.write("work/named/zone.db", ZONE_DB % {"zone": ZONE})
        self.named = self.c.start(self.name, ["named", "-g", "-c", f"{d}/named.conf"],
                                  name="named")
        wait_for(lambda: self.dig("ns") == ["198.18.1.3"], 30, what="named up")

    def dig(self, host, rtype="A"):
        r = self.c.exec(self.name, ["dig", "+short", "@198.18.1.3", f"{host}.{ZONE}", rtype])
        return r.stdout.split()

    def nsupdate(self, text):
        r = self.c.exec(self.name, ["nsupdate", "-y", f"hmac-sha256:name:{KEY_SECRET}"],
                        input=f"server 198.18.1.3\n{text}\nsend\n")
        assert r.returncode == 0, r
