"""Request bodies the handler leaves unread: read and dropped to keep the connection, or the
connection half-closed, held half a second and closed, whatever the client does meanwhile."""

import time

import pytest

from conftest import Conn, tls_connect

FILES = {"hello.txt": "hello\n"}


def post(length, *fields):
    return (f"POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: {length}\r\n" +
            "".join(f + "\r\n" for f in fields) + "\r\n").encode()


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
        assert c.closed_by_server()
        assert time.monotonic() - replied < 2.0
    # The server is healthy afterwards.
    with Conn(tls_connect(srv.port)) as c:
        c.send(b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        assert c.read_reply().body == b"hello\n"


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
