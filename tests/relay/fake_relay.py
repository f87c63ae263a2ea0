#!/usr/bin/python3
"""A relay for the tests, written from the wire formats: python3-websockets
serves "/Tessel" (it refuses unmasked client frames), and on top of it this
script answers vendor registration, virtual-network registration and
"LISTEN", and can echo a segmented transfer.

    fake_relay.py echo PORT                     serve; send a 30,000-byte segmented
                                                request on channel 5 once it is open
                                                and check the echoed answer
    fake_relay.py controller BINARY DIR PORT    serve, run the controller in DIR, and
                                                check that it registers and joins
    fake_relay.py norelay BINARY DIR SECONDS    run the controller with no relay and
                                                check that it retries without spinning

Prints "RESULT ..." lines and exits 0 when every check held.
"""
import asyncio
import os
import struct
import subprocess
import sys
import time

import websockets

ADDRESS = 0x0102
CHALLENGE = bytes(range(1, 9))
ECHO_SIZE = 30000
SEGMENT = 9216


def result(text):
    print("RESULT " + text, flush=True)


def pack(protocol, mtype, method, payload=b"", network=b"", channel=0, source=0, dest=0, tag=0, pid=0, seg=0, enc=0):
    head = bytes([2, (protocol << 4) | mtype]) + struct.pack(">HBHBB", seg, tag, pid, enc, 0)
    return (head + bytes([len(network)]) + network + b"\0" + bytes([channel]) + struct.pack(">HH", source, dest)
            + bytes([len(method)]) + method + b"\0" + struct.pack(">H", len(payload)) + payload)


def unpack(data):
    version = data[0]
    if version not in (1, 2):
        raise ValueError("version %d" % version)
    p = {"protocol": data[1] >> 4, "type": data[1] & 15}
    p["seg"], p["tag"], p["id"] = struct.unpack(">HBH", data[2:7])
    at = 7
    if version == 2:
        p["enc"], kind = data[7], data[8]
        if kind != 0:
            raise ValueError("identity kind %d from the client" % kind)
        at = 9
    n = data[at]
    p["network"] = data[at + 1:at + 1 + n]
    at += 1 + n
    assert data[at] == 0
    p["channel"] = data[at + 1]
    p["source"], p["dest"] = struct.unpack(">HH", data[at + 2:at + 6])
    m = data[at + 6]
    p["method"] = data[at + 7:at + 7 + m]
    at += 7 + m
    assert data[at] == 0
    (length,) = struct.unpack(">H", data[at + 1:at + 3])
    p["payload"] = data[at + 3:at + 3 + length]
    assert at + 3 + length == len(data), "the packet fills its message"
    return p


def pattern(n):
    return bytes((i * 13 + 5) % 256 for i in range(n))


