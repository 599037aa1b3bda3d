#!/usr/bin/env python3
"""Writes the small capture fixtures of the capture stand-in's tests with
struct, byte by byte from the pcap, Ethernet, IPv4, IPv6, TCP and UDP layouts.
tcpdump reads them back in the tests as the reference."""
import struct

def pcap(path, linktype, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", 1700000000 + i, 1000 * i, len(p), len(p)))
            f.write(p)

def pad4(b):
    return b + b"\x00" * (-len(b) % 4)

def block(kind, body):
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)

def pcapng(path, linktype, packets):
    """Section header, one interface (snap length 65535, microsecond times),
    one enhanced packet block per packet."""
    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
        f.write(block(1, struct.pack("<HHI", linktype, 0, 65535)))
        for i, p in enumerate(packets):
            t = (1700000000 + i) * 1000000 + 1000 * i
            f.write(block(6, struct.pack("<IIIII", 0, t >> 32, t & 0xFFFFFFFF, len(p), len(p)) + pad4(p)))

def ipv4(proto, body, src=(10, 0, 0, 1), dst=(93, 184, 216, 34)):
    return struct.pack("!BBHHHBBH4B4B", 0x45, 0, 20 + len(body), 1, 0, 64, proto, 0, *src, *dst) + body

def ipv6(next_header, body, reply=False):
    src = bytes([0xfe, 0x80] + [0] * 13 + [1])
    dst = bytes([0xfe, 0x80] + [0] * 13 + [2])
    if reply:
        src, dst = dst, src
    return struct.pack("!IHBB", 0x60000000, len(body), next_header, 64) + src + dst + body

def tcp(sport, dport, flags, payload=b""):
    return struct.pack("!HHIIBBHHH", sport, dport, 1, 0, 5 << 4, flags, 65535, 0, 0) + payload

def udp(sport, dport, payload):
    return struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload

def ether(ethertype, body):
    return bytes(range(12)) + struct.pack("!H", ethertype) + body

SYN, ACK, FIN, RST, PSH = 0x02, 0x10, 0x01, 0x04, 0x08
packets = [
    ether(0x0800, ipv4(6, tcp(40000, 80, SYN))),
    ether(0x0800, ipv4(6, tcp(80, 40000, SYN | ACK), src=(93, 184, 216, 34), dst=(10, 0, 0, 1))),
    ether(0x0800, ipv4(6, tcp(40000, 80, PSH | ACK, b"GET / HTTP/1.1\r\n\r\n"))),
    ether(0x0800, ipv4(6, tcp(40000, 80, FIN | ACK))),
    ether(0x0800, ipv4(6, tcp(80, 40000, FIN | ACK), src=(93, 184, 216, 34), dst=(10, 0, 0, 1))),
    ether(0x0800, ipv4(17, udp(50000, 53, b"\x12\x34query"))),
    ether(0x86DD, ipv6(6, tcp(40001, 443, SYN))),
    ether(0x86DD, ipv6(6, tcp(443, 40001, RST | ACK), reply=True)),
    ether(0x0800, ipv4(6, b"\x00" * 12)),  # a TCP header cut short
]
pcap("ethernet.pcap", 1, packets)

# What the packet sniffer's registration decides: a web flow of a program,
# one of an excluded program, one to an excluded remote port (53), a datagram
# flow, and a connection accepted by a listening server.
HOST, WEB, PEER = (10, 0, 0, 1), (93, 184, 216, 34), (10, 0, 0, 9)
def out(sport, dport, flags, payload=b"", dst=WEB):
    return ether(0x0800, ipv4(6, tcp(sport, dport, flags, payload), src=HOST, dst=dst))
def back(sport, dport, flags, payload=b"", src=WEB):
    return ether(0x0800, ipv4(6, tcp(sport, dport, flags, payload), src=src, dst=HOST))
sniffer = [
    out(40000, 80, SYN), back(80, 40000, SYN | ACK),
    out(40000, 80, PSH | ACK, b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"),
    back(80, 40000, PSH | ACK, b"HTTP/1.1 204 No Content\r\n\r\n"),
    out(40000, 80, FIN | ACK), back(80, 40000, FIN | ACK),
    out(40002, 80, SYN), back(80, 40002, SYN | ACK), out(40002, 80, RST | ACK),
    out(40003, 53, SYN), back(53, 40003, RST | ACK),
    ether(0x0800, ipv4(17, udp(50000, 5000, b"ping"), src=HOST, dst=(8, 8, 8, 8))),
    back(51000, 8080, SYN, src=PEER), out(8080, 51000, SYN | ACK, dst=PEER),
    back(51000, 8080, PSH | ACK, b"hello", src=PEER), out(8080, 51000, RST | ACK, dst=PEER),
]
pcapng("sniffer.pcapng", 1, sniffer)
