#!/usr/bin/env python3
"""Records LAN heartbeat datagrams as they arrive at a server and sends them again later,
byte for byte, from another host on the interconnects (root, raw sockets), as an outsider
who once listened on the interconnect could.

    hbreplay.py record MAGIC PORT SRC[,SRC...] QUIET_S TIMEOUT_S
        prints one hex line per IPv4 packet (header on) from one of the sources to PORT
        whose payload starts with MAGIC; ends QUIET_S after the last, or at TIMEOUT_S
    hbreplay.py replay SECONDS INTERVAL_S HEX...
        sends every packet again, in turn, every INTERVAL_S for SECONDS (the datagrams as
        they were, the UDP checksum made whole)"""
import socket
import struct
import sys
import time


def record(magic, port, sources, quiet, timeout):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    s.settimeout(0.2)
    wanted = {socket.inet_aton(a) for a in sources}
    end, last, got = time.time() + timeout, None, 0
    print("recording", flush=True)
    while time.time() < end and (last is None or time.time() - last < quiet):
        try:
            pkt, _ = s.recvfrom(65535)
        except socket.timeout:
            continue
        if len(pkt) < 28 or pkt[9] != 17 or pkt[12:16] not in wanted:
            continue
        ihl = (pkt[0] & 0x0F) * 4
        dport = struct.unpack("!H", pkt[ihl + 2:ihl + 4])[0]
        if dport != port or not pkt[ihl + 8:].startswith(magic):
            continue
        print(pkt.hex(), flush=True)
        got, last = got + 1, time.time()
    print(f"recorded {got}", flush=True)


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def with_udp_checksum(pkt):
    """The recorded packet with its UDP checksum computed: a packet taken on a virtual
    interface may carry only the partial sum that the sender left to the hardware."""
    ihl = (pkt[0] & 0x0F) * 4
    udp = bytearray(pkt[ihl:])
    udp[6:8] = b"\0\0"
    pseudo = pkt[12:20] + struct.pack("!BBH", 0, 17, len(udp))
    udp[6:8] = struct.pack("!H", checksum(pseudo + bytes(udp)) or 0xFFFF)
    return pkt[:ihl] + bytes(udp)


def replay(seconds, interval, packets):
    packets = [with_udp_checksum(p) for p in packets]
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
    end, sent = time.time() + seconds, 0
    while time.time() < end:
        for p in packets:
            try:
                s.sendto(p, (socket.inet_ntoa(p[16:20]), 0))
                sent += 1
            except OSError:
                pass  # no neighbour answer yet: the next round tries again
        time.sleep(interval)
    print(f"sent {sent}", flush=True)


if sys.argv[1] == "record":
    record(sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4].split(","), float(sys.argv[5]),
           float(sys.argv[6]))
else:
    replay(float(sys.argv[2]), float(sys.argv[3]), [bytes.fromhex(h) for h in sys.argv[4:]])
