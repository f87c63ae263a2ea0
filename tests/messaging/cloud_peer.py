#!/usr/bin/python3
"""A cloud peer for the controller, written from the wire formats alone: it
listens where the controller's "cloud_host" points (TCP port 8080), speaks the
link frames and the message header of wire_reference.py, assigns network ids,
confirms what needs confirming, carries segmented transfers both ways, answers
the central service ("Heartbeat", "Data") and, when asked to, plays the key
server on the encrypted "Auth" session.

By hand (point a controller at it with cloud_host=127.0.0.1, see README.md):

  cloud_peer.py serve [--listen ADDR] [--port N] [--want-data] [--key-server DIR]
        log every message the controller sends, answer heartbeats ([1][1] with
        --want-data, which makes the controller send its status document), and
        with --key-server act as the key server (its key pair is kept in DIR;
        DIR/53455256-0000-0000-0000-ff2a05746b16.public is the file the
        controller needs in its own certs/ folder)
  cloud_peer.py discover [--network TEXT] [--listen ADDR] [--port N]
        wait for the controller, ask "Discover" on the network (default: the
        one in ./config.json, else "Central") and print the answers as JSON
  cloud_peer.py request FUNCTION CHANNEL METHOD JSON [--network TEXT] [--timeout S]
        wait for the controller, send one JSON request (typed values in text
        form, e.g. 'UUID(...)' 'UI8(0)') and print the answer as JSON; JSON
        may be @FILE, the request's text read from that file (a logic
        application's document for "SetFileData", say)

As a module (tests import it): CloudPeer(...).start(), then
  peer.wait_connected(), peer.discover(), peer.request_json(...),
  peer.request(...), peer.on_request(function, method, handler),
  peer.wait_message(predicate), peer.drop(), peer.stop();
  KeyServer(...) attached with CloudPeer(key_server=...).
"""

import argparse
import hashlib
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import key_reference  # noqa: E402
import wire_reference as wire  # noqa: E402

# ---- message types, flags and identities

SERVICE, SERVICE_REQUEST, SERVICE_RESPONSE, CONFIRM_SERVICE_RESPONSE = 1, 2, 3, 4
UNACK, ACK, CONFIRM_ACK, REQUEST, RESPONSE, CONFIRM_RESPONSE = 5, 6, 7, 8, 9, 10
SEGMENT_REQUEST, SEGMENT_RESPONSE, CONFIRM_SEGMENT_RESPONSE = 11, 12, 13
WCOM = 1
RAW, STRING_CONTENT, JSON_CONTENT = 0, 1, 2
EXPECTS_REPLY = {SERVICE_REQUEST, SERVICE_RESPONSE, ACK, REQUEST, RESPONSE, SEGMENT_REQUEST, SEGMENT_RESPONSE}
CONFIRM_OF = {SERVICE_RESPONSE: CONFIRM_SERVICE_RESPONSE, RESPONSE: CONFIRM_RESPONSE,
              SEGMENT_RESPONSE: CONFIRM_SEGMENT_RESPONSE}
REPLY_OF = {SERVICE_REQUEST: SERVICE_RESPONSE, REQUEST: RESPONSE, SEGMENT_REQUEST: SEGMENT_RESPONSE}

KEEPALIVE, DATA = 0xAA, 0xFF
LINK_PAYLOAD = 500

CENTRAL_NETWORK = "UUID(e783dbb2-759a-4c5d-8226-250fbb24cd88)"
CENTRAL_ID = "UUID(c513baf4-063a-4786-b5d7-63859641fc44)"
AUTH_NETWORK = "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd4)"
KEY_SERVER_ID = "UUID(53455256-0000-0000-0000-ff2a05746b16)"
KEY_SERVER_TEXT = "53455256-0000-0000-0000-ff2a05746b16"


# ---- typed values: text form <-> message form


def uuid_bytes(text):
    return uuidlib.UUID(text).bytes


def value_from_text(text):
    """The message form of a value in text form TYPE(value)."""
    if text is None or text == "" or text == "NONE()":
        return wire.value("NONE")
    name, rest = text.split("(", 1)
    inner = rest[:-1] if rest.endswith(")") else rest
    if name in wire.INT_FORMATS:
        return wire.value(name, int(inner))
    if name == "BOOL":
        return wire.value("BOOL", inner.lower() == "true")
    if name in ("FLOAT", "DOUBLE"):
        return wire.value(name, float(inner))
    if name == "STRING":
        return wire.value("STRING", inner)
    if name == "BUFFER":
        return wire.value("BUFFER", bytes.fromhex(inner))
    if name == "UUID":
        return wire.value("UUID", uuid_bytes(inner))
    if name in ("E48ID", "MAC"):
        return wire.value(name, bytes.fromhex(inner))
    if name == "IP":
        return wire.value("IP")
    raise ValueError("unknown type in %r" % text)


