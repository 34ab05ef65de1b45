"""Hostile clients without the token, for the take-down tests: many connections, each with a small
receive buffer, that ask for far more than their buffers hold (one request of a file of the page,
or of a refused path, repeated in one pipelined write) and then never read. One that the service
ends is opened again at once, until the time is up; the end is seen as a send that fails (each
connection sends one more request now and then). It reports, as one JSON line on standard output,
how many connections it opened and how many the service ended.

Its settings come as one JSON line on standard input: {"port", "connections", "seconds",
"paths" (requested in turn by the connections), "pipelined" (requests in the first write)}.
"""

import json
import socket
import sys
import time

settings = json.loads(sys.stdin.readline())
port = settings["port"]
paths = settings.get("paths", ["/app.js"])
pipelined = settings.get("pipelined", 40)
deadline = time.monotonic() + settings["seconds"]
opened = 0
ended = 0


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()


def open_one(i):
    global opened
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(request(paths[i % len(paths)]) * pipelined)
    except OSError:
        s.close()
        return None
    s.setblocking(False)
    opened += 1
    return s


sockets = [open_one(i) for i in range(settings["connections"])]
while time.monotonic() < deadline:
    for i, s in enumerate(sockets):
        if s is not None:
            try:
                s.send(request(paths[i % len(paths)]))
                continue
            except BlockingIOError:
                continue
            except OSError:
                ended += 1
                s.close()
        sockets[i] = open_one(i)
    time.sleep(0.2)
for s in sockets:
    if s is not None:
        s.close()
print(json.dumps({"opened": opened, "ended": ended}), flush=True)
