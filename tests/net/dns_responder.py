#!/usr/bin/python3
"""A small DNS responder written from RFC 1035 for the resolver tests.

    dns_responder.py MODE ADDRESS

It listens on 127.0.0.1:53 and answers every A query with ADDRESS, TTL 60,
after first sending what MODE names:
  good          only the proper answer
  wrong-id      an answer whose id differs from the query's
  wrong-addr    an answer from 127.0.0.2 (another address than the server's)
  wrong-port    an answer from 127.0.0.1 but another port
  no-qr         the answer with the QR bit clear
  wrong-name    an answer that echoes another question name
  truncated     the answer cut in the middle of its A record
  loop          an answer whose question name is a pointer to itself
  pointer-out   an answer name pointing past the datagram
  short         eleven bytes
  bad-length    an A record with five bytes of data, then a proper one
  no-answer     an answer without records (instead of the proper one)
Then the proper answer follows (except for no-answer), from the server's
address and port. Prints "ready" once listening.
"""
import socket
import struct
import sys

mode, address = sys.argv[1], socket.inet_aton(sys.argv[2])
FORGED = socket.inet_aton("127.9.9.9")


def labels(name):
    out = b""
    for part in name.split("."):
        out += bytes([len(part)]) + part.encode()
    return out + b"\0"


def question_end(query):
    i = 12
    while query[i] != 0:
        i += 1 + query[i]
    return i + 1 + 4


def answer(query, qid=None, flags=0x8180, question=None, records=None):
    qid = struct.unpack("!H", query[:2])[0] if qid is None else qid
    q = query[12:question_end(query)] if question is None else question
    if records is None:
        records = [struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address]
    header = struct.pack("!HHHHHH", qid, flags, 1, len(records), 0, 0)
    return header + q + b"".join(records)


server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 53))
other_addr = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other_addr.bind(("127.0.0.2", 53))
other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other_port.bind(("127.0.0.1", 0))
print("ready", flush=True)

forged = [struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + FORGED]
while True:
    query, peer = server.recvfrom(2048)
    qid = struct.unpack("!H", query[:2])[0]
    good = answer(query)
    first = None
    via = server
    if mode == "wrong-id":
        first = answer(query, qid=qid ^ 0x5A5A, records=forged)
    elif mode == "wrong-addr":
        first, via = answer(query, records=forged), other_addr
    elif mode == "wrong-port":
        first, via = answer(query, records=forged), other_port
    elif mode == "no-qr":
        first = answer(query, flags=0x0180, records=forged)
    elif mode == "wrong-name":
        first = answer(query, question=labels("other.test") + struct.pack("!HH", 1, 1), records=forged)
    elif mode == "truncated":
        first = answer(query, records=forged)[:-2]
    elif mode == "loop":
        # The question name is a pointer to offset 12: to itself.
        first = struct.pack("!HHHHHH", qid, 0x8180, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack("!HH", 1, 1)
    elif mode == "pointer-out":
        first = answer(query, records=[struct.pack("!HHHIH", 0xC0FF, 1, 1, 60, 4) + FORGED])
    elif mode == "short":
        first = query[:11]
    elif mode == "bad-length":
        good = answer(query, records=[struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 5) + FORGED + b"\0",
                                      struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address])
    elif mode == "no-answer":
        good = answer(query, flags=0x8183, records=[])
    if first is not None:
        via.sendto(first, peer)
    server.sendto(good, peer)
