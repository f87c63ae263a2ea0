#!/usr/bin/python3
"""A second implementation of the time-series file, written from the file
layout alone (standard library only).

  chronodb_reference.py dump FILE          prints the header and every written slot
  chronodb_reference.py write FILE         writes a file from a JSON description on stdin
  chronodb_reference.py get FILE T [T...]  reads the slot of each time, stepping back
                                           one interval at a time over absent blocks

dump prints, one per line: "version V", "uuid U", "start S", "end E" (as
stored), "interval I", "type NAME", "tag HEX", "crc ok" or "crc bad C != S"
(computed, stored), "blocks N" (complete blocks in the file), then
"slot INDEX TIME VALUE" for each written slot of each present block.

write takes {"uuid", "start", "interval", "type", "values": [[time, value],
...]} and optionally "version" (2), "end" (else computed from the blocks),
"tag" (hex, 8 bytes), "crc" (a number to store instead of the check value),
"second_map" (a byte for every block's second map, 0 by default), "trailing"
(hex bytes appended after the last block), "blocks" (make the file at least
this many blocks long).

get prints "T RESULT SLOTTIME VALUE": RESULT 0 with the slot's time and value,
-3 no value, -4 before the start (SLOTTIME and VALUE "-" then).

Values: integers as decimal numbers, BOOL true/false, FLOAT and DOUBLE as
Python's repr of the stored number, STRING as a JSON string, BUFFER, E48ID and
MAC as hex, UUID as 8-4-4-4-12 text, IP as dotted quad.
"""

import json
import struct
import sys
import uuid as uuidlib

HEADER = 52
SLOTS = 8

# name: (type number, bits)
TYPES = {
    "NONE": (0, 0), "UI8": (1, 8), "UI16": (2, 16), "UI32": (3, 32), "UI64": (4, 64),
    "I8": (5, 8), "I16": (6, 16), "I32": (7, 32), "I64": (8, 64), "BOOL": (9, 1),
    "FLOAT": (10, 32), "DOUBLE": (11, 64), "STRING": (12, 1024), "BUFFER": (13, 136),
    "UUID": (14, 128), "E48ID": (15, 48), "MAC": (16, 48), "IP": (17, 32),
}
NAMES = {number: name for name, (number, _) in TYPES.items()}
INTEGERS = {"UI8": ">B", "UI16": ">H", "UI32": ">I", "UI64": ">Q",
            "I8": ">b", "I16": ">h", "I32": ">i", "I64": ">q"}


