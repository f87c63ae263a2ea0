#!/usr/bin/python3
"""The sample application's published IO points end to end: the built
controller against the Python cloud peer (tests/messaging/cloud_peer.py),
over the real cloud link.

Usage: io_points_check.py CONTROLLER WORKDIR

Run inside a network namespace of its own with an "eth0" of 02:00:00:00:00:01
(tests/core/netns-run.sh), so that port 8080 on the loopback is free. The
working folder gets the repository's sample application; the peer lists its
points on the IO-point service's session STRING(G2IO)/UI8(1) ("GetList"),
reads them ("GetPoint"), writes the setpoint unsigned (no answer) and signed
with a key the controller has on file ("write"), and sees the published
comparison follow; after a restart the written setpoint is still in effect.
Prints "ok <step>" for each step that holds and exits 0; the first step that
does not prints "FAIL <step>: <why>", the controller's log, and exits 1.
"""

import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "messaging"))
import cloud_peer  # noqa: E402
from controller_run import Failed, check  # noqa: E402  (one "ok <step>" line per step that holds)
import logics_cloud_check  # noqa: E402
from logics_cloud_check import DEVICE, NETWORK, Controller, load  # noqa: E402

SAMPLE = "775629b9-405c-4185-adac-92a50f73d81c"
SECONDS = "UUID(3b0d7c52-6f1e-4a8b-9c2d-51e0a7f3c607)"
SETPOINT = "UUID(3b0d7c52-6f1e-4a8b-9c2d-51e0a7f3c608)"
OVER = "UUID(3b0d7c52-6f1e-4a8b-9c2d-51e0a7f3c60a)"
G2IO, SERVICE = "STRING(G2IO)", "UI8(1)"
PATHS = {SECONDS: "Sample comparison/Seconds", SETPOINT: "Sample comparison/Setpoint",
         OVER: "Sample comparison/OverSetpoint"}


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    binary, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(os.path.join(work, "Logics", "apps"), exist_ok=True)
    shutil.copy(os.path.join(HERE, "..", "..", "sample", "Logics", "apps", SAMPLE + ".wlogic"),
                os.path.join(work, "Logics", "apps"))
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"version": 1, "id": DEVICE, "network": NETWORK, "name": "ZED01", "area": "E2E",
                   "rights": "00000000-0000-0000-0000-000000000000#LRWCD;", "location": ""}, f, indent=1)
    # The writer signs with the key server's key, whose public image the controller has on file.
    signer = cloud_peer.KeyServer(folder=os.path.join(work, "key-server"))
    os.makedirs(os.path.join(work, "certs"), exist_ok=True)
    with open(os.path.join(work, "certs", cloud_peer.KEY_SERVER_TEXT + ".public"), "wb") as f:
        f.write(signer.public_image())
    key = (signer.id, signer.private_key)
    return logics_cloud_check.drive(Controller(binary, work), lambda peer, controller: run(peer, controller, work, key))


def connect(peer, controller, count):
    """The engine's connect, then until the sample is loaded."""
    logics_cloud_check.connect(peer, controller, count)
    deadline = time.time() + 10
    while time.time() < deadline and "wLogicApp \"Logics/apps/%s.wlogic\" loaded" % SAMPLE not in controller.text():
        time.sleep(0.1)


def run(peer, controller, work, sign):
    def call(method, data, timeout=10.0, signed=None):
        return peer.request_json(G2IO, SERVICE, method, data, network=NETWORK, timeout=timeout, sign=signed)

    def value(point):
        answer = call("GetPoint", {"id": point})
        if answer is None or answer.get("code") != 0:
            raise Failed("GetPoint %s: %r" % (point, answer))
        return answer["data"]["value"]

    def becomes(point, expected, within=10.0):
        deadline = time.time() + within
        while time.time() < deadline:
            if value(point) == expected:
                return True
            time.sleep(0.2)
        return False

    connect(peer, controller, 1)
    check("G2IODAPP_Start();" in controller.text() and "LogicsDAPP_Start();" in controller.text(),
          "the IO-point service and the engine started")
    answer = call("GetList", {})
    check(answer is not None and answer.get("code") == 0, "GetList answers", repr(answer))
    listed = {p["id"]: p for p in answer["data"]["list"]}
    check({i: p["path"] for i, p in listed.items()} == PATHS, "GetList lists the sample's three points by path",
          repr(listed))
    check([listed[i]["dir"] for i in (SECONDS, SETPOINT, OVER)] == [0, 1, 0], "one input, two outputs")
    check([listed[i]["writable"] for i in (SECONDS, SETPOINT, OVER)] == [False, True, False],
          "only the setpoint is writable")
    check(listed[SECONDS]["unit"] == "s", "the seconds carry their unit")

    first = float(value(SECONDS)[len("DOUBLE("):-1])
    time.sleep(1.5)
    later = float(value(SECONDS)[len("DOUBLE("):-1])
    check(later > first, "the published seconds follow the application", "%s then %s" % (first, later))
    check(value(OVER) == "BOOL(True)", "the seconds are over the empty setpoint")

    check(call("write", {"id": SETPOINT, "value": "DOUBLE(100000.0)"}, timeout=3.0) is None,
          "an unsigned write is not answered")
    check(value(SETPOINT) == "DOUBLE(0.0000)", "and changes nothing")
    answer = call("write", {"id": SETPOINT, "value": "DOUBLE(100000.0)"}, signed=sign)
    check(answer == {"code": 0, "data": {}}, "a signed write is taken", repr(answer))
    check(becomes(OVER, "BOOL(False)"), "the comparison follows the written setpoint")
    answer = call("write", {"id": OVER, "value": "BOOL(True)"}, signed=sign)
    check(answer is not None and answer.get("code") == -6, "an output point refuses writes", repr(answer))
    answer = call("write", {"id": SETPOINT, "value": "DOUBLE(2.0)"}, signed=sign)
    check(answer == {"code": 0, "data": {}}, "a second signed write", repr(answer))
    check(becomes(OVER, "BOOL(True)"), "the comparison is over the new setpoint")

    point_file = os.path.join(work, "G2IO", SETPOINT + ".json")
    deadline = time.time() + 5
    while time.time() < deadline and (load(point_file) or {}).get("value") != "DOUBLE(2.0000)":
        time.sleep(0.2)
    check((load(point_file) or {}).get("value") == "DOUBLE(2.0000)", "the point file keeps the written value",
          repr(load(point_file)))
    change_log = os.path.join(work, "G2IO", "write", SETPOINT + ".log")
    check(os.path.exists(change_log) and cloud_peer.KEY_SERVER_TEXT in open(change_log).read(),
          "the change log names the signer")
    status = controller.quit()
    check(status == 0, "the controller quits with status 0", str(status))

    connect(peer, controller, 2)
    check(becomes(SETPOINT, "DOUBLE(2.0000)"), "after a restart the setpoint is restored")
    check(becomes(OVER, "BOOL(True)"), "and decides the comparison again")
    status = controller.quit()
    check(status == 0, "the restarted controller quits with status 0", str(status))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
