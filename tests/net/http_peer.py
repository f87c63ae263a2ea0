#!/usr/bin/python3
"""HTTP test peer for the simple HTTP client, written from the wire format.

  http_peer.py [--tls CERT KEY]

Listens on 127.0.0.1 at a port the kernel picks, prints "PORT <n>" once it
listens, and answers one route per case (see ROUTES). PUT bodies are answered
with their SHA-256 and size, so a test can check what arrived.
"""
import hashlib
import http.server
import ssl
import sys
import time
import urllib.parse

HELLO = b"Hello, world!\n"


def download_body(size):
    return bytes((i * 7 + i // 251) & 0xFF for i in range(size))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.raw(body)

    def stall(self):
        time.sleep(60)
        self.close_connection = True

    def chunks(self, pieces, trailer=b""):
        out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        for i, piece in enumerate(pieces):
            ext = b";name=v" if i == 1 else b""
            out += b"%x%s\r\n%s\r\n" % (len(piece), ext, piece)
        out += b"0\r\n" + trailer + b"\r\n"
        return out

    def do_GET(self):
        path, _, query = self.path.partition("?")
        args = dict(urllib.parse.parse_qsl(query))
        if path == "/hello":
            self.reply(200, HELLO, [("Content-Type", "text/plain")])
        elif path == "/" or path.startswith("/echo"):
            self.reply(200, ("%s\nHost: %s\n" % (self.requestline, self.headers.get("Host"))).encode())
        elif path == "/missing":
            self.reply(404, b"not found\n")
        elif path == "/status299":
            self.raw(b"HTTP/1.1 299 Odd\r\nContent-Length: 5\r\n\r\nhello")
        elif path == "/status500":
            self.reply(500, b"broken")
        elif path == "/headers":
            head = b"HTTP/1.1 200 OK\r\n"
            for i in range(1, 21):
                head += b"X-H%02d: value %d\r\n" % (i, i)
            self.raw(head + b"Content-Length: 2\r\n\r\nok")  # the length is the 21st header
        elif path == "/lower":
            self.raw(b"HTTP/1.1 200 OK\r\ncontent-length: 4\r\nX-MiXed-Case:   spaced\r\n\r\nbody")
        elif path == "/chunked":
            pieces = [b"Hello, ", b"chunked ", b"x" * 5000, b" world\n"]
            self.raw(self.chunks(pieces, b"X-Trailer: yes\r\n"))
        elif path == "/chunked-split":
            # The framing arrives a few bytes at a time, cut inside sizes and CRLFs.
            data = self.chunks([b"abc", b"defgh" * 40, b"ij"])
            for i in range(0, len(data), 3):
                self.raw(data[i:i + 3])
                time.sleep(0.002)
        elif path == "/chunked-bad":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n")
        elif path == "/chunked-big":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            piece = b"%x\r\n%s\r\n" % (65536, b"b" * 65536)
            try:
                for _ in range(17 * 16 + 4):  # 17 MiB and a little
                    self.raw(piece)
                self.raw(b"0\r\n\r\n")
            except OSError:
                pass
            self.close_connection = True
        elif path == "/gzip-chunked":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n")
        elif path == "/length":
            value = args.get("v", "").encode("latin-1")
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: " + value + b"\r\n\r\nhello")
            self.close_connection = True
        elif path == "/two-lengths":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!")
        elif path == "/big-declared":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (17 << 20))
            self.stall()
        elif path == "/big-head":
            self.raw(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 17000 + b"\r\nContent-Length: 2\r\n\r\nok")
        elif path == "/bad-status":
            self.raw(b"HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok")
        elif path == "/no-reason":
            self.raw(b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")
        elif path == "/no-length":
            self.raw(b"HTTP/1.1 200 OK\r\n\r\nabc")
            self.close_connection = True
        elif path == "/stall":
            self.stall()
        elif path == "/stall-body":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            self.stall()
        elif path == "/download":
            self.reply(200, download_body(int(args.get("size", "300000"))))
        else:
            self.reply(404, b"no route\n")

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = b""
        while len(body) < length:
            part = self.rfile.read(length - len(body))
            if not part:
                break
            body += part
        if self.path.startswith("/reject"):
            self.reply(403, b"no")
            return
        self.reply(201, ("%s %d %s" % (hashlib.sha256(body).hexdigest(), len(body), self.path)).encode())


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
