#!/usr/bin/env python3
"""An independent implementation of the stored form of an encrypted object, on Python's
`cryptography` package, for interoperation tests.

usage: gcm_peer.py seal|open SALT INFILE OUTFILE   (passphrase in VELMORA_PEER_PASSPHRASE)
seal writes nonce(12) | ciphertext | tag(16); open reverses it and exits 1 when the tag fails.
"""
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def main() -> int:
    mode, salt, infile, outfile = sys.argv[1:5]
    passphrase = os.environ["VELMORA_PEER_PASSPHRASE"].encode("utf-8")
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt.encode("utf-8"),
               info=b"Velmora-Storage-Encryption-Key-v1").derive(passphrase)
    with open(infile, "rb") as f:
        data = f.read()
    if mode == "seal":
        nonce = os.urandom(12)
        out = nonce + AESGCM(key).encrypt(nonce, data, None)
    else:
        if len(data) < 28:
            return 2
        try:
            out = AESGCM(key).decrypt(data[:12], data[12:], None)
        except InvalidTag:
            return 1
    with open(outfile, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
