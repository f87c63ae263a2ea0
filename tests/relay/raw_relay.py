#!/usr/bin/python3
"""A WebSocket server on a raw socket, for what a library server never sends:
a wrong accept value, frames at and past the client's limit, 64-bit lengths,
reserved bits, fragments, pings and close frames.

    raw_relay.py MODE PORT      MODE: badaccept, frames, wide, close

Prints "RESULT ..." lines; exits 0 when the client behaved as expected.
"""
import base64
import hashlib
import socket
import struct
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def result(text):
    print("RESULT " + text, flush=True)


def frame(first, payload, wide=False):
    n = len(payload)
    if n <= 125 and not wide:
        head = bytes([first, n])
    elif n < 65536 and not wide:
        head = bytes([first, 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 127]) + struct.pack(">Q", n)
    return head + payload


def handshake(conn, good=True):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError("closed during the request")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    assert lines[0] == b"GET /Tessel HTTP/1.1", lines[0]
    headers = dict(line.split(b": ", 1) for line in lines[1:])
    key = headers[b"Sec-WebSocket-Key"]
    assert len(base64.b64decode(key)) == 16
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    if not good:
        accept = accept[:5] + (b"B" if accept[5:6] == b"A" else b"A") + accept[6:]
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n"), rest


class Reader:
    """Client frames, unmasked, with their mask bit."""

    def __init__(self, conn):
        self.conn, self.buf = conn, b""

    def frames(self, seconds):
        end = time.monotonic() + seconds
        out = []
        while time.monotonic() < end:
            self.conn.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            self.buf += chunk
            while len(self.buf) >= 2:
                first, second = self.buf[0], self.buf[1]
                n, at = second & 127, 2
                if n == 126:
                    (n,), at = struct.unpack(">H", self.buf[2:4]), 4
                elif n == 127:
                    (n,), at = struct.unpack(">Q", self.buf[2:10]), 10
                masked = bool(second & 128)
                key = self.buf[at:at + 4] if masked else b"\0\0\0\0"
                at += 4 if masked else 0
                if len(self.buf) < at + n:
                    break
                payload = bytes(b ^ key[i % 4] for i, b in enumerate(self.buf[at:at + n]))
                out.append((first, masked, payload))
                self.buf = self.buf[at + n:]
        return out


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(4)
    result("listening")
    server.settimeout(15)
    conn, _ = server.accept()
    ok = True
    if mode == "badaccept":
        answer, _ = handshake(conn, good=False)
        conn.sendall(answer + frame(0x82, b"never"))
    else:
        answer, _ = handshake(conn)
        if mode == "frames":
            # A frame right behind the answer, then the limits, reserved bits and fragments.
            conn.sendall(answer + frame(0x82, b"early"))
            conn.sendall(frame(0x82, bytes(i % 256 for i in range(10240))))
            conn.sendall(frame(0xC2, b"reserved") + frame(0x82, b"after-rsv"))
            conn.sendall(frame(0x02, b"frag") + frame(0x80, b"cont") + frame(0x82, b"after-frag"))
            conn.sendall(frame(0x89, b"hello"))
            got = Reader(conn).frames(3)
            pongs = [f for f in got if f[0] == 0x8A]
            pings = [f for f in got if f[0] == 0x89]
            result("pong %s" % ("masked hello" if pongs and pongs[0][1] and pongs[0][2] == b"hello" else "missing"))
            result("ping %s" % ("masked" if pings and all(p[1] for p in pings) else "missing"))
            ok = ok and bool(pongs) and pongs[0][1] and pongs[0][2] == b"hello" and bool(pings)
            conn.sendall(frame(0x82, bytes(10241)))
        elif mode == "wide":
            conn.sendall(answer + frame(0x82, b"first"))
            conn.sendall(bytes([0x82, 127]) + struct.pack(">Q", 1 << 62) + b"endless")
        elif mode == "close":
            conn.sendall(answer + frame(0x88, struct.pack(">H", 1000)))
            got = Reader(conn).frames(1.5)
            closes = [f for f in got if f[0] == 0x88]
            result("close answered" if closes else "no close frame sent back")
            ok = not closes
            conn.close()
            return 0 if ok else 1
    # The client gives the connection up and comes back.
    start = time.monotonic()
    second, _ = server.accept()
    result("second connection after %.1f s" % (time.monotonic() - start))
    second.close()
    conn.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
