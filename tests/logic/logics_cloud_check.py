#!/usr/bin/python3
"""Remote editing of logic applications end to end: the built controller
against the Python cloud peer (tests/messaging/cloud_peer.py), over the real
cloud link.

Usage: logics_cloud_check.py CONTROLLER WORKDIR

Run inside a network namespace of its own with an "eth0" of 02:00:00:00:00:01
(tests/core/netns-run.sh), so that port 8080 on the loopback is free. The peer
sends the edit cycle on the session STRING(WLOG)/STRING(HNDL) of the
configured network: "Discover", refusals, "SetFileData" of a new application,
"GetFileData", a staged "SetFileData", "Commit", "RPD", "WPD", "Delete" of a
second application, "GetOverviewData"; the files of "Logics" and the block
storage the application writes show each step. Then the controller is started
again and the committed application loads from disk with its settings and
runs. Prints "ok <step>" for each step that holds and exits 0; the first step
that does not prints "FAIL <step>: <why>", the controller's log, and exits 1.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "messaging"))
import cloud_peer  # noqa: E402
from controller_run import Failed, check  # noqa: E402  (one "ok <step>" line per step that holds)

DEVICE = "50469327-0000-0000-0000-020000000001"  # the id of eth0 02:00:00:00:00:01
NETWORK = "UUID(3f6d1c2a-9b8e-4f70-a1d2-5c4b3a291807)"
APP = "e2e00000-0000-4000-8000-000000000001"
OTHER = "e2e00000-0000-4000-8000-000000000002"
CONSTANT = "e2e00000-0000-4000-8000-0001000000c1"  # block 1 of APP
MEMORY = "e2e00000-0000-4000-8000-0001000000c2"  # block 2 of APP
WLOG, HNDL = "STRING(WLOG)", "STRING(HNDL)"


def block_uuid(app, n):
    """Block n of an application: its uuid's last digit, then n."""
    return "e2e00000-0000-4000-8000-%04d%08x" % (int(app[-1]), n)


def document(uuid, value, ballast):
    """A constant whose "Value" (persistent) feeds a memory, which keeps it in
    its block storage; ballast AND gates make the document travel in segments."""
    blocks = [
        {"id": 1, "type": 708, "uuid": block_uuid(uuid, 0xc1), "input": [], "constant": {},
         "persistent": {"Value": str(value)}},
        {"id": 2, "type": 505, "uuid": block_uuid(uuid, 0xc2),
         "input": [{"type": "DEC", "name": "Value", "output": "Decimal", "block": 1}], "constant": {},
         "persistent": {}},
    ]
    for i in range(ballast):
        blocks.append({"id": 10 + i, "type": 201, "uuid": block_uuid(uuid, 0x100 + i), "input": [],
                       "constant": {"InvertInput1": 0}, "persistent": {}})
    return {"version": 4, "hash": {"t": 0, "h": "", "s": True},
            "file": {"uuid": uuid, "name": "E2E %d" % value, "description": "Constant into memory", "enabled": True,
                     "pulseInterval": 1, "storageInterval": 60, "version": 1, "block": blocks}}


def load(path):
    try:
        return json.load(open(path))
    except (OSError, ValueError):
        return None


