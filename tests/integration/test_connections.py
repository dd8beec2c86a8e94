"""Connections: address families, failed handshakes, plain HTTP on the TLS port, accept failures."""

import re
import shutil
import ssl

import pytest

from conftest import (FILES, LOG_HEADER, Conn, client_context, curl, ipv6_loopback_available, get,
                      tcp_connect, tls_connect)

HOSTS = [
    pytest.param("127.0.0.1", id="IPv4"),
    pytest.param("::1", id="IPv6", marks=pytest.mark.skipif(not ipv6_loopback_available(),
                                                             reason="host has no IPv6 loopback ::1")),
]


def client_address(sock):
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def handshake_error(address, text):
    return LOG_HEADER + re.escape(f"http: TLS handshake error from {address}: {text}") + "\n"


@pytest.mark.parametrize("host", HOSTS)
def test_both_address_families_are_served(served, keys, host):
    got = curl(served.port, "/hello.txt", host=host)
    assert (got.status, got.body) == (200, FILES["hello.txt"].encode())
    # The certificate presented is the one loaded, valid for this address.
    with tls_connect(served.port, host, ctx=client_context(keys.cert_file)) as s:
        assert s.version() in ("TLSv1.2", "TLSv1.3")


@pytest.mark.parametrize("host", HOSTS)
def test_client_closing_before_handshake_logs_eof(served, host):
    since = served.mark()
    idle = tcp_connect(served.port, host)
    address = client_address(idle)
    # A silent client keeps its connection and causes no log line while it waits.
    assert served.sync(since) == ""
    idle.close()
    served.wait_log(handshake_error(address, "EOF"), since)


@pytest.mark.parametrize("data", [
    "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "HEAD /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
    "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET /",                    # the five bytes decide, nothing after them is needed
])
def test_plain_http_request_gets_fixed_reply(served, data):
    since = served.mark()
    with Conn(tcp_connect(served.port)) as c:
        c.send(data)
        assert c.read_to_eof() == (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                                   b"Client sent an HTTP request to an HTTPS server.\n")
    assert served.sync(since) == ""


@pytest.mark.parametrize("data", [
    "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n",
    "get / HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET/x HTTP/1.1\r\nHost: x\r\n\r\n",
])
def test_other_plain_text_is_a_handshake_error(served, data):
    since = served.mark()
    with Conn(tcp_connect(served.port)) as c:
        address = client_address(c.sock)
        c.send(data)
        assert c.closed_by_server()     # no alert, no reply
    served.wait_log(handshake_error(address, "tls: first record does not look like a TLS handshake"),
                    since)


@pytest.mark.parametrize("notify", [True, False], ids=["close_notify", "bare close"])
@pytest.mark.parametrize("data", ["\n", "GET / HT", "GET /hello.txt HTTP/1.1\r\nHost: x\r\n"])
def test_client_leaving_inside_a_request_head_does_not_stop_the_server(served, data, notify):
    since = served.mark()
    for _ in range(5):      # a fault in the teardown of such a connection need not show the first time
        try:
            with tls_connect(served.port) as s:
                s.sendall(data.encode())
                if notify:
                    try:
                        s.unwrap()
                    except ssl.SSLError:
                        pass    # the server's 400 for a cut-off head may cross our close_notify
        except OSError as e:
            pytest.fail(f"canopy stopped answering ({e!r})\n{served.describe()}")
    assert "Serving file" not in served.sync(since)


def test_client_rejecting_the_certificate_is_logged(served):
    since = served.mark()
    raw = tcp_connect(served.port)
    address = client_address(raw)
    # No trust anchors at all: the client refuses the certificate with an unknown_ca alert.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    with pytest.raises(ssl.SSLCertVerificationError):
        ctx.wrap_socket(raw, server_hostname="localhost")
    raw.close()
    served.wait_log(handshake_error(address, "remote error: tls: unknown certificate authority"), since)


def test_unsupported_application_protocol_is_refused(served):
    since = served.mark()
    raw = tcp_connect(served.port)
    address = client_address(raw)
    with pytest.raises(ssl.SSLError, match="NO_APPLICATION_PROTOCOL|no application protocol"):
        with client_context(alpn=("spdy/3",), verify=False).wrap_socket(raw, server_hostname="localhost") as s:
            s.recv(1)       # in TLS 1.3 the refusal may arrive after the client's handshake is done
    raw.close()
    served.wait_log(handshake_error(address, "tls: client requested unsupported application protocols "
                                             "([spdy/3])"), since)


# Descriptor limit for the exhaustion test. Measured: an idle canopy holds 6 descriptors (the
# standard streams, the listener and its own) and each connection waiting in its handshake adds a
# few (4 in the first build). 64 lets it start, load the key pair and serve, and makes connections
# run out of descriptors after a dozen or so, well within the NOFILE + 16 the test opens.
NOFILE = 64
ACCEPT_ERROR = re.compile("(?m)^" + LOG_HEADER + r"http: Accept error: (.*); retrying in (\S+)$")
RAMP = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"]


def ramp_runs(waits):
    """The logged waits split into runs, each starting at 5ms."""
    runs = []
    for w in waits:
        if w == "5ms" or not runs:
            runs.append([])
        runs[-1].append(w)
    return runs


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit from util-linux")
def test_accept_retries_while_descriptors_are_exhausted(server):
    srv = server.start(FILES, wrapper=["prlimit", f"--nofile={NOFILE}:{NOFILE}", "--"])
    since = srv.mark()
    clients = []
    try:
        # Each silent client holds one of canopy's descriptors while its handshake waits; the ones
        # past the limit stay queued in the listen backlog.
        for _ in range(NOFILE + 16):
            try:
                clients.append(tcp_connect(srv.port))
            except OSError as e:
                pytest.fail(f"connect failed: {e}\n{srv.describe()}")
        # A descriptor that some thread holds only for a moment can let one accept through,
        # which restarts the ramp at 5ms: every run must follow the ramp, and one must reach 1s
        # and stay there.
        errors = srv.wait_log_all(ACCEPT_ERROR, len(RAMP), since, timeout=10)
        runs = ramp_runs([m.group(2) for m in errors])
        while len(runs[-1]) < len(RAMP):
            errors = srv.wait_log_all(ACCEPT_ERROR, len(errors) + 1, since, timeout=10)
            runs = ramp_runs([m.group(2) for m in errors])
            assert len(errors) < 4 * len(RAMP), runs
        for run in runs:
            assert run == RAMP[:len(run)] or run[:len(RAMP)] == RAMP and set(run[len(RAMP):]) <= {"1s"}, runs
        assert "too many open files" in errors[0].group(1).lower(), errors[0].group(0)

        # One descriptor freed: the next accept succeeds, and the failure after it waits 5ms again.
        first = clients.pop(0)
        address = client_address(first)
        first.close()
        eof = srv.wait_log(handshake_error(address, "EOF"), since)
        later = [m.group(2) for m in srv.wait_log_all(ACCEPT_ERROR, 3, eof.end(), timeout=10)]
        # A retry already due when the descriptor came free may fail once more at 1s.
        if later[0] == "1s":
            later.pop(0)
        assert later[:2] == ["5ms", "10ms"]
    finally:
        for c in clients:
            c.close()
    # With the clients gone the server is back to normal.
    assert get(srv.port, "/hello.txt").body == FILES["hello.txt"].encode()
