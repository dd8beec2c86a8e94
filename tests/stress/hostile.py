"""Hostile-client soak test for canopy.

Runs thousands of malformed, truncated, oversized and abruptly aborted connections against one
canopy process while a well-behaved client keeps checking that it still answers, then checks
that the process gave back what those connections held (descriptors, memory) and that the
sanitizers, when built in, stayed silent. Loopback only. scripts/test.sh does not run it.

    /usr/bin/python3 tests/stress/hostile.py --bin build/asan/canopy \\
        [--connections 5000] [--concurrency 200] [--seed N] [--only I,J,...]

Every connection draws its kind and its bytes from its own generator seeded by (seed, number),
so `--seed N --only I` replays connection I of a run alone. Exit status 0 only when the server
stayed up and healthy throughout and released everything at the end.
"""

import argparse
import asyncio
import collections
import contextlib
import logging
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hpack

HOST = "127.0.0.1"
HEAD_LIMIT = 1052672          # the most bytes canopy reads for one HTTP/1 request head
IO_TIMEOUT = 5.0              # for a reply the server owes us
HOLD = 2.0                    # how long to wait to see whether the server closes; it need not
CONN_DEADLINE = 30.0          # no single connection may take longer, whatever it does
HEALTH_PERIOD = 2.0
HEALTH_LIMIT = 5.0
FD_SETTLE = 30.0

SMALL = b"canopy small file\n"
DIR_NAMES = ("a.txt", "b.txt", "sub/")
PATHS = ("/small.txt", "/medium.bin", "/dir/a.txt", "/dir/", "/missing.txt")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SERVING = re.compile(rb"Serving \./ on :(\d+) using HTTP/2")
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:")
ERROR_NAMES = {code.value: code.name for code in h2.errors.ErrorCodes}


class Mismatch(Exception):
    """The server answered a well-formed exchange wrongly."""


class Env:
    def __init__(self, port, files, cafile):
        self.port = port
        self.files = files
        self.ctx = {}
        for alpn in ("http/1.1", "h2"):
            ctx = ssl.create_default_context(cafile=cafile)
            ctx.set_alpn_protocols([alpn])
            self.ctx[alpn] = ctx
        self.tally = collections.defaultdict(collections.Counter)
        self.failures = []


# ---------------------------------------------------------------------------------------------
# Client plumbing


def within(aw, timeout=IO_TIMEOUT):
    return asyncio.wait_for(aw, timeout)


@contextlib.asynccontextmanager
async def connect(env, alpn=None):
    """A TCP connection, TLS when `alpn` is given; always aborted on exit, so nothing lingers."""
    ctx = env.ctx[alpn] if alpn else None
    reader, writer = await within(asyncio.open_connection(
        HOST, env.port, ssl=ctx, server_hostname="localhost" if ctx else None))
    try:
        yield reader, writer
    finally:
        writer.transport.abort()


def abort_with_rst(writer):
    # A zero linger time turns close() into a RST: the server's pending writes fail mid-reply.
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def read_to_end(reader, timeout, cap=8 << 20):
    """What the server sends until it closes (True) or goes quiet for `timeout` (False)."""
    got = bytearray()
    while len(got) < cap:
        try:
            chunk = await within(reader.read(65536), timeout)
        except TimeoutError:
            return bytes(got), False
        if not chunk:
            return bytes(got), True
        got += chunk
    return bytes(got), False


def describe(got, closed):
    if got.startswith(b"HTTP/1."):
        what = "reply " + got.split(b" ", 2)[1].decode("latin-1")
    elif got[:1] == b"\x15":
        what = "alert"
    else:
        what = "nothing" if not got else "bytes"
    return what + (", closed" if closed else ", held")


