"""A client of mirkern-sim's socket (sim_proto.h), for the cluster tests."""

import os
import socket
import struct
import tempfile

MAGIC = 0x31534B4D
OP_CONTROL, OP_READ, OP_WRITE, OP_PROC, OP_FAULT, OP_CLOCK, OP_UNLOAD = range(1, 8)
OK = 0x800000
MAX_PAYLOAD = 1 << 20
PG_DRIVER_MAGIC = 0x786F6D


class Sim:
    """One connection to a simulator. The socket may lie deep in a server's tree: it is
    reached through a short symbolic link, as a socket path must be short."""

    def __init__(self, path):
        self._dir = tempfile.mkdtemp(prefix="mks")
        self._link = os.path.join(self._dir, "s")
        os.symlink(path, self._link)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # a write's 1 MiB leaves in one go, not in five rounds of the default buffer
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, MAX_PAYLOAD)
        self.sock.settimeout(60)
        self.sock.connect(self._link)

    def close(self):
        self.sock.close()
        os.unlink(self._link)
        os.rmdir(self._dir)

    def _recv(self, n):
        data = bytearray(n)
        view, got = memoryview(data), 0
        while got < n:
            part = self.sock.recv_into(view[got:])
            if not part:
                raise ConnectionError("simulator hung up")
            got += part
        return bytes(data)

    def request(self, op, minor=0, cmd=0, arg=0, payload=b"", fds=()):
        numbers = b"".join(struct.pack("<i", n) for n, _ in fds)
        head = struct.pack("<IIiIqII", MAGIC, op, minor, cmd, arg, len(fds), len(payload))
        # The request leaves whole before its answer is read: a simulator that answers an
        # unload ends at once, and a send after that (even of nothing) fails with EPIPE.
        # The payload (up to 1 MiB) follows the header as it is, without a joined copy.
        message = head + numbers
        sent = socket.send_fds(self.sock, [message], [fd for _, fd in fds]) if fds else 0
        if sent < len(message):
            self.sock.sendall(message[sent:])
        if payload:
            self.sock.sendall(payload)
        magic, result, length, _ = struct.unpack("<IiII", self._recv(16))
        assert magic == MAGIC
        return result, self._recv(length)

    def control(self, minor, cmd, record, fds=()):
        """The call's own result and the record as the driver left it."""
        return self.request(OP_CONTROL, minor, cmd, 0, record, fds)

    def proc(self, name):
        result, text = self.request(OP_PROC, payload=name.encode())
        return text.decode() if result == 0 else None

    def write(self, minor, sector, data):
        return self.request(OP_WRITE, minor, 0, sector, data)[0]

    def read(self, minor, sector, length):
        return self.request(OP_READ, minor, length, sector)


def word(record, offset=0):
    return struct.unpack_from("<i", record, offset)[0]


def network_info(interval=100, cachenum=256):
    return struct.pack("<10i", 0, PG_DRIVER_MAGIC, interval, cachenum, 0, 0, 0, 0, 1, 0)


def nmp_init(dp_rdev, cp_rdev, path, cp_fd, dp_fd, sync_mode=1, own=(198, 18, 1, 1),
             peer=(198, 18, 1, 2), ack_timeout=100, send_queue_size=0, hb=(10, 2, 8),
             keepalive=(30, 3, 1), mdcs=None, band_limit=0, ports=(29051, 29031, 29071),
             connect_timeout=10):
    """Call 102's record, as the function library fills it: one MDC (own, peer) in 1204
    bytes, or the MDCs of `mdcs` ((own, peer) pairs), 36 bytes for each one more. `hb` is
    hb_interval, hb_recv_timeout, hb_recv_retry; `keepalive` time, probes, interval;
    `band_limit` KB/s (0: none); `ports` the data, HB and ACK2 ports; `connect_timeout`
    seconds."""
    mdcs = mdcs or [(own, peer)]
    r = bytearray(1204 + 36 * (len(mdcs) - 1))
    struct.pack_into("<ii", r, 0, 0, PG_DRIVER_MAGIC)
    struct.pack_into("<HHHHH", r, 8, os.major(dp_rdev), os.minor(dp_rdev), os.major(cp_rdev),
                     os.minor(cp_rdev), ports[0])
    struct.pack_into("<i", r, 20, 64)
    r[24:24 + len(path)] = path.encode()
    struct.pack_into("<iiiIiii", r, 1048, cp_fd, dp_fd, sync_mode, send_queue_size, *hb)
    struct.pack_into("<HH", r, 1076, ports[1], ports[2])
    struct.pack_into("<11i", r, 1080, connect_timeout, 30, *keepalive, 5, ack_timeout, 100, 4,
                     len(mdcs), 1)
    struct.pack_into("<iiii", r, 1124, 0, 1, 1 if band_limit else 0, band_limit)
    for i, (mine, theirs) in enumerate(mdcs):
        at = 1168 + 36 * i
        r[at + 12:at + 16] = bytes(mine)
        r[at + 28:at + 32] = bytes(theirs)
    return bytes(r)
