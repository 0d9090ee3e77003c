"""A stand-in for the mirror agent, as far as the web manager's pages ask it: listens on a
loopback port, answers the twelve requests of the mirror and hybrid-disk pages from a JSON
fixture (re-read for every connection), logs each request id with its body fields, and
can delay, never answer, reset, send short, oversize or bad-status results.

Layouts are written here from the protocol's byte offsets, apart from the web manager's
own records. Fixture:
  {"md": {name: {"servers": [state, state], "mdc": n, "sync": [mode, switch, diffflag],
                 "recovery": {...}, "percent": [[server, diff, fs], ...],
                 "size": [[server, dppath, dev_bytes, nmp_bytes], ...]}},
   "hd": {name: {"sync": [...], "mdc": n, "groups": [group, group], "percent": [...],
                 "recovery": {...}}},
   "status": {id: status}, "faults": {id: fault}}
state: {"name", "color", "active", "isolate", "dirty", "mediaerr", "update", "break"}
group: {"name", "cur", "servers": [[name, status], ...], "color", "active", "isolate",
        "dirty", "mediaerr", "dppath", "dev", "nmp", "update", "break"}
fault: "hang", "reset", "short", "delay:SECONDS", "size:N" (a header claiming N bytes),
       "count:N" (request 29/58 count), "block:N" (request 59 first block's count),
       "nonul" (names filling their fields)."""

import argparse
import json
import socket
import struct
import sys
import threading
import time

OK = 0x200000


