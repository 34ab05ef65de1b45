"""Runs the native web demo with its standard output and error on pipes that nobody reads, for the
tests of what the service does when its output takes nothing: each pipe is cut to a small size
(F_SETPIPE_SZ), read until the line that names the address, and then left alone, so that it fills
at once. It prints, one JSON object a line on its own standard output: the address line, the
demo's process id, and, when the demo ends, its exit status and the monotonic time of the end in
milliseconds. Told "drain" on its standard input, it reads what is left on both pipes and prints
it ({"stdout": [...], "stderr": [...]}), then ends.

Its settings come as one JSON line on standard input: {"demo" (the program), "args" (its
arguments after --port 0), "pipeBytes"}.
"""

import fcntl
import json
import os
import select
import subprocess
import sys
import threading
import time

F_SETPIPE_SZ = 1031

settings = json.loads(sys.stdin.readline())
out_read, out_write = os.pipe()
err_read, err_write = os.pipe()
for end in (out_read, err_read):
    fcntl.fcntl(end, F_SETPIPE_SZ, settings.get("pipeBytes", 4096))
demo = subprocess.Popen([settings["demo"], "--port", "0"] + settings.get("args", []),
                        stdin=subprocess.DEVNULL, stdout=out_write, stderr=err_write)
os.close(out_write)
os.close(err_write)
lock = threading.Lock()


def say(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


# The address line, read a byte at a time so that nothing after it is taken from the pipe.
line = b""
while not line.endswith(b"\n"):
    byte = os.read(out_read, 1)
    if not byte:
        break
    line += byte
say({"line": line.decode("utf-8", "replace").rstrip("\n")})
say({"pid": demo.pid})


def wait_for_end():
    code = demo.wait()
    say({"exit": code, "atMs": round(time.monotonic() * 1000)})


threading.Thread(target=wait_for_end, daemon=True).start()

for command in sys.stdin:
    if command.strip() != "drain":
        continue
    texts = {out_read: b"", err_read: b""}
    open_ends = [out_read, err_read]
    deadline = time.monotonic() + 5
    while open_ends and time.monotonic() < deadline:
        ready, _, _ = select.select(open_ends, [], [], 0.2)
        for end in ready:
            chunk = os.read(end, 65536)
            if chunk:
                texts[end] += chunk
            else:
                open_ends.remove(end)
        if not ready and demo.poll() is not None:
            break
    say({"stdout": texts[out_read].decode("utf-8", "replace").split("\n"),
         "stderr": texts[err_read].decode("utf-8", "replace").split("\n")})
    break
