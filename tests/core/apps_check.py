#!/usr/bin/python3
"""The application modules end to end: the built controller against the
Python cloud peer (tests/messaging/cloud_peer.py), over the real cloud link.

Usage: apps_check.py CONTROLLER WORKDIR

Run inside a network namespace of its own with an "eth0" of 02:00:00:00:00:01
(tests/core/netns-run.sh), so that port 8080 on the loopback is free. Two runs
of the controller, each in a folder of WORKDIR: one with the controller
module enabled and settings of its own in its file, one with it disabled in
its file. Prints "ok <step>" for each step that holds and exits 0; the first
step that does not prints "FAIL <step>: <why>", the controller's log, and
exits 1.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "messaging"))
from cloud_road_check import ControllerRun, Failed, check  # noqa: E402

NETWORK = "UUID(0f0e0d0c-0b0a-4908-8706-050403020100)"
CONTROLLER = "b3c99a29-8a48-4cd1-8236-475447509b44"
SERVICES_ID = "d811ca06-3763-471f-8145-76581cae2e25"
SERVICES = "STRING(Services)"
MODULE = "UUID(%s)" % CONTROLLER
CHANNEL = "UI8(0)"


def settings_file(enabled, app="{}"):
    """The module's file as the controller writes it (indentation 1)."""
    return '{\n "version": 1,\n "enabled": %s,\n "app": %s\n}' % ("true" if enabled else "false", app)


class Run(ControllerRun):
    """One controller in its own folder, with the peer it talks to."""

    def __init__(self, binary, folder, module_file, label):
        super().__init__(binary, folder, NETWORK, label)
        self.path = os.path.join(folder, "apps", CONTROLLER, "config.json")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w") as f:
            f.write(module_file)
        self.start()

    def file(self):
        return open(self.path).read()

    def ask(self, function, method, data=None, timeout=3.0):
        """{"code", "data"} of one JSON request on the configured network, or None."""
        return self.peer.request_json(function, CHANNEL, method, data, network=NETWORK, timeout=timeout)

    def connect(self):
        check(self.peer.wait_connected(timeout=20), "%s: the controller connects to the cloud peer" % self.label)
        # The registry answers once the core is up; the first answers may race its start.
        end = time.time() + 15
        while time.time() < end:
            if self.ask(SERVICES, "Discover", timeout=1.0) is not None:
                return
        raise Failed("\"Services\" \"Discover\" is never answered")


# The built-in modules the controller's start registers, in table order.
BUILT_IN = [{"id": "ff302c25-6989-428a-8e10-e1052796185b", "name": "G2IO", "icon": "00000003", "enabled": True},
            {"id": "b999e320-d113-4907-9ba5-3da944334b15", "name": "Logics", "icon": "3132438", "enabled": True}]


def listed(enabled):
    """The "list" answer: the controller, then the built-in modules, which its
    start registers (so none while it is disabled and has not started)."""
    return [{"id": CONTROLLER, "name": "DorvController", "icon": "5881095", "enabled": enabled}] + (
        BUILT_IN if enabled else [])


