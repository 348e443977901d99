"""Writes a network-data file of 131,072 bytes: word i is i * 2654435761 (mod 2^32)."""
import struct
import sys

WORDS = 131072 // 4
with open(sys.argv[1], "wb") as out:
    out.write(b"".join(struct.pack("<I", (i * 2654435761) & 0xFFFFFFFF) for i in range(WORDS)))
