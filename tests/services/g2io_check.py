#!/usr/bin/python3
"""The IO-point service end to end: the built controller program with one
published point (g2io_host, from the point file this check leaves in
"G2IO") against the Python cloud peer (tests/messaging/cloud_peer.py), over
the real cloud link.

Usage: g2io_check.py HOST WORKDIR

Run inside a network namespace of its own with an "eth0" of 02:00:00:00:00:01
(tests/core/netns-run.sh), so that port 8080 on the loopback is free. The peer
discovers the service, lists and reads the point, writes it signed (an
unsigned write gets no answer, a sender whose access entry says X is
denied), reads the change log through a second reader, makes a timed write
that returns, and fetches a "GetCDB" export of the point's time series that
the second implementation of the file layout (chronodb_reference.py) reads.
Prints "ok <step>" for each step that holds and exits 0; the first step that
does not prints "FAIL <step>: <why>", the controller's log, and exits 1.
"""

import json
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "messaging"))
import cloud_peer  # noqa: E402
from controller_run import ControllerRun, Failed, check, write_config  # noqa: E402

NETWORK = "UUID(0f0e0d0c-0b0a-4908-8706-050403020100)"
FUNCTION = "STRING(G2IO)"
CHANNEL = "UI8(1)"
POINT = "5ca1ab1e-0000-4000-8000-000000000001"
POINT_ID = "UUID(%s)" % POINT
WRITER = "77777777-0000-4000-8000-000000000001"
DENIED = "77777777-0000-4000-8000-000000000002"
# Everyone may write, except DENIED, whose own entry says X.
RIGHTS = "00000000-0000-0000-0000-000000000000#LRWCD;U-%s#LRXCD;" % DENIED
INTERVAL = 1000


def key_pair(folder, uuid_text):
    """A 1024-bit key of uuid_text, its public image in certs/<id>.public:
    the (key id, private key) a signed request needs."""
    from cryptography.hazmat.primitives.asymmetric import rsa
    private = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    key_id = cloud_peer.uuid_bytes(uuid_text)
    with open(os.path.join(folder, "certs", uuid_text + ".public"), "wb") as f:
        f.write(cloud_peer.public_image(key_id, private.public_key()))
    return key_id, private


class Run(ControllerRun):
    def __init__(self, binary, folder):
        self.folder = folder
        write_config(folder, NETWORK, RIGHTS)
        os.makedirs(os.path.join(folder, "certs"), exist_ok=True)
        os.makedirs(os.path.join(folder, "G2IO"), exist_ok=True)
        # The point as an IO-point block would publish it, logging every second.
        with open(self.point_file(), "w") as f:
            json.dump({"path": "Plant/Setpoint", "description": "", "unit": "C", "value": "DOUBLE(20.0000)",
                       "log_enabled": True, "log_interval": INTERVAL, "timer_value": "", "timer_time": 0}, f)
        self.writer = key_pair(folder, WRITER)
        self.denied = key_pair(folder, DENIED)
        super().__init__(binary, folder, cloud_peer.CloudPeer().start(),
                         ["cloud_host=127.0.0.1", "relay_host=127.0.0.1"])

    def point_file(self):
        return os.path.join(self.folder, "G2IO", POINT_ID + ".json")

    def ask(self, method, data=None, sign=None, timeout=3.0):
        return self.peer.request_json(FUNCTION, CHANNEL, method, data, network=NETWORK, timeout=timeout, sign=sign)

    def binary(self, method, body, timeout=3.0):
        """The body of the Response to a binary request, or None."""
        reply = self.peer.request(FUNCTION, CHANNEL, method, body, network=NETWORK, timeout=timeout)
        return None if reply is None else reply.payload()

    def point(self):
        answer = self.ask("GetPoint", {"id": POINT_ID})
        return answer["data"] if answer and answer.get("code") == 0 else None


def logged(run):
    """The slots of the point's own series file as [(time, value)], or None
    while the file is missing or caught in the middle of a write."""
    path = os.path.join(run.folder, "cdb", POINT + ".cdb")
    if not os.path.exists(path):
        return None
    dump = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "chronodb_reference.py"), "dump", path],
                          capture_output=True, text=True).stdout.splitlines()
    if "crc ok" not in dump:
        return None
    return [(int(s[2]), float(s[3])) for s in (line.split() for line in dump if line.startswith("slot "))]