async def read_response(reader):
    head = await within(reader.readuntil(b"\r\n\r\n"))
    status_line, *lines = head[:-4].decode("latin-1").split("\r\n")
    fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines)}
    status = int(status_line.split(" ")[1])
    if "content-length" in fields:
        return status, await within(reader.readexactly(int(fields["content-length"])))
    if fields.get("transfer-encoding") == "chunked":
        body = bytearray()
        while size := int((await within(reader.readuntil(b"\r\n"))).split(b";")[0], 16):
            body += (await within(reader.readexactly(size + 2)))[:-2]
        await within(reader.readuntil(b"\r\n"))
        return status, bytes(body)
    return status, (await read_to_end(reader, IO_TIMEOUT))[0]


def check_reply(env, path, status, body):
    if path == "/dir/":
        ok = status == 200 and all(name.encode() in body for name in DIR_NAMES)
    elif path in env.files:
        ok = status == 200 and body == env.files[path]
    else:
        ok = status == 404
    if not ok:
        raise Mismatch(f"{path}: status {status}, {len(body)} body bytes")


def get_request(path, close=False):
    return (f"GET {path} HTTP/1.1\r\nHost: localhost\r\n" + ("Connection: close\r\n" if close else "")
            + "\r\n").encode()


def padded_head(size, complete=True):
    """`size` bytes of a head for /small.txt, ending in the empty line or not at all."""
    start = b"GET /small.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Pad: "
    end = b"\r\n\r\n" if complete else b""
    return start + b"a" * (size - len(start) - len(end)) + end


def flip(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data)


def client_hello(env, alpn="h2"):
    """The bytes of a real, fresh ClientHello (TLS record included)."""
    out = ssl.MemoryBIO()
    tls = env.ctx[alpn].wrap_bio(ssl.MemoryBIO(), out, server_hostname="localhost")
    with contextlib.suppress(ssl.SSLWantReadError):
        tls.do_handshake()
    return out.read()


async def raw_handshake(env, reader, writer, alpn):
    """A TLS handshake over a plain connection, so raw records can follow it."""
    incoming, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = env.ctx[alpn].wrap_bio(incoming, out, server_hostname="localhost")
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            writer.write(out.read())
            data = await within(reader.read(65536))
            if not data:
                raise asyncio.IncompleteReadError(b"", None)
            incoming.write(data)
    writer.write(out.read())
    await writer.drain()


