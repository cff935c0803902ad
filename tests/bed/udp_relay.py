#!/usr/bin/env python3
"""A lossy UDP relay between one client and the bed's WireGuard endpoint.

  udp_relay.py --upstream ADDR:PORT [--listen ADDR:PORT] [--ready-file PATH]
               [--stats-file PATH] [--seed N]
               [--loss P] [--loss-up P] [--loss-down P]
               [--delay-ms MS] [--jitter-ms MS]
               [--reorder P] [--reorder-ms MS] [--duplicate P]

Datagrams from the client (the latest sender to --listen) go to --upstream
from a socket of the relay's own ("up"); what comes back on that socket goes
to the client ("down"). Each direction has its own random stream seeded from
--seed, and every datagram draws from it in arrival order, so the same
traffic meets the same fate in every run:

  loss       share of datagrams dropped (--loss-up / --loss-down per direction)
  duplicate  share sent twice
  delay      every datagram held for delay-ms plus a uniform 0..jitter-ms
  reorder    share held reorder-ms longer (default 5 ms), so later ones pass it

With no delay, jitter or reorder, datagrams are forwarded at once. The
listening address is written to --ready-file (JSON, replaced in one step)
once the relay is bound; --stats-file gets the counters every half second.
One Python thread: it carries 30-45 MB/s of tunnel traffic on the bed's
2-core machine with other work running, so 100 MB take a few seconds.

A test starts it through the bed, which records its pid so that bed.sh down
ends it too, and uses the address it prints as the client's endpoint:

  endpoint=$(bash tests/bed/bed.sh relay-up "$ORVO_BED_DIR" --loss 0.02 --seed 7)
  (C++: config = bed.clientConfig(); config.Endpoint = endpoint; startTunnel(config))
  ... cat "$ORVO_BED_DIR/relay.stats"      # what the relay did so far
  bash tests/bed/bed.sh relay-down "$ORVO_BED_DIR"

The same traffic in the same order meets the same fate for the same seed;
timing decides the order in which datagrams reach the relay, so a run repeats
its loss pattern closely but not to the datagram.
"""
import argparse
import heapq
import json
import os
import random
import selectors
import socket
import sys
import time

BURST = 256  # datagrams read from one socket before looking at the other
MAX_DATAGRAM = 65535


