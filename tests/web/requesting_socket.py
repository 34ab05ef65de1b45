"""A client of the service's /ws with the token that sends many small requests after its hello, for
the take-down tests, each of which the service answers with a control. It opens the socket with a
small receive buffer and then either never reads (and reports when the service ended the
connection) or reads only after a pause (and reports the messages it got: how many, the largest,
the answers in them, and the close).

Its settings come as one JSON line on standard input, the token among them (never on the command
line, where any local user could read it): {"port", "token", "count", "kind": "op" (an unknown
op) | "publish" (a publish on a channel of its own) | "follow" (a follow whose channels are not a
list), "read": "never" | "after", "pauseMs" (before reading, with "after"), "seconds" (how long to
wait for the end, with "never")}.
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
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16))
s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
          b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
          % (port, key))
head = b""
while b"\r\n\r\n" not in head:
    chunk = s.recv(1)
    if not chunk:
        print(json.dumps({"status": 0}), flush=True)
        sys.exit(0)
    head += chunk
status = int(head.split(b" ")[1])
hello = {"op": "hello", "token": settings["token"], "label": "requesting", "channels": []}
s.sendall(frame(1, json.dumps(hello).encode()))

kind = settings.get("kind", "op")


def request(i):
    if kind == "publish":
        return {"op": "publish", "ref": i, "channel": "t/requesting", "message": "m"}
    if kind == "follow":
        return {"op": "follow", "ref": i, "channels": 7}
    return {"op": "x", "ref": i}


# Every request framed beforehand, so that they go out as fast as the service takes them.
blob = b"".join(frame(1, json.dumps(request(i)).encode()) for i in range(settings["count"]))
started = time.monotonic()
s.setblocking(False)
sent = 0
ended = None
deadline = started + settings.get("seconds", 30)
while sent < len(blob) and time.monotonic() < deadline:
    try:
        sent += s.send(blob[sent:sent + 65536])
    except BlockingIOError:
        time.sleep(0.001)
    except OSError:
        ended = time.monotonic()
        break
report = {"status": status, "sentBytes": sent, "requestBytes": len(blob),
          "sendingMs": round((time.monotonic() - started) * 1000)}

if settings.get("read", "never") == "never":
    # The server's end, seen without reading: a connection the server has closed answers what
    # comes next with a reset, after which a send fails. What is sent is a follow of no channel,
    # which gets no answer (a ping's pong would have a bound of its own).
    nothing = frame(1, json.dumps({"op": "follow", "channels": []}).encode())
    while ended is None and time.monotonic() < deadline:
        try:
            s.send(nothing)
        except BlockingIOError:
            pass
        except OSError:
            ended = time.monotonic()
            break
        time.sleep(0.05)
    report["endedAfterMs"] = None if ended is None else round((ended - started) * 1000)
    print(json.dumps(report), flush=True)
    sys.exit(0)

time.sleep(settings.get("pauseMs", 1000) / 1000)
s.setblocking(True)
s.settimeout(3)
# Heartbeats keep coming, so reading ends once every answer is in, at the close, or at the end of
# "seconds".
deadline = time.monotonic() + settings.get("seconds", 30)
data = b""
messages = 0
largest = 0
answers = 0
close = None
fragments = b""
while close is None and answers < settings["count"] and time.monotonic() < deadline:
    try:
        chunk = s.recv(1 << 20)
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
        first = data[0]
        payload = data[offset:offset + length]
        data = data[offset + length:]
        opcode = first & 0x0F
        if opcode == 8:
            close = {"code": struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005,
                     "reason": payload[2:].decode("utf-8", "replace")}
            break
        if opcode in (0, 1):
            fragments += payload
            if first & 0x80:
                messages += 1
                largest = max(largest, len(fragments))
                for line in fragments.split(b"\n"):
                    if b'"control":"published"' in line or b'"control":"refused"' in line:
                        answers += 1
                fragments = b""
report.update({"messages": messages, "largestMessage": largest, "answers": answers,
               "close": close})
print(json.dumps(report), flush=True)