class H2Client:
    """h2 over an asyncio stream, with windows so large that flow control never stalls it."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        self.conn.increment_flow_control_window(2**31 - 1 - 65535)

    def request(self, path, extra=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                                     (":path", path), *extra], end_stream=True)
        return sid

    def reset(self, sid):
        with contextlib.suppress(h2.exceptions.StreamClosedError):   # it may have ended already
            self.conn.reset_stream(sid, h2.errors.ErrorCodes.CANCEL)

    async def events(self):
        self.writer.write(self.conn.data_to_send())
        await self.writer.drain()
        data = await within(self.reader.read(65536))
        if not data:
            raise asyncio.IncompleteReadError(b"", None)
        return self.conn.receive_data(data)


def frame(ftype, flags, stream, payload, length=None):
    length = len(payload) if length is None else length
    return struct.pack(">I", length)[1:] + bytes((ftype, flags)) + struct.pack(">I", stream) + payload


def goaway_of(got):
    """The error name of the first GOAWAY among the frames the server sent, else None."""
    pos = 0
    while pos + 9 <= len(got):
        length = int.from_bytes(got[pos:pos + 3], "big")
        if got[pos + 3] == 7 and pos + 17 <= len(got):
            code = int.from_bytes(got[pos + 13:pos + 17], "big")
            return ERROR_NAMES.get(code, str(code))
        pos += 9 + length
    return None


# ---------------------------------------------------------------------------------------------
# The hostile kinds: each makes one connection and returns a short outcome label. A "checked"
# kind sends a well-formed exchange and must get exactly the right answer.


async def garbage_before_handshake(env, rng):
    data = rng.randbytes(rng.choice((1, 16, 512, 20000)))
    if rng.random() < 0.5:
        data = b"\x16\x03\x01" + data   # looks like a handshake record, so TLS parses further
    async with connect(env) as (r, w):
        w.write(data)
        await w.drain()
        return describe(*await read_to_end(r, HOLD))


async def garbage_after_handshake_h1(env, rng):
    data = rng.choice((
        rng.randbytes(rng.randrange(1, 4096)),
        rng.randbytes(rng.randrange(1, 4096)) + b"\r\n\r\n",   # ends a head, so it gets judged
        flip(get_request("/small.txt"), rng)))
    async with connect(env, "http/1.1") as (r, w):
        w.write(data)
        await w.drain()
        return describe(*await read_to_end(r, HOLD))


async def send_h2(env, data):
    """Sends `data` on an h2 connection; how the server answered: its GOAWAY, and whether it closed."""
    async with connect(env, "h2") as (r, w):
        w.write(data)
        await w.drain()
        got, closed = await read_to_end(r, HOLD)
        return f"goaway {goaway_of(got)}" + (", closed" if closed else ", held")


async def garbage_after_handshake_h2(env, rng):
    data = rng.choice((rng.randbytes(rng.randrange(1, 4096)), flip(PREFACE + frame(4, 0, 0, b""), rng)))
    return await send_h2(env, data)


async def truncated_client_hello(env, rng):
    hello = client_hello(env)
    async with connect(env) as (r, w):
        w.write(hello[:rng.randrange(1, len(hello))])
        await w.drain()
        if rng.random() < 0.5:
            return "closed at once"
        await asyncio.sleep(rng.uniform(0.1, HOLD))
        return "held, then closed"


def record_header(ctype, length):
    return bytes((ctype,)) + b"\x03\x03" + struct.pack(">H", length)


def bad_record(rng, content_type, body):
    variant = rng.randrange(4)
    if variant == 0:   # claims the most a record length can say, sends less or more
        return record_header(content_type, 0xFFFF) + rng.randbytes(rng.choice((0, 100, 70000)))
    if variant == 1:   # empty records, which a peer may use to keep a TLS stack spinning
        return record_header(content_type, 0) * rng.randint(1, 64)
    if variant == 2:   # a record type that is wrong at this point, or no type at all
        return record_header(rng.choice((0x00, 0x14, 0x15, 0x17, 0x18, 0xFF)), len(body)) + body
    n = rng.randrange(0x4001, 0x4900)   # over the 2^14 plaintext limit
    return record_header(content_type, n) + rng.randbytes(n)


async def bad_record_lengths(env, rng):
    stage = rng.choice(("first", "after hello", "after handshake"))
    async with connect(env) as (r, w):
        hello = client_hello(env)
        if stage == "after hello":
            w.write(hello)
        elif stage == "after handshake":
            await raw_handshake(env, r, w, rng.choice(("http/1.1", "h2")))
        w.write(bad_record(rng, 0x17 if stage == "after handshake" else 0x16, hello[5:]))
        await w.drain()
        return f"{stage}: " + describe(*await read_to_end(r, HOLD))


async def head_just_under_limit(env, rng):
    async with connect(env, "http/1.1") as (r, w):
        w.write(padded_head(HEAD_LIMIT - rng.randrange(64)))
        await w.drain()
        check_reply(env, "/small.txt", *await read_response(r))
    return "ok"


async def head_just_over_limit(env, rng):
    # Complete just too late, or never: either way the limit is reached without the head's end.
    head = padded_head(HEAD_LIMIT + 1 + rng.randrange(64), complete=rng.random() < 0.5)
    async with connect(env, "http/1.1") as (r, w):
        w.write(head)
        await w.drain()
        status, _ = await read_response(r)
    if status != 431:
        raise Mismatch(f"head over the limit answered {status}")
    return "ok"


async def ten_thousand_fields(env, rng):
    fields = [(f"x-f{i}", str(rng.randrange(10**6))) for i in range(10000)]
    alpn = rng.choice(("http/1.1", "h2"))
    async with connect(env, alpn) as (r, w):
        if alpn == "h2":
            client = H2Client(r, w)
            sid = client.request("/small.txt", fields)
            status, body = (await h2_exchange(client, {sid: "full"}))[sid]
        else:
            w.write(get_request("/small.txt", close=True)[:-2]
                    + "".join(f"{k}: {v}\r\n" for k, v in fields).encode() + b"\r\n")
            await w.drain()
            status, body = await read_response(r)
    check_reply(env, "/small.txt", status, body)
    return alpn


async def long_request_line(env, rng):
    # A long query still names the file; a long path is merely one the file system refuses.
    path = rng.choice(("/small.txt?q=" + "q" * 100_000, "/" + "a/" * 50_000))
    async with connect(env, "http/1.1") as (r, w):
        w.write(get_request(path, close=True))
        await w.drain()
        status, body = await read_response(r)
    if path.startswith("/small.txt"):
        check_reply(env, "/small.txt", status, body)
        return "query: ok"
    return f"path: {status}"


BAD_CHUNKED = (
    b"zz\r\nabc\r\n0\r\n\r\n",                      # not a hex size
    b"3\r\nabcX0\r\n\r\n",                          # data not followed by CRLF
    b"ffffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",  # a size past 64 bits
    b"-5\r\nabcde\r\n0\r\n\r\n",                    # a negative size
    b"5;" + b"e" * 100_000 + b"\r\nabcde\r\n0\r\n\r\n",   # an endless extension
    b"100\r\nabc",                                  # truncated
)


async def bad_chunked_body(env, rng):
    body = rng.choice(BAD_CHUNKED)
    data = b"POST /small.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + body
    async with connect(env, "http/1.1") as (r, w):
        # A request after a body the server cannot delimit must never be answered.
        w.write(data + get_request("/dir/a.txt"))
        await w.drain()
        got, closed = await read_to_end(r, HOLD)
    if got.count(b"HTTP/1.1 ") > 1:
        raise Mismatch(f"answered a request after the malformed chunked body {body[:24]!r}")
    return describe(got, closed)


async def pipelined_split(env, rng):
    paths = [rng.choice(PATHS) for _ in range(rng.randint(2, 8))]
    data = b"".join(get_request(p) for p in paths)
    cuts = sorted(rng.sample(range(1, len(data)), rng.randint(1, 10)))
    async with connect(env, "http/1.1") as (r, w):
        for start, end in zip([0] + cuts, cuts + [len(data)]):
            w.write(data[start:end])
            await w.drain()
            await asyncio.sleep(rng.uniform(0, 0.05))
        for path in paths:
            check_reply(env, path, *await read_response(r))
    return "ok"


async def reset_mid_reply(env, rng):
    alpn = rng.choice(("http/1.1", "h2"))
    want, got = rng.randrange(1, 1 << 18), 0
    async with connect(env, alpn) as (r, w):
        if alpn == "h2":
            client = H2Client(r, w)
            client.request("/big.bin")
            while got < want:
                got += sum(len(e.data) for e in await client.events() if isinstance(e, h2.events.DataReceived))
        else:
            w.write(get_request("/big.bin"))
            while got < want:
                chunk = await within(r.read(65536))
                if not chunk:
                    raise asyncio.IncompleteReadError(b"", None)
                got += len(chunk)
        abort_with_rst(w)
    return alpn


def random_frame(rng):
    ftype = rng.choice((rng.randrange(10), rng.randrange(256)))
    stream = rng.choice((0, 1, 2, 3, 2**31 - 1, rng.randrange(2**32)))
    payload = rng.randbytes(rng.choice((0, 1, 4, 5, 8, 9, rng.randrange(64), rng.randrange(20000))))
    length = None if rng.random() < 0.9 else rng.randrange(1 << 24)   # sometimes a lying length
    return frame(ftype, rng.randrange(256), stream, payload, length)


async def h2_garbage_frames(env, rng):
    data = PREFACE + frame(4, 0, 0, b"")
    if rng.random() < 0.5:   # a live stream, so the garbage lands while a reply is being sent
        block = hpack.Encoder().encode([(":method", "GET"), (":scheme", "https"),
                                        (":authority", "localhost"), (":path", "/medium.bin")])
        data += frame(1, 0x5, 1, block)
    data += b"".join(random_frame(rng) for _ in range(rng.randint(1, 8)))
    return await send_h2(env, data)


async def h2_exchange(client, plan):
    """Runs the streams of `plan` (stream id -> "full", "reset now" or "reset after data");
    returns stream id -> (status, body) of the full ones."""
    replies = {sid: [None, bytearray()] for sid in plan}
    for sid, mode in plan.items():
        if mode == "reset now":
            client.reset(sid)   # goes out in the same write as its HEADERS
    waiting = {sid for sid, mode in plan.items() if mode != "reset now"}
    while waiting:
        for e in await client.events():
            sid = getattr(e, "stream_id", None)
            if isinstance(e, h2.events.ResponseReceived):
                replies[sid][0] = int(dict(e.headers)[b":status"])
            elif isinstance(e, h2.events.DataReceived) and sid in waiting:
                replies[sid][1] += e.data
                if plan[sid] == "reset after data":
                    client.reset(sid)
                    waiting.discard(sid)
            elif isinstance(e, h2.events.StreamEnded):
                waiting.discard(sid)
            elif isinstance(e, h2.events.StreamReset) and sid in waiting:
                raise Mismatch(f"server reset stream {sid} ({e.error_code!r})")
            elif isinstance(e, h2.events.ConnectionTerminated):
                raise Mismatch(f"server sent GOAWAY {e.error_code!r}")
    return {sid: (status, bytes(body)) for sid, (status, body) in replies.items() if plan[sid] == "full"}


async def h2_requests_with_resets(env, rng):
    async with connect(env, "h2") as (r, w):
        client = H2Client(r, w)
        plan, paths = {}, {}
        for _ in range(rng.randint(2, 10)):
            path = rng.choice(PATHS + ("/big.bin",))
            sid = client.request(path)
            # The 20 MiB file is only ever cut short: reading it whole would dominate the run.
            modes = ("reset now", "reset after data") if path == "/big.bin" else ("full", "reset now", "reset after data")
            plan[sid], paths[sid] = rng.choice(modes), path
        for sid, reply in (await h2_exchange(client, plan)).items():
            check_reply(env, paths[sid], *reply)
    return "ok"


async def slow_client_hello(env, rng):
    hello = client_hello(env)
    async with connect(env) as (r, w):
        for i in range(10):
            w.write(hello[i:i + 1])
            await w.drain()
            await asyncio.sleep(1)
    return "10 bytes in 10 s"


KINDS = {
    "garbage before handshake": (garbage_before_handshake, False),
    "garbage after handshake h1": (garbage_after_handshake_h1, False),
    "garbage after handshake h2": (garbage_after_handshake_h2, False),
    "truncated ClientHello": (truncated_client_hello, False),
    "bad TLS records": (bad_record_lengths, False),
    "head just under limit": (head_just_under_limit, True),
    "head just over limit": (head_just_over_limit, True),
    "10000 header fields": (ten_thousand_fields, True),
    "100 KB request line": (long_request_line, True),
    "bad chunked body": (bad_chunked_body, False),
    "pipelined, split writes": (pipelined_split, True),
    "RST mid-reply": (reset_mid_reply, False),
    "h2 garbage frames": (h2_garbage_frames, False),
    "h2 requests + RST_STREAM": (h2_requests_with_resets, True),
}
SLOW = "slow ClientHello (1 B/s)"


def label(e):
    if isinstance(e, Mismatch):
        return "MISMATCH"
    if isinstance(e, TimeoutError):
        return "timeout"
    if isinstance(e, asyncio.IncompleteReadError):
        return "eof"
    if isinstance(e, ssl.SSLError):
        return f"tls {e.reason or type(e).__name__}"
    return type(e).__name__


async def run_one(env, kind, fn, checked, rng, tag):
    try:
        outcome = await within(fn(env, rng), CONN_DEADLINE)
    except (Mismatch, TimeoutError, asyncio.IncompleteReadError, OSError) as e:   # SSLError is an OSError
        outcome = label(e)
        # A checked exchange is well-formed, so any ending but the right answer is the server's.
        if checked or isinstance(e, Mismatch):
            env.failures.append(f"{tag} {kind}: {outcome} {e}")
            outcome = "FAILED " + outcome
    env.tally[kind][outcome] += 1


async def storm(env, args):
    plan_rng = random.Random(args.seed)
    names = list(KINDS)
    slow = min(20, max(1, args.connections // 100))
    plan = [(i, plan_rng.choice(names)) for i in range(args.connections - slow)]
    if args.only:
        plan = [p for p in plan if p[0] in args.only]
        slow = 0
    background = [asyncio.ensure_future(run_one(env, SLOW, slow_client_hello, False,
                                                random.Random(f"{args.seed}:slow{j}"), f"#slow{j}"))
                  for j in range(slow)]
    queue = iter(plan)

    async def worker():
        for i, kind in queue:
            fn, checked = KINDS[kind]
            await run_one(env, kind, fn, checked, random.Random(f"{args.seed}:{i}"), f"#{i}")

    await asyncio.gather(*background, *(worker() for _ in range(args.concurrency)))


# ---------------------------------------------------------------------------------------------
# Blocking clients for the health checks and the final check (a thread of their own, so the
# storm's event loop cannot delay them)


def get_h1(env, path, request=None):
    with socket.create_connection((HOST, env.port), timeout=HEALTH_LIMIT) as raw, \
            env.ctx["http/1.1"].wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(request or get_request(path, close=True))
        data = b"".join(iter(lambda: s.recv(65536), b""))
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    if length is None or int(length[1]) != len(body):
        raise Mismatch(f"h1 {path}: body of {len(body)} bytes against {length and length[1]}")
    return int(head.split(b" ")[1]), body


def get_h2(env, path):
    with socket.create_connection((HOST, env.port), timeout=HEALTH_LIMIT) as raw, \
            env.ctx["h2"].wrap_socket(raw, server_hostname="localhost") as s:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"),
                              (":path", path)], end_stream=True)
        status, body = None, bytearray()
        while True:
            s.sendall(conn.data_to_send())
            data = s.recv(65536)
            if not data:
                raise Mismatch(f"h2 {path}: connection closed before the end of the reply")
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    status = int(dict(e.headers)[b":status"])
                elif isinstance(e, h2.events.DataReceived):
                    body += e.data
                    conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                elif isinstance(e, h2.events.StreamEnded):
                    return status, bytes(body)
                elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    raise Mismatch(f"h2 {path}: {e}")


def right_bytes(env, get, path):
    status, body = get(env, path)
    return status == 200 and body == env.files[path]


class Monitor(threading.Thread):
    """Samples the server's RSS and, every HEALTH_PERIOD, checks that a normal GET works."""

    def __init__(self, env, pid):
        super().__init__(daemon=True)
        self.env, self.pid = env, pid
        self.stop = threading.Event()
        self.peak_rss = 0
        self.checks = []   # (seconds into the run, seconds taken, error or None)

    def run(self):
        began = time.monotonic()
        next_check = began + HEALTH_PERIOD
        while not self.stop.wait(0.25):
            with contextlib.suppress(OSError):
                self.peak_rss = max(self.peak_rss, rss(self.pid))
            if time.monotonic() < next_check:
                continue
            get = (get_h1, get_h2)[len(self.checks) % 2]
            start = time.monotonic()
            try:
                error = None if right_bytes(self.env, get, "/small.txt") else "wrong reply"
            except Exception as e:
                error = repr(e)
            took = time.monotonic() - start
            if error is None and took > HEALTH_LIMIT:
                error = f"took {took:.1f} s"
            self.checks.append((start - began, took, error))
            next_check = time.monotonic() + HEALTH_PERIOD


