"""A raw HTTP/2 client for the integration tests: frames in and out one by one, malformed ones too.

Frames received are kept as `Received` records whose `desc` is a compact text such as
"DATA 1 6 END_STREAM", "RST_STREAM 3 PROTOCOL_ERROR" or "GOAWAY last=1 PROTOCOL_ERROR", so tests
can compare whole exchanges as lists. Header blocks the server sends are decoded with one HPACK
decoder per connection, in the order they arrive, as a real client would.
"""

import socket
import ssl
import struct
import time

import hpack
from hyperframe import frame as hf

from conftest import IO_TIMEOUT, tcp_connect

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
TYPE_NAMES = ["DATA", "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS", "PUSH_PROMISE", "PING", "GOAWAY",
              "WINDOW_UPDATE", "CONTINUATION"]

END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
PRIORITY_FLAG = 0x20

ERRORS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
          "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
          "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]
CODE = {name: i for i, name in enumerate(ERRORS)}

HEADER_TABLE_SIZE, ENABLE_PUSH, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, \
    MAX_HEADER_LIST_SIZE = range(1, 7)

# A bound on what one connection may deliver, so a runaway server cannot hang a test.
MAX_FRAMES = 100000


def error_name(code):
    return ERRORS[code] if code < len(ERRORS) else f"0x{code:x}"


# ---------------------------------------------------------------------------------------------
# Building frames. Everything returns bytes, so malformed frames are built the same way.


def frame(ftype, flags, stream, payload=b"", length=None):
    """Any frame; `length` overrides the length field (for frames that lie about their size)."""
    n = len(payload) if length is None else length
    return struct.pack(">I", n)[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs, ack=False):
    """SETTINGS with the (identifier, value) pairs in the order given, duplicates included."""
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def ping(opaque=b"\0" * 8, ack=False, stream=0):
    return frame(PING, ACK if ack else 0, stream, opaque)


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def rst_stream(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack(">I", CODE.get(code, code)))


def goaway(last, code, debug=b""):
    return frame(GOAWAY, 0, 0, struct.pack(">II", last, CODE.get(code, code)) + debug)


def priority_fields(depends_on, weight, exclusive=False):
    """The 5 octets of a PRIORITY frame or a HEADERS priority block; weight on its 1-256 scale."""
    return struct.pack(">IB", depends_on | (0x80000000 if exclusive else 0), weight - 1)


def priority(stream, depends_on=0, weight=16, exclusive=False):
    return frame(PRIORITY, 0, stream, priority_fields(depends_on, weight, exclusive))


def _padded(flags, body, pad):
    if pad is None:
        return flags, body
    return flags | PADDED, bytes([pad]) + body + b"\0" * pad


def data(stream, payload, end_stream=False, pad=None):
    flags, body = _padded(END_STREAM if end_stream else 0, payload, pad)
    return frame(DATA, flags, stream, body)


def headers(stream, block, end_stream=False, end_headers=True, pad=None, prio=None):
    """HEADERS carrying an encoded block; `prio` is (depends_on, weight, exclusive)."""
    flags = (END_STREAM if end_stream else 0) | (END_HEADERS if end_headers else 0)
    if prio is not None:
        flags |= PRIORITY_FLAG
        block = priority_fields(*prio) + block
    flags, body = _padded(flags, block, pad)
    return frame(HEADERS, flags, stream, body)


def continuation(stream, block, end_headers=True):
    return frame(CONTINUATION, END_HEADERS if end_headers else 0, stream, block)


# ---------------------------------------------------------------------------------------------
# Frames received