def value_text(raw):
    """The text form of one value in message form."""
    return wire.read_value(raw, 0)[0]


def read_raw_value(data, pos):
    """(message-form bytes, new position) of the value at pos; raises wire.Malformed."""
    _, end = wire.read_value(data, pos)
    return bytes(data[pos:end]), end


# ---- packets


class Message:
    """One packet as read: header fields in message form, blocks and body."""

    def __init__(self):
        self.type = self.proto = self.content = self.hops = 0
        self.high_speed = False
        self.fields = {}       # name -> message-form bytes (present fields only)
        self.segment = None    # (id bytes, address, size)
        self.crypto = 0        # bits: 1 RSA_Signed, 2 RSA_Encrypted, 4 AES_Encrypted
        self.body = b""
        self.plain = None      # the decrypted body, when the peer decrypted it
        self.time = 0.0

    def text(self, name):
        raw = self.fields.get(name)
        return value_text(raw) if raw else "NONE()"

    def method(self):
        m = self.text("method")
        return m[len("STRING("):-1] if m.startswith("STRING(") else None

    def payload(self):
        """The decrypted body when there is one, else the body."""
        return self.plain if self.plain is not None else self.body

    def __repr__(self):
        parts = ["type=%u" % self.type]
        for name in wire.FIELDS:
            if name in self.fields:
                parts.append("%s=%s" % (name, self.text(name)))
        if self.segment:
            parts.append("segment=%s,%u,%u" % (value_text(self.segment[0]), self.segment[1], self.segment[2]))
        if self.crypto:
            parts.append("crypto=%u" % self.crypto)
        body = self.payload()
        parts.append("body=%s%s" % (body[:64].hex(), "..." if len(body) > 64 else ""))
        return "Message(%s)" % " ".join(parts)


def parse_packet(data):
    """A Message from one link payload; raises wire.Malformed."""
    if not data or data[0] == 0:
        raise wire.Malformed("version")
    if len(data) < 7:
        raise wire.Malformed("fixed")
    m = Message()
    presence, options = data[1], data[2]
    m.hops, m.type, m.proto, m.content = data[3], data[4], data[5], data[6]
    if m.content > 2:
        raise wire.Malformed("content")
    m.high_speed = bool(options & wire.OPT_HIGHSPEED)
    pos = 7
    for name in wire.FIELDS:
        if presence & wire.PRESENCE[name]:
            raw, pos = read_raw_value(data, pos)
            if raw != wire.value("NONE"):
                m.fields[name] = raw
    if options & wire.OPT_SEGMENT:
        seg, pos = read_raw_value(data, pos)
        if pos + 8 > len(data):
            raise wire.Malformed("segment")
        address, size = struct.unpack(">II", data[pos:pos + 8])
        pos += 8
        m.segment = (seg, address, size)
    if options & wire.OPT_CRYPTO:
        if pos + 2 > len(data) or data[pos] != 1 or data[pos + 1] > 7:
            raise wire.Malformed("cryptography")
        m.crypto = data[pos + 1]
        pos += 2
    m.body = bytes(data[pos:])
    return m


def crypto_names(bits):
    return tuple(name for name, bit in wire.CRYPTO_BITS.items() if bits & bit)


def build(type_, fields, body=b"", proto=WCOM, content=RAW, segment=None, crypto=0, high_speed=False):
    return wire.packet(type_, proto=proto, content=content, fields=fields, segment=segment,
                       crypto=crypto_names(crypto), high_speed=high_speed, body=body)


# ---- the status document's text


def jansson_text(document):
    """The text the controller's JSON library writes for document without
    formatting flags: json.dumps with ", " and ": ", UTF-8 as it is, and the
    control characters it escapes as \\uXXXX in upper-case hex."""
    text = json.dumps(document, ensure_ascii=False)
    # An escaped backslash is taken whole first, so "\\u0041" (a backslash and
    # "u0041") stays as it is.
    return re.sub(r"\\\\|\\u([0-9a-f]{4})",
                  lambda m: m.group(0) if m.group(1) is None else "\\u" + m.group(1).upper(), text)


# ---- the controller's discovery answer


def parse_discover(body, old=False):
    """{"name", "area", "sessions": [{"id", "function", "channel"}]} of a
    "Discover" (or "Discover_old") answer body."""
    pos = 0
    if not old:
        if not body or body[0] != 1 or len(body) < 17:
            raise wire.Malformed("discover version")
        pos = 17
    end = body.index(b"\0", pos)
    out = {"name": body[pos:end].decode("utf-8", "replace")}
    pos = end + 1
    if not old:
        end = body.index(b"\0", pos)
        out["area"] = body[pos:end].decode("utf-8", "replace")
        pos = end + 1
    sessions = []
    while pos < len(body):
        if pos + 16 > len(body):
            raise wire.Malformed("session id")
        sid = str(uuidlib.UUID(bytes=bytes(body[pos:pos + 16])))
        function, pos = wire.read_value(body, pos + 16)
        channel, pos = wire.read_value(body, pos)
        sessions.append({"id": sid, "function": function, "channel": channel})
    out["sessions"] = sessions
    return out


