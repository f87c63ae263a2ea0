#!/usr/bin/python3
"""The cloud road end to end: the built controller against cloud_peer.py.

Usage: cloud_road_check.py CONTROLLER WORKDIR

Run inside a network namespace of its own with an "eth0" of 02:00:00:00:00:01
(tests/core/netns-run.sh), so that port 8080 on the loopback is free. Prints
"ok <step>" for each step that holds and exits 0; the first step that does not
prints "FAIL <step>: <why>", the controller's log, and exits 1.
"""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_peer  # noqa: E402
import wire_reference as wire  # noqa: E402

DEVICE = "50469327-0000-0000-0000-020000000001"
PRODUCT = "50469327-b707-45bf-b54c-c5d8fd31c66c"


class Failed(Exception):
    pass


def check(condition, step, why=""):
    if not condition:
        raise Failed("%s: %s" % (step, why))
    print("ok " + step, flush=True)


class ControllerRun:
    """One controller program in a folder of its own and the cloud peer it
    talks to: the folder's config.json names DEVICE on network with rights,
    what the program prints goes to controller.log. Callers put their other
    files in the folder, then start()."""

    def __init__(self, binary, folder, network, label="", rights="00000000-0000-0000-0000-000000000000#LRWCD;"):
        self.program = binary
        self.folder = folder
        self.label = label
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"version": 1, "id": DEVICE, "network": network, "name": "ZED01", "area": "",
                       "rights": rights, "location": ""}, f, indent=1)
        self.log_path = os.path.join(folder, "controller.log")
        self.peer = self.log = self.controller = None

    def start(self):
        self.peer = cloud_peer.CloudPeer().start()
        self.log = open(self.log_path, "wb")
        self.controller = subprocess.Popen([self.program, "cloud_host=127.0.0.1", "relay_host=127.0.0.1"],
                                           cwd=self.folder, stdin=subprocess.PIPE, stdout=self.log,
                                           stderr=subprocess.STDOUT)

    def output(self):
        return open(self.log_path, "rb").read().decode("utf-8", "replace")

    def quit(self):
        self.controller.stdin.write(b"q")
        self.controller.stdin.flush()
        try:
            status = self.controller.wait(20)
        except subprocess.TimeoutExpired:
            raise Failed("quit: the controller did not end within 20 s")
        check(status == 0, (self.label + ": " if self.label else "") + "the controller quits with status 0",
              str(status))

    def close(self):
        if self.controller is not None and self.controller.poll() is None:
            self.controller.kill()
            self.controller.wait()
        if self.peer is not None:
            self.peer.stop()
        if self.log is not None:
            self.log.close()


def md5_file(path):
    return hashlib.md5(open(path, "rb").read()).digest()


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    binary, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    certs = os.path.join(work, "certs")
    os.makedirs(certs, exist_ok=True)
    key_server = cloud_peer.KeyServer(folder=os.path.join(work, "key-server"))
    with open(os.path.join(certs, cloud_peer.KEY_SERVER_TEXT + ".public"), "wb") as f:
        f.write(key_server.public_image())
    own = cloud_peer.uuid_bytes(DEVICE)
    # The controller's own key: ask for its upload; the key server's: nothing to do.
    key_server.get_key = lambda key_id, plain: b"\x02\x02" if key_id == own else b"\x02\x01"

    peer = cloud_peer.CloudPeer(key_server=key_server).start()
    log = open(os.path.join(work, "controller.log"), "wb")
    controller = subprocess.Popen([binary, "cloud_host=127.0.0.1"], cwd=work, stdin=subprocess.PIPE, stdout=log,
                                  stderr=subprocess.STDOUT)
    started = time.time()
    try:
        run(peer, key_server, controller, work, own, started)
    except Failed as e:
        print("FAIL " + str(e), flush=True)
        controller.kill()
        controller.wait()
        peer.stop()
        log.close()
        sys.stdout.write(open(os.path.join(work, "controller.log"), "rb").read().decode("utf-8", "replace")[-20000:])
        return 1
    peer.stop()
    log.close()
    return 0


