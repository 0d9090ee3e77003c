"""Simulated servers h1 and h2 on ic1 for the floating IP agent and monitor: their
configuration, the IPC objects the agents find (fip-shm), the event daemon with a
recording alert program, an old-format ifconfig fixture, and a packet-socket reader."""

import json
import os
import time

from mox_harness import INSTALL_PATH, ServerTree, conf, wait_for

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])
FIPSHM = os.path.join(BUILD, "test-bin", "fip-shm")
FIP = f"{INSTALL_PATH}/bin/moxfip"
FIPW = f"{INSTALL_PATH}/bin/moxfipw"
PING = f"{INSTALL_PATH}/bin/moxping"
FIXTURE_DIR = f"{INSTALL_PATH}/work/fixture"   # holds the ifconfig fixture
FLOAT = "198.18.1.100"

# Stands in for the event daemon's alert program: one line "ID MESSAGE" per event.
ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/events.log"
"""

# ifconfig of the old output format, applying changes with ip; records its calls, and
# hangs while the file "hang" lies beside it.
IFCONFIG = r"""#!/usr/bin/python3
import ipaddress, json, os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
while os.path.exists(os.path.join(here, "hang")):
    time.sleep(0.2)
a = sys.argv[1:]
def ip(*args):
    sys.exit(subprocess.run(["ip", *args]).returncode)
if a in ([], ["-a"]):
    for link in json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True).stdout):
        if link["ifname"] == "lo":
            continue
        labels = {}
        for i in link.get("addr_info", []):
            if i["family"] == "inet":
                labels.setdefault(i.get("label", link["ifname"]), []).append(i)
        labels.setdefault(link["ifname"], [])
        for label, v4 in labels.items():
            print(f"{label:<10}Link encap:Ethernet  HWaddr {link['address']}  ")
            for i in v4[:1]:
                net = ipaddress.ip_network(f"{i['local']}/{i['prefixlen']}", strict=False)
                print(f"          inet addr:{i['local']}  Bcast:{net.broadcast_address}"
                      f"  Mask:{net.netmask}")
            if label == link["ifname"]:
                for i in link.get("addr_info", []):
                    if i["family"] == "inet6":
                        print(f"          inet6 addr: {i['local']}/{i['prefixlen']} Scope:x")
            print("          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1")
            print()
    sys.exit(0)
elif len(a) == 2 and a[1] == "down":
    for link in json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True).stdout):
        for i in link.get("addr_info", []):
            if i.get("label") == a[0]:
                ip("addr", "del", f"{i['local']}/{i['prefixlen']}", "dev", link["ifname"])
    sys.exit(1)
elif len(a) == 3 and a[1] in ("add", "del"):
    ip("-6", "addr", a[1], a[2], "dev", a[0])
elif len(a) == 7 and a[2] == "netmask" and a[4] == "broadcast" and a[6] == "up":
    dev = a[0].split(":")[0]
    plen = ipaddress.ip_network(f"0.0.0.0/{a[3]}").prefixlen
    ip("addr", "add", f"{a[1]}/{plen}", "broadcast", a[5], "dev", dev, "label", a[0])
sys.exit(2)
"""

# Reads ARP frames on ic1 for the given seconds: one line "OP SPA SHA" each.
CAPTURE = r"""
import os, socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind(("ic1", 0))
s.settimeout(0.2)
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[1])
stop = sys.argv[2]
while time.monotonic() < end:
    if os.path.exists(stop):  # frames in flight still arrive within a second
        end = min(end, time.monotonic() + 1)
        os.unlink(stop)
    try:
        f = s.recv(2048)
    except socket.timeout:
        continue
    a = f[14:]
    op = int.from_bytes(a[6:8], "big")
    sha = ":".join(f"{b:02x}" for b in a[8:14])
    spa = ".".join(str(b) for b in a[14:18])
    print(op, spa, sha, flush=True)
