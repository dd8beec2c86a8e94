"""HTTP/1.x requests: file replies, missing files, the private key, OPTIONS * and keep-alive."""

import os
import socket
import ssl
import time

import pytest

from conftest import FILES, IMF_FIXDATE, IO_TIMEOUT, NOT_FOUND_BODY, Conn, Symlink, curl, get, tcp_connect, tls_connect


def content(name):
    c = FILES[name]
    return c.encode() if isinstance(c, str) else c


@pytest.mark.parametrize("name", ["hello.txt", "empty.txt", "blob.bin"])
def test_get_and_head_of_a_file(served, name):
    got = curl(served.port, "/" + name)
    assert got.status == 200
    assert got.body == content(name)
    assert got.header("Content-Length") == str(len(content(name)))
    assert IMF_FIXDATE.fullmatch(got.header("Date") or ""), got.header("Date")

    head = curl(served.port, "/" + name, head=True)
    assert head.status == 200
    assert head.header("Content-Length") == got.header("Content-Length")

    # curl cannot tell whether a HEAD reply carried a body; on a closing connection, nothing may
    # follow the header block.
    with Conn(tls_connect(served.port)) as c:
        c.send(f"HEAD /{name} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        raw = c.read_reply("HEAD")
        assert raw.status == 200
        assert raw.header("Content-Length") == got.header("Content-Length")
        assert c.closed_by_server()


@pytest.mark.parametrize("path", [
    "/missing.txt",
    "/docs/missing.txt",
    "/hello.txt/more",          # runs through a regular file
    "/key.pem",
    "/./key.pem",
    "/docs/../key.pem",
    "//key.pem",
    "/%6Bey.pem",               # decoded to /key.pem before lookup
    "/key.pem/",
    "/key-link.pem",            # another name for the same file
])
def test_missing_files_and_the_private_key_are_not_found(server, path):
    srv = server.start({**FILES, "key-link.pem": Symlink("key.pem")})
    got = curl(srv.port, path)
    assert (got.status, got.body) == (404, NOT_FOUND_BODY)
    assert got.header("Content-Type") == "text/plain; charset=utf-8"
    assert got.header("X-Content-Type-Options") == "nosniff"
    assert got.header("Content-Length") == str(len(NOT_FOUND_BODY))


def test_unreadable_file_is_forbidden(server):
    # Root reads any file, so the server runs as nobody for the refusal to happen.
    srv = server.start({"secret.txt": "no\n"}, as_nobody=True, modes={"secret.txt": 0o000})
    got = curl(srv.port, "/secret.txt")
    assert (got.status, got.body) == (403, b"403 Forbidden\n")
    assert got.header("Content-Type") == "text/plain; charset=utf-8"
    assert curl(srv.port, "/cert.pem").status == 200


def test_certificate_is_served_like_any_file(server, keys):
    srv = server.start()
    got = curl(srv.port, "/cert.pem")
    assert (got.status, got.body) == (200, keys.cert)


def test_options_star_is_answered_by_the_server(served):
    since = served.mark()
    with Conn(tls_connect(served.port)) as c:
        c.send("OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = c.read_reply("OPTIONS")
        assert (got.version, got.status) == ("HTTP/1.1", 200)
        assert got.header("Content-Length") == "0"
        assert IMF_FIXDATE.fullmatch(got.header("Date") or ""), got.header("Date")
        # The empty body is framed right: the connection carries on with the next request.
        c.send("GET /hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert c.read_reply().body == content("hello.txt")
    logged = served.sync(since)
    assert [line[20:] for line in logged.splitlines()] == ["Serving file: /hello.txt"]


def test_options_star_with_a_long_body_closes_after_a_pause(served):
    with Conn(tls_connect(served.port)) as c:
        c.send(b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" + b"x" * 5000)
        got = c.read_reply("OPTIONS")
        replied = time.monotonic()
        assert (got.status, got.header("Connection"), got.header("Content-Length")) == (200, "close", "0")
        assert c.closed_by_server()    # close_notify at once
        # The TCP close comes after a pause that lets a client still sending read the reply.
        assert socket.socket.recv(c.sock, 1) == b""
        assert 0.4 < time.monotonic() - replied < 2.0


def req(target, version="HTTP/1.1", *fields):
    return f"GET {target} {version}\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n"


# name, requests, sent in one write, expected (version, Connection field) per reply, closed after
KEEP_ALIVE_CASES = [
    pytest.param([req("/hello.txt", "HTTP/1.1", "Host: a"), req("/b.txt", "HTTP/1.1", "Host: a")], False,
                 [("HTTP/1.1", None), ("HTTP/1.1", None)], False, id="HTTP/1.1 two in turn"),
    pytest.param([req("/hello.txt", "HTTP/1.1", "Host: a"), req("/blob.bin", "HTTP/1.1", "Host: a"),
                  req("/b.txt", "HTTP/1.1", "Host: a")], True,
                 [("HTTP/1.1", None)] * 3, False, id="HTTP/1.1 pipelined"),
    pytest.param([req("/hello.txt", "HTTP/1.1", "Host: a", "Connection: close")], False,
                 [("HTTP/1.1", "close")], True, id="HTTP/1.1 asking to close"),
    pytest.param([req("/hello.txt", "HTTP/1.0")], False,
                 [("HTTP/1.0", None)], True, id="HTTP/1.0 closes"),
    pytest.param([req("/hello.txt", "HTTP/1.0", "Connection: keep-alive"), req("/b.txt", "HTTP/1.0")], False,
                 [("HTTP/1.0", "keep-alive"), ("HTTP/1.0", None)], True, id="HTTP/1.0 keep-alive"),
]


@pytest.mark.parametrize("requests, together, want, closed", KEEP_ALIVE_CASES)
def test_connection_reuse(served, requests, together, want, closed):
    with Conn(tls_connect(served.port)) as c:
        if together:
            c.send("".join(requests))
        for i, (text, (version, connection)) in enumerate(zip(requests, want)):
            if not together:
                c.send(text)
            got = c.read_reply()
            target = text.split(" ")[1]
            assert (got.version, got.status, got.reason) == (version, 200, "OK"), f"reply {i}"
            assert got.body == content(target[1:]), f"reply {i}"
            assert got.header("Connection") == connection, f"reply {i}"
        if closed:
            assert c.closed_by_server()
        else:
            c.send(req("/b.txt", "HTTP/1.1", "Host: a"))
            assert c.read_reply().body == content("b.txt")


POST_ONE = b"POST /hello.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx"
GET_ONE = b"GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n"
# bytes sent before the client ends its side (a TCP half-close), and the status lines of the
# replies that come before the server closes
END_OF_INPUT_CASES = [
    pytest.param(b"GET /hello.txt HTTP/1.0\r\nExpect: foo\r\n\r\n", ["HTTP/1.0 417 Expectation Failed"],
                 id="417 to HTTP/1.0"),
    pytest.param(b"GET /hello.txt HTTP/1.1\r\nHost: a\r\nExpect: foo\r\n\r\n", ["HTTP/1.1 417 Expectation Failed"],
                 id="417 to HTTP/1.1"),
    pytest.param(POST_ONE + b"\r\n", ["HTTP/1.1 200 OK"], id="line end after a POST body"),
    pytest.param(POST_ONE + b"\n\r\n\r", ["HTTP/1.1 200 OK"], id="four line-end bytes after a POST body"),
    pytest.param(POST_ONE + b"\r\n\r\n\r\n", ["HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"],
                 id="six line-end bytes after a POST body"),
    pytest.param(GET_ONE + b"\r\n", ["HTTP/1.1 200 OK", "HTTP/1.1 400 Bad Request"], id="line end after a GET"),
]


@pytest.mark.parametrize("sent, status_lines", END_OF_INPUT_CASES)
def test_replies_before_the_end_of_input(served, sent, status_lines):
    with Conn(tls_connect(served.port)) as c:
        c.send(sent)
        # The plain socket's shutdown: the TLS socket's own would stop decrypting what follows.
        socket.socket.shutdown(c.sock, socket.SHUT_WR)
        got = []
        for _ in range(len(status_lines) + 1):
            try:
                reply = c.read_reply()
            except EOFError:
                break
            got.append(f"{reply.version} {reply.status} {reply.reason}")
            if reply.status == 417:
                # The reply's own field first, then the ones the server adds to every reply.
                assert [n for n, _ in reply.headers] == ["Connection", "Date", "Content-Length"]
                assert (reply.header("Content-Length"), reply.header("Connection")) == ("0", "close")
        assert got == status_lines


class _BioTls:
    """TLS over memory buffers, so that the client can send its close_notify and go on reading
    (a TLS socket's own shutdown would wait for the server's and drop what comes first)."""

    def __init__(self, port):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
        self.raw = tcp_connect(port, "127.0.0.1", IO_TIMEOUT)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_hostname="localhost")
        for _ in range(100):
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._push()
                self._pull()
        self._push()

    def _push(self):
        if pending := self.out.read():
            self.raw.sendall(pending)

    def _pull(self):
        data = self.raw.recv(65536)
        if data:
            self.inc.write(data)
        else:
            self.inc.write_eof()

    def sendall(self, data):
        self.tls.write(data)
        self._push()

    def end_sending(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass
        self._push()
        self.raw.shutdown(socket.SHUT_WR)

    def recv(self, n):
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLZeroReturnError:
                return b""
            except ssl.SSLWantReadError:
                if self.inc.eof:
                    return b""
                self._pull()

    def close(self):
        self.raw.close()


@pytest.mark.parametrize("close_notify", [False, True], ids=["TCP half-close", "close_notify, then TCP half-close"])
def test_a_client_that_ends_its_side_still_gets_the_whole_body(server, close_notify):
    # Ending the sending side is not going away: a reply larger than the socket buffers goes
    # out whole, for as long as the client reads it.
    body = bytes(range(256)) * 4096    # 1 MiB
    srv = server.start({"big.bin": body})
    request = b"GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n"
    if close_notify:
        tls = _BioTls(srv.port)
        tls.sendall(request)
        tls.end_sending()
    else:
        tls = tls_connect(srv.port)
        tls.sendall(request)
        socket.socket.shutdown(tls, socket.SHUT_WR)
    with Conn(tls) as c:
        got = c.read_reply()
        assert (got.status, got.header("Content-Length")) == (200, str(len(body)))
        assert got.body == body
        assert c.closed_by_server()


def _listing_tree(count):
    return {f"dir/file-{i:04d}.txt": "x" for i in range(count)}


@pytest.mark.parametrize("count, framing", [(3, "length"), (200, "chunked")])
def test_listing_framing_follows_the_reply_buffer(server, count, framing):
    # A body that fits the 2048-byte reply buffer when the handler returns gets Content-Length;
    # a longer one is chunked on HTTP/1.1 and ends with the connection on HTTP/1.0.
    srv = server.start(_listing_tree(count))
    with Conn(tls_connect(srv.port)) as c:
        c.send(b"GET /dir/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        raw = c.read_to_eof()
    head, _, body = raw.partition(b"\r\n\r\n")
    fields = head.decode().lower()
    if framing == "length":
        assert "content-length: %d" % len(body) in fields and "transfer-encoding" not in fields
    else:
        assert "transfer-encoding: chunked" in fields and "content-length" not in fields
        assert body.endswith(b"\r\n0\r\n\r\n")
        # The page is written line by line: every chunk but the last is a full reply buffer.
        sizes = []
        while body:
            size, _, body = body.partition(b"\r\n")
            sizes.append(int(size, 16))
            body = body[sizes[-1] + 2:]
        assert sizes[-1] == 0 and 0 < sizes[-2] <= 2048 and set(sizes[:-2]) == {2048}, sizes
    with Conn(tls_connect(srv.port)) as c:
        c.send(b"GET /dir/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        reply = c.read_reply()
        assert reply.version == "HTTP/1.0" and reply.status == 200
        assert reply.header("Transfer-Encoding") is None
        assert reply.body.count(b"<a href=") == count
        if framing == "length":
            # Known length: the HTTP/1.0 client's keep-alive wish is granted.
            assert reply.header("Connection") == "keep-alive"
            c.send(b"GET /dir/ HTTP/1.0\r\n\r\n")
            assert c.read_reply().status == 200
        else:
            assert reply.header("Content-Length") is None and reply.header("Connection") is None
            assert c.closed_by_server()


def _descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def _content_length(c):
    """Reads a reply head; returns its status and Content-Length."""
    head = c.read_until(b"\r\n\r\n").decode("latin-1")
    status = int(head.split(" ", 2)[1])
    length = [line.split(":", 1)[1].strip() for line in head.split("\r\n")
              if line.lower().startswith("content-length:")]
    return status, int(length[0])


def test_client_leaving_mid_reply_releases_the_connection(server):
    # 8 MiB: far more than the socket buffers hold, so the reply is still going out when the
    # client leaves.
    srv = server.start({"big.bin": b"\0" * (8 << 20)})
    baseline = _descriptors(srv.pid)
    for _ in range(5):
        with Conn(tls_connect(srv.port)) as c:
            c.send("GET /big.bin HTTP/1.1\r\nHost: a\r\n\r\n")
            assert _content_length(c) == (200, 8 << 20)
            c.read_exact(1000)
        # closing with unread bytes resets the connection
    deadline = time.monotonic() + 5
    while _descriptors(srv.pid) > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _descriptors(srv.pid) == baseline
    assert get(srv.port, "/big.bin", method="HEAD").status == 200


def test_pipelined_request_read_while_a_reply_streams(served):
    # The second request arrives while the first, longer reply is still going out.
    with Conn(tls_connect(served.port)) as c:
        c.send(req("/blob.bin", "HTTP/1.1", "Host: a"))
        status, length = _content_length(c)
        c.send(req("/hello.txt", "HTTP/1.1", "Host: a"))
        assert status == 200
        assert c.read_exact(length) == content("blob.bin")
        assert c.read_reply().body == content("hello.txt")
