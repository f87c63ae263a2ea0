#!/usr/bin/python3
"""A small SNTP server written from RFC 4330 for the NTP client tests.

    ntp_responder.py MODE SECONDS

Listens on 127.0.0.1:123. For every request it prints the request as hex,
sends first what MODE names, then a proper answer (mode 4, stratum 2, leap
indicator 0) whose transmit seconds are SECONDS:
  good          only the proper answer
  mode3         an answer in client mode
  stratum0      stratum 0 (kiss-o'-death)
  stratum16     stratum 16 (unsynchronised)
  leap3         leap indicator 3 (clock not synchronised)
  zero          a transmit time of zero
  short         47 bytes
  long          49 bytes
  wrong-port    the answer from another port
  silent        nothing at all
Prints "ready" once listening.
"""
import socket
import struct
import sys

mode, seconds = sys.argv[1], int(sys.argv[2])


def packet(first=0x24, stratum=2, transmit=seconds, fraction=0x80000000):
    # first byte: leap indicator (2 bits), version 4 (3 bits), mode (3 bits)
    return struct.pack("!BBbbII4sQQQII", first, stratum, 6, -20, 0, 0, b"LOCL", 0, 0, 0, transmit, fraction)


server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 123))
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind(("127.0.0.1", 0))
print("ready", flush=True)
bad = {
    "mode3": packet(first=0x23),
    "stratum0": packet(stratum=0),
    "stratum16": packet(stratum=16),
    "leap3": packet(first=0xE4),
    "zero": packet(transmit=0, fraction=0),
    "short": packet()[:47],
    "long": packet() + b"\0",
}
while True:
    request, peer = server.recvfrom(2048)
    print(request.hex(), flush=True)
    if mode == "silent":
        continue
    if mode in bad:
        server.sendto(bad[mode], peer)
    elif mode == "wrong-port":
        other.sendto(packet(transmit=seconds + 1000), peer)
    server.sendto(packet(), peer)