"""


def elements(settings):
    """{"mount/point": "/x", "mount/option": "rw"} -> <mount><point>/x</point><option>rw</option></mount>."""
    return conf.fields(settings, sep="/")


def mox_conf(servers, ip=FLOAT, params=None, server_ips=None, mon=None, comment="floating"):
    params = dict(params or {})
    body = elements({"ip": ip, **params})
    per_server = "".join(f'<server name="{s}"><parameters><ip>{a}</ip></parameters></server>'
                         for s, a in (server_ips or {}).items())
    srv = "".join(f'<server name="{s}"><priority>{i}</priority></server>'
                  for i, s in enumerate(servers))
    mon = dict({"target": "fip1", "parameters/monmii": 0, "parameters/defmethod": 0},
               **(mon or {}))
    fipw = elements(mon)
    return ('<?xml version="1.0"?>\n<root><cluster><name>c1</name></cluster>'
            f'{srv}<resource><types name="fip"/><fip name="fip1"><comment>{comment}</comment>'
            f"<parameters>{body}</parameters>{per_server}</fip></resource>"
            f'<monitor><types name="fipw"/><fipw name="fipw1">{fipw}</fipw></monitor>'
            "</root>\n")


class FipServer(ServerTree):
    def prepare(self, servers):
        self.configure(servers)
        self.write("bin/moxalert", ALERT, 0o755)
        self.write("work/fixture/ifconfig", IFCONFIG, 0o755)
        if not self.pids("moxevent"):
            self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent")
        self.shm("setup", "g1", "fip1", "fipw1")

    def configure(self, servers, **kw):
        self.servers = servers
        self.write("etc/mox.conf", mox_conf(servers, **kw))

    def shm(self, *args):
        r = self.run([FIPSHM, *args])
        assert r.returncode == 0, f"fip-shm {args}: {r.stdout}{r.stderr}"
        return r.stdout

    def show(self):
        out = dict(line.split("=", 1) for line in self.shm("show", "g1", "fip1").splitlines())
        return out["descript"], out["free"]

    def mon_descript(self):
        return self.shm("mon", "fipw1").strip().split("=", 1)[1]

    def fip(self, *args, env=None):
        argv = [FIP, *args] if env is None else ["env", *env, FIP, *args]
        return self.run(argv, timeout=120)

    def fipw(self, env=None):
        argv = [FIPW, "--monitor", "-n", "fipw1"]
        return self.run(argv if env is None else ["env", *env, *argv], timeout=120)

    def addr_info(self, family="-4"):
        r = self.run(["ip", "-j", family, "addr", "show", "dev", "ic1"], check=True)
        return [i for link in json.loads(r.stdout or "[]") for i in link.get("addr_info", [])]

    def addrs(self, family="-4"):
        """{address: label} of ic1 (IPv6 addresses map to the interface name)."""
        return {i["local"]: i.get("label", "ic1") for i in self.addr_info(family)}

    def events(self):
        try:
            with open(self.path("work/events.log")) as f:
                return [line.split(" ", 1) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def log(self, module="fip"):
        try:
            with open(self.path(f"log/{module}.log.cur"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def fixture_calls(self):
        try:
            with open(self.path("work/fixture/calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def reset(self, base):
        """Only the server's own addresses on ic1, no fixture state, no events."""
        for fam in ("-4", "-6"):
            for i in self.addr_info(fam):
                if i["local"] != base and not i["local"].startswith("fe80"):
                    self.run(["ip", fam, "addr", "del", f"{i['local']}/{i['prefixlen']}",
                              "dev", "ic1"])
        for f in ("work/events.log", "work/fixture/calls", "work/fixture/hang"):
            if os.path.exists(self.path(f)):
                os.unlink(self.path(f))
        self.configure(self.servers)


def fixture_env():
    return [f"PATH={FIXTURE_DIR}:/usr/sbin:/usr/bin:/sbin:/bin"]


def capture(c, server, seconds):
    """ARP frames seen on the server's ic1 ("op sender-ip sender-mac" lines) for at most
    `seconds`, or until a second after stop_capture."""
    stop = f"/tmp/arpcap.{os.getpid()}.{time.monotonic_ns()}.stop"
    job = c.start(server, ["python3", "-c", CAPTURE, str(seconds), stop], name="arpcap")
    job.stop_file, job.server = stop, server
    wait_for(lambda: "ready" in job.output(), 10, what="capture ready")
    return job


def stop_capture(c, job):
    c.exec(job.server, ["touch", job.stop_file], check=True)

