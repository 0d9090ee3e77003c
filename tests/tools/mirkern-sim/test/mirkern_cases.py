"""Byte streams a peer sends a mirror driver: heads, recovery heads and the malformed
input of the simulator's and the guests' tests (each table entry ends its connection)."""

import struct


def head(cmd, size=0, vec_cnt=0, vec_idx=0, sector=0, rid=0x05000001, magic=0x25609513):
    return struct.pack(">IIQQQIIHH", magic, cmd, sector, sector + max(size // 512, 1) - 1, rid,
                       0, size, vec_cnt, vec_idx)


def words(*values):
    return struct.pack(f">{len(values)}I", *values)


NEGOTIATION = words(0x25609513, 8)
# name, bytes after the connect, what A logs, whether A answers ACK1 with result 1
MALFORMED = [
    ("vec_cnt 300", NEGOTIATION + head(14, 512, 300), "receive limits. (cmd=14, data_size=512, "
     "vec_cnt=300", True),
    ("vector beyond its page", NEGOTIATION + head(14, 4096, 2) + words(4000, 96, 100, 0)
     + bytes(4096), "receive limits. (cmd=14, data_size=4096, vec_cnt=2", True),
    ("sizes not adding up", NEGOTIATION + head(14, 512, 2) + words(512, 512, 0, 0) + bytes(512),
     "receive limits. (cmd=14, data_size=512, vec_cnt=2", True),
    ("command 0 of 8192 bytes", NEGOTIATION + head(0, 8192), "receive limits. (cmd=0, "
     "data_size=8192", True),
    ("command 13 as a head", NEGOTIATION + head(13, 512, 1), "<event: 228> NMP5 failed to "
     "execute received command. (cmd=13: Sub-header of recovery data, err=0)", False),
    ("command 5 as a head", NEGOTIATION + head(5), "<event: 226> NMP5 received wrong command "
     "(cmd=5).", False),
    ("wrong magic", NEGOTIATION + head(14, 512, 1, magic=0x12345678), "<event: 225> NMP5 "
     "received wrong head part. (magic=0x12345678, cmd=0xe) (mirkern_recv_data_main)", False),
    ("negotiation with command 9", words(0x25609513, 9), "<event: 226> NMP5 received wrong "
     "command. (cmd=0x9)", False),
]


def rhead(cmd, first, last, size, vec_cnt=0, rid=7):
    """A recovery head: the range (12, 3) or a part (13, 15) of sectors first..last."""
    return struct.pack(">IIQQQIIHH", 0x25609513, cmd, first, last, rid, 0, size, vec_cnt, 0)


def zero_chunks(length, chunks):
    """LZSS chunks of `length` zero bytes: references into the zero-filled window."""
    out, per = b"", length // chunks
    for k in range(chunks):
        left = length - per * k if k == chunks - 1 else per
        enc = bytearray()
        item = 0
        while left:
            if item % 8 == 0:
                enc.append(0)
            run = min(18, left)
            enc += bytes([0, run - 3])
            left -= run
            item += 1
        out += words(len(enc)) + bytes(enc)
    return out


PART = 128 * 512
# name, the bytes after the negotiation; each ends the connection with result 1
RECOVERY_MALFORMED = [
    ("2^31 parts", rhead(12, 0, (1 << 38) - 1, 1 << 31) + rhead(13, 0, 127, PART)),
    ("part outside the range", rhead(12, 8, 15, 1) + rhead(13, 8, 16, 9 * 512) + bytes(9 * 512)),
    ("9 chunks", rhead(12, 0, 127, 1) + rhead(15, 0, 127, PART, 9) + zero_chunks(PART, 9)),
    ("chunk past its part", rhead(12, 0, 7, 1) + rhead(15, 0, 7, 4096, 1) + words(4097)
     + bytes(4097)),
    ("command 3 of the wrong length", rhead(3, 40, 47, 4097) + bytes(4097)),
]
