#!/usr/bin/env python3
"""A TCP peer that misbehaves on cue, for the socket tests.

Listens on 127.0.0.1 at a free port, prints the port on its own line, accepts
one connection and waits for one byte from it (the cue). Then:
  reset      closes with SO_LINGER 0, so the other side sees a reset;
  halfclose  sends b"bye", shuts its sending side down, reads until the other
             side shuts down too and prints what it read.
"""
import socket
import struct
import sys


def main():
    mode = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    listener.close()
    if not connection.recv(1):
        sys.exit(2)
    if mode == "reset":
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()
    elif mode == "halfclose":
        connection.sendall(b"bye")
        connection.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            chunk = connection.recv(4096)
            if not chunk:
                break
            received += chunk
        print(received.decode("ascii"), flush=True)
        connection.close()
    else:
        sys.exit(3)


if __name__ == "__main__":
    main()