class Received:
    """One frame from the server: raw fields, the hyperframe parse and a compact description."""

    def __init__(self, ftype, flags, stream, payload):
        self.type, self.flags, self.stream, self.payload = ftype, flags, stream, payload
        self.length = len(payload)
        self.headers = None     # decoded fields, on the HEADERS frame that starts a block
        self.block = None       # the whole encoded block, likewise
        self.parsed = None
        self.at = time.monotonic()
        self.desc = self._describe()

    def _describe(self):
        name = TYPE_NAMES[self.type] if self.type < len(TYPE_NAMES) else f"FRAME_0x{self.type:x}"
        try:
            f, _ = hf.Frame.parse_frame_header(memoryview(frame(self.type, self.flags, self.stream)[:9]))
            f.parse_body(memoryview(self.payload))
            self.parsed = f
        except Exception as e:      # the server sent something no client would accept
            return f"MALFORMED {name} {self.stream} len={self.length} ({type(e).__name__})"
        f = self.parsed
        end = " END_STREAM" if "END_STREAM" in f.flags else ""
        if self.type == DATA:
            return f"DATA {self.stream} {len(f.data)}{end}" + (" PADDED" if "PADDED" in f.flags else "")
        if self.type == HEADERS:
            return f"HEADERS {self.stream}{end}" + ("" if "END_HEADERS" in f.flags else " CONTINUED")
        if self.type == CONTINUATION:
            return f"CONTINUATION {self.stream}" + (" END_HEADERS" if "END_HEADERS" in f.flags else "")
        if self.type == SETTINGS:
            return "SETTINGS ACK" if "ACK" in f.flags else "SETTINGS"
        if self.type == WINDOW_UPDATE:
            return f"WINDOW_UPDATE {self.stream} {f.window_increment}"
        if self.type == RST_STREAM:
            return f"RST_STREAM {self.stream} {error_name(f.error_code)}"
        if self.type == GOAWAY:
            text = f"GOAWAY last={f.last_stream_id} {error_name(f.error_code)}"
            return text + (f" {f.additional_data!r}" if f.additional_data else "")
        if self.type == PING:
            return ("PING ACK " if "ACK" in f.flags else "PING ") + f.opaque_data.hex()
        return f"{name} {self.stream}"

    def settings_list(self):
        """SETTINGS payload as (identifier, value) pairs in the order sent."""
        return [struct.unpack(">HI", self.payload[i:i + 6]) for i in range(0, len(self.payload), 6)]

    def __repr__(self):
        return self.desc


def descs(frames):
    return [f.desc for f in frames]


def data_bytes(frames, stream=None):
    return sum(len(f.parsed.data) for f in frames
               if f.type == DATA and f.parsed is not None and stream in (None, f.stream))


# ---------------------------------------------------------------------------------------------
# The connection


