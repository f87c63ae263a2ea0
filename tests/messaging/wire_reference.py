#!/usr/bin/python3
"""A second implementation of the link frame and the message header, written
from the wire tables alone (standard library only).

  wire_reference.py golden        prints the golden byte strings kept in
                                  tests/messaging/GoldenWire.h
  wire_reference.py decode FILE   reads one packet per line (hex) and prints one
                                  line per packet with its decoded header fields,
                                  or "ERROR <reason>"
  wire_reference.py deframe FILE  reads a byte stream (hex, one line) and prints
                                  one line per good frame: "<code hex> <payload hex>"
  wire_reference.py reassemble FILE
                                  reads a byte stream (hex, one line), follows the
                                  segmented transfers in it and prints one line per
                                  confirmed transfer: "transfer <segment id> type=<t>
                                  id=<id> timeout=<ms> length=<L> body=<hex>"
"""

import struct
import sys

# ---- CRC-16/X-25, bit by bit (no table): reflected 0x8408, start 0xFFFF, complement


def crc16_x25(data, start=0xFFFF):
    crc = start
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return ~crc & 0xFFFF


def crc16_masked(data, start):
    return crc16_x25(data, start) & start


# ---- link frame

CODES = (0xAA, 0xAB, 0xAC, 0xFF)
MAX_PAYLOAD = 500


def frame(code, payload=b""):
    head = bytes([code]) + struct.pack(">H", len(payload))
    out = head + struct.pack(">H", crc16_x25(head))
    if payload:
        out += payload + struct.pack(">H", crc16_x25(payload))
    return out


def deframe(stream):
    """Good frames in a byte stream, hunting for code bytes after any error."""
    frames = []
    i = 0
    while i < len(stream):
        if stream[i] not in CODES or i + 5 > len(stream):
            i += 1
            continue
        head = stream[i:i + 3]
        if struct.unpack(">H", stream[i + 3:i + 5])[0] != crc16_x25(head):
            i += 1
            continue
        length = struct.unpack(">H", stream[i + 1:i + 3])[0]
        if length > MAX_PAYLOAD:
            i += 5
            continue
        if length == 0:
            frames.append((stream[i], b""))
            i += 5
            continue
        end = i + 5 + length
        if end + 2 > len(stream):
            break
        payload = stream[i + 5:end]
        if struct.unpack(">H", stream[end:end + 2])[0] == crc16_x25(payload):
            frames.append((stream[i], payload))
        i = end + 2
    return frames


# ---- typed values in message form

TYPES = ["NONE", "UI8", "UI16", "UI32", "UI64", "I8", "I16", "I32", "I64", "BOOL",
         "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"]
T = {name: number for number, name in enumerate(TYPES)}
INT_FORMATS = {"UI8": ">B", "UI16": ">H", "UI32": ">I", "UI64": ">Q",
               "I8": ">b", "I16": ">h", "I32": ">i", "I64": ">q"}


def value(type_name, v=None):
    """The message form: type byte, then the big-endian payload."""
    t = bytes([T[type_name]])
    if type_name in INT_FORMATS:
        return t + struct.pack(INT_FORMATS[type_name], v)
    if type_name == "BOOL":
        return t + bytes([1 if v else 0])
    if type_name == "FLOAT":
        return t + struct.pack(">f", v)
    if type_name == "DOUBLE":
        return t + struct.pack(">d", v)
    if type_name == "STRING":
        return t + v.encode()[:127] + b"\0"
    if type_name == "BUFFER":
        return t + bytes([len(v)]) + bytes(v)
    if type_name in ("UUID", "E48ID", "MAC"):
        return t + bytes(v)
    return t  # NONE and IP carry no payload


class Malformed(Exception):
    pass


