#!/usr/bin/env python3
"""Bulk TCP sink and source for throughput runs on the bed (site namespace).

  stream_service.py [--sink PORT] [--source PORT] ADDR...

Both speak the bed's stream: byte i is PATTERN[i % len(PATTERN)], where
PATTERN is 1048573 bytes (a prime, so no buffer size lines up with it) of
splitmix64 output, little-endian, seeded with 0x6f72766f ("orvo").
bench/tunnel/pattern.h has the same generator.

  sink (default port 9): reads the stream from offset 0 until the client's
      FIN, checks every byte, then answers "ok N\\n" (N bytes, all right) or
      "bad OFFSET N\\n" (first wrong byte) and closes. A connection that is
      opened and closed at once gets "ok 0\\n".
  source (default port 19): reads one line "N\\n", sends N bytes of the
      stream from offset 0, and closes.
  counted (default port 29): for clients that never half-close (a relay
      that does not pass a FIN on): one line "sink N\\n" and then N bytes of
      the stream, answered as the sink answers; or "source N\\n", served as
      the source serves it.

One thread per connection: bulk runs have one connection at a time, idle
runs keep a few hundred open.
"""
import argparse
import socket
import struct
import sys
import threading

PATTERN_SIZE = 1048573
PATTERN_SEED = 0x6F72766F
CHUNK = 1 << 20
MAX_REQUEST = 1 << 40  # source: at most 1 TiB per connection
MASK64 = (1 << 64) - 1


def make_pattern():
    s = PATTERN_SEED
    words = []
    for _ in range((PATTERN_SIZE + 7) // 8):
        s = (s + 0x9E3779B97F4A7C15) & MASK64
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
        words.append(z ^ (z >> 31))
    return struct.pack("<%dQ" % len(words), *words)[:PATTERN_SIZE]


PATTERN = make_pattern()
# Twice the pattern plus one chunk: any window of up to CHUNK bytes at any
# offset is one slice.
WINDOW = PATTERN * (2 + CHUNK // PATTERN_SIZE + 1)


def serve_sink(conn, limit=None):
    buf = bytearray(CHUNK)
    view = memoryview(buf)
    total = 0
    bad = -1
    while limit is None or total < limit:
        n = conn.recv_into(buf, CHUNK if limit is None else min(CHUNK, limit - total))
        if n == 0:
            break
        if bad < 0:
            start = total % PATTERN_SIZE
            if buf[:n] != WINDOW[start:start + n]:
                got = view[:n]
                want = WINDOW[start:start + n]
                i = next(i for i in range(n) if got[i] != want[i])
                bad = total + i
        total += n
    if bad < 0:
        reply = "ok %d\n" % total
    else:
        reply = "bad %d %d\n" % (bad, total)
    conn.sendall(reply.encode())


def read_line(conn):
    """One short request line, read byte by byte so nothing after it is taken."""
    line = b""
    while not line.endswith(b"\n"):
        part = conn.recv(1)
        if not part or len(line) > 40:
            return None
        line += part
    return line.decode("ascii", "replace").strip()


def parse_count(text):
    try:
        want = int(text)
    except ValueError:
        return None
    return want if 0 <= want <= MAX_REQUEST else None


def serve_source(conn, want=None):
    if want is None:
        line = read_line(conn)
        want = parse_count(line) if line is not None else None
        if want is None:
            return
    sent = 0
    while sent < want:
        start = sent % PATTERN_SIZE
        n = min(CHUNK, want - sent)
        conn.sendall(WINDOW[start:start + n])
        sent += n
    conn.shutdown(socket.SHUT_WR)


def serve_counted(conn):
    line = read_line(conn)
    if line is None:
        return
    kind, _, count = line.partition(" ")
    want = parse_count(count)
    if want is None:
        return
    if kind == "sink":
        serve_sink(conn, want)
    elif kind == "source":
        serve_source(conn, want)


def handle(conn, serve):
    try:
        with conn:
            serve(conn)
    except OSError:
        pass  # the peer went away: nothing to report to


def accept_loop(listener, serve):
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=handle, args=(conn, serve), daemon=True).start()


def listen(addr, port):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((addr, port))
    s.listen(512)
    return s


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sink", type=int, default=9)
    parser.add_argument("--source", type=int, default=19)
    parser.add_argument("--counted", type=int, default=29)
    parser.add_argument("addrs", nargs="+")
    args = parser.parse_args()
    threads = []
    for addr in args.addrs:
        for port, serve in ((args.sink, serve_sink), (args.source, serve_source), (args.counted, serve_counted)):
            t = threading.Thread(target=accept_loop, args=(listen(addr, port), serve), daemon=True)
            t.start()
            threads.append(t)
    sys.stdout.write("stream service: sink %d, source %d, counted %d on %s\n"
                     % (args.sink, args.source, args.counted, " ".join(args.addrs)))
    sys.stdout.flush()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
