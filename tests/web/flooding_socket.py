"""A hostile client of the service's /ws, for the take-down tests: it opens the socket with a small
receive buffer, gives its hello or not, and then sends pings (as fast as it can, or at a given
rate), reading what comes back never, slowly or at once, until the server ends the connection or
its time is up. It reports, as one JSON line on standard output, how long the connection lasted
until the server ended it, the pings it tried to send and those the connection took (whole
pings), and the first frame it read.

Its settings come as one JSON line on standard input, the token among them (never on the command
line, where any local user could read it): {"port", "token" (or null: no hello), "seconds" (how
long to try), "pingsPerSecond" (0: as fast as it can), "read": "never" | "slow" | "all"}.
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


if settings.get("token"):
    hello = json.dumps({"op": "hello", "token": settings["token"], "label": "flood",
                        "channels": []}).encode()
    s.sendall(frame(1, hello))

ping = frame(9, b"p" * 125)
batch = ping * 64
started = time.monotonic()
deadline = started + settings["seconds"]
rate = settings.get("pingsPerSecond", 0)
read = settings.get("read", "never")
received = b""
sent = 0
taken_bytes = 0
# What a send left of its pings: a socket that takes part of a write takes the rest first, so
# that no frame is ever cut (a cut frame would end the connection for a protocol error).
pending = b""
ended = None
next_read = started
s.setblocking(False)
while time.monotonic() < deadline:
    now = time.monotonic()
    try:
        if not pending and (rate == 0 or sent < rate * (now - started)):
            sent += 64 if rate == 0 else 1
            pending = batch if rate == 0 else ping
        if pending:
            n = s.send(pending)
            taken_bytes += n
            pending = pending[n:]
    except BlockingIOError:
        pass
    except OSError:
        ended = now
        break
    if read == "all" or (read == "slow" and now >= next_read):
        next_read = now + 0.1
        try:
            chunk = s.recv(65536 if read == "all" else 1024)
            if not chunk:
                ended = now
                break
            if len(received) < 4096:
                received += chunk
        except BlockingIOError:
            pass
        except OSError:
            ended = now
            break
    if rate != 0 or read != "never":
        time.sleep(0.0005)
    elif read == "never":
        # The only sign of the server's end when nothing is read: a send that fails.
        time.sleep(0)

first = None
if len(received) >= 2:
    length = received[1] & 0x7F
    first = {"opcode": received[0] & 0x0F}
    if first["opcode"] == 8 and length >= 2 and len(received) >= 2 + length:
        first["code"] = struct.unpack(">H", received[2:4])[0]
        first["reason"] = received[4:2 + length].decode("utf-8", "replace")
print(json.dumps({"status": status, "endedAfterMs": None if ended is None
                  else round((ended - started) * 1000), "pingsSent": sent,
                  "pingsTaken": taken_bytes // len(ping), "first": first}),
      flush=True)
