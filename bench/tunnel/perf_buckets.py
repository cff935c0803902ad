#!/usr/bin/env python3
"""Where the tunnel's CPU time goes, from `perf script` output with call graphs.

  perf script -i perf.data | bench/tunnel/perf_buckets.py

Each sample counts for the innermost frame of its stack that falls into one
of the buckets below (so the AEAD inside the send path counts as AEAD, the
rest of the send path as UDP send), or for "other".
"""
import re
import sys

BUCKETS = [
    ("timer jitter random (gcry_randomize)", r"RandomSource::uniform|RandomSource::nextU32"),
    ("AEAD seal (libgcrypt)", r"TransportCipher::seal"),
    ("AEAD open (libgcrypt)", r"TransportCipher::open"),
    ("UDP send: sendto, kernel UDP/IP/veth", r"__libc_sendto|^orvo::UdpTransport::send|sendmmsg"),
    ("UDP receive: recvfrom", r"__libc_recvfrom|recvfrom1|recvmmsg|call_recvfrom"),
    ("lwIP checksum", r"lwip_standard_chksum|inet_chksum|ip_chksum"),
    ("copies (memcpy, pbuf_copy_partial)", r"memmove|memcpy|pbuf_copy_partial"),
    ("lwIP TCP/IP", r"^(tcp_|ip4_|ip6_|pbuf_|ip_input|lwip_|mem_|memp_|sys_check_timeouts|sys_timeout)"),
    ("event loop, timers, coroutines", r"^asio::|epoll|timerfd|WakeSignal|timer_queue"),
    ("engine bookkeeping", r"orvo::wg::"),
    ("benchmark's pattern check", r"memcmp|StreamPattern"),
]
COMPILED = [(name, re.compile(p)) for name, p in BUCKETS]
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(.*?)(\s+\(.*\))?$")


def main():
    counts = {name: 0 for name, _ in BUCKETS}
    other = 0
    total = 0
    frames = []

    def finish():
        nonlocal other, total
        if not frames:
            return
        total += 1
        for frame in frames:
            for name, pattern in COMPILED:
                if pattern.search(frame):
                    counts[name] += 1
                    return
        other += 1

    for line in sys.stdin:
        if not line.strip():
            finish()
            frames = []
            continue
        if not line[0].isspace():
            finish()
            frames = []
            continue
        m = FRAME.match(line.rstrip("\n"))
        if m:
            frames.append(m.group(1))
    finish()
    if total == 0:
        print("no samples with call graphs")
        return
    for name, _ in BUCKETS:
        print("  %5.1f%%  %s" % (100.0 * counts[name] / total, name))
    print("  %5.1f%%  other (scheduler, libc, kernel without a bucket)" % (100.0 * other / total))
    print("  %d samples" % total)


if __name__ == "__main__":
    main()
