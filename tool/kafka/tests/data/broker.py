"""Stands in for a Kafka broker on loopback: prints its port, accepts one
connection, and for each size-prefixed request it reads writes the answer
given on the command line, cut at the given offsets, one send per piece.

broker.py ANSWER_HEX CUTS   (CUTS: comma-separated offsets, or "-")
broker.py --silent          (accepts and never answers)
"""
import socket
import struct
import sys


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if sys.argv[1] == "--silent":
        sys.stdin.read()  # until the test closes our input
        return
    answer = bytes.fromhex(sys.argv[1])
    cuts = [] if sys.argv[2] == "-" else [int(c) for c in sys.argv[2].split(",")]
    while True:
        header = read_exactly(conn, 4)
        if header is None:
            break
        (size,) = struct.unpack(">I", header)
        request = read_exactly(conn, size)
        if request is None:
            break
        print("request " + request.decode("latin-1"), flush=True)
        start = 0
        for cut in cuts + [len(answer)]:
            conn.sendall(answer[start:cut])
            start = cut
            # The next piece waits until the test has seen this one arrive.
            if cut != len(answer) and sys.stdin.readline() == "":
                return


main()