def parse_addr(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("want ADDR:PORT, got %r" % text)
    host = host.strip("[]")
    return host, int(port)


def share(text):
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError("a share is between 0 and 1, got %r" % text)
    return value


def millis(text):
    value = float(text)
    if value < 0:
        raise argparse.ArgumentTypeError("milliseconds must not be negative, got %r" % text)
    return value


def write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


class Direction:
    """The fate of the datagrams going one way."""

    def __init__(self, name, seed, args, loss):
        self.name = name
        self.rng = random.Random("%s-%s" % (seed, name))
        self.loss = loss
        self.duplicate = args.duplicate
        self.delay = args.delay_ms / 1000.0
        self.jitter = args.jitter_ms / 1000.0
        self.reorder = args.reorder
        self.reorder_delay = args.reorder_ms / 1000.0
        self.delays = self.delay > 0 or self.jitter > 0 or self.reorder > 0
        self.counts = {"received": 0, "forwarded": 0, "dropped": 0, "duplicated": 0, "reordered": 0}

    def fate(self):
        """(copies, hold in seconds) for the next datagram; the draws are the
        same whatever the options, so a change of one share does not shift
        the others' decisions."""
        r_loss, r_dup, r_jitter, r_reorder = (self.rng.random() for _ in range(4))
        self.counts["received"] += 1
        if r_loss < self.loss:
            self.counts["dropped"] += 1
            return 0, 0.0
        copies = 1
        if r_dup < self.duplicate:
            copies = 2
            self.counts["duplicated"] += 1
        hold = self.delay + r_jitter * self.jitter
        if r_reorder < self.reorder:
            hold += self.reorder_delay
            self.counts["reordered"] += 1
        return copies, hold


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", type=parse_addr, required=True)
    parser.add_argument("--listen", type=parse_addr, default=("127.0.0.1", 0))
    parser.add_argument("--ready-file")
    parser.add_argument("--stats-file")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--loss", type=share, default=0.0)
    parser.add_argument("--loss-up", type=share)
    parser.add_argument("--loss-down", type=share)
    parser.add_argument("--delay-ms", type=millis, default=0.0)
    parser.add_argument("--jitter-ms", type=millis, default=0.0)
    parser.add_argument("--reorder", type=share, default=0.0)
    parser.add_argument("--reorder-ms", type=millis, default=5.0)
    parser.add_argument("--duplicate", type=share, default=0.0)
    args = parser.parse_args()

    def family(host):
        return socket.AF_INET6 if ":" in host else socket.AF_INET

    listener = socket.socket(family(args.listen[0]), socket.SOCK_DGRAM)
    listener.bind(args.listen)
    upstream = socket.socket(family(args.upstream[0]), socket.SOCK_DGRAM)
    upstream.connect(args.upstream)
    for s in (listener, upstream):
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)

    up = Direction("up", args.seed, args, args.loss if args.loss_up is None else args.loss_up)
    down = Direction("down", args.seed, args, args.loss if args.loss_down is None else args.loss_down)
    bound = listener.getsockname()
    listen_text = ("[%s]:%d" if listener.family == socket.AF_INET6 else "%s:%d") % (bound[0], bound[1])
    settings = {
        "listen": listen_text,
        "upstream": "%s:%d" % args.upstream,
        "seed": args.seed,
        "loss_up": up.loss,
        "loss_down": down.loss,
        "delay_ms": args.delay_ms,
        "jitter_ms": args.jitter_ms,
        "reorder": args.reorder,
        "reorder_ms": args.reorder_ms,
        "duplicate": args.duplicate,
        "pid": os.getpid(),
    }
    sys.stdout.write("udp relay: %s\n" % json.dumps(settings))
    sys.stdout.flush()
    if args.ready_file:
        write_json(args.ready_file, settings)

    client = None
    held = []  # (due, order, direction name, data)
    order = 0
    buffer = bytearray(MAX_DATAGRAM)
    view = memoryview(buffer)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, up)
    selector.register(upstream, selectors.EVENT_READ, down)
    next_stats = 0.0

    def send(direction, data):
        try:
            if direction is up:
                upstream.send(data)
            elif client is not None:
                listener.sendto(data, client)
            else:
                return
            direction.counts["forwarded"] += 1
        except (BlockingIOError, ConnectionRefusedError, OSError):
            direction.counts["dropped"] += 1  # full buffer or no one there: the network loses it

    while True:
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, direction, data = heapq.heappop(held)
            send(direction, data)
        if args.stats_file and now >= next_stats:
            write_json(args.stats_file, {"up": up.counts, "down": down.counts,
                                         "client": None if client is None else "%s:%d" % client[:2]})
            next_stats = now + 0.5
        timeout = 0.5 if not held else max(0.0, held[0][0] - now)
        for key, _ in selector.select(timeout):
            direction = key.data
            sock = key.fileobj
            for _ in range(BURST):
                try:
                    if direction is up:
                        n, sender = sock.recvfrom_into(buffer)
                        client = sender
                    else:
                        n = sock.recv_into(buffer)
                except (BlockingIOError, ConnectionRefusedError):
                    break
                except OSError:
                    break
                copies, hold = direction.fate()
                if copies == 0:
                    continue
                if not direction.delays:
                    for _ in range(copies):
                        send(direction, view[:n])
                    continue
                data = bytes(view[:n])
                due = time.monotonic() + hold
                for _ in range(copies):
                    order += 1
                    heapq.heappush(held, (due, order, direction, data))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
