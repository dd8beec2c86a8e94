"""Request bodies the handler leaves unread: read and dropped to keep the connection, or the
connection half-closed, held half a second and closed, whatever the client does meanwhile."""

import socket
import time

import pytest

from conftest import Conn, tls_connect

FILES = {"hello.txt": "hello\n"}


def post(length, *fields):
    return (f"POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: {length}\r\n" +
            "".join(f + "\r\n" for f in fields) + "\r\n").encode()


def tcp_end(c):
    """Waits for the TCP connection under TLS to end: a FIN, or a reset when the server closed
    with the client's bytes still unread."""
    try:
        assert socket.socket.recv(c.sock, 1) == b""
    except ConnectionResetError:
        pass


# head, body bytes the client sends, and whether the connection is reused
CASES = [
    pytest.param(post(100_000), 100_000, True, id="100 kB body read and dropped"),
    pytest.param(post(262_143), 262_143, True, id="one byte under the limit"),
    pytest.param(post(262_144), 0, False, id="declared rest at the limit, nothing sent"),
    pytest.param(post(1_000_000), 0, False, id="declared rest far over the limit"),
    pytest.param(post(400_000), 300_000, False, id="more than the limit left to drop"),
    pytest.param(post(10, "Expect: 100-continue"), 0, False, id="waiting for 100 Continue"),
]


@pytest.mark.parametrize("head, sent, reused", CASES)
def test_unread_body(server, head, sent, reused):
    srv = server.start(FILES)
    with Conn(tls_connect(srv.port)) as c:
        c.send(head + b"x" * sent)
        got = c.read_reply()
        assert got.body == b"hello\n"
        if reused:
            assert got.header("Connection") is None
            c.send(b"GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n")
            assert c.read_reply().body == b"hello\n"
            return
        assert got.header("Connection") == "close"
        # The client sends nothing more (or, for the long body, stops half-way): the server
        # still ends the connection, after its half-second pause.
        replied = time.monotonic()
        assert c.closed_by_server()    # close_notify at once
        tcp_end(c)
        assert 0.4 < time.monotonic() - replied < 2.0
    # The server is healthy afterwards.
    with Conn(tls_connect(srv.port)) as c:
        c.send(b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert c.read_reply().body == b"hello\n"


CHUNKED = b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"


# body bytes after the head, and whether the client then ends its side
@pytest.mark.parametrize("head, sent, end", [
    pytest.param(CHUNKED, b"zz\r\n", False, id="chunk size not hexadecimal"),
    pytest.param(CHUNKED, b"3\r\nabcX", False, id="chunk data without its line end"),
    pytest.param(post(100), b"x" * 10, True, id="input ends inside a declared length"),
])
def test_body_that_fails_to_read_closes_at_once(server, head, sent, end):
    # Nothing more of such a body can be read, so there is nothing to wait for: the reply, then
    # the close without the pause that an unfinished body gets.
    srv = server.start(FILES)
    with Conn(tls_connect(srv.port)) as c:
        c.send(head + sent)
        if end:
            socket.socket.shutdown(c.sock, socket.SHUT_WR)
        got = c.read_reply()
        replied = time.monotonic()
        assert (got.body, got.header("Connection")) == (b"hello\n", "close")
        assert c.closed_by_server()
        tcp_end(c)
        assert time.monotonic() - replied < 0.3


def test_body_read_by_the_server_is_asked_for_with_100_continue(server):
    # OPTIONS * reads what the request declares; a client that announced the body with
    # "Expect: 100-continue" sends it only once asked.
    srv = server.start(FILES)
    with Conn(tls_connect(srv.port)) as c:
        c.sock.settimeout(3)
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")
        assert c.read_until(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
        c.send(b"x" * 10)
        got = c.read_reply("OPTIONS")
        assert (got.status, got.header("Connection")) == (200, None)
        c.send(b"GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n")
        assert c.read_reply().body == b"hello\n"
