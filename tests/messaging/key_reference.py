#!/usr/bin/python3
# A second reader and writer of the key images, written from the file format
# alone, with Python's cryptography package for the RSA and AES parts.
#
#   read-private IMAGE PASSPHRASE_FILE OUT_DER   fields as JSON; the DER (unlocked) to OUT_DER
#   read-public IMAGE OUT_DER                    fields as JSON; the RSAPublicKey DER to OUT_DER
#   write-private-v1 DER ID_HEX OUT              an unlocked version-1 private image
#   write-public-v1 DER ID_HEX EXPIRY OUT        an unsigned version-1 public image
#   encrypt-pkcs1 KEY_DER DATA_HEX               PKCS #1 v1.5 encryption, hex
#   decrypt-pkcs1 KEY_DER CIPHER_HEX             PKCS #1 v1.5 decryption, hex
#   raw-public KEY_DER BLOCK_HEX                 BLOCK^e mod n, hex of the modulus length
#
# Images: [version][data size D, 2][id 16][mail length, mail (version 2)]...
# [check 2]; the check is CRC-16/X-25 (reflected 0x8408) started at 0xFAFA
# (private) or 0xAFAF (public) over the D data bytes, then (NOT crc) AND start.
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

PRIVATE_START = 0xFAFA
PUBLIC_START = 0xAFAF


def crc(start, data):
    value = start
    for byte in data:
        value ^= byte
        for _ in range(8):
            value = (value >> 1) ^ 0x8408 if value & 1 else value >> 1
    return (~value & 0xFFFF) & start


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("field runs past the data size")
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]


def open_image(image, start):
    version = image[0]
    size = struct.unpack(">H", image[1:3])[0]
    data = image[3:3 + size]
    stored = struct.unpack(">H", image[3 + size:5 + size])[0]
    if len(data) != size or crc(start, data) != stored:
        raise ValueError("check value")
    r = Reader(data)
    fields = {"version": version, "data_size": size, "length": 5 + size, "id": r.take(16).hex()}
    fields["mail"] = r.take(r.u8()).decode() if version >= 2 else ""
    return r, fields


def read_private(path, pwd_path, out_der):
    image = open(path, "rb").read()
    r, f = open_image(image, PRIVATE_START)
    f["lock_type"] = r.u8()
    f["bits"] = r.u16()
    key = r.take(r.u16())
    f["key_length"] = len(key)
    if f["lock_type"] == 1:
        iv, salt = r.take(16), r.take(64)
        passphrase = open(pwd_path, "rb").read()[:64]
        aes_key = hashlib.pbkdf2_hmac("md5", passphrase, salt, 1024, 32)
        dec = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
        padded = dec.update(key) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        key = unpadder.update(padded) + unpadder.finalize()
    open(out_der, "wb").write(key)
    print(json.dumps(f))


def read_public(path, out_der):
    image = open(path, "rb").read()
    r, f = open_image(image, PUBLIC_START)
    f["expiry"] = r.u64()
    f["bits"] = r.u16()
    der = r.take(r.u16())
    f["der_length"] = len(der)
    f["signature_bits"] = r.u16()
    if f["signature_bits"]:
        f["signer"] = r.take(16).hex()
        f["signature"] = r.take(f["signature_bits"] // 8).hex()
    open(out_der, "wb").write(der)
    print(json.dumps(f))


def seal(version, data, start):
    return bytes([version]) + struct.pack(">H", len(data)) + data + struct.pack(">H", crc(start, data))


def write_private_v1(der_path, id_hex, out):
    der = open(der_path, "rb").read()
    bits = serialization.load_der_private_key(der, None).key_size
    data = bytes.fromhex(id_hex) + bytes([0]) + struct.pack(">HH", bits, len(der)) + der
    open(out, "wb").write(seal(1, data, PRIVATE_START))


def write_public_v1(der_path, id_hex, expiry, out):
    key = serialization.load_der_public_key(open(der_path, "rb").read())
    der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    data = (bytes.fromhex(id_hex) + struct.pack(">QHH", int(expiry), key.key_size, len(der)) + der +
            struct.pack(">H", 0))
    open(out, "wb").write(seal(1, data, PUBLIC_START))


def load_key(path):
    der = open(path, "rb").read()
    try:
        return serialization.load_der_private_key(der, None)
    except ValueError:
        return serialization.load_der_public_key(der)


def main(argv):
    command = argv[1]
    if command == "read-private":
        read_private(argv[2], argv[3], argv[4])
    elif command == "read-public":
        read_public(argv[2], argv[3])
    elif command == "write-private-v1":
        write_private_v1(argv[2], argv[3], argv[4])
    elif command == "write-public-v1":
        write_public_v1(argv[2], argv[3], argv[4], argv[5])
    elif command == "encrypt-pkcs1":
        key = load_key(argv[2])
        public = key.public_key() if isinstance(key, rsa.RSAPrivateKey) else key
        print(public.encrypt(bytes.fromhex(argv[3]), rsa_padding.PKCS1v15()).hex())
    elif command == "decrypt-pkcs1":
        print(load_key(argv[2]).decrypt(bytes.fromhex(argv[3]), rsa_padding.PKCS1v15()).hex())
    elif command == "raw-public":
        key = load_key(argv[2])
        numbers = (key.public_key() if isinstance(key, rsa.RSAPrivateKey) else key).public_numbers()
        k = (numbers.n.bit_length() + 7) // 8
        value = pow(int.from_bytes(bytes.fromhex(argv[3]), "big"), numbers.e, numbers.n)
        print(value.to_bytes(k, "big").hex())
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
