"""The built controller run by an end-to-end check: started in its working
folder with its output in controller.log there, against a cloud peer, with
the check's steps printed as "ok <step>" and the first failure as
"FAIL <step>: <why>" followed by the end of the controller's log.
"""

import json
import os
import subprocess
import sys

DEVICE = "50469327-0000-0000-0000-020000000001"  # the id the controller takes from eth0 02:00:00:00:00:01
ALL_RIGHTS = "00000000-0000-0000-0000-000000000000#LRWCD;"


def write_config(folder, network, rights=ALL_RIGHTS):
    """The controller's config.json in folder: DEVICE on network with rights."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"version": 1, "id": DEVICE, "network": network, "name": "ZED01", "area": "",
                   "rights": rights, "location": ""}, f, indent=1)


class Failed(Exception):
    pass


def check(condition, step, why=""):
    if not condition:
        raise Failed("%s: %s" % (step, why))
    print("ok " + step, flush=True)


class ControllerRun:
    """One controller in folder, talking to peer (a started CloudPeer)."""

    def __init__(self, binary, folder, peer, args, label=""):
        self.folder = folder
        self.peer = peer
        self.label = label + ": " if label else ""
        self.log_path = os.path.join(folder, "controller.log")
        self.log = open(self.log_path, "wb")
        self.controller = subprocess.Popen([binary] + list(args), cwd=folder, stdin=subprocess.PIPE,
                                           stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        return open(self.log_path, "rb").read().decode("utf-8", "replace")

    def quit(self):
        """"q" on the keyboard, and the controller ends with status 0."""
        self.controller.stdin.write(b"q")
        self.controller.stdin.flush()
        try:
            status = self.controller.wait(20)
        except subprocess.TimeoutExpired:
            raise Failed("quit: the controller did not end within 20 s")
        check(status == 0, "%sthe controller quits with status 0" % self.label, str(status))

    def close(self):
        if self.controller.poll() is None:
            self.controller.kill()
            self.controller.wait()
        self.peer.stop()
        self.log.close()

    def steps(self, steps):
        """Runs steps(); 0 when every check held, else 1 after the failure and the log."""
        try:
            steps()
        except Failed as e:
            print("FAIL " + str(e), flush=True)
            self.close()
            sys.stdout.write(self.output()[-20000:])
            return 1
        self.close()
        return 0
