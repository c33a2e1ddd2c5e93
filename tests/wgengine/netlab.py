#!/usr/bin/env python3
"""Helpers for the namespace tests: a UDP relay like the free-turn client's local
listener, and a TCP sink and source whose bytes are checked by digest."""
import hashlib
import random
import socket
import select
import sys


def relay(listen, peer, drop_initiations):
    lhost, lport = listen.rsplit(":", 1)
    phost, pport = peer.rsplit(":", 1)
    inner = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    inner.bind((lhost, int(lport)))
    outer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    outer.connect((phost, int(pport)))
    client = None
    print("listening", flush=True)
    while True:
        ready, _, _ = select.select([inner, outer], [], [])
        if inner in ready:
            data, client = inner.recvfrom(65535)
            if drop_initiations > 0 and len(data) == 148 and data[0] == 1:
                drop_initiations -= 1
                print("dropped initiation", flush=True)
                continue
            outer.send(data)
        if outer in ready:
            data = outer.recv(65535)
            if client is not None:
                inner.sendto(data, client)


def sink(host, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(1)
    print("listening", flush=True)
    conn, _ = srv.accept()
    h = hashlib.sha256()
    total = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break
        h.update(chunk)
        total += len(chunk)
    print(f"{total} {h.hexdigest()}", flush=True)


def source(host, port, size, seed):
    rng = random.Random(int(seed))
    data = rng.randbytes(int(size))
    s = socket.create_connection((host, int(port)), timeout=30)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    print(f"{len(data)} {hashlib.sha256(data).hexdigest()}", flush=True)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "relay":
        relay(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
    elif cmd == "sink":
        sink(sys.argv[2], sys.argv[3])
    elif cmd == "source":
        source(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit("unknown command")
