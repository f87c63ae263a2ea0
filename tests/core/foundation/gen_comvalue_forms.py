#!/usr/bin/python3
# Prints the rows of k_Forms in ComValueTest.cpp: for each value its text form,
# the text ComValue_ToString prints back, the message form (type byte and
# big-endian payload) as hex with the text of the value read back from it, and
# the fixed-slot form as hex with the text of the value read back from it. The bytes come from
# struct.pack('>...') and uuid, independently of our own writers.
import struct
import uuid

NAMES = ["NONE", "UI8", "UI16", "UI32", "UI64", "I8", "I16", "I32", "I64", "BOOL",
         "FLOAT", "DOUBLE", "STRING", "BUFFER", "UUID", "E48ID", "MAC", "IP"]
T = {n: i for i, n in enumerate(NAMES)}


def t(name):
    return struct.pack('>B', T[name])


rows = []


def row(text, printed, wire, slot, wire_printed=None, slot_printed=None):
    rows.append((text, printed, wire.hex(), wire_printed or printed, slot.hex(), slot_printed or printed))


long_text = "x" * 200
row("NONE()", "NONE()", t("NONE"), b"")
row("UI8(200)", "UI8(200)", t("UI8") + struct.pack('>B', 200), struct.pack('>B', 200))
row("UI16(4660)", "UI16(4660)", t("UI16") + struct.pack('>H', 4660), struct.pack('>H', 4660))
row("UI32(3735928559)", "UI32(3735928559)", t("UI32") + struct.pack('>I', 3735928559), struct.pack('>I', 3735928559))
row("UI64(81985529216486895)", "UI64(81985529216486895)", t("UI64") + struct.pack('>Q', 81985529216486895),
    struct.pack('>Q', 81985529216486895))
row("I8(-2)", "I8(-2)", t("I8") + struct.pack('>b', -2), struct.pack('>b', -2))
row("I16(-300)", "I16(-300)", t("I16") + struct.pack('>h', -300), struct.pack('>h', -300))
row("I32(-100000)", "I32(-100000)", t("I32") + struct.pack('>i', -100000), struct.pack('>i', -100000))
row("I64(-5000000000)", "I64(-5000000000)", t("I64") + struct.pack('>q', -5000000000), struct.pack('>q', -5000000000))
row("BOOL(True)", "BOOL(True)", t("BOOL") + struct.pack('>B', 1), struct.pack('>B', 1))
row("BOOL(false)", "BOOL(False)", t("BOOL") + struct.pack('>B', 0), struct.pack('>B', 0))
row("FLOAT(-1.5)", "FLOAT(-1.50)", t("FLOAT") + struct.pack('>f', -1.5), struct.pack('>f', -1.5))
row("DOUBLE(3.14159)", "DOUBLE(3.1416)", t("DOUBLE") + struct.pack('>d', 3.14159), struct.pack('>d', 3.14159))
row("STRING(Services)", "STRING(Services)", t("STRING") + b"Services\0", b"Services".ljust(128, b"\0"))
row("STRING(" + long_text + ")", "STRING(" + long_text[:128] + ")",
    t("STRING") + long_text[:127].encode() + b"\0", long_text[:128].encode(),
    wire_printed="STRING(" + long_text[:127] + ")")
row("BUFFER(0001fe)", "BUFFER(0001fe)", t("BUFFER") + struct.pack('>B', 3) + bytes([0, 1, 0xfe]),
    bytes([0, 1, 0xfe]).ljust(17, b"\0"), slot_printed="BUFFER(" + bytes([0, 1, 0xfe]).ljust(17, b"\0").hex() + ")")
u = "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"
row("UUID(" + u + ")", "UUID(" + u + ")", t("UUID") + uuid.UUID(u).bytes, uuid.UUID(u).bytes)
row("E48ID(01:02:03:04:05:06)", "E48ID(010203040506)", t("E48ID") + bytes([1, 2, 3, 4, 5, 6]), bytes([1, 2, 3, 4, 5, 6]))
row("MAC(aabbccddeeff)", "MAC(aabbccddeeff)", t("MAC") + bytes.fromhex("aabbccddeeff"), bytes.fromhex("aabbccddeeff"))
row("IP(192.168.1.10)", "IP(192.168.1.10)", t("IP"), struct.pack('>BBBB', 192, 168, 1, 10),
    wire_printed="IP(0.0.0.0)")

for r in rows:
    print('    {"%s", "%s",\n     "%s", "%s",\n     "%s", "%s"},' % r)
