"""A client of the service's /ws with the token that follows ever more channels, for the take-down
tests: after its hello (with an empty list of channels) it sends follow requests of new names, up
to a number of names, and then asks again and again to follow one name it already follows, each
request making the service change the set it keeps. It reads everything the service sends, so
that only the names weigh on the service. When the service closes the socket it reopens one, if
told to, until its time is up. It reports, as one JSON line on standard output, the closes it met
(code, reason, the names it had sent on that socket) and the requests it sent.

Its settings come as one JSON line on standard input, the token among them (never on the command
line, where any local user could read it): {"port", "token", "seconds", "namesPerMessage",
"maxNames", "reopen", "requestsPerSecond" (0 or absent: as fast as the service takes them)}.
"""

import base64
import json
import os
import socket
import struct
import sys
import threading
import time

from websocket_frames import frame

settings = json.loads(sys.stdin.readline())
port = settings["port"]
deadline = time.monotonic() + settings["seconds"]
per_message = settings.get("namesPerMessage", 4000)
max_names = settings.get("maxNames", 720000)
pause = 1 / settings["requestsPerSecond"] if settings.get("requestsPerSecond") else 0
closes = []
requests = 0


def reader(s, closed):
    """Reads every frame until the connection ends; notes the close's code and reason."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        while len(data) >= 2:
            length = data[1] & 0x7F
            offset = 2
            if length == 126:
                if len(data) < 4:
                    break
                length = struct.unpack(">H", data[2:4])[0]
                offset = 4
            elif length == 127:
                if len(data) < 10:
                    break
                length = struct.unpack(">Q", data[2:10])[0]
                offset = 10
            if len(data) < offset + length:
                break
            opcode = data[0] & 0x0F
            payload = data[offset:offset + length]
            data = data[offset + length:]
            if opcode == 8 and "code" not in closed:
                closed["code"] = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                closed["reason"] = payload[2:].decode("utf-8", "replace")
    closed.setdefault("code", 1006)
    closed["done"] = True


def one_socket():
    """One socket until the service ends it or the time is up; its close, or None."""
    global requests
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    key = base64.b64encode(os.urandom(16))
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
              % (port, key))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            s.close()
            return {"code": 0, "reason": "closed before the upgrade", "names": 0}
        head += chunk
    hello = {"op": "hello", "token": settings["token"], "label": "follower", "channels": []}
    s.sendall(frame(1, json.dumps(hello).encode()))
    closed = {}
    thread = threading.Thread(target=reader, args=(s, closed), daemon=True)
    thread.start()
    prefix = os.urandom(3).hex()
    names = 0
    s.settimeout(1)
    while time.monotonic() < deadline and "done" not in closed:
        if names < max_names:
            batch = ["%s-%07d" % (prefix, names + i) for i in range(per_message)]
            names += per_message
        else:
            batch = ["%s-%07d" % (prefix, 0)]
        try:
            s.sendall(frame(1, json.dumps({"op": "follow", "channels": batch}).encode()))
            requests += 1
        except socket.timeout:
            continue
        except OSError:
            break
        if pause:
            time.sleep(pause)
    if "done" not in closed:
        closed["byClient"] = True
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    thread.join(5)
    s.close()
    closed.pop("done", None)
    closed["names"] = names
    return closed


while time.monotonic() < deadline:
    try:
        closes.append(one_socket())
    except OSError as e:
        closes.append({"code": 0, "reason": type(e).__name__, "names": 0})
        time.sleep(0.1)
    if not settings.get("reopen"):
        break
print(json.dumps({"closes": closes, "requests": requests}), flush=True)
