"""Raw HTTP client run inside a simulated server: reads a JSON list of exchanges on
stdin, prints one JSON result per exchange. An exchange opens one connection (from a
chosen source address), sends its segments (waiting for the server to take each one
before the next), then reads until the server closes or `wait` seconds pass. With
"reserved" the connection comes from a port below 1024, as only root's can."""

import json
import socket
import sys
import time


def connect(x):
    family = socket.AF_INET6 if ":" in x["dst"] else socket.AF_INET
    for port in range(1023, 599, -1) if x.get("reserved") else [0]:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((x.get("src", ""), port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(x.get("wait", 5))
            s.connect((x["dst"], x.get("port", 29003)))
            return s
        except OSError:
            s.close()
            if port == 0:
                raise
    raise OSError("no port below 1024")


def exchange(x):
    s = connect(x)
    for seg in x.get("send", []):
        s.sendall(seg.encode("latin-1"))
        if x.get("pause"):
            time.sleep(x["pause"])  # segments apart: the server must resume its scan
    if x.get("shut"):
        s.shutdown(socket.SHUT_WR)
    out, closed = b"", False
    deadline = time.monotonic() + x.get("wait", 5)
    try:
        while time.monotonic() < deadline:
            b = s.recv(65536)
            if not b:
                closed = True
                break
            out += b
            if x.get("until") and x["until"].encode("latin-1") in out:
                break
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    s.close()
    return {"data": out.decode("latin-1"), "closed": closed}


for x in json.load(sys.stdin):
    try:
        print(json.dumps(exchange(x)), flush=True)
    except OSError as e:
        print(json.dumps({"error": str(e)}), flush=True)
