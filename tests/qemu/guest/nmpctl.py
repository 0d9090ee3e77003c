"""Runs in a guest (the host's python over 9p): control calls and direct I/O on an NMP,
as the mirror function library and a file system would issue them. Prints one line of
JSON with what it saw.

    nmpctl.py up MINOR DP CP [SIZE_KB [OWN PEER [OWN2 PEER2]]] [KEY=VALUE...]  calls 101
                                         and 102 (the addresses of one or two MDCs, call
                                         102's fields as nmp_init names them); with SIZE_KB
                                         also 16 and 5
    nmpctl.py init MINOR DP CP [OWN PEER [OWN2 PEER2]] [KEY=VALUE...]  call 102 alone
    nmpctl.py call MINOR CMD [WORD...]   a call with a record of 32-bit words (default two
                                         zero words): the result and the first word
    nmpctl.py rec MINOR CMD [WORD...]    the same, and the record as the driver left it (hex)
    nmpctl.py diff MINOR                 the difference count (call 32)
    nmpctl.py blk MINOR                  the block-device answers of the node
    nmpctl.py write PATH OFFSET LEN SEED [FORM]  a direct write of a pattern; FORM thp
                                         puts it on a huge page, random writes random bytes
                                         of SEED instead, zeros zeros but for SEED at 1000
    nmpctl.py read PATH OFFSET LEN       a direct read: errno, or the pattern's seed check
    nmpctl.py random PATH SEED TOTAL SPAN  direct writes of random bytes, 4 or 64 KiB at
                                         4 KiB-aligned random offsets below SPAN, until
                                         TOTAL bytes are written
    nmpctl.py bits PATH FIRST COUNT      one direct 4 KiB write at the start of each of the
                                         bitmap bits FIRST.. (64 sectors a bit), of the byte
                                         bit + 1, one after the other
    nmpctl.py rewrites PATH FIRST BLOCKS TIMES  direct 4 KiB writes of the blocks FIRST..
                                         (4 KiB units), each TIMES times back to back
                                         before the next block; a write's first 8 bytes
                                         are its block and its count from 0
    nmpctl.py stamps PATH FIRST BLOCKS   those 8 bytes of each block: [[block, count]...]
    nmpctl.py runs MINOR CP              the runs [first, last] of set bits in the bitmap
                                         on the CP (512-byte sectors: bits from byte 10240)
    nmpctl.py recover MINOR CP           call 60, then call 10 for each run of set bits;
                                         the seconds of call 60 and of the calls 10
    nmpctl.py serve REQUESTS ANSWERS    runs the operations asked on the FIFO REQUESTS
                                         (one JSON list of arguments a line), each in a
                                         child of its own, its output and then
                                         "nmpctl-status N" on the FIFO ANSWERS
    nmpctl.py agent MINOR                what the mirror agent does once the peer is known
                                         stale, for the cases about the driver alone: held
                                         writes let go (call 67) as soon as call 66 shows
                                         them; runs until killed

A call 102 field given as "a,b,c" is a tuple (hb=1,1,2); "interval=N" is call 101's bitmap
check interval in seconds (default 100).
"""

import ctypes
import errno
import fcntl
import json
import mmap
import os
import random
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "mirkern-sim",
                                "test"))
from mirkern_sim import network_info, nmp_init, word  # noqa: E402

OK = 0x800000
HELD, GO = 0x200, 0x400  # call 66's flag word: writes held; asked in call 67: they go on
BLK = {"BLKROGET": (0x125E, "i"), "BLKGETSIZE": (0x1260, "L"), "BLKSSZGET": (0x1268, "i"),
       "BLKGETSIZE64": (0x80081272, "Q"), "BLKPBSZGET": (0x127B, "I")}


def call(fd, cmd, record):
    buf = bytearray(record)
    try:
        r = fcntl.ioctl(fd, cmd, buf, True)
    except OSError as e:
        return -e.errno, bytes(buf)
    return r, bytes(buf)


def node(minor):
    return os.open(f"/dev/NMP{minor}", os.O_RDONLY)


def ipv4(text):
    return bytes(int(x) for x in text.split("."))


def init(fd, node_path, dp_path, cp_path, addresses=(), fields=None):
    dp = os.open(dp_path, os.O_RDWR)
    cp = os.open(cp_path, os.O_RDWR)
    mdc = dict(fields or {})
    if addresses:
        mdc.update(own=tuple(ipv4(addresses[0])), peer=tuple(ipv4(addresses[1])))
    try:
        rec = bytearray(nmp_init(os.fstat(dp).st_rdev, os.fstat(cp).st_rdev, node_path, cp,
                                 dp, **mdc))
        if len(addresses) == 4:  # a second MDC follows the first (mdc_cnt at 1116)
            second = bytearray(36)
            second[12:16] = ipv4(addresses[2])
            second[28:32] = ipv4(addresses[3])
            struct.pack_into("<i", rec, 1116, 2)
            rec += second
        r, out = call(fd, 102, bytes(rec))
    finally:
        os.close(dp)
        os.close(cp)
    return r, word(out)


