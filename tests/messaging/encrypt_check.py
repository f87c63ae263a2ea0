#!/usr/bin/python3
"""An independent reading of an "Encrypt" request body.

Usage: encrypt_check.py RECEIVER_PRIVATE_DER_HEX SENDER_PUBLIC_DER_HEX BODY_HEX

The body is [16-byte key id][signature size][signature][ciphertext]: the
signature is a raw RSA private-key operation over a PKCS #1 v1.5 type-1 block
holding the bare SHA-256 digest of the ciphertext (no DigestInfo), and the
ciphertext is RSA PKCS #1 v1.5 type-2 of [1][1][32][32-byte AES key] under the
receiver's key. Prints "keyid=HEX", "signature=ok" and "key=HEX", or exits 1.
"""
import hashlib
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding


def main():
    private = serialization.load_der_private_key(bytes.fromhex(sys.argv[1]), None)
    public = serialization.load_der_public_key(bytes.fromhex(sys.argv[2]))
    body = bytes.fromhex(sys.argv[3])
    key_id, size = body[:16], body[16]
    signature, ciphertext = body[17:17 + size], body[17 + size:]
    digest = public.recover_data_from_signature(signature, padding.PKCS1v15(), None)
    if digest != hashlib.sha256(ciphertext).digest():
        print("signature=bad")
        return 1
    plain = private.decrypt(ciphertext, padding.PKCS1v15())
    if len(plain) != 35 or plain[:3] != b"\x01\x01\x20":
        print("plain=bad " + plain.hex())
        return 1
    print("keyid=" + key_id.hex())
    print("signature=ok")
    print("key=" + plain[3:].hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
