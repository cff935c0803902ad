#!/usr/bin/python3
"""A TCP server that answers an SSH client badly, once, for the shell's tests.

    bad_ssh_server.py ADDRESS PORT garbage|close-mid-handshake|silent

garbage: sends bytes that are no SSH banner, keeps the connection a while,
then closes it. close-mid-handshake: sends a proper banner, reads the
client's banner and key exchange start, then closes. silent: sends a proper
banner, then reads whatever comes and never answers, until the client
closes the connection (or 120 s have passed).
"""
import socket
import sys
import threading
import time

address, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((address, port))
server.listen(8)


def silent(client):
    try:
        client.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
        while client.recv(4096):
            pass
    except OSError:
        pass
    client.close()


if mode == "silent":
    while True:
        threading.Thread(target=silent, args=(server.accept()[0],), daemon=True).start()
client, _ = server.accept()
if mode == "garbage":
    client.sendall(b"\x00\xff garbage, no banner here " * 20)
    time.sleep(3)
else:
    client.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
    client.settimeout(5)
    try:
        client.recv(4096)
    except OSError:
        pass
client.close()
server.close()
