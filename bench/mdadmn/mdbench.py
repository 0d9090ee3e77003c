"""What the mirror benches share: agent requests built as the library sends them, a client
that times them from inside a simulated server (one connection per exchange, as the
connector makes them), a plain TCP server answering the same sizes, and figures."""

import json
import os
import statistics
import struct
import sys

sys.path.insert(0, os.path.join(os.environ["MOX_SOURCE_DIR"], "server", "mirror", "c", "common",
                                 "test"))

AGENT_PORT = 29004
PLAIN_PORT = 29099
NAMES = {12: "agentCmdReadBitmapData", 69: "agentCmdGetNmpOkStatus"}


def request(rid, result_size, *ints):
    """An agent request: the 92-byte header, then big-endian integers."""
    body = struct.pack(f">{len(ints)}i", *ints)
    head = bytearray(92)
    head[0:7] = b"Agt1.02"
    head[12:24] = struct.pack(">iii", 92 + len(body), result_size, rid)
    name = NAMES.get(rid, "").encode()
    head[24:24 + len(name)] = name
    return bytes(head) + body


# Inside a server: CLIENT HOST PORT REQUEST_HEX ANSWER_BYTES COUNT CLIENTS SECONDS [STEP_AT].
# COUNT sequential exchanges (each its own connection, the whole answer read), then CLIENTS
# processes exchanging for SECONDS; prints the latencies' figures and the rate as JSON. With
# STEP_AT the 32-bit word at that offset of the request counts up from its value (a piece
# number), exchange by exchange. The sequential answers' status words (bytes 4-7) are counted.
CLIENT = r"""
import json, os, socket, struct, sys, time
host, port, req, size, count, clients, seconds = sys.argv[1:8]
port, req, size, count, clients, seconds = (int(port), bytes.fromhex(req), int(size),
                                            int(count), int(clients), float(seconds))
step_at = int(sys.argv[8]) if len(sys.argv) > 8 else None
first = struct.unpack_from(">i", req, step_at)[0] if step_at is not None else 0

def once(i):
    r = req
    if step_at is not None:
        r = bytearray(req)
        struct.pack_into(">i", r, step_at, first + i)
    s = socket.create_connection((host, port))
    s.sendall(r)
    got = b""
    while len(got) < size:
        b = s.recv(65536)
        if not b:
            raise SystemExit(f"answer short: {len(got)} of {size} bytes")
        got += b
    s.close()
    return struct.unpack_from(">i", got, 4)[0]

lat, statuses = [], {}
start = time.monotonic()
for i in range(count):
    t = time.monotonic()
    st = "0x%x" % once(i)
    statuses[st] = statuses.get(st, 0) + 1
    lat.append(time.monotonic() - t)
total = time.monotonic() - start
done = 0
if clients:
    pipes = []
    for _ in range(clients):
        rd, wr = os.pipe()
        if os.fork() == 0:
            n, end = 0, time.monotonic() + seconds
            while time.monotonic() < end:
                once(0)
                n += 1
            os.write(wr, str(n).encode())
            os._exit(0)
        os.close(wr)
        pipes.append(rd)
    for rd in pipes:
        done += int(os.read(rd, 64) or b"0")
    while True:
        try:
            os.wait()
        except ChildProcessError:
            break
lat.sort()
ms = lambda v: round(v * 1000, 3)
print(json.dumps({"total_ms": ms(total), "p50_ms": ms(lat[len(lat) // 2]) if lat else 0,
                  "p99_ms": ms(lat[min(len(lat) - 1, len(lat) * 99 // 100)]) if lat else 0,
                  "per_s": round(done / seconds, 1) if clients else 0,
                  "statuses": statuses}))
"""

# Inside a server: PLAIN ADDRESS PORT ASKED ANSWERED. A thread per connection reads ASKED
# bytes and answers ANSWERED zero bytes, then closes, as the agent does.
PLAIN = r"""
import socket, sys, threading
addr, port, asked, answered = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
reply = bytes(answered)
def serve(c):
    got = 0
    while got < asked:
        b = c.recv(65536)
        if not b:
            break
        got += len(b)
    c.sendall(reply)
    c.close()
s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((addr, port))
s.listen(128)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def exchanges(c, server, host, port, req, answer, count, clients=0, seconds=0.0, step_at=None):
    args = ["python3", "-c", CLIENT, host, str(port), req.hex(), str(answer), str(count),
            str(clients), str(seconds)] + ([str(step_at)] if step_at is not None else [])
    r = c.exec(server, args, timeout=600, check=True)
    return json.loads(r.stdout)


def plain_server(c, server, address, asked, answered, port=PLAIN_PORT):
    """A plain TCP server in the server answering `answered` bytes to `asked`; its Job."""
    from mox_harness import wait_for
    job = c.start(server, ["python3", "-c", PLAIN, address, str(port), str(asked),
                           str(answered)], name=f"plain{port}")
    wait_for(lambda: "listening" in job.output(), 20, what="the plain TCP server")
    return job


def stop(job):
    job.popen.kill()
    job.popen.wait()


def figures(values):
    values = sorted(values)
    return {"min": round(values[0], 3), "median": round(statistics.median(values), 3),
            "max": round(values[-1], 3), "runs": len(values)}


def rss_kib(node, pid):
    text = node.run(["cat", f"/proc/{pid}/status"], check=True).stdout
    return {k: int(v.split()[0]) for k, v in (line.split(":", 1) for line in text.splitlines())
            if k in ("VmRSS", "VmHWM")}


def show(result):
    print(json.dumps(result, indent=1))


# Inside a server: TIMER RUNS ARGV...: the command's wall time in ms, RUNS times, as JSON
# with each run's exit status.
TIMER = r"""
import json, subprocess, sys, time
runs, argv = int(sys.argv[1]), sys.argv[2:]
out = []
for _ in range(runs):
    t = time.monotonic()
    r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out.append([(time.monotonic() - t) * 1000, r.returncode])
print(json.dumps(out))
"""


def timed(c, server, runs, argv, timeout=600):
    """[(ms, exit status)] of `runs` runs of argv inside the server."""
    r = c.exec(server, ["python3", "-c", TIMER, str(runs), *argv], timeout=timeout, check=True)
    return [tuple(x) for x in json.loads(r.stdout)]
