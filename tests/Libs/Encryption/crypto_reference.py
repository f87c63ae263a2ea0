#!/usr/bin/python3
# Independent reference for the crypto wrapper tests: Python's hashlib and the
# cryptography package, driven by hex arguments, answering in hex.
#   aes-cbc-pkcs7-encrypt KEY IV DATA
#   aes-cbc-pkcs7-decrypt KEY IV DATA
#   pbkdf2-hmac-md5 PASSPHRASE SALT ITERATIONS LENGTH
import hashlib
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes(key, iv, data, encrypt):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    if encrypt:
        padder = padding.PKCS7(128).padder()
        padded = padder.update(data) + padder.finalize()
        enc = cipher.encryptor()
        return enc.update(padded) + enc.finalize()
    dec = cipher.decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def main(argv):
    command, args = argv[1], [bytes.fromhex(a) if i < 3 else a for i, a in enumerate(argv[2:])]
    if command == "aes-cbc-pkcs7-encrypt":
        out = aes(args[0], args[1], args[2], True)
    elif command == "aes-cbc-pkcs7-decrypt":
        out = aes(args[0], args[1], args[2], False)
    elif command == "pbkdf2-hmac-md5":
        out = hashlib.pbkdf2_hmac("md5", args[0], args[1], int(argv[4]), int(argv[5]))
    else:
        sys.exit("unknown command " + command)
    print(out.hex())


if __name__ == "__main__":
    main(sys.argv)