# ---------------------------------------------------------------------------------------------
# The server process


def rss(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmRSS:\s+(\d+) kB", status)[1]) * 1024


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def make_site(root, rng):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", "key.pem", "-out", "cert.pem"], cwd=root, check=True, capture_output=True, timeout=60)
    files = {"/small.txt": SMALL, "/medium.bin": rng.randbytes(1 << 20), "/dir/a.txt": b"a\n", "/dir/b.txt": b"bb\n",
             "/dir/sub/c.txt": b"ccc\n"}
    for path, data in files.items():
        (root / path[1:]).parent.mkdir(parents=True, exist_ok=True)
        (root / path[1:]).write_bytes(data)
    with open(root / "big.bin", "wb") as f:
        f.truncate(20 << 20)   # sparse: 20 MiB to send, nothing on disk
    return files


def start_server(binary, site, logs):
    # Handing freed pages back to the OS lets RSS show what the server holds rather than what
    # it once needed at the peak; it changes nothing that ASan detects.
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:allocator_release_to_os_interval_ms=500",
               UBSAN_OPTIONS="print_stacktrace=1")
    with open(logs / "stdout.txt", "wb") as out, open(logs / "stderr.txt", "wb") as err:
        proc = subprocess.Popen([binary], cwd=site, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        if m := SERVING.search((logs / "stderr.txt").read_bytes()):
            return proc, int(m[1])
        time.sleep(0.1)
    proc.kill()
    sys.exit(f"canopy did not start; see {logs}")


def settled_fds(pid, at_most=None, timeout=FD_SETTLE):
    """The descriptor count once it stops changing (or has come down to `at_most`)."""
    deadline, last = time.monotonic() + timeout, None
    while True:
        now = fds(pid)
        if (at_most is not None and now <= at_most) or (at_most is None and now == last) \
                or time.monotonic() > deadline:
            return now
        last = now
        time.sleep(0.5)


def sanitizer_reports(text):
    """Each report: its first line and the 40 after it (the stack, for ASan and UBSan alike)."""
    lines, reports, i = text.splitlines(), [], 0
    while i < len(lines):
        if SANITIZER.search(lines[i]):
            reports.append("\n".join(lines[i:i + 41]))
            i += 41
        else:
            i += 1
    return reports


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, type=pathlib.Path)
    parser.add_argument("--connections", type=int, default=5000)
    parser.add_argument("--concurrency", type=int, default=200)
    parser.add_argument("--seed", type=int, default=random.randrange(10**6))
    parser.add_argument("--only", type=lambda s: {int(x) for x in s.split(",")}, default=None,
                        help="run only these connection numbers of the seed's plan")
    args = parser.parse_args()
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)   # resets are the point, not news

    work = pathlib.Path(tempfile.mkdtemp(prefix="canopy-hostile-"))
    site, logs = work / "site", work / "logs"
    site.mkdir()
    logs.mkdir()
    files = make_site(site, random.Random(args.seed))
    proc, port = start_server(args.bin.resolve(), site, logs)
    try:
        return check_server(args, proc, port, files, site, logs, work)
    finally:
        if proc.poll() is None:   # only when the checks themselves broke
            proc.kill()


