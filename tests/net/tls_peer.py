#!/usr/bin/python3
"""One-connection TLS peer: answers a request line with "pong" and then tells
how the client ended the connection.

  tls_peer.py CERT KEY

Prints "PORT <n>" once listening, then "CLOSE_NOTIFY" when the client closed
with a close-notify alert, or "RAGGED" when it just dropped the connection.
"""
import socket
import ssl
import sys

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("PORT %d" % listener.getsockname()[1], flush=True)
raw, _ = listener.accept()
conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
data = b""
while b"\n" not in data:
    data += conn.recv(100)
conn.sendall(b"pong")
try:
    while conn.recv(100):
        pass
    print("CLOSE_NOTIFY", flush=True)
except (ssl.SSLEOFError, ConnectionResetError):
    print("RAGGED", flush=True)
