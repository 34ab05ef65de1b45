"""What the Python helpers of these tests share: a client's masked WebSocket frame."""

import os
import struct


def frame(opcode, payload):
    """One final frame of the opcode, masked as a client's must be."""
    mask = os.urandom(4)
    length = len(payload)
    header = bytes([0x80 | opcode]) + (bytes([0x80 | length]) if length < 126
                                       else bytes([0x80 | 126]) + struct.pack(">H", length))
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
