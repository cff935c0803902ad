#!/usr/bin/env python3
"""Small network probes for the bed self-test (run inside a namespace).

  probe.py ping ADDR [COUNT]   ICMP / ICMPv6 echo, every request must be answered
  probe.py echo ADDR PORT      send random bytes to a TCP echo service, compare
"""
import os
import socket
import struct
import sys
import threading
import time

DEADLINE_S = 30.0


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def ping(addr, count):
    v6 = ":" in addr
    if v6:
        sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        request, reply = 128, 129
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        request, reply = 8, 0
    ident = os.getpid() & 0xFFFF
    payload = b"orvo-bed-ping" + os.urandom(16)
    deadline = time.monotonic() + DEADLINE_S
    for seq in range(1, count + 1):
        header = struct.pack("!BBHHH", request, 0, 0, ident, seq)
        if not v6:  # the kernel fills in the ICMPv6 checksum itself
            header = struct.pack("!BBHHH", request, 0, checksum(header + payload), ident, seq)
        sock.sendto(header + payload, (addr, 0))
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                sys.exit("ping %s: no reply to request %d of %d" % (addr, seq, count))
            sock.settimeout(left)
            try:
                data, src = sock.recvfrom(4096)
            except socket.timeout:
                continue
            if not v6:
                data = data[(data[0] & 0x0F) * 4:]  # raw IPv4 sockets include the IP header
            if len(data) < 8 or src[0] != addr:
                continue
            typ, _, _, rid, rseq = struct.unpack("!BBHHH", data[:8])
            if typ == reply and rid == ident and rseq == seq:
                if data[8:] != payload:
                    sys.exit("ping %s: reply %d has a different payload" % (addr, seq))
                break
    print("ping %s: %d/%d replies" % (addr, count, count))


def echo(addr, port):
    payload = os.urandom(256 * 1024)
    s = socket.create_connection((addr, port), timeout=DEADLINE_S)
    # Send while reading back, so neither side blocks on a full window.
    sender = threading.Thread(target=s.sendall, args=(payload,))
    sender.start()
    got = bytearray()
    while len(got) < len(payload):
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    sender.join()
    s.close()
    if bytes(got) != payload:
        state = "matches so far" if payload.startswith(bytes(got)) else "differs"
        sys.exit("echo %s:%d: got %d of %d bytes, content %s" % (addr, port, len(got), len(payload), state))
    print("echo %s:%d: %d bytes back intact" % (addr, port, len(payload)))


def main(argv):
    if len(argv) >= 2 and argv[0] == "ping":
        ping(argv[1], int(argv[2]) if len(argv) > 2 else 3)
    elif len(argv) == 3 and argv[0] == "echo":
        echo(argv[1], int(argv[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