def read_value(data, pos):
    """(text form TYPE(value), new position); raises Malformed."""
    if pos >= len(data):
        raise Malformed("no type byte")
    t = data[pos]
    pos += 1
    if t >= len(TYPES):
        raise Malformed("type %u" % t)
    name = TYPES[t]

    def take(n):
        if pos + n > len(data):
            raise Malformed("%s past the end" % name)
        return data[pos:pos + n]

    if name in INT_FORMATS:
        n = struct.calcsize(INT_FORMATS[name])
        return "%s(%d)" % (name, struct.unpack(INT_FORMATS[name], take(n))[0]), pos + n
    if name == "BOOL":
        return "BOOL(%s)" % ("True" if take(1)[0] else "False"), pos + 1
    if name == "FLOAT":
        return "FLOAT(%2.2f)" % struct.unpack(">f", take(4))[0], pos + 4
    if name == "DOUBLE":
        return "DOUBLE(%2.4f)" % struct.unpack(">d", take(8))[0], pos + 8
    if name == "STRING":
        end = data.find(b"\0", pos, pos + 129)
        if end < 0:
            raise Malformed("STRING without NUL")
        return "STRING(%s)" % data[pos:end].decode("latin-1"), end + 1
    if name == "BUFFER":
        n = take(1)[0]
        if n > 129:
            raise Malformed("BUFFER count %u" % n)
        pos += 1
        return "BUFFER(%s)" % take(n).hex(), pos + n
    if name == "UUID":
        b = take(16).hex()
        return "UUID(%s-%s-%s-%s-%s)" % (b[0:8], b[8:12], b[12:16], b[16:20], b[20:32]), pos + 16
    if name in ("E48ID", "MAC"):
        return "%s(%s)" % (name, take(6).hex()), pos + 6
    if name == "IP":
        return "IP(0.0.0.0)", pos
    return "NONE()", pos


# ---- message header, version 1

FIELDS = ["id", "sequence", "network", "src", "dst", "function", "channel", "method"]
PRESENCE = {name: 1 << bit for bit, name in enumerate(FIELDS)}
OPT_SEGMENT, OPT_HIGHSPEED, OPT_CRYPTO = 1, 2, 4
CRYPTO_BITS = {"RSA_Signed": 1, "RSA_Encrypted": 2, "AES_Encrypted": 4}


def packet(type_, proto=0, content=0, hops=0, fields=None, segment=None, crypto=(),
           high_speed=False, body=b""):
    """fields: name -> message-form bytes (from value()); the sequence is always
    written (as NONE when absent). segment: (id bytes, address, size)."""
    # A field is present when it holds a value; the sequence always is.
    fields = {name: v for name, v in (fields or {}).items() if v != value("NONE")}
    fields.setdefault("sequence", value("NONE"))
    presence = 0
    for name in FIELDS:
        if name in fields:
            presence |= PRESENCE[name]
    options = (OPT_SEGMENT if segment else 0) | (OPT_HIGHSPEED if high_speed else 0) | \
        (OPT_CRYPTO if crypto else 0)
    out = bytes([1, presence, options, (hops + 1) & 0xFF, type_, proto, content])
    for name in FIELDS:
        if name in fields:
            out += fields[name]
    if segment:
        out += segment[0] + struct.pack(">II", segment[1], segment[2])
    if crypto:
        bits = 0
        for flag in crypto:
            bits |= CRYPTO_BITS[flag]
        out += bytes([1, bits])
    return out + body


def decode_packet(data):
    if not data or data[0] == 0:
        raise Malformed("version")
    if len(data) < 3:
        raise Malformed("flags")
    presence, options = data[1], data[2]
    if len(data) < 7:
        raise Malformed("fixed")
    hops, type_, proto, content = data[3], data[4], data[5], data[6]
    if content > 2:
        raise Malformed("content")
    out = ["type=%u" % type_, "proto=%u" % proto, "content=%u" % content, "hops=%u" % hops,
           "highSpeed=%u" % (1 if options & OPT_HIGHSPEED else 0)]
    pos = 7
    for name in FIELDS:
        if presence & PRESENCE[name]:
            text, pos = read_value(data, pos)
        else:
            text = "NONE()"
        out.append("%s=%s" % (name, text))
    if options & OPT_SEGMENT:
        text, pos = read_value(data, pos)
        if pos + 8 > len(data):
            raise Malformed("segment")
        address, size = struct.unpack(">II", data[pos:pos + 8])
        pos += 8
        out.append("segment=%s,%u,%u" % (text, address, size))
    else:
        out.append("segment=NONE(),0,0")
    bits = 0
    if options & OPT_CRYPTO:
        if pos + 2 > len(data) or data[pos] != 1 or data[pos + 1] > 7:
            raise Malformed("cryptography")
        bits = data[pos + 1]
        pos += 2
    out.append("crypto=%u" % bits)
    out.append("body=%s" % data[pos:].hex())
    return " ".join(out)


