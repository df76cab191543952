# Independent checks of the program's signatures.
#   keys         - a fresh Ed25519 key: {"pem_v1", "pem_v2", "pub_hex"}
#   verify FILE  - FILE holds a JSON list of checks; prints one JSON list of booleans
#     {"kind":"ed25519","pub_hex","message","signature_b64"}
#     {"kind":"hmac","secret","message","hex"}
import base64, hashlib, hmac, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.exceptions import InvalidSignature


def pem(der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return "-----BEGIN PRIVATE KEY-----\n" + "\n".join(lines) + "\n-----END PRIVATE KEY-----\n"


def keys():
    key = Ed25519PrivateKey.generate()
    v1 = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption()).decode()
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # OneAsymmetricKey (version 2): the public key follows the private one.
    body = (b"\x02\x01\x01" + b"\x30\x05\x06\x03\x2b\x65\x70" + b"\x04\x22\x04\x20" + seed +
            b"\x81\x21\x00" + pub)
    v2 = pem(b"\x30" + bytes([len(body)]) + body)
    print(json.dumps({"pem_v1": v1, "pem_v2": v2, "pub_hex": pub.hex(), "seed_hex": seed.hex()}))


def check(c):
    if c["kind"] == "ed25519":
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(c["pub_hex"])).verify(
                base64.b64decode(c["signature_b64"], validate=True), c["message"].encode())
            return True
        except (InvalidSignature, ValueError):
            return False
    mac = hmac.new(c["secret"].encode(), c["message"].encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(mac, c["hex"])


if sys.argv[1] == "keys":
    keys()
else:
    with open(sys.argv[2]) as f:
        print(json.dumps([check(c) for c in json.load(f)]))
