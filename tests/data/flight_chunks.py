#!/usr/bin/python3
"""An independent writer of peer-authentication flight chunks, on Debian's python3-cryptography.

  flight_chunks.py DIR
      writes DIR/key (32 random bytes) and, under that key:
        one.bin / one.plain      one chunk, 1,048,612 bytes in all (the largest single chunk)
        seq.bin / seq.plain      two chunks, 1,048,613 bytes in all (the smallest sequence);
                                 both chunks use the same nonce
        empty.bin                one chunk of an empty plaintext (L = 16)

Layout: an 8-byte prefix, then chunks of L (u32 big-endian) | 12-byte nonce | L bytes of
AES-256-GCM ciphertext and tag, no associated data.
"""
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def chunk(aead, nonce, plain):
    sealed = aead.encrypt(nonce, plain, None)
    return struct.pack(">I", len(sealed)) + nonce + sealed


def main():
    out = sys.argv[1]
    key = os.urandom(32)
    aead = AESGCM(key)
    prefix = b"VLFC\x00\x00\x00\x01"
    files = {"key": key}

    plain = os.urandom(1_048_612 - 8 - 16 - 16)
    files["one.plain"] = plain
    files["one.bin"] = prefix + chunk(aead, os.urandom(12), plain)

    nonce = os.urandom(12)
    first, second = os.urandom(1_000_000), os.urandom(1_048_613 - 8 - 32 - 32 - 1_000_000)
    files["seq.plain"] = first + second
    files["seq.bin"] = prefix + chunk(aead, nonce, first) + chunk(aead, nonce, second)

    files["empty.bin"] = prefix + chunk(aead, os.urandom(12), b"")
    assert len(files["one.bin"]) == 1_048_612 and len(files["seq.bin"]) == 1_048_613
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