def set_runs(fd, cp_path):
    """Runs [first, last] of set bits, read from the CP around the page cache (the driver
    writes it with its own I/O)."""
    r, out = call(fd, 33, bytes(8))
    total = word(out, 4)
    length = ((total + 7) // 8 + 10240 % 4096 + 4095) // 4096 * 4096
    buf = mmap.mmap(-1, length)
    cp = os.open(cp_path, os.O_RDONLY | os.O_DIRECT)
    try:
        os.preadv(cp, [buf], 10240 - 10240 % 4096)
    finally:
        os.close(cp)
    area = bytes(buf[10240 % 4096:])
    runs = []
    for bit in range(total):
        if area[bit // 8] & (0x80 >> (bit % 8)):
            if runs and runs[-1][1] == bit - 1:
                runs[-1][1] = bit
            else:
                runs.append([bit, bit])
    return runs


def pattern(seed, length):
    return (bytes((seed + i) & 0xFF for i in range(251)) * (length // 251 + 1))[:length]


def aligned(length, thp):
    """A page-aligned buffer; on a transparent huge page when asked."""
    if not thp:
        return mmap.mmap(-1, length)
    huge = 2 << 20
    area = mmap.mmap(-1, length + huge)
    base = ctypes.addressof(ctypes.c_char.from_buffer(area))
    skip = (-base) % huge
    libc = ctypes.CDLL(None, use_errno=True)
    libc.madvise(ctypes.c_void_p(base + skip), ctypes.c_size_t(length), 14)  # MADV_HUGEPAGE
    return memoryview(area)[skip:skip + length], area


def main(argv):
    op = argv[0]
    if op in ("up", "init"):
        fields = {k: tuple(int(x) for x in v.split(",")) if "," in v else int(v)
                  for k, _, v in (a.partition("=") for a in argv if "=" in a)}
        argv = [a for a in argv if "=" not in a]
        minor, dp, cp = int(argv[1]), argv[2], argv[3]
        fd = node(minor)
        seen = {}
        interval = fields.pop("interval", 100)
        if op == "up":
            r, out = call(fd, 101, network_info(interval=interval))
            seen["101"] = [r, word(out)]
        addresses = argv[5:9] if op == "up" else argv[4:8]
        seen["102"] = list(init(fd, f"/dev/NMP{minor}", dp, cp, addresses, fields))
        if op == "up" and len(argv) > 4:
            r, out = call(fd, 16, struct.pack("<iQi", 0, int(argv[4]), 64))
            seen["16"] = [r, word(out)]
            r, out = call(fd, 5, struct.pack("<5i", 0, 1, 0, 0, 0))
            seen["5"] = [r, word(out)]
        print(json.dumps(seen))
    elif op in ("call", "rec"):
        fd = node(int(argv[1]))
        words = [int(w, 0) for w in argv[3:]] or [0, 0]
        r, out = call(fd, int(argv[2]), struct.pack(f"<{len(words)}i", *words))
        seen = {"result": r, "word": word(out)}
        if op == "rec":
            seen["record"] = out.hex()
        print(json.dumps(seen))
    elif op == "diff":
        r, out = call(node(int(argv[1])), 32, bytes(8))
        print(json.dumps({"result": r, "word": word(out), "diff": word(out, 4)}))
    elif op == "blk":
        fd = node(int(argv[1]))
        seen = {}
        for name, (cmd, fmt) in BLK.items():
            r, out = call(fd, cmd, bytes(struct.calcsize(fmt)))
            seen[name] = struct.unpack(fmt, out)[0] if r == 0 else -r
        seen["BLKFLSBUF"] = call(fd, 0x1261, bytes(8))[0]
        print(json.dumps(seen))
    elif op == "write":
        path, offset, length, seed = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
        form = argv[5] if len(argv) > 5 else ""
        held = aligned(length, form == "thp")
        buf = held[0] if isinstance(held, tuple) else held
        if form == "random":
            buf[:] = random.Random(seed).randbytes(length)
        elif form == "zeros":
            buf[:] = bytes(length)
            buf[1000] = seed & 0xFF
        else:
            buf[:] = pattern(seed, length)
        fd = os.open(path, os.O_WRONLY | os.O_DIRECT)
        try:
            n = os.pwritev(fd, [buf], offset)
            print(json.dumps({"written": n}))
        except OSError as e:
            print(json.dumps({"errno": errno.errorcode.get(e.errno, e.errno)}))
    elif op == "read":
        path, offset, length = argv[1], int(argv[2]), int(argv[3])
        buf = mmap.mmap(-1, length)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        try:
            n = os.preadv(fd, [buf], offset)
            print(json.dumps({"read": n, "data": bytes(buf[:n]).hex()}))
        except OSError as e:
            print(json.dumps({"errno": errno.errorcode.get(e.errno, e.errno)}))
    elif op == "random":
        path, seed, total, span = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
        rng = random.Random(seed)
        buf = mmap.mmap(-1, 65536)
        fd = os.open(path, os.O_WRONLY | os.O_DIRECT)
        written = writes = 0
        while written < total:
            length = rng.choice([4096, 65536])
            offset = rng.randrange(0, span - length) & ~4095
            buf[:length] = rng.randbytes(length)
            written += os.pwritev(fd, [memoryview(buf)[:length]], offset)
            writes += 1
        print(json.dumps({"written": written, "writes": writes}))
    elif op == "bits":
        path, first, count = argv[1], int(argv[2]), int(argv[3])
        buf = mmap.mmap(-1, 4096)
        fd = os.open(path, os.O_WRONLY | os.O_DIRECT)
        for bit in range(first, first + count):
            buf[:] = bytes([(bit + 1) & 0xFF]) * 4096
            os.pwritev(fd, [buf], bit * 64 * 512)
        print(json.dumps({"written": count}))
    elif op == "rewrites":
        path, first, blocks, times = argv[1], int(argv[2]), int(argv[3]), int(argv[4])
        buf = mmap.mmap(-1, 4096)
        fd = os.open(path, os.O_WRONLY | os.O_DIRECT)
        for block in range(first, first + blocks):
            for count in range(times):
                buf[:] = struct.pack("<II", block, count) * 512
                os.pwritev(fd, [buf], block * 4096)
        print(json.dumps({"written": blocks * times}))
    elif op == "stamps":
        path, first, blocks = argv[1], int(argv[2]), int(argv[3])
        buf = mmap.mmap(-1, 4096)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        stamps = []
        for block in range(first, first + blocks):
            os.preadv(fd, [buf], block * 4096)
            stamps.append(list(struct.unpack_from("<II", buf)))
        print(json.dumps({"stamps": stamps}))
    elif op == "runs":
        print(json.dumps({"runs": set_runs(node(int(argv[1])), argv[2])}))
    elif op == "recover":
        fd = node(int(argv[1]))
        runs = set_runs(fd, argv[2])
        t0 = time.monotonic()
        r, out = call(fd, 60, bytes(4))
        t1 = time.monotonic()
        seen = {"60": [r, word(out)], "10": []}
        for first, last in runs:
            r, out = call(fd, 10, struct.pack("<3i", 0, first, last))
            seen["10"].append([first, last, r, word(out)])
        seen["seconds"] = {"60": t1 - t0, "10": time.monotonic() - t1}
        print(json.dumps(seen))
    elif op == "serve":
        serve(argv[1], argv[2])
    elif op == "agent":
        # Runs until killed. The node is opened each round so that rmmod finds it closed
        # once this is killed.
        while True:
            time.sleep(0.1)
            try:
                fd = node(int(argv[1]))
            except OSError:
                continue
            try:
                r, out = call(fd, 66, bytes(8))
                flag = word(out, 4)
                if r == 0 and word(out) == OK and flag & HELD:
                    call(fd, 67, struct.pack("<ii", 0, (flag & ~HELD) | GO))
            finally:
                os.close(fd)
    else:
        raise SystemExit(f"unknown operation {op}")


def serve(requests, answers):
    """Python takes seconds to start in a guest under software emulation, far longer than
    most operations: this one stays. Each operation runs in a child, so that the nodes it
    opens are closed when it ends (rmmod finds the module unused) and a fault of one ends
    that operation alone."""
    # Opened for writing too, so that a client closing it is no end of the requests.
    source = os.fdopen(os.open(requests, os.O_RDWR), "rb", buffering=0)
    while True:
        line = source.readline()
        try:
            args = [str(a) for a in json.loads(line)]
        except ValueError:
            args = None
        out = os.open(answers, os.O_WRONLY)
        pid = os.fork()
        if pid == 0:
            os.dup2(out, 1)
            os.dup2(out, 2)
            status = 1
            try:
                if args is None:
                    raise SystemExit(f"not a JSON list of arguments: {line!r}")
                main(args)
                status = 0
            except SystemExit as e:
                print(e, file=sys.stderr)
            except BaseException:
                import traceback
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        code = os.waitstatus_to_exitcode(status)
        os.write(out, f"\nnmpctl-status {code}\n".encode())
        os.close(out)


if __name__ == "__main__":
    main(sys.argv[1:])