class Relay:
    def __init__(self, mode):
        self.mode = mode
        self.network = None
        self.events = asyncio.Queue()
        self.received = {}  # (source, id) -> bytearray of a transfer from the client
        self.done = asyncio.get_event_loop().create_future()
        self.answered = False

    async def handler(self, ws, path="/Tessel"):
        result("connected")
        try:
            async for message in ws:
                if not isinstance(message, bytes):
                    result("text frame")
                    continue
                for reply in self.handle(unpack(message)):
                    await ws.send(reply)
                await self.after(ws)
        except websockets.ConnectionClosed:
            pass

    def handle(self, p):
        method, payload = p["method"], p["payload"]
        if p["protocol"] == 2 and method == b"RV_REQ":
            result("RV_REQ vendor %d" % struct.unpack(">H", payload)[0])
            return [pack(2, 0, b"RV_RESP", CHALLENGE)]
        if p["protocol"] == 2 and method == b"CHA_REQ":
            ok = payload == CHALLENGE
            result("CHA_REQ %s" % ("challenge ok" if ok else "challenge wrong"))
            return [pack(2, 0, b"CHA_RESP", b"\x01" if ok else b"\x00")]
        if p["protocol"] == 3 and method == b"VNW_REQ":
            n = payload[0]
            self.network = payload[1:1 + n]
            result("VNW_REQ %s flag %d address %d" % (self.network.decode(), payload[1 + n],
                                                       struct.unpack(">H", payload[2 + n:4 + n])[0]))
            return [pack(3, 0, b"VNW_RESP", b"\x00" + struct.pack(">H", ADDRESS), network=self.network, dest=0xFFFF),
                    pack(3, 8, b"DISCOVER", network=b"any", source=7, pid=41, tag=2)]
        if p["protocol"] == 3 and method == b"DISCOVER" and p["type"] == 9:
            result("DISCOVER answer from %d on %s, %d channels" % (p["source"], p["network"].decode(), payload[0]))
            self.answered = p["source"] == ADDRESS and p["dest"] == 7 and p["id"] == 41 and p["tag"] == 2
            return []
        if p["protocol"] == 4 and method == b"LISTEN":
            result("LISTEN %d from %d" % (p["channel"], p["source"]))
            self.channel = p["channel"]
            self.events.put_nowait("listen")
            return [pack(4, 0, b"LISTEN", b"\x00", network=self.network, channel=p["channel"], dest=ADDRESS)]
        if p["protocol"] == 5:
            return self.transfer(p)
        return []

    # The relay's side of a segmented transfer in both directions.
    def transfer(self, p):
        key = (p["source"], p["id"])
        t, payload = p["type"], p["payload"]
        ch = dict(network=self.network, channel=p["channel"], source=7, dest=p["source"], pid=p["id"], tag=p["tag"])
        if t == 12:
            version, total, ptype = struct.unpack(">BIB", payload[:6])
            self.received[key] = bytearray(total)
            result("SEG request from the client: %d bytes of type %d" % (total, ptype))
            return [pack(5, 13, b"SEG", bytes([1, 0]), **ch)]
        if t == 14 or (p["seg"] == 1 and key in self.received):
            offset, size = struct.unpack(">IH", payload[:6])
            buf = self.received[key]
            buf[offset:offset + size] = payload[6:6 + size]
            replies = [pack(5, 15, b"SEG", bytes([1, 0]) + struct.pack(">H", size), **ch)]
            if t != 14:
                ok = bytes(buf) == pattern(ECHO_SIZE)
                result("echo %s (%d bytes, type %d)" % ("matches" if ok else "differs", len(buf), t))
                if not self.done.done():
                    self.done.set_result(ok)
            return replies
        if t == 13:
            self.events.put_nowait(("answer", payload))
            return []
        if t == 15:
            self.events.put_nowait(("ack", payload))
            return []
        return []

    async def after(self, ws):
        pass

    async def send_echo_request(self, ws):
        """A 30,000-byte type-10 request to the client's channel, segmented."""
        data = pattern(ECHO_SIZE)
        ch = dict(network=self.network, channel=self.channel, source=7, dest=ADDRESS, pid=900, tag=3)
        await ws.send(pack(5, 12, b"SEG", struct.pack(">BIB", 2, len(data), 10), **ch))
        kind, payload = await asyncio.wait_for(self.events.get(), 10)
        assert kind == "answer" and payload == b"\x01\x00", (kind, payload)
        offset = 0
        while offset < len(data):
            size = min(SEGMENT, len(data) - offset)
            left = (len(data) - offset + SEGMENT - 1) // SEGMENT
            mtype = 10 if left == 1 else 14
            await ws.send(pack(5, mtype, b"Echo", struct.pack(">IH", offset, size) + data[offset:offset + size],
                               seg=left, **ch))
            kind, payload = await asyncio.wait_for(self.events.get(), 10)
            assert kind == "ack" and payload == b"\x01\x00" + struct.pack(">H", size), (kind, payload)
            offset += size
        result("request sent in %d segments" % ((len(data) + SEGMENT - 1) // SEGMENT))


async def serve(relay, port):
    async def handler(ws, path):
        if relay.mode == "echo":
            task = asyncio.ensure_future(relay.handler(ws, path))
            while await relay.events.get() != "listen":
                pass
            await relay.send_echo_request(ws)
            await task
        else:
            await relay.handler(ws, path)

    async def only_tessel(path, headers):
        if path != "/Tessel":
            return (404, [], b"")
        return None

    return await websockets.serve(handler, "127.0.0.1", port, process_request=only_tessel, ping_interval=None,
                                  max_size=2**20)


async def echo(port):
    relay = Relay("echo")
    server = await serve(relay, port)
    result("listening")
    ok = await asyncio.wait_for(relay.done, 60)
    server.close()
    return 0 if ok else 1


async def controller(binary, folder, port):
    relay = Relay("controller")
    server = await serve(relay, port)
    proc = subprocess.Popen([binary], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    log = bytearray()
    ok = False
    os.set_blocking(proc.stdout.fileno(), False)
    while time.monotonic() < deadline:
        await asyncio.sleep(0.1)
        chunk = proc.stdout.read()
        if chunk:
            log += chunk
        if b"TesselClient connected" in log and relay.network is not None and relay.answered:
            ok = True
            break
    proc.kill()
    proc.wait()
    server.close()
    sys.stdout.write(log.decode(errors="replace"))
    return 0 if ok else 1


def main():
    mode = sys.argv[1]
    if mode == "echo":
        return asyncio.get_event_loop().run_until_complete(echo(int(sys.argv[2])))
    if mode == "controller":
        return asyncio.get_event_loop().run_until_complete(controller(sys.argv[2], sys.argv[3], int(sys.argv[4])))
    if mode == "norelay":
        return norelay(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    print("unknown mode " + mode)
    return 2


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def norelay(binary, folder, seconds):
    # The log goes to a file: a pipe read only at the end would stop a chatty controller once it is full.
    out = open(os.path.join(folder, "norelay.log"), "w+b")
    proc = subprocess.Popen([binary], cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    start = time.monotonic()
    time.sleep(1)
    cpu_start, wall_start = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(seconds)
    used = cpu_seconds(proc.pid) - cpu_start
    wall = time.monotonic() - wall_start
    proc.kill()
    proc.wait()
    out.seek(0)
    log = out.read().decode(errors="replace")
    out.close()
    sys.stdout.write(log)
    attempts = log.count("TCPClient_Connect(127.0.0.1:80);")
    share = used / wall
    result("%d connect attempts in %.1f s, processor %.1f%%" % (attempts, time.monotonic() - start, 100 * share))
    return 0 if attempts >= 2 and share < 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