def check_server(args, proc, port, files, site, logs, work):
    env = Env(port, files, str(site / "cert.pem"))
    print(f"canopy pid {proc.pid} on :{port}, seed {args.seed}, {args.connections} connections, "
          f"{args.concurrency} at a time; files in {work}", flush=True)

    failures = []
    for get in (get_h1, get_h2, get_h1, get_h2):
        if not all(right_bytes(env, get, p) for p in ("/small.txt", "/medium.bin")):
            failures.append(f"warm-up GET ({get.__name__}) wrong")
    gets_rss = rss(proc.pid)
    # AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB, which any busy run
    # fills. Heads of 1 MiB fill it now, so that the baseline already holds it and the end
    # figure measures the server's own growth (without ASan this costs nothing).
    for _ in range(64):
        if get_h1(env, "/small.txt", padded_head(HEAD_LIMIT)) != (200, SMALL):
            failures.append("warm-up head of 1 MiB wrong")
    base_fds, base_rss = settled_fds(proc.pid), rss(proc.pid)

    monitor = Monitor(env, proc.pid)
    monitor.start()
    started = time.monotonic()
    asyncio.run(storm(env, args))
    elapsed = time.monotonic() - started
    monitor.stop.set()
    monitor.join()

    alive = proc.poll() is None
    if alive:
        end_fds = settled_fds(proc.pid, at_most=base_fds)
        final = {}
        for get in (get_h1, get_h2):
            for path in ("/small.txt", "/medium.bin"):
                try:
                    final[f"{get.__name__} {path}"] = right_bytes(env, get, path)
                except Exception as e:
                    final[f"{get.__name__} {path}"] = repr(e)
        end_rss = rss(proc.pid)
    peak_rss = max(monitor.peak_rss, base_rss)

    print(f"\n{'kind':30} {'count':>6}  outcomes")
    for kind in [*KINDS, SLOW]:
        tally = env.tally[kind]
        outcomes = ", ".join(f"{o}: {n}" for o, n in tally.most_common())
        print(f"{kind:30} {sum(tally.values()):6}  {outcomes}")
    print(f"{'total':30} {sum(sum(t.values()) for t in env.tally.values()):6}  in {elapsed:.1f} s")
    worst = max((took for _, took, _ in monitor.checks), default=0.0)
    print(f"health checks: {len(monitor.checks)}, failed {sum(1 for *_, e in monitor.checks if e)}, "
          f"worst latency {worst * 1000:.0f} ms")
    mib = lambda n: f"{n / (1 << 20):.1f} MiB"
    rss_limit = base_rss + max(64 << 20, base_rss // 2)
    if alive:
        print(f"RSS: after warm-up GETs {mib(gets_rss)}, baseline {mib(base_rss)}, "
              f"peak (sampled) {mib(peak_rss)}, end {mib(end_rss)}, limit {mib(rss_limit)}")
        print(f"descriptors: baseline {base_fds}, end {end_fds}")
        print("final GETs: " + ", ".join(f"{k} {'ok' if v is True else v}" for k, v in final.items()))

    # Stop it: SIGTERM, then SIGKILL if it lingers.
    if alive:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # Killed by a signal, the process never reaches a sanitizer's exit-time leak check.
        print(f"server stopped, status {proc.returncode}"
              + (" (by a signal: no exit-time leak check)" if proc.returncode < 0 else ""))
    reports = sanitizer_reports((logs / "stderr.txt").read_text(errors="replace"))
    for report in reports:
        print("\n--- sanitizer report ---\n" + report)

    failures += env.failures[:20]
    if len(env.failures) > 20:
        failures.append(f"... and {len(env.failures) - 20} more connections")
    if not alive:
        failures.append(f"server exited during the run with status {proc.returncode}")
    else:
        if end_fds > base_fds:
            failures.append(f"descriptors did not return to baseline ({end_fds} > {base_fds})")
        failures += [f"final GET {k}: {v or 'wrong bytes'}" for k, v in final.items() if v is not True]
        if end_rss > rss_limit:
            failures.append(f"end RSS {mib(end_rss)} over {mib(rss_limit)}")
    failures += [f"health check {at:.0f} s into the run: {e}" for at, _, e in monitor.checks if e]
    if reports:
        failures.append(f"{len(reports)} sanitizer report(s)")
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print(f"server logs kept in {logs}")
        return 1
    shutil.rmtree(work)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
