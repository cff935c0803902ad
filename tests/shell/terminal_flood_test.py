#!/usr/bin/python3
"""The terminal with both directions busy, against the bed's sshd through our
tunnel: 8 MB typed (piped) into a remote `head -c N | sed 'p;p;p'`, whose four
copies of every line come back while the output is drained at a console's
pace. The remote program reads our input only as fast as its output is read,
so the server's window for our input shuts again and again while its output
waits for us. Every line must arrive four times, and the session must end
with the shell.

    terminal_flood_test.py TERMINAL_CLIENT BED_DIR
"""
import collections
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

CLIENT, BED = sys.argv[1], sys.argv[2]
LINES = 131072  # 64 bytes each: 8 MB
STALL = 30      # seconds without any output: the terminal is stuck
CHUNK, PAUSE = 16384, 0.004  # the drain: about 4 MB/s, a console's pace

LOG_LINE = re.compile(rb'(DEBUG|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n')


def data_line(i):
    return b'%07d ' % i + b'0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV'[:55] + b'\n'


def fail(why):
    print('FAIL: ' + why)
    sys.exit(1)


work = tempfile.mkdtemp(prefix='orvo-flood-')
err = open(os.path.join(work, 'err'), 'wb')
client = subprocess.Popen([CLIENT, BED, os.path.join(work, 'known_hosts')], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=err)
output = bytearray()
lock = threading.Lock()
last_progress = [time.monotonic()]


def drain():
    while True:
        chunk = os.read(client.stdout.fileno(), CHUNK)
        if not chunk:
            return
        with lock:
            output.extend(chunk)
            # The engine's log lines (a keepalive's) are no terminal output.
            if LOG_LINE.sub(b'', chunk).strip():
                last_progress[0] = time.monotonic()
        time.sleep(PAUSE)


reader = threading.Thread(target=drain, daemon=True)
reader.start()


def wait_for(mark, what):
    while True:
        with lock:
            if mark in output:
                return
            idle = time.monotonic() - last_progress[0]
            size = len(output)
        if client.poll() is not None:
            fail('the client ended before %s (%d bytes of output)' % (what, size))
        if idle > STALL:
            fail('no output for %d s before %s: stuck after %.2f MB of output' % (STALL, what, size / 1e6))
        time.sleep(0.1)


def type_text(text):
    client.stdin.write(text)
    client.stdin.flush()


try:
    # No remote echo of what we type, so that the output is sed's alone. The
    # data goes only once head runs: the shell has read its whole line then.
    type_text(b"stty -echo; echo READY-$((1+1)); head -c %d | sed 'p;p;p'; echo END-$((40+2))\n"
              % (LINES * 64))
    wait_for(b'READY-2', 'the remote command started')
    started = time.monotonic()
    data = b''.join(data_line(i) for i in range(LINES))
    typist = threading.Thread(target=type_text, args=(data,), daemon=True)
    typist.start()
    wait_for(b'END-42', 'all of the output arrived')
    seconds = time.monotonic() - started
    type_text(b'exit\n')
    client.stdin.close()
    client.wait(timeout=60)
except subprocess.TimeoutExpired:
    fail('the session did not end after exit')
finally:
    if client.poll() is None:
        client.kill()
reader.join(timeout=10)

text = LOG_LINE.sub(b'', bytes(output)).replace(b'\r\n', b'\n')
body = text[text.index(b'READY-2\n') + len(b'READY-2\n'):text.index(b'END-42')]
counts = collections.Counter(body.splitlines(keepends=True))
wrong = [i for i in range(LINES) if counts[data_line(i)] != 4]
if wrong:
    fail('%d of %d lines did not arrive four times (first: line %d, %d times)'
         % (len(wrong), LINES, wrong[0], counts[data_line(wrong[0])]))
if sum(counts.values()) != 4 * LINES:
    fail('%d lines between the marks, not %d' % (sum(counts.values()), 4 * LINES))
if b'terminal: pty 80x24 raw no' not in text:
    fail('no report from the client after exit')
print('ok: %.1f MB in, %.1f MB out, every line four times, in %.1f s' %
      (LINES * 64 / 1e6, len(body) / 1e6, seconds))
