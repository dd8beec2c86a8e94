"""Hostile HTTP/2 clients against the real binary, while its resident memory is watched.

Each attack runs against a fresh server warmed up with a few ordinary exchanges. A thread samples
VmRSS from /proc during the attack (and the kernel's own peak, reset at its start); the growth
over the warmed-up baseline must stay far below what the attack sends or asks for. Meanwhile
other connections keep fetching a small file, each within a few seconds.
"""

import os
import ssl
import threading
import time

import pytest

import h2raw as h
from h2raw import (DATA, END_STREAM, GOAWAY, HEADERS, INITIAL_WINDOW_SIZE, RST_STREAM, Client, continuation, headers,
                   ping, rst_stream, settings, window_update)

MIB = 1 << 20
MAX_WINDOW = 2 ** 31 - 1
HELLO = b"hello, world\n"
LARGE = bytes(range(251)) * (4 * MIB // 251)
FILES = {"hello.txt": HELLO, "large.bin": LARGE}

# Liveness bound for one fetch on a fresh connection while an attack runs.
PROBE_LIMIT = 5.0
# How long an attack goes on at most; the tests stay well inside 15 s with start and checks.
ATTACK_SECONDS = 6.0

# Under AddressSanitizer freed blocks sit in a quarantine (256 MiB by default) before reuse, so
# the resident set would follow the allocation volume even without a leak. A small quarantine
# keeps the figures about what the server holds.
SERVER_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [
    os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1", "thread_local_quarantine_size_kb=64"]))}

RETAINED_HEADER_BUDGET = 8 * MIB     # request header bytes the handlers of a connection may hold


# ---------------------------------------------------------------------------------------------
# Memory


def _status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


class Memory:
    """The server's resident set: the baseline when made, the peak while the `with` block runs."""

    def __init__(self, srv, name):
        self.pid = srv.pid
        self.name = name
        self.asan = sanitized(self.pid)
        self.baseline = _status_kib(self.pid, "VmRSS")
        assert self.baseline, f"no VmRSS for {self.pid}"
        self.peak = self.baseline
        self.hwm_reset = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.wait(0.005):
            rss = _status_kib(self.pid, "VmRSS")
            if rss is None:
                return
            self.peak = max(self.peak, rss)

    def __enter__(self):
        # Resetting the kernel's high-water mark catches a spike between two samples.
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
            self.hwm_reset = True
        except OSError:
            pass
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        for field in ("VmRSS",) + (("VmHWM",) if self.hwm_reset else ()):
            self.peak = max(self.peak, _status_kib(self.pid, field) or 0)
        print(f"{self.name}: baseline {self.baseline / MIB:.1f} MiB, peak {self.peak / MIB:.1f} MiB"
              f"{' (asan)' if self.asan else ''}")

    def check(self, limit_mib):
        """Growth must stay below the limit; sanitizer builds get twice as much for their redzones."""
        limit = limit_mib * MIB * (2 if self.asan else 1)
        growth = self.peak - self.baseline
        assert growth < limit, (f"{self.name}: resident set grew {growth / MIB:.1f} MiB (baseline "
                                f"{self.baseline / MIB:.1f}, peak {self.peak / MIB:.1f}), limit {limit / MIB:.0f}")


# ---------------------------------------------------------------------------------------------
# Other connections


def fetch_hello(port):
    """GET /hello.txt on a fresh connection; fails unless it is served whole within PROBE_LIMIT."""
    started = time.monotonic()
    with Client(port, timeout=PROBE_LIMIT) as c:
        c.start()
        c.send(c.request(1, "/hello.txt"))
        got = c.read_until(lambda f: f.stream == 1 and (f.type == RST_STREAM or f.type == DATA and
                                                        f.flags & END_STREAM),
                           max(0.0, PROBE_LIMIT - (time.monotonic() - started)))
    body = b"".join(f.parsed.data for f in got if f.type == DATA and f.stream == 1)
    assert body == HELLO, h.descs(got)
    elapsed = time.monotonic() - started
    assert elapsed < PROBE_LIMIT, f"GET took {elapsed:.1f} s"
    return elapsed


class Probing:
    """Fetches on fresh connections, one after another, while the `with` block runs; at least once."""

    def __init__(self, srv):
        self.port = srv.port
        self.done = 0
        self.slowest = 0.0
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.slowest = max(self.slowest, fetch_hello(self.port))
            except BaseException as e:      # reported on the test's thread
                self.error = e
                return
            self.done += 1
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, exc_type, *exc):
        self._stop.set()
        self._thread.join(3 * PROBE_LIMIT)
        if exc_type is not None:
            return
        if self.error is not None:
            raise AssertionError(f"another connection was not served: {self.error!r}") from self.error
        if self.done == 0:
            self.slowest = fetch_hello(self.port)
        print(f"meanwhile {self.done} fetches on other connections, the slowest {self.slowest:.2f} s")


# ---------------------------------------------------------------------------------------------
# Helpers


def hpack_int(value, prefix_bits, flags=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([flags | value])
    out, value = [flags | limit], value - limit
    while value >= 128:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    return bytes(out + [value])


def hpack_str(s):
    s = s.encode() if isinstance(s, str) else s
    return hpack_int(len(s), 7) + s


def literal(name, value, indexing=False):
    """A literal field with a new name; only with `indexing` does it enter the server's table."""
    return (b"\x40" if indexing else b"\x00") + hpack_str(name) + hpack_str(value)


def plain_request(path, port):
    """GET `path` from static entries and literals that leave the server's table alone."""
    return b"\x82\x87" + hpack_int(4, 4) + hpack_str(path) + hpack_int(1, 4) + hpack_str(f"localhost:{port}")


def connect(srv, *pairs, **kw):
    c = Client(srv.port, **kw)
    c.start(*pairs)
    return c


def blast(c, payload):
    """Sends without reading; False once the server ended the connection or stopped reading."""
    try:
        c.sock.sendall(payload)
        return True
    except (OSError, ssl.SSLError):
        return False


def drain(c):
    """The frames the server has sent so far, taken without waiting."""
    c.sock.settimeout(0.0)
    try:
        for _ in range(64):
            try:
                chunk = c.sock.recv(1 << 20)
            except (ssl.SSLWantReadError, BlockingIOError):
                break
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                c.eof = True
                break
            c.buf += chunk
    finally:
        c.sock.settimeout(c.timeout)
    frames = []
    while True:
        try:
            f = c.read_frame(0)
        except TimeoutError:
            break
        if f is None:
            break
        frames.append(f)
    c.received.clear()
    return frames


def keep_up(c):
    """Waits for the answer to a PING: an attack paced by this stays at most one burst ahead of a
    slow server, so the time bound means as much under a sanitizer or a loaded machine."""
    got = c.sync(linger=0, timeout=PROBE_LIMIT)
    c.received.clear()
    return got


def unsent(c):
    """The bytes the server's socket holds for this client, from the kernel's table."""
    client_port = c.sock.getsockname()[1]
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            if int(f[1].rsplit(":", 1)[1], 16) == c.port and int(f[2].rsplit(":", 1)[1], 16) == client_port:
                return int(f[4].split(":")[0], 16)
    return 0


def goaway_code(frames):
    codes = [h.error_name(f.parsed.error_code) for f in frames if f.type == GOAWAY]
    return codes[0] if codes else None


@pytest.fixture
def srv(server):
    """A server that has served a few fetches and one large file, so its pools and arenas exist."""
    s = server.start(FILES, env=SERVER_ENV)
    for _ in range(3):
        fetch_hello(s.port)
    with connect(s, (INITIAL_WINDOW_SIZE, MAX_WINDOW)) as c:
        c.send(window_update(0, MAX_WINDOW - 65535), c.request(1, "/large.bin"))
        got = c.read_until(lambda f: f.stream == 1 and f.type == DATA and f.flags & END_STREAM, 10)
        assert h.data_bytes(got, 1) == len(LARGE)
    time.sleep(0.2)
    return s


# ---------------------------------------------------------------------------------------------
# Attacks


def test_rapid_reset(srv):
    """Streams for a large file, each cancelled right after it opens, 2000 between PINGs. The
    server may end a connection with ENHANCE_YOUR_CALM, never otherwise; the attack then goes on
    with another."""
    streams_wanted, burst = 50000, 2000
    block = plain_request("/large.bin", srv.port)
    sent, connections = 0, 0
    with Memory(srv, "rapid reset") as mem, Probing(srv):
        deadline = time.monotonic() + ATTACK_SECONDS
        while sent < streams_wanted and time.monotonic() < deadline:
            c = connect(srv)
            connections += 1
            c.send(window_update(0, MAX_WINDOW - 65535))
            stream, code = 1, None
            with c:
                while sent < streams_wanted and time.monotonic() < deadline and code is None and not c.eof:
                    chunk = []
                    for _ in range(burst):
                        chunk += [headers(stream, block, end_stream=True), rst_stream(stream, "CANCEL")]
                        stream += 2
                    if not blast(c, b"".join(chunk)):
                        code = goaway_code(c.read_to_eof(PROBE_LIMIT))
                        break
                    sent += burst
                    code = goaway_code(keep_up(c))
                if code is None:
                    # Still open: it must serve like any other.
                    assert not c.eof, "connection closed without GOAWAY"
                    c.send(c.request(stream, "/hello.txt"))
                    got = c.read_until(lambda f: f.stream == stream and f.type == DATA and f.flags & END_STREAM,
                                       PROBE_LIMIT)
                    assert h.data_bytes(got, stream) == len(HELLO)
                else:
                    assert code == "ENHANCE_YOUR_CALM"
    print(f"rapid reset: {sent} streams on {connections} connections")
    mem.check(16)


# A header block that never ends: what its HEADERS carries past the request fields, and a burst
# of the 16 KiB fragments that follow, sent again and again. Whether a block cut after a burst
# is whole.
def _small_literals():
    field = literal("x-c", "v" * 100)
    return b"", [field * (16384 // len(field))] * 64, True


def _long_literals():
    # Literals just under the server's string limit, cut at fragment bounds.
    unit = literal("x-l", b"v" * (64 * 16384 - 9))
    assert len(unit) == 64 * 16384
    return b"", [unit[i:i + 16384] for i in range(0, len(unit), 16384)], True


def _endless_literal():
    # A literal announced as 1 GiB long, whose bytes keep coming.
    return b"\x00" + hpack_str("x-e") + hpack_int(1 << 30, 7), [b"e" * 16384] * 64, False


@pytest.mark.parametrize("fragments", [_small_literals, _long_literals, _endless_literal],
                         ids=["small literals", "1 MiB literals", "endless literal"])
def test_continuation_flood(srv, fragments):
    """A header block that goes on and on. The server may end the connection with a GOAWAY, or
    keep it and, once the block ends, answer it with 431; it must not hold what was sent."""
    volume = 200 * MIB
    first, rest, whole = fragments()
    burst = b"".join(continuation(1, f, end_headers=False) for f in rest)
    sent, code, cut_off = 0, None, False
    with connect(srv, timeout=PROBE_LIMIT) as c:
        with Memory(srv, f"continuation flood ({fragments.__name__})") as mem, Probing(srv):
            c.send(headers(1, plain_request("/hello.txt", srv.port) + first, end_stream=True, end_headers=False))
            deadline = time.monotonic() + ATTACK_SECONDS
            while sent < volume and time.monotonic() < deadline and code is None and not c.eof:
                if not blast(c, burst):
                    cut_off = True
                    break
                sent += len(burst)
                code = goaway_code(drain(c))
            if code is None and (cut_off or c.eof):
                code = goaway_code(c.read_to_eof(PROBE_LIMIT))
            flood_code = code
            if code is None and not c.eof:
                c.send(continuation(1, b"", end_headers=True), tolerate_close=True)
                got = c.read_until(lambda f: f.type == GOAWAY or f.stream == 1 and f.type == DATA and
                                   f.flags & END_STREAM)
                code = goaway_code(got)
                if whole:
                    assert code is None, f"a whole block was answered with GOAWAY {code}"
                    reply = next(f.headers for f in got if f.type == HEADERS and f.stream == 1)
                    assert h.header_value(reply, ":status") == "431"
                else:
                    assert code == "COMPRESSION_ERROR"
        print(f"continuation flood: {sent / MIB:.0f} MiB sent, GOAWAY during it: {flood_code}")
        if code is not None:
            assert code != "NO_ERROR"
            c.read_to_eof(PROBE_LIMIT)
    mem.check(16)


def test_hpack_bomb(srv):
    """One 4000-byte table entry, then blocks that name it 250 times (1 MiB decoded from 300
    bytes), on streams whose replies cannot move. Past its header budget the server refuses
    new streams, each with REFUSED_STREAM, and keeps the connection."""
    port = srv.port
    name, value = "x-bomb", "a" * 4000
    cost = len(name) + len(value) + 32
    bomb = plain_request("/hello.txt", port) + b"\xbe" * 250      # index 62: the newest entry
    sent, accepted, refused, other = 0, 0, 0, []
    with connect(srv, (INITIAL_WINDOW_SIZE, 0), timeout=PROBE_LIMIT) as c:
        with Memory(srv, "hpack bomb") as mem, Probing(srv):
            c.send(headers(1, plain_request("/hello.txt", port) + literal(name, value, indexing=True),
                           end_stream=True))
            stream = 3
            deadline = time.monotonic() + ATTACK_SECONDS
            while stream < 4001 and time.monotonic() < deadline and not c.eof:
                frames = [headers(s, bomb, end_stream=True) for s in range(stream, stream + 200, 2)]
                stream += 200
                assert blast(c, b"".join(frames)), "the connection ended"
                sent += len(frames)
                for f in keep_up(c):
                    if f.type == HEADERS and f.stream > 1:
                        accepted += 1
                    elif f.type == RST_STREAM and h.error_name(f.parsed.error_code) == "REFUSED_STREAM":
                        refused += 1
                    elif f.stream != 1:
                        other.append(f.desc)
        print(f"hpack bomb: {sent} blocks ({sent * 250 * cost / MIB:.0f} MiB decoded), {accepted} accepted")
        assert not c.eof and other == []
        assert accepted + refused == sent
        assert 1 <= accepted <= RETAINED_HEADER_BUDGET // (250 * cost)
    mem.check(32)


@pytest.mark.parametrize("kind", ["SETTINGS", "PING"])
def test_control_flood_from_a_client_that_never_reads(srv, kind):
    """Each frame asks for an answer that the client never takes: the server must close rather
    than queue them without bound. Two large replies fill the server's socket first, so that
    every answer has to wait in the server."""
    burst = (settings() if kind == "SETTINGS" else ping(b"floodfld")) * 10000
    with connect(srv, (INITIAL_WINDOW_SIZE, MAX_WINDOW), rcvbuf=4096, timeout=PROBE_LIMIT) as c:
        block = plain_request("/large.bin", srv.port)
        c.send(window_update(0, MAX_WINDOW - 65535), headers(1, block, end_stream=True),
               headers(3, block, end_stream=True))
        held, deadline = [], time.monotonic() + PROBE_LIMIT
        while time.monotonic() < deadline and not (len(held) > 2 and held[-1] == held[-3] > 0):
            time.sleep(0.05)
            held.append(unsent(c))
        with Memory(srv, f"{kind} flood") as mem, Probing(srv):
            deadline = time.monotonic() + ATTACK_SECONDS
            sent = 0
            while sent < 600000 and time.monotonic() < deadline and blast(c, burst):
                sent += 10000
            try:
                counts = c.skim(timeout=PROBE_LIMIT)
            except TimeoutError:
                pytest.fail(f"the connection stayed open after {sent} frames")
        print(f"control flood: socket held {held[-1]} bytes; {sent} sent, answers {counts}")
    mem.check(16)


@pytest.mark.parametrize("open_windows", [True, False], ids=["windows open", "windows shut"])
def test_client_that_never_reads_large_replies(srv, open_windows):
    """250 streams each asking for a 4 MiB file, and nothing read back: with the windows open the
    socket alone holds the server back, with them shut flow control does. Either way it holds
    a few buffers per stream, not the files."""
    pairs = [(INITIAL_WINDOW_SIZE, MAX_WINDOW)] if open_windows else []
    with connect(srv, *pairs, timeout=PROBE_LIMIT) as c:
        with Memory(srv, f"never reading ({'open' if open_windows else 'shut'})") as mem, Probing(srv):
            if open_windows:
                c.send(window_update(0, MAX_WINDOW - 65535))
            block = plain_request("/large.bin", srv.port)
            c.send(*[headers(2 * i + 1, block, end_stream=True) for i in range(250)])
            time.sleep(3)
            if open_windows:
                # The server wrote until its socket was full: only that holds it back.
                assert unsent(c) > MIB
    mem.check(32)
