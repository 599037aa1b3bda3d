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