def enabled_run(run):
    run.connect()
    check(run.ask(SERVICES, "Discover") == {"code": 0, "data": {}}, "Services Discover answers {}")
    found = run.peer.discover(NETWORK)
    sessions = found[0]["sessions"] if len(found) == 1 else []
    check({"id": SERVICES_ID, "function": SERVICES, "channel": CHANNEL} in sessions and
          any(s["function"] == MODULE and s["channel"] == CHANNEL for s in sessions),
          "the device lists the Services session and the controller module's", repr(found))

    answer = run.ask(SERVICES, "list")
    check(answer == {"code": 0, "data": listed(True)}, "list shows the controller module, enabled", repr(answer))

    before = run.file()
    answer = run.ask(SERVICES, "disable", {"id": CONTROLLER})
    check(answer == {"code": -4}, "disable of the controller module is refused with -4", repr(answer))
    check("App_Disable(%s): DorvController runs the parts the other modules share and cannot be disabled"
          % CONTROLLER in run.output(), "the refusal is logged")
    check(run.file() == before, "the refused disable leaves the module's file", run.file())
    answer = run.ask(SERVICES, "list")
    check(answer == {"code": 0, "data": listed(True)}, "after the refusal it is still enabled", repr(answer))

    for name, body, code in (("without id", {}, -1), ("with a number as id", {"id": 7}, -1),
                             ("of no module", {"id": "dddddddd-0000-4000-8000-00000000000d"}, -2)):
        answer = run.ask(SERVICES, "enable", body)
        check(answer == {"code": code}, "enable %s answers %d" % (name, code), repr(answer))
    answer = run.ask(SERVICES, "enable", {"id": CONTROLLER})
    check(answer == {"code": 0, "data": {"id": CONTROLLER, "enabled": True}},
          "enable of the enabled controller answers its id and true", repr(answer))
    check(run.file() == before, "an enable that changes nothing writes nothing", run.file())

    answer = run.ask(MODULE, "read_config")
    check(answer == {"code": 0, "data": {"id": CONTROLLER, "config": {"x": 1}}},
          "read_config answers the settings of the module's file", repr(answer))
    answer = run.ask(MODULE, "write_config", {"config": {"x": 2}})
    check(answer == {"code": -4}, "write_config to the controller, which keeps no settings, answers -4",
          repr(answer))
    for name, body in (("without config", {}), ("with a list as config", {"config": [1]})):
        answer = run.ask(MODULE, "write_config", body)
        check(answer == {"code": -3}, "write_config %s answers -3" % name, repr(answer))
    check(run.file() == before, "refused writes leave the module's file", run.file())
    answer = run.ask(MODULE, "read_config")
    check(answer == {"code": 0, "data": {"id": CONTROLLER, "config": {"x": 1}}},
          "the settings are unchanged", repr(answer))

    run.quit()
    out = run.output()
    order = ["DorvController_Dispose\r\n", "App_Dispose(%s): DorvController\r\n" % CONTROLLER,
             "Auth_Client_DisposePtr(", "CloudClientNetwork_Dispose("]
    at = [out.rfind(line) for line in order]
    check(all(a >= 0 for a in at) and at == sorted(at),
          "shutdown in order: the controller, its module, the key-server client, the networks",
          repr(list(zip(order, at))))
    step = out[at[1]:at[2]]
    check("): %s\r\n" % MODULE in step and "): %s\r\n" % SERVICES in step,
          "the module's session and Services are closed with the registry", step)


def disabled_run(run):
    run.connect()
    answer = run.ask(SERVICES, "list")
    check(answer == {"code": 0, "data": listed(False)}, "list shows the controller disabled by its file",
          repr(answer))
    answer = run.ask(SERVICES, "enable", {"id": CONTROLLER})
    check(answer == {"code": 0, "data": {"id": CONTROLLER, "enabled": True}}, "enable answers its id and true",
          repr(answer))
    check(run.file() == settings_file(True), "enable writes the module's file", run.file())
    check("App_Enable(%s): DorvController\r\n" % CONTROLLER in run.output(), "the enable is printed")
    # The next visit of "Apps" starts the controller, whose start registers the built-in modules.
    end = time.time() + 5
    answer = run.ask(SERVICES, "list")
    while answer != {"code": 0, "data": listed(True)} and time.time() < end:
        time.sleep(0.1)
        answer = run.ask(SERVICES, "list")
    check(answer == {"code": 0, "data": listed(True)}, "list shows it enabled", repr(answer))
    run.quit()


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    binary, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    for name, module_file, steps in (("enabled", settings_file(True, '{\n  "x": 1\n }'), enabled_run),
                                     ("disabled", settings_file(False), disabled_run)):
        run = Run(binary, os.path.join(work, name), module_file, name)
        try:
            steps(run)
        except Failed as e:
            print("FAIL " + str(e), flush=True)
            run.close()
            sys.stdout.write(run.output()[-20000:])
            return 1
        run.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