# ---- RSA and AES as the sessions use them (python3-cryptography)


def _crypto():
    from cryptography.hazmat.primitives import padding as sym_padding
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    return sym_padding, serialization, padding, rsa, Cipher, algorithms, modes


def aes_encrypt(key, plain):
    sym_padding, _, _, _, Cipher, algorithms, modes = _crypto()
    iv = os.urandom(16)
    padder = sym_padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + enc.update(data) + enc.finalize()


def aes_decrypt(key, body):
    sym_padding, _, _, _, Cipher, algorithms, modes = _crypto()
    if len(body) < 32 or (len(body) - 16) % 16:
        raise ValueError("not [IV][whole blocks]")
    dec = Cipher(algorithms.AES(key), modes.CBC(body[:16])).decryptor()
    padded = dec.update(body[16:]) + dec.finalize()
    unpadder = sym_padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def raw_sign(private_key, data):
    """The session signature: the bare SHA-256 digest in a PKCS #1 type-1 block,
    raw private-key operation (no DigestInfo)."""
    numbers = private_key.private_numbers()
    n, d = numbers.public_numbers.n, numbers.d
    k = (n.bit_length() + 7) // 8
    digest = hashlib.sha256(data).digest()
    block = b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest
    return pow(int.from_bytes(block, "big"), d, n).to_bytes(k, "big")


