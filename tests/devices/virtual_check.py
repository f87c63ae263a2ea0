#!/usr/bin/python3
"""The virtual device registry end to end: the built controller against the
Python cloud peer (tests/messaging/cloud_peer.py), over the real cloud link.

Usage: virtual_check.py CONTROLLER WORKDIR

Run inside a network namespace of its own with an "eth0" of 02:00:00:00:00:01
(tests/core/netns-run.sh), so that port 8080 on the loopback is free. Prints
"ok <step>" for each step that holds and exits 0; the first step that does
not prints "FAIL <step>: <why>", the controller's log, and exits 1.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "messaging"))
import cloud_peer  # noqa: E402
from controller_run import Failed, check  # noqa: E402

DEVICE = "50469327-0000-0000-0000-020000000001"
NETWORK = "UUID(0f0e0d0c-0b0a-4908-8706-050403020100)"
SERVICE = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b"
VIRTUAL = "STRING(Virtual)"
CHANNEL = "UI8(0)"
SOME = "a0000000-0000-4000-8000-00000000000a"


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    binary, folder = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"version": 1, "id": DEVICE, "network": NETWORK, "name": "ZED01", "area": "",
                   "rights": "00000000-0000-0000-0000-000000000000#LRWCD;", "location": ""}, f, indent=1)
    peer = cloud_peer.CloudPeer().start()
    log_path = os.path.join(folder, "controller.log")
    log = open(log_path, "wb")
    controller = subprocess.Popen([binary, "cloud_host=127.0.0.1", "relay_host=127.0.0.1"], cwd=folder,
                                  stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)

    def output():
        return open(log_path, "rb").read().decode("utf-8", "replace")

    def ask(method, data=None, timeout=3.0):
        return peer.request_json(VIRTUAL, CHANNEL, method, data, network=NETWORK, timeout=timeout)

    try:
        check(peer.wait_connected(timeout=20), "the controller connects to the cloud peer")
        # The registry exists once the controller module has started.
        end = time.time() + 15
        answer = None
        while answer is None and time.time() < end:
            answer = ask("list", timeout=1.0)
        check(answer == {"code": 0, "data": []}, "list answers no devices", repr(answer))
        check("VirtualManager_InitializeGlobal: 0\r\n" in output(), "the controller's start made the registry")
        check(open(os.path.join(folder, "virtual", "config.json")).read() == '{\n "version": 1\n}',
              "virtual/config.json holds version 1")
        found = peer.discover(NETWORK)
        sessions = found[0]["sessions"] if len(found) == 1 else []
        check({"id": SERVICE, "function": VIRTUAL, "channel": CHANNEL} in sessions,
              "the device lists the session Virtual with its service id", repr(found))
        for name, method, body, code in (
                ("create without model", "create", {"data": {}}, -1),
                ("create of an unknown model", "create", {"model": "Nothing", "data": {}}, -2),
                ("get of an unknown model", "get", {"type": "process", "model": "Nothing", "id": SOME}, -2),
                ("connect from a point of no device", "connect",
                 {"src": SOME + ".Out", "dst": SOME + ".In"}, None),
                ("connect of a text that is no wire", "connect", {"src": "x", "dst": 5}, None),
                ("an unknown method", "reboot", {}, None)):
            answer = ask(method, body, timeout=1.5)
            want = None if code is None else {"code": code}
            check(answer == want, "%s answers %s" % (name, "nothing" if code is None else code), repr(answer))
        check("VirtualManager_JSON_Received: connect > srcDevice not found" in output(),
              "the unknown source device is logged")
        check(sorted(os.listdir(os.path.join(folder, "virtual"))) == ["config.json"],
              "no request made a file in virtual")

        controller.stdin.write(b"q")
        controller.stdin.flush()
        status = controller.wait(20)
        check(status == 0, "the controller quits with status 0", str(status))
        out = output()
        at = [out.rfind("DorvController_Dispose\r\n"), out.rfind("): STRING(Virtual)\r\n"),
              out.rfind("CloudClientNetwork_Dispose(")]
        check(all(a >= 0 for a in at) and at == sorted(at),
              "the session Virtual is closed with the controller, before the networks", repr(at))
    except (Failed, subprocess.TimeoutExpired) as e:
        print("FAIL " + str(e), flush=True)
        if controller.poll() is None:
            controller.kill()
            controller.wait()
        peer.stop()
        log.close()
        sys.stdout.write(output()[-20000:])
        return 1
    peer.stop()
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