def logged_since(run, value, since_ms):
    """The logged slots of value at or after since_ms (the slot holding
    since_ms counts), or None."""
    return [t for t, v in logged(run) or [] if v == value and t + INTERVAL > since_ms] or None


def wait_for(probe, seconds):
    end = time.time() + seconds
    value = probe()
    while not value and time.time() < end:
        time.sleep(0.1)
        value = probe()
    return value


def steps(run):
    began = int(time.time() * 1000)
    check(run.peer.wait_connected(timeout=20), "the controller connects to the cloud peer")
    discover = wait_for(lambda: run.ask("Discover", timeout=1.0), 15)
    check(discover == {"code": 0, "data": {"version": 1, "name": "ZED01"}}, "Discover answers the service's name",
          repr(discover))
    listed = wait_for(lambda: (run.ask("GetList") or {}).get("data", {}).get("list"), 10)
    check(listed == [{"id": POINT_ID, "path": "Plant/Setpoint", "dir": 1, "value": "DOUBLE(20.0000)", "unit": "C",
                      "writable": True}], "GetList lists the published point with its stored value", repr(listed))
    body = run.binary("LoadList", b"\x01")
    check(body == b"\x01\x00" + cloud_peer.value_from_text(POINT_ID), "LoadList answers its id",
          body.hex() if body else "none")
    point = run.point()
    check(point is not None and point["log_enabled"] is True and point["log_interval"] == INTERVAL and
          point["value"] == "DOUBLE(20.0000)", "GetPoint shows the point logging every second", repr(point))
    answer = run.ask("GetChangeLog", {"id": POINT_ID})
    check(answer is not None and answer["code"] == 3, "GetChangeLog of a point never written answers 3", repr(answer))

    # The logging runs in real time and a loaded machine can hold the loop past a
    # slot: each value the export is to show is waited for in the point's own file.
    check(wait_for(lambda: logged_since(run, 20.0, 0), 15), "the stored value is logged", repr(logged(run)))

    # Writes: only signed ones are answered, and only for senders the rights allow.
    answer = run.ask("write", {"id": POINT_ID, "value": "DOUBLE(23.5)"}, timeout=2.0)
    check(answer is None, "an unsigned write gets no answer", repr(answer))
    check(run.point()["value"] == "DOUBLE(20.0000)", "and changes nothing")
    answer = run.ask("write", {"id": POINT_ID, "value": "DOUBLE(23.5)"}, sign=run.denied)
    check(answer is not None and answer["code"] == -123, "a sender whose entry says X is denied with -123",
          repr(answer))
    answer = run.ask("write", {"id": POINT_ID, "value": "DOUBLE(21.5)", "time": -5}, sign=run.writer)
    check(answer is not None and answer["code"] == -7, "a negative time is refused", repr(answer))
    written = int(time.time())
    answer = run.ask("write", {"id": POINT_ID, "value": "DOUBLE(21.5)"}, sign=run.writer)
    check(answer == {"code": 0, "data": {}}, "a signed write with the default rights answers 0", repr(answer))
    check(run.point()["value"] == "DOUBLE(21.5000)", "GetPoint shows the written value")
    answer = run.ask("write", {"id": POINT_ID, "value": "DOUBLE(21.5)"}, sign=run.writer)
    check(answer is not None and answer["code"] == -6, "writing the current value again answers -6", repr(answer))
    changes = os.path.join(run.folder, "G2IO", "write", POINT_ID + ".log")
    reader = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "g2io_changelog.py"), changes],
                            capture_output=True, text=True)
    lines = [json.loads(line) for line in reader.stdout.splitlines()] if reader.returncode == 0 else reader.stdout
    check(isinstance(lines, list) and len(lines) == 1 and lines[0][1:] == ["DOUBLE(20.0000)", "DOUBLE(21.5000)",
                                                                            WRITER, 0] and
          abs(lines[0][0] - written) <= 2, "the change log holds one line: time, old, new, the signer", repr(lines))

    # A timed write of 5 s: the value returns, and the file says so. (5 s spans several log slots,
    # also when a loaded machine holds the loop past one of them.)
    overridden = int(time.time() * 1000)
    answer = run.ask("write", {"id": POINT_ID, "value": "DOUBLE(30.0)", "time": 5000}, sign=run.writer)
    check(answer == {"code": 0, "data": {}}, "a timed write of 5000 ms answers 0", repr(answer))
    point = run.point()
    check(point["value"] == "DOUBLE(30.0000)" and point["timer_value"] == "DOUBLE(21.5000)",
          "the override holds the value to restore", repr(point))
    check(wait_for(lambda: logged_since(run, 30.0, overridden), 5), "the override's value is logged",
          repr(logged(run)))
    back = wait_for(lambda: run.point()["value"] == "DOUBLE(21.5000)", 10)
    check(back, "about 5 s later the value is back", repr(run.point()))
    restored = int(time.time() * 1000)

    def stored():
        try:
            document = json.load(open(run.point_file()))
        except ValueError:
            return None
        return document if document.get("timer_value") == "" and document.get("value") == "DOUBLE(21.5000)" \
            else None
    document = wait_for(stored, 5)
    check(document is not None and document["timer_time"] == 0,
          "the point file shows the restored value and no override", open(run.point_file()).read())

    # The time series, exported at the file's interval once the restored value is logged.
    check(wait_for(lambda: logged_since(run, 21.5, restored), 10), "the restored value is logged",
          repr(logged(run)))
    now = int(time.time() * 1000)
    # From before the run began, however long a loaded machine made it.
    start, end = min(now - 60000, began - INTERVAL), now
    request = (b"\x01" + cloud_peer.value_from_text(POINT_ID) + b"\x01" + struct.pack(">QQQ", start, end, INTERVAL))
    body = run.binary("GetCDB", request, timeout=5.0)
    check(body is not None and body[:2] == b"\x01\x00" and len(body) >= 4, "GetCDB answers code 0",
          body.hex() if body else "none")
    size = struct.unpack(">H", body[2:4])[0]
    export = body[4:]
    check(size == len(export) & 0xFFFF and len(export) >= 52, "the size field is the export's length",
          "%u / %u" % (size, len(export)))
    path = os.path.join(run.folder, "export.cdb")
    with open(path, "wb") as f:
        f.write(export)
    dump = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "chronodb_reference.py"), "dump", path],
                          capture_output=True, text=True).stdout.splitlines()
    check("crc ok" in dump and "type DOUBLE" in dump and "interval %u" % INTERVAL in dump,
          "the reference reads the export's header", "\n".join(dump[:10]))
    slots = [line.split() for line in dump if line.startswith("slot ")]
    values = [float(s[3]) for s in slots]
    check(len(slots) >= 3 and 21.5 in values and 30.0 in values and 20.0 in values,
          "the exported slots hold the values before, during and after the writes", "\n".join(dump))
    times = [int(s[2]) for s in slots]
    check(times == sorted(times) and all(t % INTERVAL == 0 and start - INTERVAL < t < end for t in times),
          "each slot lies on the interval inside the range asked for", repr(times))
    # Against the slots actually logged: a slot skipped under load is absent from
    # both. A slot that ends after the request was sent may still be logged now.
    source = wait_for(lambda: logged(run), 5) or []
    exported = list(zip(times, values))
    final = [(t, v) for t, v in source if t >= start - start % INTERVAL and t + INTERVAL <= end]
    check(all(slot in source for slot in exported) and all(slot in exported for slot in final),
          "the export holds exactly the logged slots of the range", "%r\n%r" % (exported, source))
    runs = [v for i, v in enumerate(values) if i == 0 or values[i - 1] != v]
    check(runs in ([20.0, 21.5, 30.0, 21.5], [20.0, 30.0, 21.5]), "the exported values follow the writes in order",
          repr(runs))
    answer = run.binary("GetCDB", b"\x01" + cloud_peer.value_from_text(POINT_ID) + b"\x00")
    check(answer == b"\x01\xff", "GetCDB in mode 0 answers -1", answer.hex() if answer else "none")

    run.quit()
    out = run.output()
    check("G2IODAPP_Stop();\r" in out, "the service is stopped at shutdown")


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    binary, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    run = Run(binary, work)
    try:
        steps(run)
    except Failed as e:
        print("FAIL " + str(e), flush=True)
        run.close()
        sys.stdout.write(run.output()[-30000:])
        return 1
    except Exception as e:  # a peer that breaks is a failure of this check, with the log
        print("FAIL %s: %r" % (type(e).__name__, e), flush=True)
        run.close()
        sys.stdout.write(run.output()[-30000:])
        return 1
    run.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