class Controller:
    def __init__(self, binary, work):
        self.binary, self.work = binary, work
        self.log_path = os.path.join(work, "controller.log")
        self.process = None

    def start(self):
        self.log = open(self.log_path, "ab")
        self.mark = os.path.getsize(self.log_path)
        self.process = subprocess.Popen([self.binary, "cloud_host=127.0.0.1"], cwd=self.work,
                                        stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        """What this run printed."""
        data = open(self.log_path, "rb").read()[self.mark:]
        return data.decode("utf-8", "replace")

    def quit(self):
        self.process.stdin.write(b"q")
        self.process.stdin.flush()
        try:
            status = self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.log.close()
        self.process = None
        return status

    def kill(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.log.close()


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    binary, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump({"version": 1, "id": DEVICE, "network": NETWORK, "name": "ZED01", "area": "E2E",
                   "rights": "00000000-0000-0000-0000-000000000000#LRWCD;", "location": ""}, f, indent=1)
    return drive(Controller(binary, work), lambda peer, controller: run(peer, controller, work))


def drive(controller, steps):
    """Runs steps(peer, controller) against a fresh cloud peer: 0, or 1 after
    the failed step's line and the controller's log."""
    peer = cloud_peer.CloudPeer().start()
    try:
        steps(peer, controller)
    except Failed as e:
        print("FAIL " + str(e), flush=True)
        controller.kill()
        peer.stop()
        sys.stdout.write(open(controller.log_path, "rb").read().decode("utf-8", "replace")[-30000:])
        return 1
    peer.stop()
    return 0


def connect(peer, controller, count):
    controller.start()
    if not peer.wait_connected(timeout=20, count=count):
        raise Failed("the controller connects: no link within 20 s")
    # The network layer holds traffic until it has its ids; the module starts on the first visit of "Apps".
    deadline = time.time() + 10
    while time.time() < deadline and "LogicsDAPP_Start();" not in controller.text():
        time.sleep(0.1)
    time.sleep(0.5)


def run(peer, controller, work):
    apps = os.path.join(work, "Logics", "apps")
    live = os.path.join(apps, APP + ".wlogic")
    storage = os.path.join(work, "Logics", "storage", MEMORY + ".json")

    def call(method, data, timeout=10.0):
        answer = peer.request_json(WLOG, HNDL, method, data, network=NETWORK, timeout=timeout)
        if answer is None:
            raise Failed("%s: no answer" % method)
        return answer

    def stored_value(expected, within=10.0):
        deadline = time.time() + within
        while time.time() < deadline:
            s = load(storage)
            if s is not None and s.get("value") == expected:
                return True
            time.sleep(0.1)
        return False

    connect(peer, controller, 1)
    log = controller.text()
    check("Folder_Create(Logics/apps)" in log and os.path.isdir(apps), "the engine started with its folders")
    check(load(os.path.join(work, "Logics", "settings.json")) == {"version": 4}, "Logics/settings.json is {version: 4}")

    answer = call("Discover", {})
    check(answer == {"code": 0, "data": {"uuid": DEVICE, "version": 4, "name": "ZED01", "area": "E2E"}},
          "Discover names the controller", repr(answer))
    check(call("GetOverviewData", {}) == {"code": 0, "data": {"apps": []}}, "no application yet")

    before = sorted(os.listdir(work))
    answer = call("SetFileData", {"version": 1, "uuid": "../../" + APP, "file": document(APP, 3, 0)})
    check(answer == {"code": -3, "data": "Failed to parse appUUID!"}, "a uuid with a path is refused", repr(answer))
    check(sorted(os.listdir(work)) == before and os.listdir(apps) == [], "nothing written for it")
    answer = call("Commit", {"version": 2, "uuid": APP})
    check(answer == {"code": -1, "data": "Unknown request version!"}, "version 2 is refused", repr(answer))
    answer = call("Commit", {"version": 1, "uuid": APP})
    check(answer == {"code": -3, "data": "Failed to find app!"}, "Commit of no application", repr(answer))

    # A new application, in segments over the link.
    first = document(APP, 3, 12)
    check(len(json.dumps(first)) > 1500, "the document is larger than a frame")
    answer = call("SetFileData", {"version": 1, "uuid": APP, "file": first})
    check(answer == {"code": 1, "data": "App created on disk"}, "SetFileData creates the application", repr(answer))
    stored = load(live)
    check(stored is not None and stored["hash"]["s"] is False and stored["file"]["uuid"] == APP,
          "Logics/apps/<uuid>.wlogic is committed (hash.s false)", repr(stored)[:200])
    check(not os.path.exists(live + ".save"), "no staged file is left")
    check(stored_value(3), "the new application runs: its memory keeps 3", repr(load(storage)))
    answer = call("GetFileData", {"version": 1, "uuid": APP})
    check(answer["code"] == 0 and answer["data"] == stored, "GetFileData gives the live document (in segments)")

    # A second version, staged, then committed.
    second = document(APP, 5, 20)
    answer = call("SetFileData", {"version": 1, "uuid": APP, "file": second})
    check(answer == {"code": 0, "data": "App saved to disk"}, "SetFileData stages the second version", repr(answer))
    check(load(live + ".save") == second and load(live) == stored, "staged beside the unchanged live document")
    answer = call("GetFileData", {"version": 1, "uuid": APP})
    check(answer["code"] == 0 and answer["data"] == second, "GetFileData gives the staged document")
    answer = call("Commit", {"version": 1, "uuid": APP})
    check(answer == {"code": 0, "data": "OK"}, "Commit", repr(answer))
    kept = [n for n in os.listdir(apps) if n.startswith(APP + ".wlogic.") and n.endswith(".commit")]
    check(len(kept) == 1 and load(os.path.join(apps, kept[0])) == stored, "the previous version is kept as .commit",
          repr(os.listdir(apps)))
    now = load(live)
    check(now["file"]["name"] == "E2E 5" and now["hash"]["s"] is False and not os.path.exists(live + ".save"),
          "the second version is live")
    check(stored_value(5), "the committed document runs: its memory keeps 5", repr(load(storage)))

    # Settings of the installation.
    answer = call("RPD", {"version": 1, "uuid": APP})
    check(answer == {"code": -5, "data": "Failed to load file from disk!"}, "RPD before any settings", repr(answer))
    settings = {"block": [{"uuid": CONSTANT, "data": {"Value": "9"}}]}
    answer = call("WPD", {"version": 1, "uuid": APP, "data": settings})
    check(answer == {"code": 0, "data": "OK"}, "WPD", repr(answer))
    check(load(live + ".settings") == settings, "<document>.settings holds them")
    check(stored_value(9), "the application runs on its new settings: its memory keeps 9", repr(load(storage)))
    check(call("RPD", {"version": 1, "uuid": APP}) == {"code": 0, "data": settings}, "RPD gives them back")
    answer = call("WPD", {"version": 1, "uuid": APP, "data": [1]})
    check(answer == {"code": -4, "data": "No data node in request!"}, "WPD without a data object", repr(answer))

    # A second application, created and deleted.
    answer = call("SetFileData", {"version": 1, "uuid": OTHER, "file": document(OTHER, 1, 0)})
    check(answer["code"] == 1 and os.path.exists(os.path.join(apps, OTHER + ".wlogic")), "a second application")
    answer = call("Delete", {"version": 1, "uuid": OTHER})
    check(answer == {"code": 0, "data": "OK"}, "Delete", repr(answer))
    names = os.listdir(apps)
    check(OTHER + ".wlogic" not in names and any(n.startswith(OTHER + ".wlogic.") and n.endswith(".delete")
                                                 for n in names), "its document is kept as .delete", repr(names))
    answer = call("GetOverviewData", {})
    listed = answer["data"]["apps"]
    check(answer["code"] == 0 and [(a["uuid"], a["name"], a["description"]) for a in listed] ==
          [(APP, "E2E 5", "Constant into memory")] and listed[0]["hash"] == now["hash"],
          "GetOverviewData lists the one application", repr(answer))

    log = controller.text()
    for line in ("LogicsApp_Commit(%s)" % APP, "LogicsApp_Delete(%s)" % OTHER,
                 "Logics_JSONMessageReceived: SetFileData refused"):
        check(line in log, "the log shows " + line)
    status = controller.quit()
    check(status == 0, "the controller quits with status 0", str(status))
    check("LogicsDAPP_Stop();" in controller.text(), "the engine stopped with the controller")

    # Restart: the committed application loads from disk and runs with its settings.
    os.remove(storage)
    connect(peer, controller, 2)
    log = controller.text()
    check('wLogicApp "Logics/apps/%s.wlogic" loaded from disk' % APP in log, "after a restart it loads from disk")
    check('wLogicApp "Logics/apps/%s.wlogic"' % OTHER not in log, "the deleted application is not loaded")
    check(stored_value(9), "and runs on its settings: its memory keeps 9 again", repr(load(storage)))
    answer = call("GetFileData", {"version": 1, "uuid": APP})
    check(answer["code"] == 0 and answer["data"] == now, "GetFileData after the restart")
    status = controller.quit()
    check(status == 0, "the restarted controller quits with status 0", str(status))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
