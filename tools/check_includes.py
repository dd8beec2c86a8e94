#!/usr/bin/env python3
"""Checks every #include under src/ against the layering rules; prints offenders, exits 1."""
import pathlib
import re
import sys

ASIO_CORO = {"asio/awaitable.hpp", "asio/cancellation_signal.hpp", "asio/cancellation_type.hpp"}
# Directory -> our own directories it may include ("" is the top level: error.h, console.h).
OURS = {
    "": {""},
    "http": {"", "http"},
    "fileserver": {"", "http", "fileserver"},
    "transport/tls": {"", "transport/tls"},
    "transport/http1": {"", "http", "transport/tls", "transport/http1"},
    "transport/http2": {"", "http", "transport/tls", "transport/http2"},
    "transport/server": {"", "http", "transport/tls", "transport/http1", "transport/http2", "transport/server"},
}
# Directory -> which outside libraries it may use.
ASIO_ALL = {"transport/tls", "transport/http1", "transport/http2", "transport/server"}
OPENSSL = {"transport/tls"}
# Pure cores: bytes in, results out; no Asio, OpenSSL or <filesystem> of their own.
PURE = re.compile(r"^(transport/http1/(request_parser|chunked_decoder)"
                  r"|transport/http2/(frame|hpack/.*|flow_window|stream|scheduler|session)"
                  r"|http/(header|http_date|body_sniff|request_target|text|url|reply_plan)|fileserver/(byte_ranges|path))\.(h|cpp)$")

def layer(rel: str) -> str:
    parts = rel.split("/")
    if parts[0] == "transport" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0] if len(parts) > 1 else ""

def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src).as_posix()
        if rel == "main.cpp":
            continue
        own = layer(rel)
        pure = PURE.search(rel) is not None
        for n, line in enumerate(path.read_text().splitlines(), 1):
            m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line)
            if not m:
                continue
            name = m.group(2)
            where = f"{rel}:{n}: {name}"
            if m.group(1) == '"':
                target = layer(name) if "/" in name else ""
                if target not in OURS.get(own, set()):
                    bad.append(f"{where}: {own or 'top level'} may not include {target or 'top level'}")
            elif name.startswith("asio"):
                if pure or (own not in ASIO_ALL and name not in ASIO_CORO):
                    bad.append(f"{where}: Asio is not allowed here")
            elif name.startswith("openssl/"):
                if own not in OPENSSL or pure:
                    bad.append(f"{where}: OpenSSL is not allowed here")
            elif name == "filesystem" and pure:
                bad.append(f"{where}: <filesystem> is not allowed in a pure core")
    for b in bad:
        print(b)
    return 1 if bad else 0

if __name__ == "__main__":
    sys.exit(main())
