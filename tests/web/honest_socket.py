"""An honest client of the service's /ws, in a process of its own as a page's browser would be: it
opens the socket, gives its hello with the token at once, and when the service refuses it with
1013 waits the delay it was told and tries again (after 250 ms for any other end), as the page's
client module does. It prints, as one JSON line on standard output, the milliseconds until the
service's hello and the refusals it met.

Its settings come as one JSON line on standard input, the token among them (never on the command
line, where any local user could read it): {"port", "token", "giveUpMs"}.
"""

import base64
import json
import os
import socket
import struct
import sys
import time

from websocket_frames import frame

settings = json.loads(sys.stdin.readline())
port = settings["port"]
started = time.monotonic()
refusals = []


def attempt():
    """One socket: "in" once the service's hello came, else the wait before the next try."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15)
    try:
        key = base64.b64encode(os.urandom(16))
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  b"Sec-WebSocket-Key: %s\r\n\r\n" % (port, key))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                refusals.append("closed before the upgrade's answer")
                return 0.25
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ")[1])
        if status != 101:
            refusals.append("status %d" % status)
            return 0.25
        hello = json.dumps({"op": "hello", "token": settings["token"], "label": "honest",
                            "channels": []}).encode()
        s.sendall(frame(1, hello))
        while True:
            while len(data) >= 2:
                length = data[1] & 0x7F
                offset = 2
                if length == 126:
                    if len(data) < 4:
                        break
                    length = struct.unpack(">H", data[2:4])[0]
                    offset = 4
                if len(data) < offset + length:
                    break
                opcode = data[0] & 0x0F
                payload = data[offset:offset + length]
                data = data[offset + length:]
                if opcode == 1 and b'"control":"hello"' in payload:
                    return "in"
                if opcode == 8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005
                    reason = payload[2:].decode("utf-8", "replace")
                    refusals.append("%d %s" % (code, reason))
                    if code == 1013:
                        return json.loads(reason)["retryAfterMs"] / 1000
                    return 0.25
            chunk = s.recv(65536)
            if not chunk:
                refusals.append("closed")
                return 0.25
            data += chunk
    except OSError as e:
        refusals.append(type(e).__name__)
        return 0.25
    finally:
        s.close()


took = None
while (time.monotonic() - started) * 1000 < settings["giveUpMs"]:
    outcome = attempt()
    if outcome == "in":
        took = round((time.monotonic() - started) * 1000)
        break
    time.sleep(outcome)
print(json.dumps({"tookMs": took, "refusals": refusals}), flush=True)
