#!/usr/bin/env python3
"""A minisign signing key for the update tests, made with the openssl command.

  minisign_test_key.py new DIR         makes DIR/key.pem and prints the configured public key
                                       (base64 of the minisign public-key file)
  minisign_test_key.py sign DIR FILE   prints the manifest's signature of FILE (base64 of a
                                       minisign signature file, BLAKE2b-512 pre-hashed)
"""

import base64
import hashlib
import os
import subprocess
import sys
import tempfile


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout


def sign(key, message):
    with tempfile.NamedTemporaryFile() as f:
        f.write(message)
        f.flush()
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", f.name)


def main():
    command, folder = sys.argv[1], sys.argv[2]
    key = os.path.join(folder, "key.pem")
    if command == "new":
        os.makedirs(folder, exist_ok=True)
        openssl("genpkey", "-algorithm", "ed25519", "-out", key)
        with open(os.path.join(folder, "key_id"), "wb") as f:
            f.write(os.urandom(8))
    with open(os.path.join(folder, "key_id"), "rb") as f:
        key_id = f.read()
    if command == "new":
        raw = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")[-32:]
        text = ("untrusted comment: minisign public key %s\n%s\n" %
                (key_id[::-1].hex().upper(), base64.b64encode(b"Ed" + key_id + raw).decode()))
        print(base64.b64encode(text.encode()).decode())
    else:
        with open(sys.argv[3], "rb") as f:
            digest = hashlib.blake2b(f.read(), digest_size=64).digest()
        signature = sign(key, digest)
        comment = b"timestamp:1700000000\tfile:" + os.path.basename(sys.argv[3]).encode()
        text = (b"untrusted comment: signature from minisign secret key\n" +
                base64.b64encode(b"ED" + key_id + signature) + b"\ntrusted comment: " + comment +
                b"\n" + base64.b64encode(sign(key, signature + comment)) + b"\n")
        print(base64.b64encode(text).decode())


if __name__ == "__main__":
    main()
