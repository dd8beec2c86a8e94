"""HTTP/2 at the frame level against the real binary: frames in, frames out, and the log lines.

Most tables send a few frames behind an open connection and compare everything the server sends
back (as h2raw descriptions) with the frames expected. A PING sent behind the frames marks the end
of the answer; after a connection error the server must ignore it and close the connection.
"""

import re
import socket
import ssl
import struct
import subprocess
import time

import pytest

from conftest import IMF_FIXDATE, IO_TIMEOUT, LOG_HEADER, ServerFactory, ipv6_loopback_available
import h2raw as h
from h2raw import (ACK, DATA, END_STREAM, GOAWAY, HEADERS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE,
                   PING, PREFACE, RST_STREAM, SETTINGS, Client, continuation, data, descs, frame, goaway,
                   headers, ping, priority, rst_stream, settings, window_update)

MAX_WINDOW = 2 ** 31 - 1
HEADER_BUDGET = 1048896
SERVER_SETTINGS = [(5, 1048576), (3, 250), (6, 1048896), (4, 1048576)]


def listing_names(total):
    """File names whose directory listing is exactly `total` bytes long. A plain name of n bytes
    costs a line of 16 + 2n bytes, one holding a "<" (escaped in both places) 21 + 2n, and the
    <pre> lines 13: a "<" name makes the total even."""
    names, rest = [], total - 13
    if rest % 2:
        names.append("a<b")
        rest -= 27
    while rest >= 96 + 18:
        names.append(f"{len(names):03d}" + "x" * 37)
        rest -= 96
    names.append("zz" + "y" * ((rest - 16) // 2 - 2))
    return names


def listing_html(names):
    lines = [f'<a href="{n.replace("<", "%3C")}">{n.replace("<", "&lt;")}</a>\n'
             for n in sorted(names, key=str.encode)]
    return ("<pre>\n" + "".join(lines) + "</pre>\n").encode()


SMALL = listing_names(4096)     # the largest listing that still fits the reply buffer
BIG = listing_names(4097)
WIDE = [f"w{i:03d}" + "n" * 200 for i in range(400)]     # a listing of about 170 KB
BLOB = bytes(range(256)) * 400 + b"tail"
LARGE = bytes(range(251)) * (3 * 1024 * 1024 // 251)
FILES = {
    "hello.txt": "hello, world\n",
    "empty.txt": b"",
    "blob.bin": BLOB,
    "window.bin": b"w" * 65535,     # exactly the connection's initial send window
    "large.bin": LARGE,
    "docs/readme.txt": "docs\n",
    "a b.txt": "spaced\n",
    **{f"small/{n}": b"" for n in SMALL},
    **{f"big/{n}": b"" for n in BIG},
    **{f"wide/{n}": b"" for n in WIDE},
}
HELLO = b"hello, world\n"


@pytest.fixture(scope="module")
def srv(keys):
    factory = ServerFactory(keys)
    server = factory.start(FILES)
    yield server
    factory.close()


@pytest.fixture(autouse=True)
def _alive(request):
    if "srv" in request.fixturenames:
        server = request.getfixturevalue("srv")
        assert server.proc.poll() is None, f"canopy is gone\n{server.describe()}"


# ---------------------------------------------------------------------------------------------
# Helpers


def connect(srv, *pairs, ack=True, open_window=False):
    c = Client(srv.port)
    c.start(*pairs, ack=ack)
    if open_window:
        c.send(window_update(0, MAX_WINDOW - 65535))
    return c


def run(c, *chunks, expect=0, timeout=IO_TIMEOUT, linger=0.2):
    """Sends the frames and a PING behind them; returns what the server sends until that PING's
    ACK has come and at least `expect` other frames, or until it closes. After a GOAWAY with an
    error code the ACK must not come: then it is kept in the list, where it fails the comparison."""
    token = struct.pack(">d", time.monotonic())
    c.send(*chunks, ping(token), tolerate_close=True)
    got, acked = [], False
    deadline = time.monotonic() + timeout
    while not (acked and len(got) >= expect):
        try:
            f = c.read_frame(max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            raise AssertionError(f"timed out; frames so far: {descs(got)}") from None
        if f is None:
            break
        failed = any(g.type == GOAWAY and g.parsed.error_code != 0 for g in got)
        if f.type == PING and f.flags & ACK and f.payload == token and not failed:
            acked = True
            continue
        got.append(f)
    if not c.eof:
        got += c.read_for(linger)
    return got


def fetch(c, stream, path, method="GET", extra=(), end_stream=True, timeout=IO_TIMEOUT):
    """Sends a request and reads until its stream ends; returns (frames of the stream, fields, body)."""
    c.send(c.request(stream, path, method, extra, end_stream))
    return read_reply(c, stream, timeout)


def read_reply(c, stream, timeout=IO_TIMEOUT):
    """Reads until the stream ends: END_STREAM with its header block complete, or RST_STREAM."""
    mine = []

    def ended():
        return bool(mine) and (mine[-1].type == RST_STREAM or not c.in_block and
                               any(g.flags & END_STREAM for g in mine if g.type in (DATA, HEADERS)))

    def done(f):
        if f.stream == stream:
            mine.append(f)
        return f.stream == stream and ended()

    c.read_until(done, timeout)
    assert ended(), f"stream {stream} did not end: {descs(c.received)}"
    fields = next((f.headers for f in mine if f.headers is not None), None)
    body = b"".join(f.parsed.data for f in mine if f.type == DATA)
    return mine, fields, body


def messages(srv, since):
    """The log messages written since `since`, without their headers and without request lines."""
    text = srv.sync(since)
    lines = [m for m in re.split("(?m)^" + LOG_HEADER, text) if m]
    return [m.rstrip("\n") for m in lines if not m.startswith("Serving file: ")]


def conn_error_line(c, code):
    return f"http2: server connection error from {c.address}: connection error: {code}"


def check(srv, c, chunks, expected, log):
    """Runs one exchange; `log` is the error code of the logged connection error, "" for none."""
    since = srv.mark()
    got = run(c, *chunks, expect=len(expected))
    assert descs(got) == expected
    if any(e.startswith("GOAWAY") for e in expected):
        assert c.eof, "the connection stayed open after the GOAWAY"
    assert messages(srv, since) == ([conn_error_line(c, log)] if log else [])


def drain_connection_window(c):
    """Uses up the connection's send window of 65535 with a reply of exactly that size."""
    frames, _, body = fetch(c, 1, "/window.bin")
    assert len(body) == 65535 and frames[-1].flags & END_STREAM, descs(frames)


# ---------------------------------------------------------------------------------------------
# The start of a connection


def test_server_settings_come_first_and_the_window_update_follows_the_preface(srv):
    with Client(srv.port) as c:
        assert c.alpn == "h2"
        first = c.read_frame()
        assert (first.desc, first.length, first.settings_list()) == ("SETTINGS", 24, SERVER_SETTINGS)
        assert descs(c.read_for(0.5)) == []          # nothing more before the client's preface
        c.send(PREFACE)
        assert c.read_frame().desc == "WINDOW_UPDATE 0 983041"
        assert descs(run(c, settings(), expect=1)) == ["SETTINGS ACK"]


def go_quote(raw):
    """The %q rendering of bytes: escapes for quotes, backslashes and everything unprintable."""
    named = {0x07: "\\a", 0x08: "\\b", 0x0c: "\\f", 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t", 0x0b: "\\v",
             0x22: '\\"', 0x5c: "\\\\"}
    return '"' + "".join(named.get(b) or (chr(b) if 0x20 <= b < 0x7f else f"\\x{b:02x}") for b in raw) + '"'


@pytest.mark.parametrize("greeting", [
    b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    PREFACE[:-1] + b"\x00",
    b'"PRI * HTTP/2.0\r\n\r\nS\xff\r\n\r',
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r",
], ids=["request line", "last octet wrong", "quote and high byte", "almost"])
def test_bogus_preface_is_logged_and_closes(srv, greeting):
    since = srv.mark()
    with Client(srv.port) as c:
        assert c.read_frame().desc == "SETTINGS"
        c.send(greeting)
        assert descs(c.read_to_eof()) == []
    assert messages(srv, since) == [
        f"http2: server: error reading preface from client {c.address}: bogus greeting {go_quote(greeting[:24])}"]


def test_preface_cut_short_closes_without_a_log_line(srv):
    since = srv.mark()
    with Client(srv.port) as c:
        assert c.read_frame().desc == "SETTINGS"
        c.send(PREFACE[:10])
        c.sock.shutdown(socket.SHUT_WR)
        assert descs(c.read_to_eof()) == []
    assert messages(srv, since) == []


def test_preface_not_completed_within_ten_seconds_closes_without_a_log_line(srv):
    since = srv.mark()
    with Client(srv.port) as c:
        assert c.read_frame().desc == "SETTINGS"
        start = time.monotonic()
        c.send(PREFACE[:10])
        assert descs(c.read_to_eof(timeout=15)) == []
        assert 9 <= c.eof_at - start <= 12
    assert messages(srv, since) == []


def test_no_settings_within_two_seconds_closes_without_goaway(srv):
    since = srv.mark()
    with Client(srv.port) as c:
        assert c.read_frame().desc == "SETTINGS"
        start = time.monotonic()
        c.send(PREFACE)
        assert descs(c.read_to_eof(timeout=6)) == ["WINDOW_UPDATE 0 983041"]
        assert 1.7 <= c.eof_at - start <= 3.5
    assert messages(srv, since) == [f"timeout waiting for SETTINGS frames from {c.address}"]


def test_idle_connection_stays_open_once_settings_came(srv):
    with connect(srv) as c:
        assert descs(c.read_for(3.0)) == []           # past the 2-second timer: no timeout, no idle limit
        assert descs(run(c, ping(b"stillhere"[:8]), expect=1)) == ["PING ACK " + b"stillher".hex()]


@pytest.mark.parametrize("first", [
    ping(b"12345678"),
    window_update(0, 1),
    priority(1),
], ids=["PING", "WINDOW_UPDATE", "PRIORITY"])
def test_first_frame_must_be_settings(srv, first):
    since = srv.mark()
    with Client(srv.port) as c:
        assert c.read_frame().desc == "SETTINGS"
        # The WINDOW_UPDATE may still be queued when the GOAWAY is decided; then it never goes out.
        got = [f for f in run(c, PREFACE, first) if f.desc != "WINDOW_UPDATE 0 983041"]
        assert descs(got) == ["GOAWAY last=0 PROTOCOL_ERROR"]
        # Closed one second after the GOAWAY, and nothing but it is answered.
        assert 0.8 <= c.eof_at - got[-1].at <= 2.0
    assert messages(srv, since) == [conn_error_line(c, "PROTOCOL_ERROR")]


@pytest.mark.skipif(not ipv6_loopback_available(), reason="host has no IPv6 loopback ::1")
def test_log_lines_show_ipv6_clients_in_brackets(srv):
    since = srv.mark()
    with Client(srv.port, host="::1") as c:
        c.start()
        assert descs(run(c, ping(b"12345678", stream=1))) == GOAWAY_PROTOCOL
    assert c.address.startswith("[::1]:")
    assert messages(srv, since) == [conn_error_line(c, "PROTOCOL_ERROR")]


def test_first_frame_headers_is_not_served(srv):
    since = srv.mark()
    with Client(srv.port) as c:
        assert c.read_frame().desc == "SETTINGS"
        got = [f for f in run(c, PREFACE, c.request(1, "/hello.txt")) if f.desc != "WINDOW_UPDATE 0 983041"]
        assert descs(got) == ["GOAWAY last=0 PROTOCOL_ERROR"]
    assert messages(srv, since) == [conn_error_line(c, "PROTOCOL_ERROR")]


# ---------------------------------------------------------------------------------------------
# Connection frames


GOAWAY_PROTOCOL = ["GOAWAY last=0 PROTOCOL_ERROR"]
SETTINGS_CASES = [
    pytest.param(settings(), ["SETTINGS ACK"], "", id="empty"),
    pytest.param(settings((1, 0), (2, 0), (3, 0), (4, MAX_WINDOW), (5, 16777215), (6, 0)), ["SETTINGS ACK"], "",
                 id="every setting at a limit"),
    pytest.param(settings((2, 1), (5, 16384)), ["SETTINGS ACK"], "", id="push on, smallest frame size"),
    pytest.param(settings((0x99, 5), (0, 7)), ["SETTINGS ACK"], "", id="unknown identifiers"),
    pytest.param(settings(*[(0x100 + i, i) for i in range(100)]), ["SETTINGS ACK"], "", id="100 settings"),
    pytest.param(settings(*[(0x100 + i, i) for i in range(101)]), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="101 settings"),
    pytest.param(settings((2, 2)), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="ENABLE_PUSH 2"),
    pytest.param(settings((5, 16383)), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="MAX_FRAME_SIZE 16383"),
    pytest.param(settings((5, 16777216)), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="MAX_FRAME_SIZE 16777216"),
    pytest.param(settings((3, 100), (3, 100)), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="same identifier twice"),
    pytest.param(settings((0x99, 1), (4, 100), (0x99, 2)), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="unknown identifier twice"),
    pytest.param(settings((4, 2 ** 31)), ["GOAWAY last=0 FLOW_CONTROL_ERROR"], "FLOW_CONTROL_ERROR",
                 id="INITIAL_WINDOW_SIZE 2^31"),
    pytest.param(settings(ack=True), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="ACK with none outstanding"),
    pytest.param(ping(bytes(range(1, 9))), ["PING ACK 0102030405060708"], "", id="PING"),
    pytest.param(ping(b"\xff" * 8, ack=True), [], "", id="PING ACK ignored"),
    pytest.param(ping(b"12345678", stream=1), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="PING on stream 1"),
]


@pytest.mark.parametrize("sent, expected, log", SETTINGS_CASES)
def test_connection_frames(srv, sent, expected, log):
    with connect(srv) as c:
        check(srv, c, [sent], expected, log)


# Malformed frames, each sent on a connection that has just started.
FORMAT_CASES = [
    pytest.param(data(0, b"abc"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="DATA on stream 0"),
    pytest.param(frame(DATA, h.PADDED, 1, b"\x05abc"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="DATA padding too long"),
    pytest.param(frame(HEADERS, h.END_HEADERS, 0, b"\x82"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="HEADERS on stream 0"),
    pytest.param(frame(HEADERS, h.END_HEADERS | h.PADDED, 1, b"\x10\x82\x87\x84"), ["RST_STREAM 1 PROTOCOL_ERROR"],
                 "", id="HEADERS padding too long"),
    pytest.param(priority(0), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="PRIORITY on stream 0"),
    pytest.param(frame(h.PRIORITY, 0, 1, b"\0\0\0\0"), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="PRIORITY of 4 octets"),
    pytest.param(frame(h.PRIORITY, 0, 1, b"\0" * 6), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="PRIORITY of 6 octets"),
    pytest.param(frame(RST_STREAM, 0, 1, b"\0\0\0"), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="RST_STREAM of 3 octets"),
    pytest.param(rst_stream(0, "CANCEL"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="RST_STREAM on stream 0"),
    pytest.param(frame(SETTINGS, ACK, 0, b"\0\x03\0\0\0\x01"), ["GOAWAY last=0 FRAME_SIZE_ERROR"],
                 "FRAME_SIZE_ERROR", id="SETTINGS ACK with payload"),
    pytest.param(frame(SETTINGS, 0, 1, b""), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="SETTINGS on stream 1"),
    pytest.param(frame(SETTINGS, 0, 0, b"\0\x03\0\0\0"), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="SETTINGS of 5 octets"),
    pytest.param(frame(h.PUSH_PROMISE, h.END_HEADERS, 1, b"\0\0\0\x02\x82"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="PUSH_PROMISE"),
    pytest.param(frame(h.PUSH_PROMISE, h.END_HEADERS, 0, b"\0\0\0\x02\x82"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="PUSH_PROMISE on stream 0"),
    pytest.param(frame(h.PUSH_PROMISE, h.END_HEADERS, 1, b"\0\0"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="PUSH_PROMISE of 2 octets"),
    pytest.param(frame(PING, 0, 0, b"1234567"), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="PING of 7 octets"),
    pytest.param(frame(PING, ACK, 0, b"123456789"), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="PING ACK of 9 octets"),
    pytest.param(frame(GOAWAY, 0, 1, b"\0" * 8), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="GOAWAY on stream 1"),
    pytest.param(frame(GOAWAY, 0, 0, b"\0" * 7), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="GOAWAY of 7 octets"),
    pytest.param(frame(h.WINDOW_UPDATE, 0, 0, b"\0\0\x01"), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="WINDOW_UPDATE of 3 octets"),
    pytest.param(frame(h.WINDOW_UPDATE, 0, 1, b"\0\0\0\0\x01"), ["GOAWAY last=0 FRAME_SIZE_ERROR"],
                 "FRAME_SIZE_ERROR", id="WINDOW_UPDATE of 5 octets on a stream"),
    pytest.param(window_update(0, 0), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="WINDOW_UPDATE 0 on stream 0"),
    pytest.param(window_update(1, 0), ["RST_STREAM 1 PROTOCOL_ERROR"], "", id="WINDOW_UPDATE 0 on a stream"),
    pytest.param(continuation(0, b"\x82"), GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="CONTINUATION on stream 0"),
    pytest.param(frame(0xfa, 0xff, 7, b"whatever"), [], "", id="unknown type ignored"),
]


@pytest.mark.parametrize("sent, expected, log", FORMAT_CASES)
def test_frame_format_checks(srv, sent, expected, log):
    with connect(srv) as c:
        check(srv, c, [sent], expected, log)


@pytest.mark.parametrize("sent, expected, log", [
    pytest.param(frame(0xfa, 0, 0, b"x" * 1048576), [], "", id="unknown type, 1048576 octets"),
    pytest.param(frame(PING, 0, 0, b"x" * 1048576), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "FRAME_SIZE_ERROR",
                 id="PING, 1048576 octets"),     # read, then refused for its length like any PING
    pytest.param(frame(0xfa, 0, 0, length=1048577), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "",
                 id="unknown type, 1048577 octets"),
    pytest.param(frame(DATA, 0, 1, length=1048577), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "",
                 id="DATA, 1048577 octets"),
    pytest.param(frame(HEADERS, h.END_HEADERS, 1, length=16777215), ["GOAWAY last=0 FRAME_SIZE_ERROR"], "",
                 id="HEADERS, largest length field"),
])
def test_frame_length_limit(srv, sent, expected, log):
    with connect(srv) as c:
        check(srv, c, [sent], expected, log)


@pytest.mark.parametrize("sent", [
    frame(DATA, h.PADDED, 1, b""),
    frame(HEADERS, h.PADDED | h.END_HEADERS, 1, b""),
    frame(HEADERS, h.PRIORITY_FLAG | h.END_HEADERS, 1, b"\0\0\0"),
    frame(HEADERS, h.PRIORITY_FLAG | h.END_HEADERS, 1, b"\0\0\0\0"),
    frame(HEADERS, h.PADDED | h.PRIORITY_FLAG | h.END_HEADERS, 1, b"\0\0\0\0\0"),
    frame(h.PUSH_PROMISE, h.PADDED | h.END_HEADERS, 1, b""),
], ids=["DATA pad length missing", "HEADERS pad length missing", "HEADERS priority of 3 octets",
        "HEADERS priority of 4 octets", "HEADERS padded, priority of 4 octets", "PUSH_PROMISE pad length missing"])
def test_frame_cut_inside_a_field_closes_at_once(srv, sent):
    since = srv.mark()
    with connect(srv) as c:
        start = time.monotonic()
        assert descs(run(c, sent)) == []
        assert c.eof and c.eof_at - start < 0.8
    assert messages(srv, since) == []


# ---------------------------------------------------------------------------------------------
# Header blocks


def split_request(c, stream, parts, path="/hello.txt"):
    block = c.block(c.request_fields(path))
    cuts = [len(block) * i // parts for i in range(parts + 1)]
    pieces = [block[a:b] for a, b in zip(cuts, cuts[1:])]
    return [headers(stream, pieces[0], end_stream=True, end_headers=parts == 1)] + \
        [continuation(stream, p, end_headers=i == len(pieces) - 1) for i, p in enumerate(pieces) if i]


@pytest.mark.parametrize("build, expected, log", [
    pytest.param(lambda c: split_request(c, 1, 2), ["HEADERS 1", "DATA 1 13 END_STREAM"], "", id="two pieces"),
    pytest.param(lambda c: split_request(c, 1, 5), ["HEADERS 1", "DATA 1 13 END_STREAM"], "", id="five pieces"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [ping(b"intruder")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="PING inside a block"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [data(1, b"x")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="DATA inside a block"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + split_request(c, 3, 1), GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="HEADERS inside a block"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [continuation(3, b"\x82")], GOAWAY_PROTOCOL,
                 "PROTOCOL_ERROR", id="CONTINUATION of another stream"),
    pytest.param(lambda c: [continuation(1, b"\x82")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="CONTINUATION without a block"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [frame(0xfa, 0, 0, b"x")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR",
                 id="unknown frame type inside a block"),
    # Frames that alone would only reset their stream still break the block; the request
    # whose block they interrupt must not be served.
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [frame(0x8, 0, 1, b"\0\0\0\0")] + split_request(c, 1, 2)[1:],
                 GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="WINDOW_UPDATE of 0 on the block's stream"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [frame(0x8, 0, 3, b"\0\0\0\0")] + split_request(c, 1, 2)[1:],
                 GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="WINDOW_UPDATE of 0 on another stream"),
    pytest.param(lambda c: split_request(c, 1, 2)[:1] + [frame(0x1, 0x8 | 0x4, 3, b"\x0a\x82\x84")] +
                 split_request(c, 1, 2)[1:], GOAWAY_PROTOCOL, "PROTOCOL_ERROR", id="HEADERS with too much padding"),
])
def test_continuation_rules(srv, build, expected, log):
    with connect(srv) as c:
        check(srv, c, build(c), expected, log)


REQUEST = b"\x82\x87\x84\x41\x09localhost"     # GET, https, /, :authority localhost
GOAWAY_COMPRESSION = ["GOAWAY last=0 COMPRESSION_ERROR"]
SERVED = ["HEADERS 1"]


def hpack_int(value, prefix, flags=0):
    limit = (1 << prefix) - 1
    if value < limit:
        return bytes([flags | value])
    out, value = bytearray([flags | limit]), value - limit
    while value >= 128:
        out.append(value & 0x7f | 0x80)
        value >>= 7
    return bytes(out + bytes([value]))


def literal(name, value):
    """A field as a literal without indexing, new name, raw strings."""
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


@pytest.mark.parametrize("block, expected, log", [
    pytest.param(b"\x3f\xe1\x1f" + REQUEST, SERVED, "", id="size update to 4096"),
    pytest.param(b"\x20\x3f\xe1\x1f" + REQUEST, SERVED, "", id="two size updates"),
    pytest.param(REQUEST + literal(b"x-long", b"v" * 100000), SERVED, "", id="string of 100000 octets"),
    pytest.param(b"\x3f\xe2\x1f" + REQUEST, GOAWAY_COMPRESSION, "COMPRESSION_ERROR", id="size update to 4097"),
    pytest.param(REQUEST + b"\x20", GOAWAY_COMPRESSION, "COMPRESSION_ERROR", id="size update after a field"),
    pytest.param(b"\x80" + REQUEST, GOAWAY_COMPRESSION, "COMPRESSION_ERROR", id="index 0"),
    # REQUEST itself puts one entry in the dynamic table, index 62; 63 is past both tables.
    pytest.param(REQUEST + b"\xbf", GOAWAY_COMPRESSION, "COMPRESSION_ERROR", id="index past the tables"),
    pytest.param(REQUEST + b"\x40\x83\xff\xff\xff\x01a", GOAWAY_COMPRESSION, "COMPRESSION_ERROR",
                 id="Huffman padding past 7 bits"),
    pytest.param(REQUEST + b"\x40\x05ab", GOAWAY_COMPRESSION, "COMPRESSION_ERROR", id="string cut short"),
    pytest.param(REQUEST + b"\x40\x01a\x7f\x80\x80\x80\x80\x80\x80\x01", GOAWAY_COMPRESSION, "COMPRESSION_ERROR",
                 id="length overflowing"),
    pytest.param(REQUEST + literal(b"x", b"v" * (HEADER_BUDGET + 1)), GOAWAY_COMPRESSION, "COMPRESSION_ERROR",
                 id="string of 1048897 octets"),
])
def test_header_block_decoding(srv, block, expected, log):
    with connect(srv) as c:
        # Cut into frames the server accepts, so only the block itself can be wrong.
        pieces = [block[i:i + (1 << 20)] for i in range(0, len(block), 1 << 20)]
        chunks = [headers(1, pieces[0], end_stream=True, end_headers=len(pieces) == 1)]
        chunks += [continuation(1, p, end_headers=i == len(pieces) - 1) for i, p in enumerate(pieces) if i]
        since = srv.mark()
        got = run(c, *chunks, expect=len(expected))
        if expected == SERVED:
            assert descs(got)[:1] == SERVED and h.header_value(got[0].headers, ":status") == "200"
            assert not c.eof
        else:
            assert descs(got) == expected
            assert c.eof
        assert messages(srv, since) == ([conn_error_line(c, log)] if log else [])


BASE = [(":method", "GET"), (":scheme", "https"), (":authority", "localhost"), (":path", "/hello.txt")]


@pytest.mark.parametrize("fields, end_stream", [
    pytest.param(BASE + [("X-Upper", "1")], True, id="upper-case name"),
    pytest.param(BASE + [("x y", "1")], True, id="name not a token"),
    pytest.param(BASE + [("x-v", "a\x01b")], True, id="control byte in value"),
    pytest.param(BASE + [("x-v", "a\nb")], True, id="line feed in value"),
    pytest.param(BASE + [("x-v", "a\x7f")], True, id="DEL in value"),
    pytest.param(BASE[:2] + [("x-a", "1")] + BASE[2:], True, id="pseudo-header after a field"),
    pytest.param(BASE + [(":foo", "bar")], True, id="unknown pseudo-header"),
    pytest.param(BASE + [(":path", "/b.txt")], True, id="pseudo-header twice"),
    pytest.param(BASE + [(":status", "200")], True, id="response pseudo-header"),
    pytest.param(BASE[:3], True, id="no :path"),
    pytest.param(BASE[1:], True, id="no :method"),
    pytest.param(BASE[:1] + BASE[2:], True, id="no :scheme"),
    pytest.param([BASE[0], (":scheme", "ftp")] + BASE[2:], True, id=":scheme ftp"),
    pytest.param(BASE[:3] + [(":path", "")], True, id="empty :path"),
    pytest.param(BASE[:3] + [(":path", "hello.txt")], True, id=":path not a request target"),
    pytest.param([(":method", "HEAD")] + BASE[1:], False, id="HEAD with a body"),
    pytest.param([(":method", "CONNECT")], True, id="CONNECT without :authority"),
    pytest.param([(":method", "CONNECT"), (":authority", "localhost:443"), (":path", "/")], True,
                 id="CONNECT with :path"),
])
def test_malformed_request_resets_the_stream(srv, fields, end_stream):
    since = srv.mark()
    with connect(srv) as c:
        got = run(c, headers(1, c.block(fields), end_stream=end_stream), expect=1)
        assert descs(got) == ["RST_STREAM 1 PROTOCOL_ERROR"]
        # The connection goes on, and the decoder kept its table in step with our encoder.
        frames, fields_, body = fetch(c, 3, "/hello.txt")
        assert (h.header_value(fields_, ":status"), body) == ("200", HELLO)
    assert messages(srv, since) == []
    assert srv.log_since(since).count("Serving file:") == 2    # the later request and the sync


# ---------------------------------------------------------------------------------------------
# Streams


def completed(c, stream=1):
    frames, _, body = fetch(c, stream, "/hello.txt")
    assert body == HELLO
    c.sync()        # lets the server retire the stream before the next frame


def waiting(c):
    """Stream 3 open, its reply held up by the connection window that stream 1 used up."""
    drain_connection_window(c)
    c.send(c.request(3, "/blob.bin"))
    c.read_until(lambda f: f.type == HEADERS and f.stream == 3)


@pytest.mark.parametrize("setup, build, expected, log, ignore", [
    pytest.param(None, lambda c: [window_update(5, 1)], GOAWAY_PROTOCOL, "PROTOCOL_ERROR", (),
                 id="WINDOW_UPDATE on an idle stream"),
    pytest.param(None, lambda c: [rst_stream(1, "CANCEL")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR", (),
                 id="RST_STREAM on an idle stream"),
    pytest.param(None, lambda c: [data(1, b"x")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR", (),
                 id="DATA on an idle stream"),
    pytest.param(None, lambda c: [c.request(2, "/hello.txt")], GOAWAY_PROTOCOL, "PROTOCOL_ERROR", (),
                 id="HEADERS on an even stream"),
    pytest.param(None, lambda c: [c.request(5, "/hello.txt"), c.request(3, "/hello.txt")],
                 ["GOAWAY last=5 PROTOCOL_ERROR"], "PROTOCOL_ERROR", (5,), id="stream ID going down"),
    pytest.param(completed, lambda c: [c.request(1, "/hello.txt")], ["GOAWAY last=1 PROTOCOL_ERROR"],
                 "PROTOCOL_ERROR", (), id="closed stream ID used again"),
    pytest.param(completed, lambda c: [window_update(1, 100)], [], "", (), id="WINDOW_UPDATE on a closed stream"),
    pytest.param(completed, lambda c: [rst_stream(1, "CANCEL")], [], "", (), id="RST_STREAM on a closed stream"),
    pytest.param(completed, lambda c: [priority(1, 0, 200)], [], "", (), id="PRIORITY on a closed stream"),
    pytest.param(None, lambda c: [priority(9, 0, 200), priority(11, 9, 1, True)], [], "", (),
                 id="PRIORITY on idle streams"),
    pytest.param(None, lambda c: [priority(1, 1)], ["RST_STREAM 1 PROTOCOL_ERROR"], "", (),
                 id="PRIORITY on itself"),
    pytest.param(None, lambda c: [c.request(1, "/hello.txt", prio=(1, 16))], ["RST_STREAM 1 PROTOCOL_ERROR"],
                 "", (), id="HEADERS depending on itself"),
    pytest.param(None, lambda c: [c.request(1, "/hello.txt", prio=(7, 256, True))],
                 ["HEADERS 1", "DATA 1 13 END_STREAM"], "", (), id="HEADERS depending on an idle stream"),
    pytest.param(None, lambda c: [c.request(1, "/hello.txt", prio=(0, 1), pad=200)],
                 ["HEADERS 1", "DATA 1 13 END_STREAM"], "", (), id="HEADERS padded and with priority"),
    pytest.param(None, lambda c: [window_update(0, MAX_WINDOW - 65535)], [], "", (),
                 id="connection window to the largest"),
    pytest.param(None, lambda c: [window_update(0, MAX_WINDOW - 65534)], ["GOAWAY last=0 FLOW_CONTROL_ERROR"], "",
                 (), id="connection window past the largest"),
    pytest.param(waiting, lambda c: [window_update(3, MAX_WINDOW - 65535)], [], "", (),
                 id="stream window to the largest"),
    pytest.param(waiting, lambda c: [window_update(3, MAX_WINDOW - 65534)], ["RST_STREAM 3 FLOW_CONTROL_ERROR"], "",
                 (), id="stream window past the largest"),
    pytest.param(waiting, lambda c: [window_update(3, 100), settings((INITIAL_WINDOW_SIZE, MAX_WINDOW))],
                 ["GOAWAY last=3 FLOW_CONTROL_ERROR"], None, (), id="new initial window past the largest"),
])
def test_stream_states(srv, setup, build, expected, log, ignore):
    with connect(srv) as c:
        if setup:
            setup(c)
        since = srv.mark()
        got = [f for f in run(c, *build(c), expect=len(expected)) if f.stream not in ignore]
        assert descs(got) == expected
        if any(e.startswith("GOAWAY") for e in expected):
            assert c.eof
        if log is not None:
            assert messages(srv, since) == ([conn_error_line(c, log)] if log else [])


def blocked(c, stream=1, path="/hello.txt", method="POST", extra=(), end_stream=False):
    """Opens a stream whose reply cannot finish: the client's initial window is 0."""
    got = run(c, c.request(stream, path, method, extra, end_stream), expect=1)
    assert descs(got) == [f"HEADERS {stream}"]


@pytest.mark.parametrize("extra, build, expected", [
    pytest.param((), lambda c: [data(1, b"x" * 100)], [], id="data kept for the handler"),
    # The stream's own refund queues behind its reply's DATA, which has no window.
    pytest.param((), lambda c: [data(1, b"x" * 100, pad=10)], ["WINDOW_UPDATE 0 11"], id="padding refunded"),
    pytest.param((), lambda c: [data(1, b"x" * 1048576)], [], id="the whole window"),
    pytest.param((), lambda c: [data(1, b"x" * 1048576), data(1, b"x")],
                 ["RST_STREAM 1 FLOW_CONTROL_ERROR", "WINDOW_UPDATE 0 1048576"], id="past the window"),
    pytest.param((), lambda c: [data(1, b"x" * 10, end_stream=True), data(1, b"y" * 7)],
                 ["WINDOW_UPDATE 0 7", "RST_STREAM 1 STREAM_CLOSED", "WINDOW_UPDATE 0 10"], id="after END_STREAM"),
    pytest.param((), lambda c: [data(1, b"", end_stream=True), data(1, b"y" * 7, pad=3)],
                 ["WINDOW_UPDATE 0 11", "RST_STREAM 1 STREAM_CLOSED"], id="padded after END_STREAM"),
    pytest.param((), lambda c: [data(1, b"x" * 10), headers(1, c.block([("x-t", "1")]), end_stream=True)], [],
                 id="trailers"),
    pytest.param((), lambda c: [headers(1, c.block([("x-t", "1")]), end_stream=False)],
                 ["RST_STREAM 1 PROTOCOL_ERROR"], id="trailers without END_STREAM"),
    pytest.param((), lambda c: [headers(1, c.block([(":path", "/x")]), end_stream=True)],
                 ["RST_STREAM 1 PROTOCOL_ERROR"], id="trailers with a pseudo-header"),
    pytest.param((("trailer", "content-type"),), lambda c: [headers(1, c.block([("content-type", "x")]), True)],
                 ["RST_STREAM 1 PROTOCOL_ERROR"], id="declared trailer not allowed"),
    pytest.param((), lambda c: [headers(1, c.block([("content-type", "x")]), True)], [],
                 id="undeclared trailer field"),
    pytest.param((), lambda c: [headers(1, c.block([("x-t", "1")]), True), headers(1, c.block([("x-u", "1")]), True)],
                 ["RST_STREAM 1 STREAM_CLOSED"], id="HEADERS after trailers"),
    pytest.param((), lambda c: [rst_stream(1, "CANCEL"), data(1, b"x" * 5)],
                 ["WINDOW_UPDATE 0 5", "RST_STREAM 1 STREAM_CLOSED"], id="DATA after the client reset"),
])
def test_request_body_on_an_open_stream(srv, extra, build, expected):
    since = srv.mark()
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        blocked(c, extra=extra)
        assert descs(run(c, *build(c), expect=len(expected))) == expected
        assert not c.eof
    assert messages(srv, since) == []


@pytest.mark.parametrize("path", ["/hello.txt", "/blob.bin", "/docs/", "/missing"])
def test_a_stream_the_client_resets_before_its_reply_gets_nothing(srv, path):
    # The reset reaches the server with the request, so the handler's reply finds the stream
    # gone: nothing goes out for it, least of all a reset answering the client's reset.
    with connect(srv) as c:
        got = run(c, c.request(1, path) + rst_stream(1, "CANCEL"))
        assert [f.desc for f in got if f.stream == 1] == []
        assert not c.eof
        assert fetch(c, 3, "/hello.txt")[2] == HELLO


@pytest.mark.parametrize("build, expected", [
    pytest.param(lambda c: [rst_stream(1, "CANCEL")], [], id="nothing unread"),
    pytest.param(lambda c: [data(1, b"x" * 300), rst_stream(1, "CANCEL")], ["WINDOW_UPDATE 0 300"],
                 id="unread body refunded"),
    pytest.param(lambda c: [data(1, b"x" * 300, pad=50), rst_stream(1, "CANCEL")],
                 ["WINDOW_UPDATE 0 51", "WINDOW_UPDATE 0 300"], id="padding, then the body"),
])
def test_closing_a_stream_refunds_its_unread_body(srv, build, expected):
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        blocked(c)
        assert descs(run(c, *build(c), expect=len(expected))) == expected


# OPTIONS * reads (and drops) the request body, so its stream stays open with nothing queued.
OPTIONS_BODY_CASES = [
    pytest.param((), lambda c: [data(1, b"x" * 100)], ["WINDOW_UPDATE 0 100", "WINDOW_UPDATE 1 100"], id="body read"),
    pytest.param((), lambda c: [data(1, b"x" * 100, pad=10)],
                 ["WINDOW_UPDATE 0 100", "WINDOW_UPDATE 0 11", "WINDOW_UPDATE 1 100", "WINDOW_UPDATE 1 11"],
                 id="padding refunded"),
    pytest.param((), lambda c: [data(1, b"", pad=0)], ["WINDOW_UPDATE 0 1", "WINDOW_UPDATE 1 1"],
                 id="pad length octet refunded"),
    pytest.param((), lambda c: [data(1, b"x" * 100, end_stream=True)],
                 ["HEADERS 1 END_STREAM", "WINDOW_UPDATE 0 100"], id="last body bytes: no stream refund"),
    pytest.param((("expect", "100-continue"),), lambda c: [], ["HEADERS 1"], id="100-continue on the first read"),
]


@pytest.mark.parametrize("extra, build, expected", OPTIONS_BODY_CASES)
def test_request_body_read_by_the_handler(srv, extra, build, expected):
    with connect(srv) as c:
        assert descs(run(c, c.request(1, "*", "OPTIONS", extra, end_stream=False))) == \
            (["HEADERS 1"] if extra else [])
        if extra:
            assert h.header_value(c.received[-1].headers, ":status") == "100"
        got = run(c, *build(c), expect=len(expected)) if build(c) else c.received[-1:]
        assert sorted(descs(got)) == expected


def test_options_body_past_4096_bytes_ends_the_stream_only(srv):
    with connect(srv) as c:
        c.send(c.request(1, "*", "OPTIONS", end_stream=False), data(1, b"x" * 3000), data(1, b"y" * 3000))
        got = c.read_until(lambda f: f.type == RST_STREAM)
        got += c.sync()
        assert [d for d in descs(got) if not d.startswith("WINDOW_UPDATE")] == \
            ["HEADERS 1 END_STREAM", "RST_STREAM 1 NO_ERROR"]
        reply = next(f for f in got if f.type == HEADERS)
        assert h.header_value(reply.headers, "content-length") == "0"
        # Read or not, all 6000 bytes come back to the connection window.
        refunded = sum(f.parsed.window_increment for f in got if f.desc.startswith("WINDOW_UPDATE 0 "))
        assert refunded == 6000, descs(got)
        # One byte past the limit is as far as the handler needs to read to see a longer body.
        read = sum(f.parsed.window_increment for f in got if f.desc.startswith("WINDOW_UPDATE 1 "))
        assert read <= 4097, descs(got)


def test_body_past_declared_length_resets_the_stream(srv):
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        blocked(c, extra=[("content-length", "3")])
        got = descs(run(c, data(1, b"abcde"), expect=1))
        assert "RST_STREAM 1 PROTOCOL_ERROR" in got and not c.eof, got


def test_headers_on_a_half_closed_stream_are_refused(srv):
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        blocked(c, method="GET", end_stream=True)
        assert descs(run(c, headers(1, c.block([("x-t", "1")]), True), expect=1)) == ["RST_STREAM 1 STREAM_CLOSED"]


def test_full_connection_receive_window(srv):
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        fetch(c, 1, "/empty.txt")
        c.sync()
        blocked(c, 3)
        assert descs(run(c, data(3, b"x" * 1048576))) == []    # the handler reads none of it
        # Nothing left to take a closed stream's DATA from, nor to give an open stream.
        assert descs(run(c, data(1, b"x" * 10), expect=1)) == ["RST_STREAM 1 FLOW_CONTROL_ERROR"]
        got = run(c, c.request(5, "/hello.txt", "POST", end_stream=False), data(5, b"x"), expect=1)
        assert [d for d in descs(got) if d != "HEADERS 5"] == ["RST_STREAM 5 FLOW_CONTROL_ERROR"]
        assert not c.eof


GOAWAY_1 = "GOAWAY last=1 PROTOCOL_ERROR"


@pytest.mark.parametrize("build, expected", [
    pytest.param(lambda c: [settings()], [GOAWAY_1, "SETTINGS ACK"], id="SETTINGS still acknowledged"),
    pytest.param(lambda c: [c.request(3, "/hello.txt")], [GOAWAY_1], id="HEADERS ignored"),
    pytest.param(lambda c: [data(1, b"x" * 10, pad=5)], [GOAWAY_1], id="DATA discarded"),
    pytest.param(lambda c: [window_update(1, 1000)], [GOAWAY_1], id="no more stream frames"),
    pytest.param(lambda c: [priority(1, 0, 256), ping(b"87654321")], [GOAWAY_1], id="PRIORITY and PING ignored"),
])
def test_after_a_connection_error(srv, build, expected):
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        blocked(c)
        got = run(c, ping(b"12345678", stream=1), *build(c))
        assert descs(got) == expected
        assert c.eof


@pytest.mark.parametrize("pad", [None, 4], ids=["plain", "padded"])
def test_post_body_still_open_when_the_reply_ends(srv, pad):
    with connect(srv) as c:
        c.send(c.request(1, "/hello.txt", "POST", end_stream=False))
        frames = c.read_until(lambda f: f.type == RST_STREAM)
        assert descs(frames) == ["HEADERS 1", "DATA 1 13 END_STREAM", "RST_STREAM 1 NO_ERROR"]
        assert h.header_value(frames[0].headers, ":status") == "200"
        length = 6 if pad is None else 6 + 1 + pad
        got = run(c, data(1, b"late!!", pad=pad), expect=2)
        assert descs(got) == [f"WINDOW_UPDATE 0 {length}", "RST_STREAM 1 STREAM_CLOSED"]


@pytest.mark.parametrize("acked, code", [(False, "REFUSED_STREAM"), (True, "PROTOCOL_ERROR")],
                         ids=["settings not acknowledged", "settings acknowledged"])
def test_stream_251_is_refused(srv, acked, code):
    c = Client(srv.port, timeout=20)
    with c:
        c.start((INITIAL_WINDOW_SIZE, 0), ack=acked)
        # 250 POSTs whose bodies are still open and whose replies wait for window.
        c.send(*[c.request(2 * i + 1, "/hello.txt", "POST", [("x-n", str(i))], end_stream=False)
                 for i in range(250)])
        got = c.read_until(lambda f: len([g for g in c.received if g.type == HEADERS]) == 250, timeout=20)
        assert all(f.type == HEADERS for f in got), descs(got)
        got = run(c, c.request(501, "/docs/readme.txt"), expect=1)
        assert descs(got) == [f"RST_STREAM 501 {code}"]
        # With one stream gone a new one is served. Its :path refers to the entry that the refused
        # block added to the table, so it only names the right file if that block was decoded.
        got = run(c, rst_stream(1, "CANCEL"), c.request(503, "/docs/readme.txt"), expect=1)
        assert descs(got) == ["HEADERS 503"]
        assert h.header_value(got[0].headers, "content-length") == "5"


# ---------------------------------------------------------------------------------------------
# Requests and replies

FILE_FIELDS = [":status", "accept-ranges", "content-type", "last-modified", "content-length", "date"]
LISTING_FIELDS = [":status", "content-type", "last-modified", "content-length", "date"]


@pytest.mark.parametrize("method, path, status, names, length, frames, body", [
    pytest.param("GET", "/hello.txt", "200", FILE_FIELDS, "13", ["HEADERS 1", "DATA 1 13 END_STREAM"], HELLO,
                 id="GET small file"),
    pytest.param("GET", "/empty.txt", "200", FILE_FIELDS, "0", ["HEADERS 1 END_STREAM"], b"", id="GET empty file"),
    pytest.param("GET", "/blob.bin", "200", FILE_FIELDS, str(len(BLOB)), None, BLOB, id="GET large file"),
    pytest.param("GET", "/small/", "200", LISTING_FIELDS, "4096", ["HEADERS 1", "DATA 1 4096 END_STREAM"],
                 listing_html(SMALL), id="GET listing of 4096 bytes"),
    pytest.param("GET", "/big/", "200", LISTING_FIELDS[:3] + ["date"], None,
                 ["HEADERS 1", "DATA 1 4096", "DATA 1 1 END_STREAM"], listing_html(BIG), id="GET listing of 4097 bytes"),
    pytest.param("GET", "/docs", "301", [":status", "location", "content-length", "date"], "0",
                 ["HEADERS 1 END_STREAM"], b"", id="GET redirect"),
    pytest.param("GET", "/missing", "404", [":status", "content-type", "x-content-type-options", "content-length",
                                            "date"], "19", ["HEADERS 1", "DATA 1 19 END_STREAM"],
                 b"404 page not found\n", id="GET missing file"),
    pytest.param("HEAD", "/hello.txt", "200", FILE_FIELDS, "13", ["HEADERS 1 END_STREAM"], b"", id="HEAD small file"),
    pytest.param("HEAD", "/blob.bin", "200", FILE_FIELDS, str(len(BLOB)), ["HEADERS 1 END_STREAM"], b"",
                 id="HEAD large file"),
    pytest.param("HEAD", "/small/", "200", LISTING_FIELDS, "4096", ["HEADERS 1 END_STREAM"], b"",
                 id="HEAD listing of 4096 bytes"),
    pytest.param("HEAD", "/big/", "200", LISTING_FIELDS[:3] + ["date"], None, ["HEADERS 1 END_STREAM"], b"",
                 id="HEAD listing of 4097 bytes"),
    pytest.param("POST", "/hello.txt", "200", FILE_FIELDS, "13", ["HEADERS 1", "DATA 1 13 END_STREAM"], HELLO,
                 id="POST"),
])
def test_reply_framing(srv, method, path, status, names, length, frames, body):
    with connect(srv, (INITIAL_WINDOW_SIZE, MAX_WINDOW), open_window=True) as c:
        got, fields, received = fetch(c, 1, path, method)
        assert [n for n, _ in fields] == names
        assert h.header_value(fields, ":status") == status
        assert h.header_value(fields, "content-length") == length
        assert IMF_FIXDATE.fullmatch(h.header_value(fields, "date")), fields
        if "last-modified" in names:
            assert IMF_FIXDATE.fullmatch(h.header_value(fields, "last-modified")), fields
        if "accept-ranges" in names:
            assert h.header_value(fields, "accept-ranges") == "bytes"
        if path.endswith("/"):
            assert h.header_value(fields, "content-type") == "text/html; charset=utf-8"
        if frames is not None:
            assert descs(got) == frames
        assert all(f.length <= 16384 for f in got if f.type == DATA), descs(got)
        assert not any(f.flags & (h.PADDED | h.PRIORITY_FLAG) for f in got), "replies carry no padding or priority"
        assert received == body
        assert descs(c.sync()) == []        # nothing follows the end of the stream, no DATA after a HEAD


def test_file_reply_fields(srv):
    with connect(srv) as c:
        _, fields, _ = fetch(c, 1, "/hello.txt")
        assert h.header_value(fields, "content-type") == "text/plain; charset=utf-8"
        assert h.header_value(fields, "accept-ranges") == "bytes"
        _, fields, _ = fetch(c, 3, "/docs")
        assert h.header_value(fields, "location") == "docs/"


def big_field(size):
    """A field that costs exactly `size` bytes of the header list budget."""
    return ("x-big", "v" * (size - len("x-big") - 32))


def request_cost(c, path):
    return sum(len(n) + len(v) + 32 for n, v in c.request_fields(path))


@pytest.mark.parametrize("extra, status", [
    pytest.param(lambda cost: [big_field(HEADER_BUDGET - cost)], "200", id="exactly the budget"),
    pytest.param(lambda cost: [big_field(HEADER_BUDGET - cost + 1)], "431", id="one byte over"),
    pytest.param(lambda cost: [("x-a", "b" * 68)] * 11000, "431", id="many small fields"),
    pytest.param(lambda cost: [("cookie", "c" * 68)] * 9000 + [big_field(HEADER_BUDGET // 10)], "431",
                 id="cookies and a big field"),
])
def test_header_list_budget(srv, extra, status):
    with connect(srv) as c:
        since = srv.mark()
        fields = c.request_fields("/hello.txt") + extra(request_cost(c, "/hello.txt"))
        block = c.block(fields, huffman=False)
        pieces = [block[i:i + (1 << 20)] for i in range(0, len(block), 1 << 20)]
        c.send(headers(1, pieces[0], end_stream=True, end_headers=len(pieces) == 1),
               *[continuation(1, p, end_headers=i == len(pieces) - 1) for i, p in enumerate(pieces) if i])
        got, reply, body = read_reply(c, 1)
        assert h.header_value(reply, ":status") == status
        if status == "431":
            assert body == b"<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>"
            assert h.header_value(reply, "content-type") == "text/html; charset=utf-8"
            assert h.header_value(reply, "content-length") == "63"
        else:
            assert body == HELLO
        # The connection and its header table go on.
        _, reply, body = fetch(c, 3, "/hello.txt", extra=[("x-after", "1")])
        assert body == HELLO
        log = srv.sync(since)
        assert log.count("Serving file: /hello.txt") == (1 if status == "431" else 2), log


SEMICOLON = ("http: URL query contains semicolon, which is no longer a supported separator; "
             "parts of the query may be stripped when parsed")


@pytest.mark.parametrize("method, path, names, body, logged", [
    pytest.param("OPTIONS", "*", [":status", "content-length", "date"], b"", [], id="OPTIONS *"),
    pytest.param("OPTIONS", "/hello.txt", FILE_FIELDS, HELLO, ["Serving file: /hello.txt"], id="OPTIONS of a file"),
    pytest.param("GET", "/a%20b.txt", FILE_FIELDS, b"spaced\n", ["Serving file: /a b.txt"], id="encoded path"),
    pytest.param("GET", "/docs/?sort=name", LISTING_FIELDS, b'<pre>\n<a href="readme.txt">readme.txt</a>\n</pre>\n',
                 ["Serving file: /docs/"], id="query left out"),
    pytest.param("GET", "/hello.txt?a=1;b=2", FILE_FIELDS, HELLO, ["Serving file: /hello.txt", SEMICOLON],
                 id="semicolon in the query"),
])
def test_request_dispatch(srv, method, path, names, body, logged):
    with connect(srv) as c:
        since = srv.mark()
        got, fields, received = fetch(c, 1, path, method)
        assert [n for n, _ in fields] == names
        assert (h.header_value(fields, ":status"), received) == ("200", body)
        if not body:
            assert descs(got) == ["HEADERS 1 END_STREAM"]
            assert h.header_value(fields, "content-length") == "0"
        text = srv.sync(since)
        lines = [m.rstrip("\n") for m in re.split("(?m)^" + LOG_HEADER, text) if m]
        assert [line for line in lines if not line.startswith(SEMICOLON)] == \
            [line for line in logged if line != SEMICOLON]
        assert any(line.startswith(SEMICOLON) for line in lines) == (SEMICOLON in logged), lines


def test_repeated_reply_fields_are_indexed(srv):
    with connect(srv) as c:
        first, fields1, _ = fetch(c, 1, "/hello.txt")
        second, fields2, _ = fetch(c, 3, "/hello.txt")
        assert fields1[:-1] == fields2[:-1]
        # :status and the four fields before the date come from the tables, one octet each.
        assert all(b & 0x80 for b in second[0].block[:5]), second[0].block.hex()
        assert len(second[0].block) < len(first[0].block)


TE_MESSAGE = b'request header "TE" may only be "trailers" in HTTP/2\n'


def not_valid(name):
    return f'request header "{name}" is not valid in HTTP/2\n'.encode()


@pytest.mark.parametrize("extra, status, body", [
    pytest.param([("connection", "keep-alive")], "400", not_valid("Connection"), id="connection"),
    pytest.param([("connection", "close")], "400", not_valid("Connection"), id="connection close"),
    pytest.param([("keep-alive", "300")], "400", not_valid("Keep-Alive"), id="keep-alive"),
    pytest.param([("proxy-connection", "x")], "400", not_valid("Proxy-Connection"), id="proxy-connection"),
    pytest.param([("transfer-encoding", "chunked")], "400", not_valid("Transfer-Encoding"), id="transfer-encoding"),
    pytest.param([("upgrade", "h2c")], "400", not_valid("Upgrade"), id="upgrade"),
    pytest.param([("upgrade", "h2c"), ("connection", "upgrade")], "400", not_valid("Connection"),
                 id="connection counts before upgrade"),
    pytest.param([("te", "gzip")], "400", TE_MESSAGE, id="te gzip"),
    pytest.param([("te", "trailers, gzip")], "400", TE_MESSAGE, id="te list"),
    pytest.param([("te", "trailers"), ("te", "trailers")], "400", TE_MESSAGE, id="te twice"),
    pytest.param([("te", "trailers")], "200", HELLO, id="te trailers"),
    pytest.param([("te", "")], "200", HELLO, id="te empty"),
    pytest.param([("expect", "100-continue")], "200", HELLO, id="expect 100-continue"),
])
def test_connection_specific_fields(srv, extra, status, body):
    with connect(srv) as c:
        since = srv.mark()
        got, fields, received = fetch(c, 1, "/hello.txt", extra=extra)
        assert (h.header_value(fields, ":status"), received) == (status, body)
        assert h.header_value(fields, "content-length") == str(len(body))
        if status == "400":
            assert h.header_value(fields, "content-type") == "text/plain; charset=utf-8"
            assert h.header_value(fields, "x-content-type-options") == "nosniff"
        log = srv.sync(since)
        assert log.count("Serving file: /hello.txt") == (status == "200"), log


@pytest.mark.parametrize("max_frame", [None, 16384, 1048576], ids=["default", "16384", "1048576"])
def test_long_header_block_is_cut_at_16384(srv, max_frame):
    pairs = [(MAX_FRAME_SIZE, max_frame)] if max_frame else []
    with connect(srv, *pairs) as c:
        query = "q=" + "x" * 40000
        got, fields, _ = fetch(c, 1, "/docs?" + query)
        assert h.header_value(fields, "location") == "docs/?" + query
        assert descs(got) == ["HEADERS 1 END_STREAM CONTINUED", "CONTINUATION 1", "CONTINUATION 1 END_HEADERS"]
        assert [f.length for f in got[:2]] == [16384, 16384]
        assert len(got[0].block) < 40000          # Huffman-coded, being shorter
        # Too large for the table, the location is not indexed and so evicts nothing.
        assert (b":status", b"301") in c.decoder.header_table.dynamic_entries


def size_update(n):
    """The encoding of a dynamic table size update to n."""
    if n < 31:
        return bytes([0x20 | n])
    out, n = bytearray([0x3f]), n - 31
    while n >= 128:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


@pytest.mark.parametrize("sizes, prefix, final", [
    pytest.param([0], size_update(0), 0, id="0"),
    pytest.param([100], size_update(100), 100, id="100"),
    pytest.param([0, 4096], size_update(0) + size_update(4096), 4096, id="0 then 4096"),
    pytest.param([100, 200], size_update(100) + size_update(200), 200, id="100 then 200"),
    pytest.param([300, 200], size_update(200), 200, id="300 then 200"),
    pytest.param([4096], (b"", size_update(4096)), 4096, id="4096 unchanged"),
    pytest.param([8192], (b"", size_update(4096)), 4096, id="8192 capped"),
])
def test_header_table_size_changes_are_announced(srv, sizes, prefix, final):
    with connect(srv) as c:
        fetch(c, 1, "/hello.txt")
        assert descs(run(c, *[settings((h.HEADER_TABLE_SIZE, s)) for s in sizes], expect=len(sizes))) == \
            ["SETTINGS ACK"] * len(sizes)
        got, fields, body = fetch(c, 3, "/hello.txt")
        block = got[0].block
        options = sorted((prefix,) if isinstance(prefix, bytes) else prefix, key=len, reverse=True)
        prefix = next((p for p in options if block.startswith(p)), None)
        assert prefix is not None and block[len(prefix)] >> 5 != 1, block[:8].hex()
        assert (h.header_value(fields, ":status"), body) == ("200", HELLO)
        assert c.decoder.header_table_size == final
        # Later blocks stay within the size: the decoder follows them all.
        for stream in (5, 7):
            _, fields, body = fetch(c, stream, "/hello.txt")
            assert body == HELLO
        assert c.decoder.header_table_size == final


# ---------------------------------------------------------------------------------------------
# Flow control and scheduling


def expect_data(c, stream, count, quiet=0.3):
    """Reads DATA of a stream until `count` bytes came, then makes sure no more follows for a while."""
    got = c.read_data(stream, count) if count else []
    got += c.read_for(quiet)
    frames = [f for f in got if f.type == DATA]
    return frames


@pytest.mark.parametrize("initial, steps", [
    pytest.param(100, [(b"", 100), (window_update(1, 1000), 1000), (settings((INITIAL_WINDOW_SIZE, 300)), 200),
                       (window_update(1, 1000000), 65535 - 1300), (window_update(0, 1000000), len(BLOB) - 65535)],
                 id="stream window"),
    pytest.param(MAX_WINDOW, [(b"", 65535), (window_update(0, 10), 10),
                              (window_update(0, 1000000), len(BLOB) - 65545)], id="connection window"),
    pytest.param(1000, [(b"", 1000), (settings((INITIAL_WINDOW_SIZE, 0)), 0), (window_update(1, 500), 0),
                        (window_update(1, 1500), 1000), (settings((INITIAL_WINDOW_SIZE, 2000)), 2000)],
                 id="window below zero"),
    pytest.param(0, [(b"", 0), (window_update(1, 1), 1), (window_update(1, 20000), 20000)], id="from zero"),
])
def test_data_stays_within_the_windows(srv, initial, steps):
    with connect(srv, (INITIAL_WINDOW_SIZE, initial)) as c:
        c.send(c.request(1, "/blob.bin"))
        c.read_until(lambda f: f.type == HEADERS and f.stream == 1)
        body = bytearray()
        for sent, count in steps:
            c.send(sent)
            frames = expect_data(c, 1, count)
            assert sum(f.length for f in frames) == count, descs(frames)
            assert all(f.length <= 16384 for f in frames)
            body += b"".join(f.parsed.data for f in frames)
        assert body == BLOB[:len(body)]
        if len(body) == len(BLOB):
            assert frames[-1].flags & END_STREAM


@pytest.mark.parametrize("path, max_frame, largest", [
    pytest.param("/large.bin", None, 16384, id="file, default"),
    pytest.param("/large.bin", 1048576, None, id="file, 1048576"),
    # The listing is written line by line: it leaves in full reply buffers, whatever the
    # client allows.
    pytest.param("/wide/", None, 4096, id="listing, default"),
    pytest.param("/wide/", 16500, 4096, id="listing, 16500"),
    pytest.param("/wide/", 1048576, 4096, id="listing, 1048576"),
])
def test_data_frames_follow_the_client_frame_size(srv, path, max_frame, largest):
    pairs = [(INITIAL_WINDOW_SIZE, MAX_WINDOW)] + ([(MAX_FRAME_SIZE, max_frame)] if max_frame else [])
    with connect(srv, *pairs, open_window=True) as c:
        got, _, body = fetch(c, 1, path, timeout=30)
        assert body == (LARGE if path == "/large.bin" else listing_html(WIDE))
        sizes = [f.length for f in got if f.type == DATA]
        assert max(sizes) <= (max_frame or 16384)
        if largest:
            assert max(sizes) == largest, sizes[:20]


@pytest.mark.parametrize("build, first", [
    pytest.param(lambda c: [c.request(3, "/blob.bin"), c.request(5, "/blob.bin")], 5, id="equal weights"),
    pytest.param(lambda c: [c.request(3, "/blob.bin", prio=(0, 256)), c.request(5, "/blob.bin", prio=(0, 1))], 3,
                 id="older stream heavier"),
    pytest.param(lambda c: [c.request(3, "/blob.bin", prio=(0, 1)), c.request(5, "/blob.bin", prio=(0, 256))], 5,
                 id="newer stream heavier"),
    pytest.param(lambda c: [c.request(3, "/blob.bin"), c.request(5, "/blob.bin"), priority(3, 0, 256)], 3,
                 id="weight from PRIORITY"),
    pytest.param(lambda c: [c.request(3, "/blob.bin"), c.request(5, "/blob.bin"), priority(5, 3)], 3,
                 id="dependent on the older"),
    pytest.param(lambda c: [c.request(3, "/blob.bin"), c.request(5, "/blob.bin"), priority(3, 0, 16, True)], 3,
                 id="exclusive on the root"),
    pytest.param(lambda c: [c.request(3, "/blob.bin"), c.request(5, "/blob.bin", prio=(3, 16, True)),
                            priority(3, 5)], 5, id="parent moved under its child"),
])
def test_waiting_data_goes_out_in_priority_order(srv, build, first):
    with connect(srv) as c:
        drain_connection_window(c)
        c.send(*build(c))
        c.read_until(lambda f: {3, 5} <= {g.stream for g in c.received if g.type == HEADERS})
        time.sleep(0.3)         # both replies have their first DATA queued, held by the window
        c.send(window_update(0, 1000))
        frames = expect_data(c, None, 1000)
        assert descs(frames) == [f"DATA {first} 1000"]


@pytest.mark.parametrize("after, awaited", [
    pytest.param([priority(5, 3)], "DATA 3", id="PRIORITY putting the first stream ahead"),
    pytest.param([settings(), ping(b"12345678")], "SETTINGS ACK", id="SETTINGS and PING"),
    pytest.param([ping(b"12345678", stream=1)], "GOAWAY", id="a connection error"),
])
def test_frames_read_after_a_window_update_act_after_one_frame(srv, after, awaited):
    # The frames come in one write behind the update that unblocks two replies: the server
    # writes one frame of the reply that goes first (stream 5) before it reads the next frame.
    with connect(srv) as c:
        drain_connection_window(c)
        c.send(c.request(3, "/blob.bin"), c.request(5, "/blob.bin"))
        c.read_until(lambda f: {3, 5} <= {g.stream for g in c.received if g.type == HEADERS})
        time.sleep(0.3)         # both replies have their first DATA queued, held by the window
        c.send(window_update(0, 1 << 30), *after)
        frames = c.read_until(lambda f: f.desc.startswith(awaited))
        assert [f.desc for f in frames[:-1]] == ["DATA 5 16384"], descs(frames)


def test_stream_without_window_does_not_hold_up_others(srv):
    with connect(srv, (INITIAL_WINDOW_SIZE, 0)) as c:
        c.send(c.request(3, "/blob.bin"), c.request(5, "/blob.bin"))     # 5 would go first
        c.read_until(lambda f: {3, 5} <= {g.stream for g in c.received if g.type == HEADERS})
        time.sleep(0.3)
        c.send(window_update(3, 1000))
        assert descs(expect_data(c, None, 1000)) == ["DATA 3 1000"]


def test_siblings_of_different_weights_share_by_bytes_sent(srv):
    with connect(srv) as c:
        drain_connection_window(c)
        # Under a parent of their own, so that no other node joins the sorting.
        c.send(priority(7, 0, 16), c.request(9, "/blob.bin", prio=(7, 5)), c.request(11, "/blob.bin", prio=(7, 2)))
        c.read_until(lambda f: {9, 11} <= {g.stream for g in c.received if g.type == HEADERS})
        order = []
        for _ in range(7):
            time.sleep(0.15)    # the handler queues its next chunk when one is used up
            c.send(window_update(0, 1000))
            frames = expect_data(c, None, 1000, quiet=0.1)
            assert [f.length for f in frames] == [1000], descs(frames)
            order.append(frames[0].stream)
        # Both at 0 bytes: the heavier first; then whichever has sent less for its weight. The
        # weights 5 and 2 keep the byte ratios of these steps off 2.5, where either order is right.
        assert order == [9, 11, 9, 9, 11, 9, 9]


# ---------------------------------------------------------------------------------------------
# The end of a connection


def test_client_goaway_lets_open_streams_finish(srv):
    since = srv.mark()
    with connect(srv) as c:
        drain_connection_window(c)
        c.send(c.request(3, "/blob.bin"))
        c.read_until(lambda f: f.type == HEADERS and f.stream == 3)
        assert descs(run(c, goaway(0, "NO_ERROR"), expect=1)) == ["GOAWAY last=3 NO_ERROR"]
        # New streams and their DATA are ignored; PING is still answered.
        assert descs(run(c, c.request(5, "/hello.txt", "POST", end_stream=False), data(5, b"x" * 9))) == []
        c.send(window_update(0, 1000000), window_update(3, 1000000))
        frames, _, body = read_reply(c, 3)
        assert len(body) == len(BLOB) - 0 and frames[-1].flags & END_STREAM
        assert descs(c.read_to_eof(timeout=4)) == []
        assert 0.8 <= c.eof_at - frames[-1].at <= 2.0
    assert messages(srv, since) == []


@pytest.mark.parametrize("code, debug, logged", [
    pytest.param("NO_ERROR", b"", None, id="NO_ERROR"),
    pytest.param("NO_ERROR", b"bye", None, id="NO_ERROR with debug data"),
    pytest.param("PROTOCOL_ERROR", b"", 8, id="PROTOCOL_ERROR"),
    pytest.param("INTERNAL_ERROR", b"oops", 12, id="INTERNAL_ERROR with debug data"),
    pytest.param(0xabc, b"", 8, id="unknown code"),
])
def test_client_goaway_starts_a_graceful_shutdown(srv, code, debug, logged):
    since = srv.mark()
    with connect(srv) as c:
        fetch(c, 1, "/hello.txt")
        got = run(c, goaway(0, code, debug), expect=1)
        assert descs(got) == ["GOAWAY last=1 NO_ERROR"]
        assert descs(c.read_to_eof(timeout=4)) == []
        assert 0.8 <= c.eof_at - got[0].at <= 2.0
    assert messages(srv, since) == (
        [f"http2: received GOAWAY [FrameHeader GOAWAY len={logged}], starting graceful shutdown"] if logged else [])


def test_connection_error_goaway_names_the_last_stream(srv):
    with connect(srv) as c:
        fetch(c, 1, "/hello.txt")
        fetch(c, 7, "/hello.txt")
        got = run(c, ping(b"12345678", stream=3))
        assert descs(got) == ["GOAWAY last=7 PROTOCOL_ERROR"]
        assert 0.8 <= c.eof_at - got[0].at <= 2.0


def _close(c):
    c.close()


def _close_notify(c):
    c.sock.unwrap()
    c.close()


def _reset(c):
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def _bad_record(c):
    socket.socket.sendall(c.sock, b"\x17\x03\x03\x00\x20" + b"\xee" * 32)     # bypasses the TLS layer
    with pytest.raises(ssl.SSLError, match="BAD_RECORD_MAC"):
        c.read_to_eof()     # the server's alert
    c.close()


@pytest.mark.parametrize("leave", [_close, _close_notify, _reset, _bad_record],
                         ids=["close", "close_notify", "reset", "bad TLS record"])
def test_client_leaving_with_streams_open_is_not_logged(srv, leave):
    since = srv.mark()
    c = connect(srv, (INITIAL_WINDOW_SIZE, 0))
    blocked(c)
    blocked(c, 3, method="GET", end_stream=True)
    leave(c)
    time.sleep(0.5)         # the server notices on its own time
    assert messages(srv, since) == []


def test_control_frame_flood_closes_the_connection(srv):
    since = srv.mark()
    with Client(srv.port, rcvbuf=4096, timeout=10) as c:
        c.start()
        burst = ping(b"floodfld") * 10000
        for _ in range(60):         # up to 600000 PINGs while we read nothing
            try:
                c.sock.settimeout(10)
                c.sock.sendall(burst)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
                break
        try:
            counts = c.skim(timeout=30)
        except TimeoutError:
            pytest.fail("the connection stayed open under the flood")
        assert counts.get(GOAWAY, 0) == 0 and 0 < counts.get(PING, 0) < 600000, counts
    assert messages(srv, since) == []


# ---------------------------------------------------------------------------------------------
# TLS


@pytest.fixture(scope="module")
def rsa_keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("rsa")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "30", "-subj", "/CN=localhost"], cwd=d, check=True, capture_output=True,
                   timeout=60)
    return {"cert.pem": (d / "cert.pem").read_bytes(), "key.pem": (d / "key.pem").read_bytes()}


@pytest.mark.parametrize("key, cipher, suite", [
    pytest.param("rsa", "AES128-GCM-SHA256", "9c", id="RSA AES128-GCM"),
    pytest.param("rsa", "ECDHE-RSA-AES256-SHA", "c014", id="ECDHE-RSA AES256-CBC"),
    pytest.param("ec", "ECDHE-ECDSA-AES128-SHA", "c009", id="ECDHE-ECDSA AES128-CBC"),
    pytest.param("ec", "ECDHE-ECDSA-AES128-GCM-SHA256", None, id="ECDHE-ECDSA AES128-GCM allowed"),
    pytest.param("rsa", "ECDHE-RSA-CHACHA20-POLY1305", None, id="ECDHE-RSA CHACHA20 allowed"),
])
def test_tls12_cipher_suites_forbidden_for_http2(server, rsa_keys, key, cipher, suite):
    srv = server.start({"hello.txt": HELLO, **(rsa_keys if key == "rsa" else {})})
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(cipher + ":@SECLEVEL=0")
    ctx.set_alpn_protocols(["h2"])
    since = srv.mark()
    with Client(srv.port, ctx=ctx) as c:
        assert (c.sock.version(), c.sock.cipher()[0], c.alpn) == ("TLSv1.2", cipher, "h2")
        if suite is None:
            c.start()
            _, _, body = fetch(c, 1, "/hello.txt")
            assert body == HELLO
        else:
            assert descs(c.read_to_eof()) == [
                f"GOAWAY last=0 INADEQUATE_SECURITY {f'Prohibited TLS 1.2 Cipher Suite: {suite}'.encode()!r}"]
    assert messages(srv, since) == []
