#!/usr/bin/python3
"""The file server of the file-transfer service, on the cloud peer
(cloud_peer.py), written from the wire formats: the "Encrypt" handshake on the
service's own network (the key server's handshake, with the file server's id
and key), then the encrypted "req" answered as the file's name says.

Usage:
  quil_peer.py --folder DIR --controller-public FILE --http BASE --https BASE
               --read-key HEX --write-key HEX [--listen ADDR] [--port N]

DIR receives the file server's key (DIR/53455256-0000-0000-0000-5155494c0a01.public
is the file the controller needs in its certs/ folder); FILE is the controller's
public key file, so that its signed "Encrypt" is checked. The peer prints
"PORT <n>" once it listens, then one line per distinct request:

  REQ <name> version=<v> size=<s> kind=<k> md5=<hex> path=<path> -> <what it did>

What it answers, by the request's file name:
  present-*  code 1 (the server has the file)
  refused-*  code 2 the first time, then as any other
  silent-*   nothing the first time (the repetitions of that request neither)
  fail-*     the first answer names BASE(http)/fail/<name>, which answers 500
  tls-*      the base URL is BASE(https)/q/<name>
  else       code 0 with BASE(http)/q/<name>
Answers carry the given keys (code 0: readKey and writeKey; code 1: readKey).
"""

import argparse
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402
import wire_reference as wire  # noqa: E402

QUIL_NETWORK = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1ea)"
FILE_SERVER_TEXT = "53455256-0000-0000-0000-5155494c0a01"
FILE_SERVER_ID = "UUID(" + FILE_SERVER_TEXT + ")"


def read_request(plain):
    """(version, size, kind, digest, path) of a "req" body; raises ValueError."""
    if len(plain) < 23:
        raise ValueError("%u bytes" % len(plain))
    version, size, kind = plain[0], struct.unpack(">I", plain[1:5])[0], plain[5]
    digest = bytes(plain[6:22])
    end = plain.find(b"\0", 22)
    if end < 0:
        raise ValueError("path without NUL")
    return version, size, kind, digest, plain[22:end].decode("utf-8", "replace")


class FileServer(cloud_peer.KeyServer):
    """The key server's handshake and children, on the file-transfer network
    with the file server's id; "req" in place of the key methods."""

    def __init__(self, folder, controller_public, http, https, read_key, write_key, say):
        super().__init__()
        self.id = cloud_peer.uuid_bytes(FILE_SERVER_TEXT)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, FILE_SERVER_TEXT + ".public"), "wb") as f:
            f.write(self.public_image())
        key_id, public_key, _ = cloud_peer.read_public_image(open(controller_public, "rb").read())
        self.knows(key_id, public_key)
        self.http, self.https = http, https
        self.read_key, self.write_key = read_key, write_key
        self.say = say
        self.seen = {}  # file name -> distinct requests so far

    def handles(self, m):
        return (m.fields.get("network") == cloud_peer.value_from_text(QUIL_NETWORK) and
                m.fields.get("dst") == cloud_peer.value_from_text(FILE_SERVER_ID))

    def answer(self, name, first):
        """(answer plaintext or None, what was done) for a request of name."""
        if name.startswith("silent-") and first:
            return None, "silent"
        if name.startswith("present-"):
            return self._body(1, self.http + "/q/" + name, b""), "code 1"
        if name.startswith("refused-") and first:
            return self._body(2, self.http + "/q/" + name, b""), "code 2"
        base = self.https if name.startswith("tls-") else self.http
        folder = "/fail/" if name.startswith("fail-") and first else "/q/"
        return self._body(0, base + folder + name, self.write_key), "code 0 " + base + folder + name

    def _body(self, code, url, write_key):
        return bytes([1, code]) + url.encode() + b"\0" + self.read_key + write_key

    def _encrypted(self, peer, m, child):
        try:
            m.plain = cloud_peer.aes_decrypt(child["key"], m.body)
        except ValueError as e:
            peer.note("undecryptable %s (%s)" % (m.method(), e))
            return
        if m.method() != "req" or m.type != cloud_peer.REQUEST:
            return
        key = (m.fields.get("src"), m.fields.get("id"), m.type)
        if key in self.answers:  # a repetition: the same answer, or none again
            if self.answers[key] is not None:
                peer.reply(m, cloud_peer.RESPONSE, self.answers[key], crypto=wire.CRYPTO_BITS["AES_Encrypted"])
            return
        try:
            version, size, kind, digest, path = read_request(m.plain)
        except ValueError as e:
            self.answers[key] = None
            return self.say("REQ ? unreadable (%s)" % e)
        name = os.path.basename(path)
        count = self.seen.get(name, 0)
        self.seen[name] = count + 1
        plain, what = self.answer(name, count == 0)
        self.say("REQ %s version=%u size=%u kind=%u md5=%s path=%s -> %s" %
                 (name, version, size, kind, digest.hex(), path, what))
        if plain is None:
            self.answers[key] = None
            return
        body = cloud_peer.aes_encrypt(child["key"], plain)
        self.answers[key] = body
        peer.reply(m, cloud_peer.RESPONSE, body, crypto=wire.CRYPTO_BITS["AES_Encrypted"])

    def keep_alive(self, peer, now):
        """"CF" on every child once a second, and a link keep-alive on every
        call, so that the controller never meets 6 s of silence."""
        peer._write(wire.frame(cloud_peer.KEEPALIVE))
        for function, child in self.children.items():
            if now >= child["next"]:
                child["next"] = now + 1.0
                peer.send(cloud_peer.SERVICE, {"network": cloud_peer.value_from_text(QUIL_NETWORK),
                                               "src": cloud_peer.value_from_text(FILE_SERVER_ID),
                                               "dst": child["remote"], "function": function,
                                               "method": wire.value("STRING", "CF")})


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--controller-public", required=True)
    parser.add_argument("--http", required=True)
    parser.add_argument("--https", required=True)
    parser.add_argument("--read-key", required=True)
    parser.add_argument("--write-key", required=True)
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv[1:])

    def say(text):
        print(text, flush=True)

    server = FileServer(args.folder, args.controller_public, args.http, args.https, bytes.fromhex(args.read_key),
                        bytes.fromhex(args.write_key), say)
    peer = cloud_peer.CloudPeer(args.listen, args.port, heartbeat_answer=b"\x01\x00", key_server=server)
    peer.start()
    say("PORT %u" % peer.server.getsockname()[1])
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        peer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
