#!/usr/bin/python3
"""An independent side of the relay payload encryption, on Debian's python3-cryptography.

  payload_interop.py seal DIR LABEL IDENTITY_HEX
      makes a fresh Ed25519 identity (DIR/peer_seed, DIR/peer_identity) and seals a random
      plaintext (DIR/plain_for_us) to IDENTITY_HEX (DIR/sealed_for_us).
  payload_interop.py open DIR LABEL
      opens every DIR/sealed_for_peer.N with the identity of DIR/peer_seed and compares it with
      DIR/plain_for_peer.N; prints the nonces, one hex line per payload.

Sealed layout: ephemeral X25519 public key (32) | nonce (12) | AES-256-GCM ciphertext and tag.
Payload key: HKDF-SHA-256, no salt, info LABEL, over the X25519 shared secret. An identity's X25519
public key is the Montgomery form u = (1 + y) / (1 - y) of its Edwards point; its secret is the
clamped first half of SHA-512 of the Ed25519 seed.
"""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P = 2**255 - 19


def montgomery_u(edwards: bytes) -> bytes:
    y = int.from_bytes(edwards, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow((1 - y) % P, P - 2, P) % P
    return u.to_bytes(32, "little")


def x25519_secret(seed: bytes) -> bytes:
    h = bytearray(hashlib.sha512(seed).digest()[:32])
    h[0] &= 248
    h[31] &= 63
    h[31] |= 64
    return bytes(h)


def payload_key(shared: bytes, label: bytes) -> bytes:
    if shared == bytes(32):
        raise ValueError("noncontributory key exchange")
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(shared)


def raw_public(key) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def seal(directory: str, label: bytes, identity: bytes) -> None:
    seed = os.urandom(32)
    peer = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    ephemeral = x25519.X25519PrivateKey.generate()
    recipient = x25519.X25519PublicKey.from_public_bytes(montgomery_u(identity))
    key = payload_key(ephemeral.exchange(recipient), label)
    plain = os.urandom(1000)
    nonce = os.urandom(12)
    sealed = raw_public(ephemeral.public_key()) + nonce + AESGCM(key).encrypt(nonce, plain, None)
    for name, data in [("peer_seed", seed), ("peer_identity", raw_public(peer.public_key())),
                       ("plain_for_us", plain), ("sealed_for_us", sealed)]:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def open_all(directory: str, label: bytes) -> None:
    with open(os.path.join(directory, "peer_seed"), "rb") as f:
        secret = x25519.X25519PrivateKey.from_private_bytes(x25519_secret(f.read()))
    n = 0
    while os.path.exists(os.path.join(directory, f"sealed_for_peer.{n}")):
        with open(os.path.join(directory, f"sealed_for_peer.{n}"), "rb") as f:
            sealed = f.read()
        with open(os.path.join(directory, f"plain_for_peer.{n}"), "rb") as f:
            expected = f.read()
        ephemeral = x25519.X25519PublicKey.from_public_bytes(sealed[:32])
        key = payload_key(secret.exchange(ephemeral), label)
        plain = AESGCM(key).decrypt(sealed[32:44], sealed[44:], None)
        if plain != expected:
            sys.exit(f"payload {n} opened to other bytes")
        print(sealed[32:44].hex())
        n += 1
    if n == 0:
        sys.exit("no payloads to open")


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "seal":
        seal(sys.argv[2], sys.argv[3].encode(), bytes.fromhex(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "open":
        open_all(sys.argv[2], sys.argv[3].encode())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