class Client:
    """An HTTP/2 client connection over TLS with ALPN "h2" and no certificate check."""

    def __init__(self, port, host="127.0.0.1", ctx=None, timeout=IO_TIMEOUT, rcvbuf=None):
        if ctx is None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_alpn_protocols(["h2"])
        self.port = port
        self.timeout = timeout
        raw = tcp_connect(port, host, timeout, rcvbuf)
        try:
            self.sock = ctx.wrap_socket(raw, server_hostname=host)
        except Exception:
            raw.close()
            raise
        host_, port_ = self.sock.getsockname()[:2]
        self.address = f"[{host_}]:{port_}" if ":" in host_ else f"{host_}:{port_}"
        self.buf = bytearray()
        self.eof = False
        self.eof_at = None
        self.received = []
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self._block = None          # (first HEADERS frame, bytes so far) while a block is open
        self.server_settings = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    @property
    def in_block(self):
        """A header block from the server has begun and not yet ended."""
        return self._block is not None

    @property
    def alpn(self):
        return self.sock.selected_alpn_protocol()

    # --- sending
    def send(self, *chunks, tolerate_close=False):
        """Sends frames (bytes); with tolerate_close a connection the server ended is not an error."""
        try:
            self.sock.sendall(b"".join(chunks))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            if not tolerate_close:
                raise

    def block(self, fields, huffman=True):
        """Encodes a header block with this connection's encoder (its dynamic table included)."""
        return self.encoder.encode([(n.encode() if isinstance(n, str) else n,
                                     v.encode() if isinstance(v, str) else v) for n, v in fields],
                                   huffman=huffman)

    def request_fields(self, path, method="GET", extra=()):
        return [(":method", method), (":scheme", "https"), (":authority", f"localhost:{self.port}"),
                (":path", path), *extra]

    def request(self, stream, path, method="GET", extra=(), end_stream=True, **kw):
        """A HEADERS frame for a request, encoded now (so the order of encoding is the order sent)."""
        return headers(stream, self.block(self.request_fields(path, method, extra)), end_stream, **kw)

    # --- receiving
    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            raise TimeoutError from None
        except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError, BrokenPipeError):
            chunk = b""
        except ssl.SSLError as e:   # a record cut short by the close shows up as a TLS error
            if "EOF" not in str(e) and "UNEXPECTED" not in str(e).upper():
                raise
            chunk = b""
        if not chunk:
            self.eof = True
            self.eof_at = time.monotonic()
        self.buf += chunk

    def read_frame(self, timeout=None):
        """The next frame, or None at end of input; raises TimeoutError when none arrives in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    head, payload = bytes(self.buf[:9]), bytes(self.buf[9:9 + length])
                    del self.buf[:9 + length]
                    f = Received(head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7fffffff, payload)
                    self._track_block(f)
                    self.received.append(f)
                    assert len(self.received) <= MAX_FRAMES, "more frames than any test expects"
                    return f
            if self.eof:
                return None
            self._fill(deadline)

    def _track_block(self, f):
        if f.type == HEADERS and f.parsed is not None:
            self._block = (f, bytearray(f.parsed.data))
        elif f.type == CONTINUATION and self._block is not None:
            self._block[1].extend(f.payload)
        else:
            return
        if f.flags & END_HEADERS:
            first, block = self._block
            self._block = None
            first.block = bytes(block)
            first.headers = self.decoder.decode(first.block)

    def read_until(self, predicate, timeout=None):
        """Frames up to and including the first one for which predicate holds, or up to end of
        input. Fails with the frames seen when neither happens in time."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        got = []
        while True:
            try:
                f = self.read_frame(max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                raise AssertionError(f"timed out waiting; frames so far: {descs(got)}") from None
            if f is None:
                return got
            got.append(f)
            if predicate(f):
                return got

    def read_for(self, seconds):
        """Every frame arriving within the time given (stops early at end of input)."""
        deadline = time.monotonic() + seconds
        got = []
        while True:
            try:
                f = self.read_frame(max(0.0, deadline - time.monotonic()))
            except TimeoutError:
                return got
            if f is None:
                return got
            got.append(f)

    def read_to_eof(self, timeout=None):
        """Frames until the server closes; fails when it does not within the time."""
        got = self.read_until(lambda f: False, timeout)
        assert self.eof, f"connection still open; frames: {descs(got)}"
        return got

    def read_data(self, stream, count, timeout=None):
        """Frames until `count` DATA bytes of the stream have arrived (or its END_STREAM)."""
        got = []
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while data_bytes(got, stream) < count:
            more = self.read_until(lambda f: f.type == DATA and stream in (None, f.stream),
                                   max(0.0, deadline - time.monotonic()))
            got += more
            if not more or self.eof or more[-1].flags & END_STREAM:
                break
        return got

    def skim(self, timeout=None, limit=64 << 20):
        """Reads to end of input without keeping frames; returns {type: count}. For floods."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        counts, total = {}, 0
        while total < limit:
            while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
                n = 9 + int.from_bytes(self.buf[:3], "big")
                counts[self.buf[3]] = counts.get(self.buf[3], 0) + 1
                total += n
                del self.buf[:n]
            if self.eof:
                return counts
            self._fill(deadline)
        raise AssertionError(f"more than {limit} bytes without end of input: {counts}")

    # --- exchanges
    def start(self, *pairs, ack=True):
        """Reads the server's SETTINGS, sends the preface and SETTINGS (and the ACK), and reads up
        to the server's WINDOW_UPDATE and its ACK of our SETTINGS. Returns those frames."""
        first = self.read_frame()
        assert first is not None and first.desc == "SETTINGS", f"first frame {first}"
        self.server_settings = first
        self.send(PREFACE, settings(*pairs), settings(ack=True) if ack else b"")
        got = [first]
        for _ in range(10):
            if {"SETTINGS ACK", "WINDOW_UPDATE 0 983041"} <= set(descs(got)):
                return got
            f = self.read_frame()
            assert f is not None, f"closed during the start; frames: {descs(got)}"
            got.append(f)
        raise AssertionError(f"start did not complete; frames: {descs(got)}")

    def sync(self, linger=0.2, timeout=None):
        """Sends a PING and reads until its ACK (or end of input), then `linger` seconds more for
        frames that the scheduler put behind it. Returns the frames without that ACK."""
        token = struct.pack(">d", time.monotonic())
        self.send(ping(token), tolerate_close=True)
        got = self.read_until(lambda f: f.type == PING and f.flags & ACK and f.payload == token, timeout)
        acked = bool(got) and got[-1].type == PING and got[-1].payload == token
        if acked:
            got.pop()
        got += self.read_for(linger)
        return got

    def exchange(self, *chunks, linger=0.2, timeout=None):
        """Sends frames and returns the answer: everything up to a PING ACK sent behind them, or,
        when that never comes, up to end of input. Sets self.eof accordingly."""
        self.send(*chunks, tolerate_close=True)
        return self.sync(linger, timeout)


def header_value(fields, name):
    values = [v for n, v in fields if n == name]
    assert len(values) <= 1, f"{name} sent {len(values)} times"
    return values[0] if values else None
