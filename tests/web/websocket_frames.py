"""What the Python helpers of these tests share: a client's masked WebSocket frame."""

import os
import struct


def frame(opcode, payload):
    """One final frame of the opcode, masked as a client's must be."""
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        header = bytes([0x80 | opcode, 0x80 | length])
    elif length < 65536:
        header = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", length)
    else:
        header = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", length)
    # The mask taken over the whole payload as one large number: byte by byte in Python would
    # cost a second for a few megabytes.
    repeated = (mask * (length // 4 + 1))[:length]
    masked = (int.from_bytes(payload, "big")
              ^ int.from_bytes(repeated, "big")).to_bytes(length, "big")
    return header + mask + masked
