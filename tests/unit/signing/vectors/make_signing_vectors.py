#!/usr/bin/env python3
"""Regenerates signing_vectors.json from first principles (hashlib, hmac, urllib).

Nothing here imports or runs the library: the texts are built from the rules of the
"SDK-HMAC-SHA256" scheme directly, so the C++ signer is checked against an independent
implementation. Run from anywhere:

    python3 tests/unit/signing/vectors/make_signing_vectors.py

check_with_openssl.sh recomputes the two hashes and the HMAC of every case with `openssl dgst`,
a third implementation, from the texts stored in the JSON file.
"""

import hashlib
import hmac
import json
import os
import urllib.parse

ALGORITHM = "SDK-HMAC-SHA256"

CASES = [
    {
        "name": "handshake_get",
        "access_key": "AKTEST0123456789ABCD",
        "secret_key": "s3cr3t/Key+With=Symbols",
        "method": "GET",
        "host": "rasr.cn-north-4.example.test",
        "uri": "/v1/0a1b2c3d4e5f/rasr/continue-stream",
        "query": "",
        "payload": "",
        "headers": [["X-Sdk-Date", "20240102T030405Z"]],
    },
    {
        "name": "post_json",
        "access_key": "AKPOSTKEY",
        "secret_key": "another-secret",
        "method": "POST",
        "host": "rasr.example.test",
        "uri": "/v1/project-7/asr/short-audio",
        "query": "",
        "payload": '{"config": {"audio_format": "pcm16k16bit", "property": "english_16k_common"},'
                   ' "data": "AAECAwQ="}',
        # The project header carries padding spaces that only the canonical form trims.
        "headers": [
            ["Content-type", "application/json;charset=UTF-8"],
            ["X-Project-Id", "  project-7  "],
            ["X-Sdk-Date", "20231231T235959Z"],
        ],
    },
    {
        "name": "content_sha256_header",
        "access_key": "AKUNSIGNED",
        "secret_key": "k",
        "method": "PUT",
        "host": "storage.example.test:8443",
        "uri": "/bucket/object name.wav",
        "query": "",
        "payload": "payload bytes that are not what the header claims",
        "headers": [
            ["X-Sdk-Content-Sha256", "UNSIGNED-PAYLOAD"],
            ["X-Sdk-Date", "20240229T120000Z"],
        ],
    },
    {
        "name": "query_string",
        "access_key": "AKQUERY",
        "secret_key": "query-secret",
        "method": "GET",
        "host": "rasr.example.test",
        "uri": "/v1/p/rasr/short-stream/",
        "query": "limit=10&marker=a+b&tag=z&tag=a%2Fb&Action=List&empty&k=v=w&tilde=%7e",
        "payload": "",
        "headers": [["X-Sdk-Date", "20240615T081500Z"]],
    },
]


def sha256_hex(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def encode(raw: bytes, keep_slash: bool) -> str:
    # quote() always keeps letters, digits and "_.-~"; "/" only when asked.
    return urllib.parse.quote(raw, safe="/" if keep_slash else "")


def canonical_uri(uri: str) -> str:
    if uri == "":
        return "/"
    out = encode(uri.encode(), True)
    return out if uri.endswith("/") else out + "/"


def canonical_query(query: str) -> str:
    if query == "":
        return ""
    pieces = query.split("&")
    if query.endswith("&"):
        pieces.pop()
    pairs = {}
    for piece in pieces:
        key, _, value = piece.partition("=")
        k = encode(urllib.parse.unquote_to_bytes(key.replace("+", " ")), False)
        v = encode(urllib.parse.unquote_to_bytes(value.replace("+", " ")), False)
        pairs.setdefault(k, []).append(v)
    return "&".join(f"{k}={v}" for k in sorted(pairs) for v in sorted(pairs[k]))


def sign(case):
    headers = [list(h) for h in case["headers"]]
    if not any(k.lower() == "host" for k, _ in headers):
        headers.append(["Host", case["host"]])
    date = next(v for k, v in headers if k.lower() == "x-sdk-date")
    headers.sort(key=lambda h: h[0].lower().encode())
    canonical_headers = "".join(f"{k.lower()}:{v.strip(' ')}\n" for k, v in headers)
    signed_headers = ";".join(k.lower() for k, _ in headers)
    payload_hash = next((v for k, v in headers if k.lower() == "x-sdk-content-sha256"),
                        sha256_hex(case["payload"].encode()))
    canonical_request = "\n".join([
        case["method"],
        canonical_uri(case["uri"]),
        canonical_query(case["query"]),
        canonical_headers,
        signed_headers,
        payload_hash,
    ])
    string_to_sign = "\n".join([ALGORITHM, date, sha256_hex(canonical_request.encode())])
    signature = hmac.new(case["secret_key"].encode(), string_to_sign.encode(),
                         hashlib.sha256).hexdigest()
    authorization = (f"{ALGORITHM} Access={case['access_key']}, SignedHeaders={signed_headers}, "
                     f"Signature={signature}")
    return dict(case,
                expected={
                    "canonical_uri": canonical_uri(case["uri"]),
                    "canonical_query": canonical_query(case["query"]),
                    "canonical_headers": canonical_headers,
                    "signed_headers": signed_headers,
                    "payload_hash": payload_hash,
                    "canonical_request": canonical_request,
                    "string_to_sign": string_to_sign,
                    "signature": signature,
                    "authorization": authorization,
                })


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "signing_vectors.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump([sign(c) for c in CASES], f, indent=2, ensure_ascii=True)
        f.write("\n")
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