def text(s, width, nonul=False):
    b = (s or "").encode()
    if nonul:
        return (b * (width // max(len(b), 1) + 1))[:width] if b else b"x" * width
    return b[:width - 1].ljust(width, b"\0")


def be(*ints):
    return struct.pack(">" + "i" * len(ints), *ints)


def size64(v):
    return struct.pack(">II", (v >> 32) & 0xFFFFFFFF, v & 0xFFFFFFFF)


def tm(h, m, s):
    return be(s, m, h) + b"\0" * 32  # tm_sec, tm_min, tm_hour, then the rest of 44 bytes


def cstr(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


class Agent:
    def __init__(self, fixture, log):
        self.fixture_path, self.log_path = fixture, log
        self.lock = threading.Lock()

    def fixture(self):
        with open(self.fixture_path) as f:
            return json.load(f)

    def log(self, line):
        with self.lock, open(self.log_path, "a") as f:
            f.write(line + "\n")

    # ---- request bodies as the agent reads them
    def describe(self, rid, body):
        if rid in (30, 32, 36, 48):
            return [f"mdalias={cstr(body[92:1116])}"]
        if rid in (59, 60):
            return [f"hdalias={cstr(body[92:124])}"]
        if rid == 24:
            action, ignore = struct.unpack(">ii", body[92:100])
            return [f"action={action}", f"ignore={ignore}", f"mdalias={cstr(body[100:1124])}",
                    f"source={cstr(body[1124:1380])}"]
        if rid == 61:
            action, ignore = struct.unpack(">ii", body[92:100])
            return [f"action={action}", f"ignore={ignore}",
                    f"mdalias={body[100:132].rstrip(bytes(1)).decode('latin-1')}",
                    f"source={cstr(body[132:388])}", f"dest={cstr(body[388:644])}"]
        if rid == 54:
            (kind,) = struct.unpack(">i", body[92:96])
            return [f"action={kind}", f"mdalias={cstr(body[96:1120])}",
                    f"server={cstr(body[1120:1376])}"]
        if rid == 56:
            (action,) = struct.unpack(">i", body[1372:1376])
            return [f"mdalias={cstr(body[92:1116])}", f"server={cstr(body[1116:1372])}",
                    f"action={action}"]
        return []

    # ---- result bodies
    def body(self, rid, req, fx, fault):
        nonul = fault == "nonul"
        md, hd = fx.get("md", {}), fx.get("hd", {})
        if rid == 29:
            names = list(md)
            count = int(fault.split(":")[1]) if fault.startswith("count:") else len(names)
            out = be(count) + b"".join(text(n, 1024, nonul) + b"\0" * 16 for n in names)
            return out if fault.startswith("count:") else out.ljust(8332 - 8, b"\0")
        if rid == 58:
            names = list(hd)
            count = int(fault.split(":")[1]) if fault.startswith("count:") else len(names)
            out = be(count) + b"".join(text(n, 32, nonul) + b"\0" * 16 for n in names)
            return out if fault.startswith("count:") else out.ljust(396 - 8, b"\0")
        if rid in (30, 32, 36, 48, 24):
            alias = cstr(req[92:1116] if rid != 24 else req[100:1124])
            d = md.get(alias, hd.get(alias, {}) if rid == 32 else {})  # 32 serves both kinds
        else:
            d = hd.get(cstr(req[100:132] if rid == 61 else req[92:124]), {})
        if rid == 36:
            out = be(0)
            for s in d.get("servers", [{}, {}]):
                out += text(s.get("name"), 256, nonul) + be(
                    s.get("color", 1), s.get("update", 0), s.get("break", 0),
                    s.get("mediaerr", 0), 0, s.get("active", 1), s.get("isolate", 0),
                    s.get("dirty", 0))
            return out + be(d.get("mdc", 0))
        if rid == 48:
            names = [s.get("name") for s in d.get("servers", [{}, {}])]
            mode, switch, diff = d.get("sync", [1, 0, 0])
            return text(names[0], 256, nonul) + text(names[1], 256, nonul) + be(mode, switch, diff)
        if rid == 32:
            out = b""
            for server, diff, fs in d.get("percent", [["", -1, -1], ["", -1, -1]]):
                out += text(server, 256, nonul) + be(diff, fs)
            return out + be(0)
        if rid == 30:
            out = text("", 1024)
            for server, path, dev, nmp in d.get("size", [["", "", 0, 0], ["", "", 0, 0]]):
                out += text(server, 256, nonul) + text(path, 1024, nonul) + size64(dev) + size64(nmp)
            return out
        if rid in (24, 61):
            r = d.get("recovery", {})
            h, m, s = r.get("left", [0, 0, 0])
            return (be(r.get("status", 0)) + text(r.get("source"), 256, nonul) +
                    text(r.get("dest"), 256, nonul) + be(r.get("percent", 0)) + tm(0, 0, 0) +
                    tm(h, m, s) + be(1, 1))
        if rid == 54:
            return b"\0" * 84
        if rid == 56:
            return b""
        if rid == 60:
            mode, switch, diff = d.get("sync", [1, 0, 0])
            out = be(mode, switch, diff)
            for g in d.get("groups", [{}, {}]):
                out += (be(len(g.get("servers", []))) + text(g.get("name"), 256, nonul) +
                        text(g.get("cur"), 256, nonul) + text(g.get("dppath"), 1024, nonul) +
                        be(g.get("update", 0), g.get("break", 0), g.get("color", 1),
                           g.get("isolate", 0), g.get("dirty", 0), g.get("active", 1)) +
                        size64(g.get("dev", 0)) + size64(g.get("nmp", 0)) +
                        be(g.get("mediaerr", 0)) + b"\0" * 16)
            return out + be(d.get("mdc", 0))
        if rid == 59:
            out = b""
            for i, g in enumerate(d.get("groups", [{}, {}])):
                servers = g.get("servers", [])
                count = len(servers)
                if i == 0 and fault.startswith("block:"):
                    count = int(fault.split(":")[1])
                out += text(cstr(req[92:124]), 32) + text(g.get("name"), 256, nonul) + be(count)
                out += b"".join(text(n, 256, nonul) + be(st) for n, st in servers)
            return out.ljust(1112 - 8, b"\0")
        return b""

    def serve(self, conn):
        with conn:
            head = b""
            conn.settimeout(10)
            while len(head) < 92:
                b = conn.recv(92 - len(head))
                if not b:
                    return
                head += b
            size, asked, rid = struct.unpack(">iii", head[12:24])
            req = head
            while len(req) < size:
                b = conn.recv(size - len(req))
                if not b:
                    return
                req += b
            fx = self.fixture()
            fault = fx.get("faults", {}).get(str(rid), "")
            mark = head[:9].rstrip(b"\0").decode("latin-1")
            name = cstr(head[24:89])
            self.log(" ".join([str(rid)] + self.describe(rid, req) +
                              [f"len={size}", f"asked={asked}", f"mark={mark}", f"name={name}"]))
            if fault == "hang":
                while conn.recv(1024):
                    pass
                return
            if fault == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if fault.startswith("delay:"):
                time.sleep(float(fault.split(":")[1]))
            status = int(fx.get("status", {}).get(str(rid), OK))
            body = self.body(rid, req, fx, fault)
            total = 8 + len(body)
            if fault.startswith("size:"):
                total = int(fault.split(":")[1])
            data = struct.pack(">ii", total, status) + body
            if fault == "short":
                data = struct.pack(">ii", 8 + len(body), status) + body[:len(body) // 2]
            conn.sendall(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--fixture", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    agent = Agent(a.fixture, a.log)
    socks = []
    for family, addr in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((addr, a.port))
        except OSError:
            s.close()
            continue
        s.listen(16)
        socks.append(s)

    def accept(s):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=agent.serve, args=(conn,), daemon=True).start()

    for s in socks:
        threading.Thread(target=accept, args=(s,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())