def raw_verify(public_key, data, signature):
    numbers = public_key.public_numbers()
    k = (numbers.n.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    block = pow(int.from_bytes(signature, "big"), numbers.e, numbers.n).to_bytes(k, "big")
    digest = hashlib.sha256(data).digest()
    return block == b"\x00\x01" + b"\xff" * (k - 3 - len(digest)) + b"\x00" + digest


# ---- key images (the key file format of key_reference.py)


def public_image(key_id, public_key, version=1, expiry=0):
    """An unsigned public key image of key_id (16 bytes)."""
    _, serialization, _, _, _, _, _ = _crypto()
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    mail = b"" if version == 1 else b"\x00"
    data = (bytes(key_id) + mail + struct.pack(">QHH", expiry, public_key.key_size, len(der)) + der +
            struct.pack(">H", 0))
    return key_reference.seal(version, data, key_reference.PUBLIC_START)


def read_public_image(image):
    """(key id bytes, public key, image length) of the public image at the
    start of image; raises ValueError."""
    _, serialization, _, _, _, _, _ = _crypto()
    try:
        r, fields = key_reference.open_image(image, key_reference.PUBLIC_START)
        r.u64()
        r.u16()
        der = r.take(r.u16())
    except (struct.error, IndexError) as e:
        raise ValueError(str(e))
    return bytes.fromhex(fields["id"]), serialization.load_der_public_key(der), fields["length"]


def read_private_header(image):
    """(key id bytes, lock type, image length) of the private image at the start of image."""
    try:
        r, fields = key_reference.open_image(image, key_reference.PRIVATE_START)
        lock = r.u8()
    except (struct.error, IndexError) as e:
        raise ValueError(str(e))
    return bytes.fromhex(fields["id"]), lock, fields["length"]


# ---- the key server


class KeyServer:
    """The key server's side of the "Auth" session: the "Encrypt" handshake
    (signature checked with the keys it knows, children with their AES keys and
    keep-alives), "SetPublicKey", and the encrypted "GetKey", "SetKey" and
    "SendNotification".

    get_key(key_id bytes, request plaintext) -> answer plaintext; the default
    answers [2][1] (nothing to do). Everything received is in self.received as
    (method, key id or None, plaintext)."""

    def __init__(self, private_key=None, folder=None, get_key=None):
        _, serialization, _, rsa, _, _, _ = _crypto()
        self.id = uuid_bytes(KEY_SERVER_TEXT)
        path = os.path.join(folder, "key_server.pem") if folder else None
        if private_key is None and path and os.path.exists(path):
            private_key = serialization.load_pem_private_key(open(path, "rb").read(), None)
        if private_key is None:
            private_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
            if path:
                os.makedirs(folder, exist_ok=True)
                with open(path, "wb") as f:
                    f.write(private_key.private_bytes(serialization.Encoding.PEM,
                                                      serialization.PrivateFormat.TraditionalOpenSSL,
                                                      serialization.NoEncryption()))
        self.private_key = private_key
        if folder:
            with open(os.path.join(folder, KEY_SERVER_TEXT + ".public"), "wb") as f:
                f.write(self.public_image())
        self.known = {}       # key id bytes -> public key
        self.children = {}    # child function (message form) -> {"key", "remote"}
        self.answers = {}     # request (src, id) -> answer packet fields, for repeated requests
        self.get_key = get_key or (lambda key_id, plain: b"\x02\x01")
        self.received = []
        self.encrypt_answers = []  # first byte of every "Encrypt" answer

    def public_image(self, version=1):
        return public_image(self.id, self.private_key.public_key(), version)

    def knows(self, key_id, public_key):
        self.known[bytes(key_id)] = public_key

    def handles(self, m):
        return (m.fields.get("network") == value_from_text(AUTH_NETWORK) and
                m.fields.get("dst") == value_from_text(KEY_SERVER_ID))

    def handle(self, peer, m):
        method = m.method()
        function = m.fields.get("function")
        if m.type == SERVICE_REQUEST and method == "Encrypt":
            self._encrypt(peer, m)
        elif m.type == ACK and method == "SetPublicKey":
            self._set_public_key(peer, m)
        elif function in self.children and m.crypto & wire.CRYPTO_BITS["AES_Encrypted"]:
            self._encrypted(peer, m, self.children[function])

    def _reply_once(self, peer, m, type_, body, crypto=0):
        key = (m.fields.get("src"), m.fields.get("id"), m.type)
        if key not in self.answers:
            self.answers[key] = (body, crypto)
        body, crypto = self.answers[key]
        peer.reply(m, type_, body, crypto=crypto)

    def _encrypt(self, peer, m):
        key = (m.fields.get("src"), m.fields.get("id"), m.type)
        if key in self.answers:
            return self._reply_once(peer, m, SERVICE_RESPONSE, None)
        _, _, padding, _, _, _, _ = _crypto()
        body = m.body
        signed = m.crypto & wire.CRYPTO_BITS["RSA_Signed"]
        if signed:
            if len(body) < 17 or len(body) < 17 + body[16]:
                return
            key_id, size = body[:16], body[16]
            signature, cipher = body[17:17 + size], body[17 + size:]
            signer = self.known.get(bytes(key_id))
            if signer is None or not raw_verify(signer, cipher, signature):
                self.encrypt_answers.append(1)
                return self._reply_once(peer, m, SERVICE_RESPONSE, b"\x01")
        else:
            cipher = body
        try:
            plain = self.private_key.decrypt(cipher, padding.PKCS1v15())
        except ValueError:
            return
        if len(plain) != 35 or plain[:3] != b"\x01\x01\x20":
            self.encrypt_answers.append(255)
            return self._reply_once(peer, m, SERVICE_RESPONSE, b"\xff")
        function = wire.value("UUID", uuidlib.uuid4().bytes)
        self.children[function] = {"key": plain[3:], "remote": m.fields.get("src"), "next": 0.0}
        self.encrypt_answers.append(0)
        self._reply_once(peer, m, SERVICE_RESPONSE, b"\x00" + function)

    def _set_public_key(self, peer, m):
        if m.body[:1] == b"\x01":
            try:
                key_id, public_key, _ = read_public_image(m.body[1:])
                self.known[key_id] = public_key
                self.received.append(("SetPublicKey", key_id, m.body))
            except ValueError as e:
                peer.note("SetPublicKey: bad image (%s)" % e)

    def _encrypted(self, peer, m, child):
        try:
            m.plain = aes_decrypt(child["key"], m.body)
        except ValueError as e:
            peer.note("undecryptable %s (%s)" % (m.method(), e))
            return
        method = m.method()
        plain = m.plain
        key_id = bytes(plain[1:17]) if method == "GetKey" and len(plain) >= 17 else None
        self.received.append((method, key_id, plain))
        if m.type != REQUEST:
            return
        if method == "GetKey":
            answer = self.get_key(key_id, plain) if key_id is not None else b"\x02\xff"
        else:
            answer = b"\x00"
        key = (m.fields.get("src"), m.fields.get("id"), m.type)
        if key in self.answers:
            body, crypto = self.answers[key]
        else:
            body, crypto = aes_encrypt(child["key"], answer), wire.CRYPTO_BITS["AES_Encrypted"]
            self.answers[key] = (body, crypto)
        peer.reply(m, RESPONSE, body, crypto=crypto)

    def keep_alive(self, peer, now):
        """"CF" on every child, once a second, so that the controller's encrypted
        session does not expire."""
        for function, child in self.children.items():
            if now >= child["next"]:
                child["next"] = now + 1.0
                peer.send(SERVICE, {"network": value_from_text(AUTH_NETWORK), "src": value_from_text(KEY_SERVER_ID),
                                    "dst": child["remote"], "function": function,
                                    "method": wire.value("STRING", "CF")})


# ---- the peer


class CloudPeer:
    """The cloud end of the controller's message link on one TCP port."""

    def __init__(self, listen="127.0.0.1", port=8080, peer_id=CENTRAL_ID, heartbeat_answer=b"\x01\x01",
                 assign_network=CENTRAL_NETWORK, assign_device=None, key_server=None, log=None):
        self.listen, self.port = listen, port
        self.peer_id = value_from_text(peer_id)
        self.heartbeat_answer = heartbeat_answer
        self.assign_network = value_from_text(assign_network)
        self.assign_device = assign_device  # 16 bytes; None: the id the controller's messages carry
        self.key_server = key_server
        self.log = log
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.server = None
        self.conn = None
        self.connections = 0
        self.messages = []        # every message received, in order
        self.notes = []           # refusals and oddities, in order
        self.heartbeats = []      # MD5 digests of the heartbeats
        self.data = []            # status texts of "Data"
        self.controller = None    # the controller's device id (message form), from its traffic
        self.assigned = 0         # network-id assignments sent
        self.handlers = {}        # (function text, method) -> handler(peer, message) -> answer body or None
        self.pending = {}         # our message id -> list of replies
        self.next_id = 0x4000
        self.next_segment = 0x100
        self.incoming = {}        # (src, segment id) -> transfer being received
        self.running = False
        self.threads = []
        self._last_keepalive = 0.0

    # -- life

    def start(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((self.listen, self.port))
        self.server.listen(4)
        self.server.settimeout(0.2)
        self.running = True
        for target in (self._accept_loop, self._timer_loop):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        self.running = False
        self.drop()
        if self.server:
            self.server.close()
        for t in self.threads:
            t.join(2)

    def drop(self):
        """Closes the controller's connection (the controller reconnects)."""
        with self.lock:
            if self.conn:
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.conn.close()
                self.conn = None
                self.changed.notify_all()

    def note(self, text):
        with self.lock:
            self.notes.append(text)
        self._say("note: " + text)

    def _say(self, text):
        if self.log:
            self.log("%.3f %s" % (time.time(), text))

    # -- waiting

    def wait(self, predicate, timeout=10.0):
        """Waits until predicate() holds (checked under the lock); its value or None."""
        end = time.time() + timeout
        with self.lock:
            while True:
                value = predicate()
                if value:
                    return value
                left = end - time.time()
                if left <= 0:
                    return None
                self.changed.wait(min(left, 0.2))

    def wait_connected(self, timeout=15.0, count=1):
        """Waits for the count-th connection whose network ids are assigned."""
        return self.wait(lambda: self.connections >= count and self.conn is not None and self.assigned >= 1
                         and self.controller is not None, timeout)

    def wait_message(self, predicate, timeout=10.0, start=0):
        """The first received message from index start on that predicate accepts."""
        def find():
            for m in self.messages[start:]:
                if predicate(m):
                    return m
            return None
        return self.wait(find, timeout)

    # -- sending

    def _write(self, data):
        with self.lock:
            conn = self.conn
            if conn is None:
                return False
            try:
                conn.sendall(data)
                return True
            except OSError:
                return False

    def send_packet(self, pkt):
        if len(pkt) > LINK_PAYLOAD:
            raise ValueError("packet of %u bytes: more than a link frame carries" % len(pkt))
        return self._write(wire.frame(DATA, pkt))

    def new_id(self):
        with self.lock:
            self.next_id = (self.next_id + 1) & 0xFFFF
            return wire.value("UI16", self.next_id)

    def send(self, type_, fields, body=b"", content=RAW, crypto=0, msg_id=None, high_speed=False, segment=None):
        """One message (segmented when its body does not fit a frame); the id used."""
        fields = dict(fields)
        fields.setdefault("id", msg_id or self.new_id())
        pkt = build(type_, fields, body, content=content, crypto=crypto, high_speed=high_speed, segment=segment)
        if len(pkt) <= LINK_PAYLOAD or segment is not None:
            self.send_packet(pkt)
        else:
            self._send_segmented(type_, fields, body, content, crypto)
        return fields["id"]

    def reply(self, request, type_, body, content=RAW, crypto=0):
        """The answer to a received message: its id, network, function, channel,
        method and segment block, src and dst swapped."""
        fields = {name: request.fields[name] for name in ("id", "network", "function", "channel", "method")
                  if name in request.fields}
        if "dst" in request.fields:
            fields["src"] = request.fields["dst"]
        if "src" in request.fields:
            fields["dst"] = request.fields["src"]
        return self.send(type_, fields, body, content=content, crypto=crypto, msg_id=fields.get("id"),
                         segment=request.segment)

    def _confirm(self, m, type_):
        fields = {name: m.fields[name] for name in ("id", "network", "function", "channel") if name in m.fields}
        if "dst" in m.fields:
            fields["src"] = m.fields["dst"]
        if "src" in m.fields:
            fields["dst"] = m.fields["src"]
        self.send_packet(build(type_, fields, segment=m.segment))

    def _await(self, msg_id, timeout, settle):
        """Replies to our message msg_id within timeout; settle(replies) ends early."""
        with self.lock:
            self.pending.setdefault(msg_id, [])
        replies = self.wait(lambda: settle(self.pending[msg_id]) and self.pending[msg_id], timeout)
        with self.lock:
            got = self.pending.pop(msg_id, [])
        return replies or got

    def _send_segmented(self, type_, fields, body, content, crypto):
        """A body too large for one frame: Request, Transfer and Confirm phases,
        each a SegmentRequest answered by a SegmentResponse."""
        with self.lock:
            self.next_segment = (self.next_segment + 1) & 0xFFFF
            seg = wire.value("UI16", self.next_segment)
        phase_fields = {k: v for k, v in fields.items() if k != "id"}
        timeout_ms = 10000

        def phase(address, size, phase_body):
            for _ in range(5):
                pid = self.new_id()
                f = dict(phase_fields, id=pid)
                self.send_packet(build(SEGMENT_REQUEST, f, phase_body, content=content, crypto=crypto,
                                       segment=(seg, address, size)))
                got = self._await(pid, 2.0, lambda r: r)
                if got:
                    return got[0].body
            raise TimeoutError("segment phase at %u not answered" % address)

        answer = phase(0, len(body), bytes([1, type_]) + fields["id"] + struct.pack(">I", 2 * timeout_ms + 2000))
        if answer[:2] != b"\x00\x00":
            raise RuntimeError("segmented transfer refused: %s" % answer.hex())
        header = len(build(SEGMENT_REQUEST, dict(phase_fields, id=wire.value("UI16", 0)), b"", content=content,
                           crypto=crypto, segment=(seg, 0, 0)))
        chunk = LINK_PAYLOAD - header - 1
        offset = 0
        while offset < len(body):
            answer = phase(offset + 1, 0, b"\x01" + body[offset:offset + chunk])
            if len(answer) < 5 or answer[0] != 0:
                raise RuntimeError("chunk at %u refused: %s" % (offset, answer.hex()))
            offset += struct.unpack(">I", answer[1:5])[0]
        answer = phase(1, len(body), b"\x01")
        if answer[:1] != b"\x00":
            raise RuntimeError("confirmation refused: %s" % answer.hex())

    # -- requests of the API

    def request(self, function, channel, method, body=b"", network=None, dst=None, type_=REQUEST, content=RAW,
                timeout=5.0, src=None, sign=None, collect=False):
        """Sends one request and returns its reply Message (None on time-out);
        with collect, every reply until the time-out (a broadcast). function,
        channel, network and dst are text forms (dst None: the controller).
        sign=(key id bytes, private key) signs the body as sessions check it."""
        fields = {"network": value_from_text(network), "src": value_from_text(src) if src else self.peer_id,
                  "dst": value_from_text(dst) if dst else (self.controller or wire.value("NONE")),
                  "function": value_from_text(function), "channel": value_from_text(channel),
                  "method": wire.value("STRING", method)}
        crypto = 0
        if sign is not None:
            key_id, private_key = sign
            signature = raw_sign(private_key, body)
            body = bytes(key_id) + bytes([len(signature)]) + signature + body
            crypto = wire.CRYPTO_BITS["RSA_Signed"]
        msg_id = self.new_id()
        with self.lock:
            self.pending[msg_id] = []
        self.send(type_, fields, body, content=content, crypto=crypto, msg_id=msg_id)
        replies = self._await(msg_id, timeout, (lambda r: False) if collect else (lambda r: r))
        if collect:
            return replies
        return replies[0] if replies else None

    def request_json(self, function, channel, method, data=None, network=None, dst=None, timeout=5.0, sign=None):
        """A JSON Request; the answer's {"code", "data"} as a Python value, or None."""
        text = json.dumps({} if data is None else data, separators=(",", ":")).encode() + b"\0"
        reply = self.request(function, channel, method, text, network=network, dst=dst, content=JSON_CONTENT,
                             timeout=timeout, sign=sign)
        if reply is None:
            return None
        return json.loads(reply.payload().split(b"\0", 1)[0].decode("utf-8"))

    def discover(self, network, timeout=2.0, old=False, src=None):
        """Asks "Discover" of the controller's device on network (text form; a
        message with neither network nor dst goes nowhere) and returns one dict
        per answer: "device", "network", "name", "area", "sessions" (those
        without a remote id, and those whose remote id is src: by default the
        peer's own id)."""
        if network in (None, "", "NONE()"):
            raise ValueError("discover needs a network: the controller's bus drops a broadcast without one")
        replies = self.request("NONE()", "NONE()", "Discover_old" if old else "Discover", network=network,
                               dst="NONE()", type_=SERVICE_REQUEST, timeout=timeout, collect=True, src=src)
        out = []
        for r in replies:
            d = parse_discover(r.body, old)
            d["device"] = r.text("src")
            d["network"] = r.text("network")
            out.append(d)
        return out

    def on_request(self, function, method, handler):
        """handler(peer, message) -> answer body (bytes) or None (no answer) for
        Requests and Acks with that function (text form) and method."""
        self.handlers[(function, method)] = handler

    # -- receiving

    def _accept_loop(self):
        while self.running:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                if self.conn:
                    self.conn.close()
                self.conn = conn
                self.connections += 1
                self.changed.notify_all()
            self._say("connection %u" % self.connections)
            self._write(wire.frame(KEEPALIVE))
            t = threading.Thread(target=self._read_loop, args=(conn,), daemon=True)
            t.start()

    def _timer_loop(self):
        while self.running:
            time.sleep(0.2)
            now = time.time()
            with self.lock:
                if self.conn is None:
                    continue
                if now - self._last_keepalive >= 1.0:
                    self._last_keepalive = now
                    self._write(wire.frame(KEEPALIVE))
                if self.key_server:
                    self.key_server.keep_alive(self, now)

    def _read_loop(self, conn):
        stream = bytearray()
        while self.running:
            try:
                chunk = conn.recv(4096)
            except OSError:
                break
            if not chunk:
                break
            stream += chunk
            for code, payload in self._frames(stream):
                if code == DATA:
                    self._packet(payload)
        with self.lock:
            if self.conn is conn:
                self.conn = None
            self.changed.notify_all()

    @staticmethod
    def _frames(stream):
        """Takes the complete good frames off the front of stream (hunting for a
        code byte after anything else)."""
        out = []
        while True:
            while stream and stream[0] not in wire.CODES:
                del stream[0]
            if len(stream) < 5:
                return out
            if struct.unpack(">H", stream[3:5])[0] != wire.crc16_x25(stream[:3]):
                del stream[0]
                continue
            length = struct.unpack(">H", stream[1:3])[0]
            if length > LINK_PAYLOAD:
                del stream[:5]
                continue
            if length == 0:
                out.append((stream[0], b""))
                del stream[:5]
                continue
            if len(stream) < 7 + length:
                return out
            payload = bytes(stream[5:5 + length])
            good = struct.unpack(">H", stream[5 + length:7 + length])[0] == wire.crc16_x25(payload)
            code = stream[0]
            del stream[:7 + length]
            if good:
                out.append((code, payload))

    def _packet(self, payload):
        try:
            m = parse_packet(payload)
        except wire.Malformed as e:
            self.note("malformed packet (%s): %s" % (e, payload.hex()))
            return
        m.time = time.time()
        if m.type == SERVICE and m.high_speed:
            return self._network_service(m)
        if m.type == SEGMENT_REQUEST and m.segment:
            return self._segment(m)
        self._message(m)

    def _network_service(self, m):
        body = m.body
        if len(body) < 2 or body[0] not in (1, 2):
            return self.note("network service message %s" % body.hex())
        if body[1] == 1:
            version = body[0]
            device = self.assign_device or uuid_bytes("50469327-0000-0000-0000-020000000001")
            device_form = device if version == 2 else wire.value("UUID", device)
            self.send_packet(build(SERVICE, {}, bytes([version, 2]) + self.assign_network + device_form,
                                   proto=0, high_speed=True))
            with self.lock:
                self.assigned += 1
                self.changed.notify_all()
            self._say("assigned network %s" % value_text(self.assign_network))

    def _segment(self, m):
        seg, address, size = m.segment
        key = (m.fields.get("src"), seg)
        body = m.body
        if not body or body[0] != 1:
            return self.reply(m, SEGMENT_RESPONSE, b"\x02")
        with self.lock:
            transfer = self.incoming.get(key)
        if address == 0 and size != 0:
            if transfer is None:
                announced_type = body[1]
                announced_id, _ = read_raw_value(body, 2)
                with self.lock:
                    self.incoming[key] = {"type": announced_type, "id": announced_id, "size": size,
                                          "data": bytearray(size), "first": m}
            self.reply(m, SEGMENT_RESPONSE, b"\x00\x00")
        elif size == 0 and transfer is not None:
            chunk = body[1:]
            start = address - 1
            if start + len(chunk) > transfer["size"]:
                return self.reply(m, SEGMENT_RESPONSE, b"\x03")
            transfer["data"][start:start + len(chunk)] = chunk
            self.reply(m, SEGMENT_RESPONSE, b"\x00" + struct.pack(">I", len(chunk)))
        elif transfer is not None:
            with self.lock:
                self.incoming.pop(key, None)
            self.reply(m, SEGMENT_RESPONSE, b"\x00")
            whole = transfer["first"]
            whole.type = transfer["type"]
            whole.fields["id"] = transfer["id"]
            whole.segment = None
            whole.body = bytes(transfer["data"])
            self._message(whole)

    def _message(self, m):
        with self.lock:
            src = m.fields.get("src")
            if self.controller is None and src is not None and src != self.peer_id:
                self.controller = src
            self.messages.append(m)
            self.changed.notify_all()
        self._say("<- %r" % m)
        if m.type in CONFIRM_OF.values() or m.type == CONFIRM_ACK or m.type in (SERVICE_RESPONSE, RESPONSE,
                                                                                   SEGMENT_RESPONSE):
            self._reply_received(m)
            if m.type in CONFIRM_OF and m.proto == WCOM:
                self._confirm(m, CONFIRM_OF[m.type])
            return
        if self.key_server and self.key_server.handles(m):
            with self.lock:  # the timer thread walks the key server's children
                self.key_server.handle(self, m)
        else:
            self._request(m)
        if m.type == ACK:
            self._confirm(m, CONFIRM_ACK)

    def _reply_received(self, m):
        with self.lock:
            msg_id = m.fields.get("id")
            if msg_id in self.pending:
                self.pending[msg_id].append(m)
                self.changed.notify_all()

    def _request(self, m):
        method = m.method()
        function = m.text("function")
        if function == "STRING(Central)" and method == "Heartbeat" and m.type == REQUEST:
            with self.lock:
                self.heartbeats.append(bytes(m.body[2:18]) if m.body[:2] == b"\x01\x01" else None)
                self.changed.notify_all()
            if self.heartbeat_answer is not None:
                self.reply(m, RESPONSE, self.heartbeat_answer)
            return
        if function == "STRING(Central)" and method == "Data":
            text = m.body[1:].split(b"\0", 1)[0].decode("utf-8") if m.body[:1] == b"\x01" else None
            with self.lock:
                self.data.append(text)
                self.changed.notify_all()
            if text is not None:
                self._say("status %s (MD5 %s)" % (text, hashlib.md5(text.encode()).hexdigest()))
            return
        handler = self.handlers.get((function, method))
        if handler is not None and m.type in (REQUEST, ACK, UNACK):
            answer = handler(self, m)
            if answer is not None and m.type == REQUEST:
                self.reply(m, RESPONSE, answer)


# ---- by hand


def _print(text):
    print(text, flush=True)


def _configured_network():
    """The "network" of ./config.json (a controller's working folder), else "Central"."""
    try:
        return json.load(open("config.json"))["network"]
    except (OSError, ValueError, KeyError):
        return CENTRAL_NETWORK


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["serve", "discover", "request"])
    parser.add_argument("args", nargs="*")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--network", default=None, help="typed-value text of the network (default: every device)")
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--want-data", action="store_true", help="answer heartbeats [1][1]")
    parser.add_argument("--key-server", metavar="DIR", help="play the key server, its key pair kept in DIR")
    args = parser.parse_args(argv[1:])
    key_server = KeyServer(folder=args.key_server) if args.key_server else None
    peer = CloudPeer(args.listen, args.port, heartbeat_answer=b"\x01\x01" if args.want_data else b"\x01\x00",
                     key_server=key_server, log=_print if args.command == "serve" else None)
    try:
        peer.start()
    except OSError as e:
        sys.exit("cloud_peer: cannot listen on %s:%u: %s" % (args.listen, args.port, e))
    try:
        if args.command == "serve":
            _print("listening on %s:%u" % (args.listen, args.port))
            while True:
                time.sleep(1)
        if not peer.wait_connected(timeout=60):
            sys.exit("cloud_peer: no controller connected within 60 s")
        time.sleep(0.5)  # the controller's network layer holds traffic until it has its ids
        if args.command == "discover":
            _print(json.dumps(peer.discover(args.network or _configured_network(), timeout=args.timeout), indent=1))
        elif args.command == "request":
            if len(args.args) != 4:
                sys.exit("cloud_peer: request FUNCTION CHANNEL METHOD JSON")
            function, channel, method, data = args.args
            if data.startswith("@"):
                data = open(data[1:]).read()
            answer = peer.request_json(function, channel, method, json.loads(data), network=args.network,
                                       timeout=args.timeout)
            _print(json.dumps(answer, indent=1) if answer is not None else "no answer")
    except KeyboardInterrupt:
        pass
    finally:
        peer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
