#!/usr/bin/env python3
"""Sends LAN heartbeat datagrams with a forged IPv4 source address through a raw socket
(root in the sending server), as a host on the interconnect that is in no configuration
could. The datagram carries no MAC.

    hbforge.py SRC DST PORT MAGIC RSCPRI NODEPRI COUNT INTERVAL_S
MAGIC: lanhb (a heartbeat) or hbdown (a down notice); 32 server slots."""
import socket
import struct
import sys
import time

src, dst, port, magic = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
rscpri, nodepri, count, interval = (int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]),
                                    float(sys.argv[8]))
MAXNODE = 32


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def packet(payload, sport=40000):
    udp_len = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, udp_len)
    csum = checksum(pseudo + struct.pack("!HHHH", sport, port, udp_len, 0) + payload) or 0xFFFF
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, 0, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + struct.pack("!HHHH", sport, port, udp_len, csum) + payload


s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
for _ in range(count):
    head = struct.pack("!8s16s16s256siiiiii", magic, b"", b"", b"", int(time.time()), nodepri,
                       rscpri, 0, 0, 8 * MAXNODE)
    s.sendto(packet(head + b"\0" * (8 * MAXNODE)), (dst, 0))
    time.sleep(interval)
print(f"sent {count}")