# ---- segmented transfers: phases carried by SegmentRequest (type 11) packets
#   Request   address 0, size L: [1][type][id value][receiver time-out u32]
#   Transfer  address offset + 1, size 0: [1][chunk]
#   Confirm   address 1, size L: [1]

SEGMENT_REQUEST = 11


def reassemble(stream):
    transfers, done = {}, []
    for code, payload in deframe(stream):
        if code != 0xFF:
            continue
        try:
            text = decode_packet(payload)
        except Malformed:
            continue
        fields = dict(part.split("=", 1) for part in text.split(" ") if "=" in part)
        if int(fields["type"]) != SEGMENT_REQUEST:
            continue
        seg_id, address, size = fields["segment"].rsplit(",", 2)
        address, size = int(address), int(size)
        body = bytes.fromhex(fields["body"])
        if not body or body[0] != 1:
            continue
        key = (fields["src"], seg_id)
        if address == 0 and size != 0:
            announced, pos = read_value(body, 2)
            timeout = struct.unpack(">I", body[pos:pos + 4])[0]
            transfers[key] = {"type": body[1], "id": announced, "timeout": timeout, "length": size,
                              "data": bytearray(size)}
        elif key in transfers and size == 0:
            t = transfers[key]
            chunk = body[1:]
            t["data"][address - 1:address - 1 + len(chunk)] = chunk
        elif key in transfers and address != 0:
            t = transfers.pop(key)
            done.append("transfer %s type=%u id=%s timeout=%u length=%u body=%s" % (
                seg_id, t["type"], t["id"], t["timeout"], t["length"], bytes(t["data"][:t["length"]]).hex()))
    return done


# ---- device ids

def comid(prefix, number=0, device_class=0, sub_class=0, index=0, address=b"\0" * 6):
    return bytes(prefix) + struct.pack(">H", number) + bytes([device_class, sub_class, 0, index]) + bytes(address)


# ---- the golden cases

SERVICE, REQUEST, RESPONSE, UNACK = 1, 8, 9, 5
WCOM = 1

NETWORK_UUID = bytes.fromhex("e783dbb2759a4c5d8226250fbb24cd88")
DEVICE_ID = comid(bytes.fromhex("50469327"), address=bytes.fromhex("020000000001"))
OTHER_ID = comid(bytes.fromhex("50469327"), number=0x0102, device_class=9, sub_class=17, index=7,
                 address=bytes.fromhex("a1b2c3d4e5f6"))


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def golden_frames():
    return [
        ("keepalive", frame(0xAA)),
        ("poll", frame(0xAB)),
        ("poll_ack", frame(0xAC)),
        ("data_empty", frame(0xFF)),
        ("data_hello", frame(0xFF, b"hello")),
        ("data_500", frame(0xFF, pattern(500))),
        ("data_501_refused", frame(0xFF, pattern(501))),
    ]


TYPED_VALUES = [
    ("NONE", None), ("UI8", 255), ("UI16", 0x1234), ("UI32", 0xDEADBEEF), ("UI64", 0x0102030405060708),
    ("I8", -2), ("I16", -300), ("I32", -70000), ("I64", -5000000000), ("BOOL", True), ("FLOAT", 1.5),
    ("DOUBLE", -2.25), ("STRING", "Central"), ("BUFFER", [1, 2, 3]), ("UUID", list(NETWORK_UUID)),
    ("E48ID", [1, 2, 3, 4, 5, 6]), ("MAC", [0x02, 0, 0, 0, 0, 1]), ("IP", None),
]


def golden_packets():
    cases = [
        ("bare", packet(REQUEST, body=b"")),
        ("every_field", packet(
            REQUEST, proto=WCOM, content=2,
            fields={"id": value("UI16", 7), "sequence": value("UI64", 42), "network": value("UUID", NETWORK_UUID),
                    "src": value("UUID", DEVICE_ID), "dst": value("UUID", OTHER_ID),
                    "function": value("STRING", "Services"), "channel": value("UI8", 0),
                    "method": value("STRING", "Discover")},
            body=b'{"a":1}\0')),
        ("segment_block", packet(11, proto=WCOM, fields={"id": value("UI16", 9)},
                                 segment=(value("UI16", 3), 1, 1200), body=b"\x01chunk")),
        ("crypto_block", packet(REQUEST, proto=WCOM, fields={"id": value("UI16", 1)},
                                crypto=("RSA_Signed", "AES_Encrypted"), body=bytes(32))),
        ("high_speed_hops", packet(UNACK, hops=255, high_speed=True, body=b"\x05")),
        ("string_cut", packet(REQUEST, fields={"method": value("STRING", "m" * 200)})),
        ("buffer_129", packet(REQUEST, fields={"function": value("BUFFER", pattern(129))})),
    ]
    for name, v in TYPED_VALUES:
        cases.append(("id_" + name, packet(RESPONSE, fields={"id": value(name, v)})))
    return cases


