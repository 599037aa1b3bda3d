#!/usr/bin/env python3
"""A process that holds sockets for the endpoint-table tests.

Opens on 127.0.0.1 a TCP listener, a connection to it (both ends), a bound
UDP socket and a UDP socket connected to it, prints one line
"pid listen client accepted udp udp_connected" (the local ports) and keeps
them until its standard input closes.
"""
import os
import socket
import sys


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    client = socket.create_connection(listener.getsockname())
    accepted, _ = listener.accept()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    udp_connected = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp_connected.bind(("127.0.0.1", 0))
    udp_connected.connect(udp.getsockname())
    ports = [s.getsockname()[1] for s in (listener, client, accepted, udp, udp_connected)]
    print(os.getpid(), *ports, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
