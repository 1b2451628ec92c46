#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/: our own requests, plus
every request of the peer vectors (tests/data/peer-rejections.json, or the
file named as the first argument)."""
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
VECTORS = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       HERE.parent / "tests/data/peer-rejections.json")

H = b"Host: x\r\n"
OWN = {
    "get-health": b"GET /health HTTP/1.1\r\n" + H + b"\r\n",
    "head-health": b"HEAD /health HTTP/1.1\r\n" + H + b"\r\n",
    "get-10-keep-alive": b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "get-10": b"GET /health HTTP/1.0\r\n\r\n",
    "leading-crlf": b"\r\n\r\nGET /health HTTP/1.1\r\n" + H + b"\r\n",
    "redirect": b"GET /a/../health/./?q=1 HTTP/1.1\r\n" + H + b"\r\n",
    "escaped-path": b"GET /%68ealth HTTP/1.1\r\n" + H + b"\r\n",
    "post-405": b"POST /health HTTP/1.1\r\n" + H + b"Content-Length: 3\r\n\r\nabc",
    "absolute": b"GET http://x/health?x=1 HTTP/1.1\r\n" + H + b"\r\n",
    "connect": b"CONNECT x:443 HTTP/1.1\r\n" + H + b"\r\n",
    "options-star": b"OPTIONS * HTTP/1.1\r\n" + H + b"Content-Length: 2\r\n\r\nhi",
    "preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "chunked": b"POST /health HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
               b"3;a=\"b\\c\"\r\nabc\r\n0\r\nT: v\r\n\r\n",
    "expect-continue": b"PUT /x HTTP/1.1\r\n" + H + b"Expect: 100-continue\r\n"
                       b"Content-Length: 5\r\n\r\nhello",
    "expect-other": b"GET /health HTTP/1.1\r\n" + H + b"Expect: nothing\r\n\r\n",
    "close": b"GET /health HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n",
    "te-on-10": b"GET /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
    "many-fields": b"GET /health HTTP/1.1\r\n" + H + b"".join(
        b"X-%d: %d\r\n" % (i, i) for i in range(20)) + b"\r\n",
    "garbage-line": b"GARBAGE\r\n",
    "preface-field": b"PRI * HTTP/2.0\r\n" + H + b"\r\n",
    "options-one-byte-chunks": b"OPTIONS * HTTP/1.1\r\n" + H +
                               b"Transfer-Encoding: chunked\r\n\r\n" + b"1\r\nx\r\n" * 40 +
                               b"0\r\n\r\n",
}
PIPELINE = OWN["get-health"] + OWN["head-health"] + OWN["redirect"] + OWN["chunked"] + \
    OWN["post-405"] + OWN["get-10-keep-alive"] + OWN["close"]
ROUTES = [b"GET /health", b"HEAD /health", b"POST /health", b"GET /", b"GET //health",
          b"GET /a/./b/../../health/", b"GET /%2e%2e/health?x", b"DELETE /x%2Fy/..",
          b"GET http://h/a/..", b"CONNECT h:1", b"OPTIONS *", b"PRI *", b"GET /%E2%82%AC/../a",
          b"HEAD /.?q=%0", b"GET /health/", b"GET /\xce\xb4/..\"<>", b"GET //heal%74h",
          b"GET /a/../%2E%2e/x", b"GET /x/%2F/..%2f../y", b"GET http://h?a=1", b"HEAD https://h",
          b"GET //\\h/%00/."]


def write(target, name, data):
    d = HERE / "corpus" / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def main():
    doc = json.loads(VECTORS.read_text())
    canary = doc["canary"].encode("latin-1")
    peers = {v["name"]: v["send"].encode("latin-1") for v in doc["vectors"]}

    for name, req in OWN.items():
        write("fuzz_head", "own-" + name, req)
    for name, req in peers.items():
        write("fuzz_head", "peer-" + name, req)

    # The conn target's first byte picks piece sizes: 0 feeds a byte at a
    # time; 0x01 0x10 feeds 17 bytes at a time; bit 3 marks a shutdown.
    splits = [b"\x00", b"\x01\x10", b"\x02\x03\x40", b"\x09\x07"]
    for i, (name, req) in enumerate(OWN.items()):
        write("fuzz_conn", "own-" + name, splits[i % len(splits)] + req + OWN["get-health"])
    write("fuzz_conn", "own-pipeline", b"\x01\x05" + PIPELINE)
    for i, (name, req) in enumerate(peers.items()):
        write("fuzz_conn", "peer-" + name, splits[i % len(splits)] + req + canary)

    # The router target: a version byte (0 for 1.1, 1 for 1.0, 3 for 2.0),
    # then "METHOD TARGET".
    lines = set(ROUTES)
    for req in peers.values():
        m = re.match(rb"([!-~]+) ([!-~]+) ", req)
        if m:
            lines.add(m.group(1) + b" " + m.group(2))
    for i, line in enumerate(sorted(lines)):
        version = b"\x03" if line.startswith(b"PRI") else bytes([i % 2])
        write("fuzz_router", "route-%02d" % i, version + line)


if __name__ == "__main__":
    main()
