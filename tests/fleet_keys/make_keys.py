#!/usr/bin/env python3
"""Makes the fleet tests' keys again, into the directory given (default: this one): an operator,
a system account and an account it signed, the user web1 the account signed (web1.creds,
web1.pub, web1.nk) and another user's seed in web1's place (wrong.creds, wrong.nk). Test-only
keys, trusted by no real server. Needs python3-cryptography; the tests do not."""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

PREFIX = {"operator": 14 << 3, "account": 0, "user": 20 << 3}
SEED = 18 << 3


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def base32(data):
    return base64.b32encode(data).decode().rstrip("=")


def encode(prefix, raw):
    data = bytes(prefix) + raw
    crc = crc16(data)
    return base32(data + bytes([crc & 0xFF, crc >> 8]))


def keypair(kind):
    key = Ed25519PrivateKey.generate()
    raw = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                            serialization.NoEncryption())
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    prefix = PREFIX[kind]
    return key, encode([prefix], public), encode([SEED | (prefix >> 5), (prefix & 31) << 3], raw)


def base64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def jwt(claims, signer):
    claims = dict(claims, jti="")
    compact = lambda value: json.dumps(value, separators=(",", ":")).encode()
    claims["jti"] = base32(hashlib.sha512(compact(claims)).digest()[:32])
    signed = base64url(compact({"typ": "JWT", "alg": "ed25519-nkey"})) + "." + \
        base64url(compact(claims))
    return signed + "." + base64url(signer.sign(signed.encode()))


def creds(user_jwt, seed):
    return ("-----BEGIN NATS USER JWT-----\n%s\n------END NATS USER JWT------\n\n"
            "************************* IMPORTANT *************************\n"
            "NKEY Seed printed below can be used to sign and prove identity.\n"
            "NKEYs are sensitive and should be treated as secrets.\n\n"
            "-----BEGIN USER NKEY SEED-----\n%s\n------END USER NKEY SEED------\n\n"
            "*************************************************************\n" % (user_jwt, seed))


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    issued = 1765000000
    operator, operator_public, _ = keypair("operator")
    account, account_public, _ = keypair("account")
    _, system_public, _ = keypair("account")
    _, user_public, user_seed = keypair("user")
    _, _, wrong_seed = keypair("user")
    limits = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1,
              "wildcards": True, "conn": -1, "leaf": -1}
    account_claims = lambda name, subject, jetstream: {
        "iat": issued, "iss": operator_public, "name": name, "sub": subject,
        "nats": {"limits": dict(limits, **({"mem_storage": -1, "disk_storage": -1,
                                            "streams": -1, "consumer": -1} if jetstream else {})),
                 "default_permissions": {"pub": {}, "sub": {}}, "type": "account",
                 "version": 2}}
    user_jwt = jwt({"iat": issued, "iss": account_public, "name": "web1", "sub": user_public,
                    "nats": {"pub": {}, "sub": {}, "subs": -1, "data": -1, "payload": -1,
                             "type": "user", "version": 2}}, account)
    files = {
        "operator.jwt": jwt({"iat": issued, "iss": operator_public, "name": "test",
                             "sub": operator_public,
                             "nats": {"system_account": system_public, "type": "operator",
                                      "version": 2}}, operator),
        "system.pub": system_public,
        "system.jwt": jwt(account_claims("SYS", system_public, False), operator),
        "account.pub": account_public,
        "account.jwt": jwt(account_claims("fleet", account_public, True), operator),
        "web1.pub": user_public,
        "web1.nk": user_seed,
        "wrong.nk": wrong_seed,
    }
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as out:
            out.write(text + "\n")
    for name, seed in (("web1.creds", user_seed), ("wrong.creds", wrong_seed)):
        with open(os.path.join(directory, name), "w") as out:
            out.write(creds(user_jwt, seed))


if __name__ == "__main__":
    main()