def run(peer, key_server, controller, work, own, started):
    certs = os.path.join(work, "certs")
    check(peer.wait_connected(timeout=20), "link accepted and network ids assigned")
    check(peer.controller == wire.value("UUID", own), "messages come from the device id",
          cloud_peer.value_text(peer.controller or b"\x00"))

    # The handshake: the key server does not know the controller's key yet.
    check(peer.wait(lambda: 1 in key_server.encrypt_answers, 15), "first Encrypt answered [1]")
    set_public = peer.wait(lambda: [r for r in key_server.received if r[0] == "SetPublicKey"], 10)
    check(set_public and set_public[0][1] == own, "SetPublicKey carries the controller's own key id")
    file_key = cloud_peer.read_public_image(open(os.path.join(certs, DEVICE + ".public"), "rb").read())[1]
    check(key_server.known[own].public_numbers() == file_key.public_numbers(),
          "SetPublicKey carries the key of certs/<id>.public")
    check(peer.wait(lambda: 0 in key_server.encrypt_answers, 15), "signed Encrypt accepted once the key is known")
    uploads = [r for r in key_server.received if r[0] == "SetPublicKey"]
    check(len(uploads) == 1, "the public key is uploaded once (its Ack confirmed)", str(len(uploads)))

    # GetKey on the encrypted session, with the digests of the key files.
    def get_key_of(key_id):
        return [r for r in key_server.received if r[0] == "GetKey" and r[1] == key_id]
    got = peer.wait(lambda: get_key_of(own), 10)
    check(got, "GetKey for the controller's own key arrives encrypted")
    plain = got[0][2]
    expected = (b"\x02" + own + b"\x01\x00\x00" + md5_file(os.path.join(certs, DEVICE + ".private")) +
                md5_file(os.path.join(certs, DEVICE + ".public")))
    check(plain == expected, "GetKey body [2][id][1][0][0][MD5 private][MD5 public]", plain.hex())
    server = cloud_peer.uuid_bytes(cloud_peer.KEY_SERVER_TEXT)
    got = peer.wait(lambda: get_key_of(server), 10)
    check(got and got[0][2] == b"\x02" + server + b"\x00", "GetKey for the key server's key: [2][id][0]",
          got[0][2].hex() if got else "none")
    set_key = peer.wait(lambda: [r for r in key_server.received if r[0] == "SetKey"], 10)
    check(set_key, "an answer with code 2 for the own key brings SetKey")
    body = set_key[0][2]
    key_id, lock, length = cloud_peer.read_private_header(body[1:])
    check(body[0] == 1 and key_id == own and lock == 1, "SetKey: version 1, the own id, a locked private image")
    check(body[1:1 + length] == open(os.path.join(certs, DEVICE + ".private"), "rb").read() and
          body[1 + length:] == open(os.path.join(certs, DEVICE + ".public"), "rb").read(),
          "SetKey carries the two key files' images")

    # Discovery of the configured network and of every device.
    config = json.load(open(os.path.join(work, "config.json")))
    network = config["network"]
    found = peer.discover(network=network)
    check(len(found) == 1 and found[0]["name"] == "ZED01" and found[0]["area"] == "" and
          found[0]["device"] == "UUID(%s)" % DEVICE, "Discover on the configured network", repr(found))
    for net, function, asker in ((cloud_peer.CENTRAL_NETWORK, "STRING(Central)", cloud_peer.CENTRAL_ID),
                                 (cloud_peer.AUTH_NETWORK, "STRING(Auth)", cloud_peer.KEY_SERVER_ID)):
        found = peer.discover(network=net, src=asker)
        functions = [s["function"] for d in found for s in d["sessions"]]
        check(len(found) == 1 and function in functions, "Discover on %s lists %s" % (net, function), repr(found))

    # The heartbeat 10 s after start, its [1][1] answer and the status document.
    check(peer.wait(lambda: peer.heartbeats, 25 - (time.time() - started)), "Heartbeat")
    first = time.time() - started
    check(8.0 <= first <= 14.0, "the first Heartbeat about 10 s after start", "%.1f s" % first)
    digest = peer.heartbeats[0]
    check(digest is not None, "the Heartbeat carries [1][1][MD5]")
    check(peer.wait(lambda: peer.data, 5), "a Heartbeat answered [1][1] brings Data")
    text = peer.data[0]
    check(hashlib.md5(text.encode()).digest() == digest, "the MD5 of Data's text is the heartbeat's")
    document = {"version": 1, "device": PRODUCT, "network": network, "name": config["name"], "area": config["area"],
                "rights": config["rights"], "firmware": 132262, "boot": 0, "localIPs": "", "publicIP": 0}
    check(text == cloud_peer.jansson_text(document), "Data is the status document in jansson's dump", text)

    # The peer drops the link: the controller comes back.
    peer.drop()
    check(peer.wait(lambda: peer.connections >= 2 and peer.conn is not None, 15), "reconnected after a drop")
    again = peer.discover(network=network)
    check(len(again) == 1 and again[0]["name"] == "ZED01", "Discover over the new connection")

    controller.stdin.write(b"q")
    controller.stdin.flush()
    try:
        status = controller.wait(20)
    except subprocess.TimeoutExpired:
        raise Failed("quit: the controller did not end within 20 s")
    check(status == 0, "the controller quits with status 0", str(status))
    out = open(os.path.join(work, "controller.log"), "rb").read().decode("utf-8", "replace")
    order = ["Auth_Client_DisposePtr(", "CloudClientNetwork_Dispose(", "wComNetwork_Dispose: ",
             "TCPClient_Disconnect(127.0.0.1:8080)", "wBus_Dispose: "]
    at = [out.rfind(line) for line in order]
    check(all(a >= 0 for a in at) and at == sorted(at), "shutdown in order: key server, networks, layer, TCP, bus",
          repr(list(zip(order, at))))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
