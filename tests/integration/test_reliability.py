"""Behaviour under resource limits and under files that change while they are served: the
server keeps serving everyone else, never sends a wrong byte, and gives back what it took."""

import os
import re
import resource
import shutil
import socket
import threading
import time

import pytest

from conftest import FILES, IO_TIMEOUT, LOG_HEADER, Conn, get, tls_connect
import h2raw as h
from h2raw import DATA, END_STREAM, HEADERS, RST_STREAM

needs_prlimit = pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit from util-linux")


def descriptor_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        soft, hard = re.search(r"Max open files\s+(\d+)\s+(\d+)", f.read()).groups()
    return int(soft), int(hard)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.05)


@pytest.fixture
def many_descriptors():
    """Room in this process for thousands of client sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 8192:
        pytest.skip(f"the test needs 8192 descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192 if hard == resource.RLIM_INFINITY else hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@needs_prlimit
def test_soft_descriptor_limit_is_raised_to_the_hard_one(server):
    srv = server.start(FILES, wrapper=["prlimit", "--nofile=256:3000", "--"])
    assert open_files_limit(srv.pid) == (3000, 3000)
    assert get(srv.port, "/hello.txt").body == FILES["hello.txt"].encode()


ACCEPT_ERROR = re.compile("(?m)^" + LOG_HEADER + r"http: Accept error: accept tcp .*: too many open files; "
                          r"retrying in (\S+)$")


@needs_prlimit
@pytest.mark.parametrize("cpus", [None, "0"], ids=["accept thread", "one CPU: accepting in the worker"])
def test_thousands_of_held_connections_past_the_limit_then_recovery(server, many_descriptors, cpus):
    pin = ["taskset", "-c", cpus] if cpus else []
    srv = server.start(FILES, wrapper=[*pin, "prlimit", "--nofile=1024:1024", "--"])
    baseline = descriptor_count(srv.pid)
    since = srv.mark()
    clients = []
    try:
        # Connections that never start their handshake; those past the descriptor limit wait in
        # the listen queue or in their SYN, so the connects do not block.
        for _ in range(5000):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", srv.port))
            clients.append(s)
        srv.wait_log(ACCEPT_ERROR, since, timeout=20)
        held = descriptor_count(srv.pid)
        assert held > 900, held
        # While they hold, ordinary clients are not served, but the server lives.
        assert srv.proc.poll() is None
    finally:
        for s in clients:
            s.close()
    wait_until(lambda: descriptor_count(srv.pid) <= baseline, 30, f"descriptors back to {baseline}")
    for _ in range(3):
        assert get(srv.port, "/hello.txt").body == FILES["hello.txt"].encode()
    wait_until(lambda: descriptor_count(srv.pid) <= baseline, 10, f"descriptors back to {baseline}")


# ---------------------------------------------------------------------------------------------
# Files that change under a reply

PATTERN = bytes(range(251)) * 4   # a length prime to every buffer size: shifted bytes show
BIG = 64 << 20
CUT = 16 << 20


def pattern(size):
    reps = size // len(PATTERN) + 1
    return (PATTERN * reps)[:size]


def slow_h1(port, body_limit):
    """A connection whose small receive buffer keeps the server close behind the client."""
    c = Conn(tls_connect(port, rcvbuf=64 << 10))
    c.MAX_BYTES = body_limit + 4096
    return c


def body_of(frames, stream):
    return b"".join(f.parsed.data for f in frames if f.type == DATA and f.stream == stream)


@pytest.fixture
def big_file_server(server):
    srv = server.start(FILES)
    (srv.dir / "big.bin").write_bytes(pattern(BIG))
    return srv


def test_file_truncated_under_an_http1_reply_ends_it_short_and_closes(big_file_server):
    srv = big_file_server
    with slow_h1(srv.port, CUT) as c:
        c.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        head = c.read_until(b"\r\n\r\n").decode("latin-1")
        assert f"\r\nContent-Length: {BIG}\r\n" in head, head
        first = c.read_exact(1 << 20)
        os.truncate(srv.dir / "big.bin", CUT)
        rest = c.read_to_eof()
    body = first + rest
    # Everything up to the cut, exactly, then the end of the connection: never padding, never
    # bytes from elsewhere.
    assert len(body) == CUT
    assert body == pattern(CUT)
    assert get(srv.port, "/hello.txt").body == FILES["hello.txt"].encode()


def test_file_truncated_under_an_http2_reply_resets_the_stream(big_file_server):
    srv = big_file_server
    with h.Client(srv.port) as c:
        c.start()
        c.send(c.request(1, "/big.bin"))
        c.read_until(lambda f: f.type == HEADERS and f.stream == 1)
        # The stream's window (65535 bytes) holds the server back until the file is cut.
        first = c.read_for(0.5)
        os.truncate(srv.dir / "big.bin", CUT)
        c.send(h.window_update(0, (1 << 31) - 1 - 65535), h.window_update(1, (1 << 31) - 1 - 65535))
        frames = first + c.read_until(lambda f: f.type == RST_STREAM and f.stream == 1, timeout=30)
        body = body_of(frames, 1)
        assert len(body) == CUT
        assert body == pattern(CUT)
        assert not any(f.type == DATA and f.flags & END_STREAM for f in frames)
        # The connection goes on.
        c.send(c.request(3, "/hello.txt"))
        more = c.read_until(lambda f: f.stream == 3 and f.type in (HEADERS, DATA) and f.flags & END_STREAM)
        assert body_of(more, 3) == FILES["hello.txt"].encode()


def test_file_replaced_during_a_reply_keeps_sending_the_old_content(big_file_server):
    srv = big_file_server
    replacement = srv.dir / "new.bin"
    replacement.write_bytes(b"\xff" * 1000)
    with slow_h1(srv.port, BIG) as c:
        c.send("GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        c.read_until(b"\r\n\r\n")
        first = c.read_exact(1 << 20)
        os.replace(replacement, srv.dir / "big.bin")
        rest = c.read_to_eof()
    assert first + rest == pattern(BIG)
    assert get(srv.port, "/big.bin").body == b"\xff" * 1000


def test_directory_removed_while_listed_or_between_requests(server):
    entries = {f"many/{i:05d}-{'n' * 40}.txt": "x" for i in range(3000)}
    srv = server.start({**FILES, **entries})
    results = []

    def fetch():
        results.append(get(srv.port, "/many/"))

    t = threading.Thread(target=fetch)
    t.start()
    shutil.rmtree(srv.dir / "many")
    t.join(IO_TIMEOUT * 2)
    reply = results[0]
    # Either the whole listing as it was read, or the directory is gone; never a broken reply.
    if reply.status == 200:
        assert reply.body.endswith(b"</pre>\n"), reply.body[-100:]
        assert int(reply.header("Content-Length") or len(reply.body)) == len(reply.body)
    else:
        assert reply.status in (404, 500), reply.status
    assert get(srv.port, "/many/").status == 404
    assert get(srv.port, "/hello.txt").body == FILES["hello.txt"].encode()


def test_file_made_unreadable_between_requests(server):
    srv = server.start(FILES, as_nobody=True)
    assert get(srv.port, "/b.txt").body == FILES["b.txt"].encode()
    (srv.dir / "b.txt").chmod(0)
    assert get(srv.port, "/b.txt").status == 403
    (srv.dir / "b.txt").chmod(0o644)
    assert get(srv.port, "/b.txt").body == FILES["b.txt"].encode()


# ---------------------------------------------------------------------------------------------
# Clients that never read

# Under AddressSanitizer freed blocks wait in a quarantine (256 MiB by default) before reuse;
# a small one keeps the figure about what is held, and redzones get twice the room.
QUARANTINE_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [
    os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1", "thread_local_quarantine_size_kb=64"]))}


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def test_clients_that_never_read_hold_bounded_memory_and_others_are_served(server, many_descriptors):
    srv = server.start(FILES, env=QUARANTINE_ENV)
    with open(srv.dir / "huge.bin", "wb") as f:
        f.truncate(100 << 20)
    # Warm the server up so that its arenas and thread stacks are counted in the baseline.
    for _ in range(20):
        get(srv.port, "/hello.txt")
    before = rss_kib(srv.pid)
    stalled = []
    try:
        for _ in range(200):
            s = tls_connect(srv.port)
            s.sendall(b"GET /huge.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            stalled.append(s)
        # Let every reply run into its client's full buffers.
        time.sleep(2)
        start = time.monotonic()
        for _ in range(20):
            assert get(srv.port, "/hello.txt").body == FILES["hello.txt"].encode()
        elapsed = time.monotonic() - start
        grown = rss_kib(srv.pid) - before
        # What a stalled reply holds is its buffers (well under 256 KiB); the kernel's socket
        # buffers are not in the process's memory.
        limit = 200 * 256 * (2 if sanitized(srv.pid) else 1)
        assert grown < limit, f"RSS grew by {grown} KiB for 200 stalled replies"
        assert elapsed < 5, f"20 small requests took {elapsed:.1f} s next to the stalled replies"
    finally:
        for s in stalled:
            s.close()