def crc16_x25(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return ~crc & 0xFFFF


def bits_of(name):
    return TYPES[name][1]


def block_size(name):
    # the bit size taken as a byte count, then the two map bytes
    return bits_of(name) + 2


def slot_width(name):
    return bits_of(name) // 8


# ---- slot forms

def encode(name, value):
    if name in INTEGERS:
        return struct.pack(INTEGERS[name], value)
    if name == "FLOAT":
        return struct.pack(">f", value)
    if name == "DOUBLE":
        return struct.pack(">d", value)
    if name == "STRING":
        raw = value.encode("latin-1")
        assert len(raw) <= 128
        return raw + bytes(128 - len(raw))
    if name == "BUFFER":
        raw = bytes.fromhex(value)[:17]
        return raw + bytes(17 - len(raw))
    if name == "UUID":
        return uuidlib.UUID(value).bytes
    if name in ("E48ID", "MAC"):
        raw = bytes.fromhex(value)
        assert len(raw) == 6
        return raw
    if name == "IP":
        return bytes(int(part) for part in value.split("."))
    raise ValueError("no slot form for " + name)


def decode(name, raw):
    if name in INTEGERS:
        return str(struct.unpack(INTEGERS[name], raw)[0])
    if name == "FLOAT":
        return repr(struct.unpack(">f", raw)[0])
    if name == "DOUBLE":
        return repr(struct.unpack(">d", raw)[0])
    if name == "STRING":
        text = raw.split(b"\0", 1)[0]
        return json.dumps(text.decode("latin-1"))
    if name in ("BUFFER", "E48ID", "MAC"):
        return raw.hex()
    if name == "UUID":
        return str(uuidlib.UUID(bytes=raw))
    if name == "IP":
        return ".".join(str(b) for b in raw)
    raise ValueError("no slot form for " + name)


# ---- header

def parse_header(data):
    version = data[0]
    start, end, interval = struct.unpack(">QQQ", data[17:41])
    return {
        "version": version,
        "uuid": str(uuidlib.UUID(bytes=bytes(data[1:17]))),
        "start": start, "end": end, "interval": interval,
        "type": data[41], "tag": bytes(data[42:50]),
        "crc": struct.unpack(">H", data[50:52])[0],
        "computed": crc16_x25(data[1:50]),
    }


def block_count(size, name):
    return max(0, size - HEADER) // block_size(name) if size >= HEADER else 0


def slot_bytes(data, name, block, slot):
    base = HEADER + block * block_size(name)
    if name == "BOOL":
        return None, (data[base] >> slot) & 1
    width = slot_width(name)
    return data[base + slot * width:base + (slot + 1) * width], None


def value_text(data, name, block, slot):
    raw, bit = slot_bytes(data, name, block, slot)
    if name == "BOOL":
        return "true" if bit else "false"
    return decode(name, raw)


def dump(path):
    data = open(path, "rb").read()
    h = parse_header(data)
    name = NAMES.get(h["type"], "?%u" % h["type"])
    print("version %u" % h["version"])
    print("uuid %s" % h["uuid"])
    print("start %u" % h["start"])
    print("end %u" % h["end"])
    print("interval %u" % h["interval"])
    print("type %s" % name)
    print("tag %s" % h["tag"].hex())
    if h["crc"] == h["computed"]:
        print("crc ok")
    else:
        print("crc bad %u != %u" % (h["computed"], h["crc"]))
    if name not in TYPES or name == "NONE":
        return
    blocks = block_count(len(data), name)
    print("blocks %u" % blocks)
    for block in range(blocks):
        written = data[HEADER + block * block_size(name) + bits_of(name)]
        for slot in range(SLOTS):
            if written & (1 << slot):
                index = block * SLOTS + slot
                print("slot %u %u %s" % (index, h["start"] + index * h["interval"],
                                         value_text(data, name, block, slot)))


# ---- writing

def write(path, spec):
    name = spec["type"]
    number = TYPES[name][0] if name in TYPES else int(name)
    start, interval = spec["start"], spec["interval"]
    body = bytearray()
    size = block_size(name) if name in TYPES and name != "NONE" else 0
    second = spec.get("second_map", 0)

    def ensure(blocks):
        while len(body) < blocks * size:
            body.extend(bytes(bits_of(name)) + bytes([0, second]))

    ensure(spec.get("blocks", 0))
    for time, value in spec.get("values", []):
        index = (time - start) // interval
        block, slot = divmod(index, SLOTS)
        ensure(block + 1)
        base = block * size
        if name == "BOOL":
            if value:
                body[base] |= 1 << slot
            else:
                body[base] &= ~(1 << slot) & 0xFF
        else:
            width = slot_width(name)
            body[base + slot * width:base + (slot + 1) * width] = encode(name, value)
        body[base + bits_of(name)] |= 1 << slot
        body[base + bits_of(name) + 1] &= ~(1 << slot) & 0xFF
    blocks = len(body) // size if size else 0
    end = spec.get("end", start + SLOTS * interval * blocks)
    head = bytearray(HEADER)
    head[0] = spec.get("version", 2)
    head[1:17] = uuidlib.UUID(spec["uuid"]).bytes
    head[17:41] = struct.pack(">QQQ", start, end, interval)
    head[41] = number
    head[42:50] = bytes.fromhex(spec.get("tag", "00" * 8))
    head[50:52] = struct.pack(">H", spec.get("crc", crc16_x25(head[1:50])))
    with open(path, "wb") as f:
        f.write(head + body + bytes.fromhex(spec.get("trailing", "")))


# ---- reading one time, stepping back one interval at a time

def get(path, times):
    data = open(path, "rb").read()
    h = parse_header(data)
    name = NAMES[h["type"]]
    start, interval = h["start"], h["interval"]
    for t in times:
        probe = t
        result = None
        while result is None:
            if probe < start:
                result = (-4, None, None)
                break
            index = (probe - start) // interval
            block, slot = divmod(index, SLOTS)
            map_at = HEADER + block * block_size(name) + bits_of(name)
            if map_at + 2 > len(data):
                probe -= interval  # absent block: one interval back
                continue
            if not data[map_at] & (1 << slot):
                result = (-3, None, None)
            else:
                result = (0, start + index * interval, value_text(data, name, block, slot))
        code, slot_time, text = result
        if code == 0:
            print("%u %d %u %s" % (t, code, slot_time, text))
        else:
            print("%u %d - -" % (t, code))


def main():
    command, path = sys.argv[1], sys.argv[2]
    if command == "dump":
        dump(path)
    elif command == "write":
        write(path, json.load(sys.stdin))
    elif command == "get":
        get(path, [int(t) for t in sys.argv[3:]])
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
