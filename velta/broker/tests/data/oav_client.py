"""Plays the Office antivirus provider: connects to the pipe's socket and
writes each file named on the command line as one message.

oav_client.py SOCKET_PATH REPORT_FILE...
Prints "sent" after the last message, or "refused <error>" when the pipe
cannot be reached.
"""
import os
import socket
import sys

try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    # Room for one message of the largest file, as a client with a large
    # report would ask for (SO_SNDBUFFORCE needs root; SO_SNDBUF is capped).
    size = 2 * max(os.path.getsize(n) for n in sys.argv[2:]) + 65536
    try:
        s.setsockopt(socket.SOL_SOCKET, 32, size)  # SO_SNDBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, size)
    s.connect(sys.argv[1])
    for name in sys.argv[2:]:
        with open(name, "rb") as f:
            s.send(f.read())
    print("sent", flush=True)
    s.close()
except OSError as e:
    print("refused " + str(e.errno), flush=True)