def golden_accepted():
    """Packets other senders may write and a receiver must accept."""
    flagged_none = bytearray(packet(RESPONSE, body=b"x"))
    flagged_none[1] |= PRESENCE["id"]
    flagged_none[7:7] = value("NONE")
    no_sequence = bytearray(packet(RESPONSE, body=b"x"))
    no_sequence[1] = 0
    del no_sequence[7]
    string_128 = packet(REQUEST, fields={"method": bytes([T["STRING"]]) + b"s" * 128 + b"\0"})
    return [
        ("flagged_none", bytes(flagged_none)),
        ("no_sequence", bytes(no_sequence)),
        ("version_7", bytes([7]) + packet(REQUEST)[1:]),
        ("string_128", string_128),
    ]


def golden_service():
    return [
        ("netid_request", packet(SERVICE, high_speed=True, body=bytes([2, 1]))),
        ("netid_assign_v1", packet(SERVICE, high_speed=True,
                                   body=bytes([1, 2]) + value("STRING", "net-7") + value("UUID", OTHER_ID))),
        ("netid_assign_v2", packet(SERVICE, high_speed=True,
                                   body=bytes([2, 2]) + value("UUID", NETWORK_UUID) + OTHER_ID)),
    ]


HEADER = """// Golden wire bytes from the second implementation of the frame and header
// formats (tests/messaging/wire_reference.py, written from the wire tables).
// Generated once with:
//   /usr/bin/python3 tests/messaging/wire_reference.py golden > tests/messaging/GoldenWire.h
// The test GoldenWire.TableMatchesReference regenerates it and compares.
#pragma once

#include <cstdint>

struct GoldenCase {
  const char* name;
  const char* hex;
};
"""


def emit_table(name, cases):
    print("inline constexpr GoldenCase %s[] = {" % name)
    for case, data in cases:
        print('    {"%s",' % case)
        text = data.hex()
        for i in range(0, len(text), 96):
            print('     "%s"' % text[i:i + 96])
        print("    },")
    print("};")


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "golden":
        check = b"123456789"
        print(HEADER)
        print("// clang-format off")
        print("// CRC-16/X-25 and the masked variant over \"123456789\".")
        print("inline constexpr uint16_t k_GoldenCrcX25 = 0x%04X;" % crc16_x25(check))
        for start in (0xFAFA, 0xAFAF, 0x0539):
            print("inline constexpr uint16_t k_GoldenCrcMasked%04X = 0x%04X;" % (start, crc16_masked(check, start)))
        print()
        print("// Link frames: keep-alive, poll, poll acknowledge, data (the 500- and 501-byte")
        print("// payloads are bytes (i * 7 + 3) & 0xFF).")
        emit_table("k_GoldenFrames", golden_frames())
        print()
        print("// Packets our sender writes (header and body).")
        emit_table("k_GoldenPackets", golden_packets())
        print()
        print("// Packets of other senders that a receiver accepts.")
        emit_table("k_GoldenAccepted", golden_accepted())
        print()
        print("// Network-ID service packets.")
        emit_table("k_GoldenService", golden_service())
        print("// clang-format on")
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "decode":
        with open(sys.argv[2]) as f:
            for line in f:
                line = line.strip()
                try:
                    print(decode_packet(bytes.fromhex(line)))
                except Malformed as e:
                    print("ERROR %s" % e)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "deframe":
        with open(sys.argv[2]) as f:
            stream = bytes.fromhex(f.read().strip())
        for code, payload in deframe(stream):
            print("%02x %s" % (code, payload.hex()))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "reassemble":
        with open(sys.argv[2]) as f:
            stream = bytes.fromhex(f.read().strip())
        for line in reassemble(stream):
            print(line)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
