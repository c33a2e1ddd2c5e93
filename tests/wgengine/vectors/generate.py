#!/usr/bin/env python3
"""Fixed test vectors for the WireGuard handshake, computed from the published protocol
with independent primitives: hashlib's BLAKE2s, Python's HMAC, and the `cryptography`
package's X25519 and ChaCha20-Poly1305 (XChaCha20 built here from HChaCha20 as its draft
describes). Writes handshake_vectors.h next to this script:

    python3 tests/wgengine/vectors/generate.py
"""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"


def HASH(*parts):
    return hashlib.blake2s(b"".join(parts)).digest()


def MAC(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    t0 = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def clamp(k):
    k = bytearray(k)
    k[0] &= 248
    k[31] = (k[31] & 127) | 64
    return bytes(k)


def public(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def DH(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def _rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = list(struct.unpack("<4I", b"expand 32-byte k")) + list(struct.unpack("<8I", key)) + list(
        struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13); _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12); _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def XAEAD(key, nonce24, plain, ad):
    return ChaCha20Poly1305(hchacha20(key, nonce24[:16])).encrypt(b"\0" * 4 + nonce24[16:], plain, ad)


def TAI64N(unix_nanos):
    secs, nanos = divmod(unix_nanos, 10**9)
    return struct.pack(">QI", 0x400000000000000A + secs, nanos & ~0xFFFFFF)


def fixed(seed, n=32):
    return hashlib.sha256(seed.encode()).digest()[:n]


def main():
    v = {}
    # KDF1..3 of a chaining key and an input.
    ck, inp = fixed("kdf key"), fixed("kdf input", 17)
    v["kKdfKey"], v["kKdfInput"] = ck, inp
    v["kKdf1"], v["kKdf2"], v["kKdf3"] = KDF(3, ck, inp)[0], KDF(3, ck, inp)[1], KDF(3, ck, inp)[2]
    v["kKdfEmpty1"], v["kKdfEmpty2"] = KDF(2, ck, b"")

    v["kTai64nUnixNanos"] = 1_765_700_000_987_654_321
    v["kTai64n"] = TAI64N(v["kTai64nUnixNanos"])

    si, sr = clamp(fixed("initiator static")), clamp(fixed("responder static"))
    ei, er = clamp(fixed("initiator ephemeral")), clamp(fixed("responder ephemeral"))
    psk = fixed("preshared key")
    Si, Sr, Ei, Er = public(si), public(sr), public(ei), public(er)
    sender, receiver = 0x11223344, 0xA1B2C3D4
    ts = TAI64N(1_765_700_000_000_000_000)
    v.update(kInitiatorPrivate=si, kResponderPrivate=sr, kInitiatorEphemeral=ei, kResponderEphemeral=er,
             kPresharedKey=psk, kInitiationTimestamp=ts)
    v["kInitiatorIndex"], v["kResponderIndex"] = sender, receiver

    # Initiation.
    C = HASH(CONSTRUCTION)
    H = HASH(C, IDENTIFIER)
    H = HASH(H, Sr)
    C = KDF(1, C, Ei)[0]
    msg = struct.pack("<B3xI", 1, sender) + Ei
    H = HASH(H, Ei)
    C, k = KDF(2, C, DH(ei, Sr))
    enc_static = AEAD(k, 0, Si, H)
    msg += enc_static
    H = HASH(H, enc_static)
    C, k = KDF(2, C, DH(si, Sr))
    enc_ts = AEAD(k, 0, ts, H)
    msg += enc_ts
    H = HASH(H, enc_ts)
    mac1 = MAC(HASH(LABEL_MAC1, Sr), msg)
    initiation = msg + mac1 + b"\0" * 16
    v["kInitiation"] = initiation

    # Response.
    msg = struct.pack("<B3xII", 2, receiver, sender) + Er
    C = KDF(1, C, Er)[0]
    H = HASH(H, Er)
    C = KDF(1, C, DH(er, Ei))[0]
    C = KDF(1, C, DH(er, Si))[0]
    C, tau, k = KDF(3, C, psk)
    H = HASH(H, tau)
    enc_empty = AEAD(k, 0, b"", H)
    msg += enc_empty
    H = HASH(H, enc_empty)
    response = msg + MAC(HASH(LABEL_MAC1, Si), msg) + b"\0" * 16
    v["kResponse"] = response
    v["kInitiatorSendKey"], v["kInitiatorReceiveKey"] = KDF(2, C, b"")

    # A transport message from the initiator with counter 7.
    payload = bytes(range(32))
    v["kTransportPayload"] = payload
    v["kTransport"] = struct.pack("<B3xIQ", 4, receiver, 7) + AEAD(v["kInitiatorSendKey"], 7, payload, b"")
    # A full-size packet (the engine seals these through another library than small ones).
    large = bytes((i * 7 + 3) & 0xFF for i in range(1504))
    v["kTransportLargePayload"] = large
    v["kTransportLarge"] = struct.pack("<B3xIQ", 4, receiver, 8) + AEAD(v["kInitiatorSendKey"], 8, large, b"")

    # Cookie reply from the responder to the initiation, and the initiation again with mac2.
    secret, source = fixed("cookie secret"), bytes([198, 51, 100, 1, 0xCA, 0x6C])  # 198.51.100.1:51820
    cookie = MAC(secret, source)
    nonce = fixed("cookie nonce", 24)
    v.update(kCookieSecret=secret, kCookieSource=source, kCookie=cookie, kCookieNonce=nonce)
    sealed = XAEAD(HASH(LABEL_COOKIE, Sr), nonce, cookie, mac1)
    v["kCookieReply"] = struct.pack("<B3xI", 3, sender) + nonce + sealed
    again = initiation[:132]
    v["kInitiationMac2"] = MAC(cookie, again)

    lines = ["// Generated by tests/wgengine/vectors/generate.py; do not edit.", "#pragma once", "",
             "#include <cstdint>", "", "namespace wgvectors {", ""]
    for name, value in v.items():
        if isinstance(value, int):
            lines.append(f"inline constexpr std::uint64_t {name} = {value}ULL;")
        else:
            lines.append(f'inline constexpr char {name}[] = "{value.hex()}";')
    lines += ["", "}  // namespace wgvectors", ""]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "handshake_vectors.h")
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
