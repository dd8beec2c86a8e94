"""The TLS handshake policy: versions, suites, groups, signature schemes, ALPN, refusals with their
alerts and log lines, tickets and the records that follow, for RSA, ECDSA and Ed25519 keys.

Hand-made ClientHellos (tls_hello) show the server's choices in its first flight; openssl
s_client and Python's ssl module complete real handshakes where the choice is encrypted (TLS 1.3
CertificateVerify, tickets, record sizes).

Things OpenSSL 3.0 cannot do are left untested, each with a comment where it belongs.
"""

import hashlib
import hmac
import pathlib
import re
import socket
import ssl
import struct
import subprocess
import time

import pytest

import tls_hello as th
from conftest import LOG_HEADER, Conn, ServerFactory, tcp_connect, tls_connect
from tls_hello import (GREASE, P256, P384, P521, TLS10, TLS11, TLS12, TLS13, X448, X25519, FFDHE2048,
                       SSL30, client_hello, tls12_hello)

FILES = {
    "hello.txt": "hello, world\n",
    "big.bin": bytes(range(251)) * 800,         # 200800 bytes: past 131072, where records are full
}
GET_MISSING = b"GET /missing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
GET_BIG = b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"


def _cpu_flags():
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


# The suite order depends on the host: AES-first needs both AES and carry-less multiplication.
AES_HW = {"aes", "pclmulqdq"} <= _cpu_flags()


def aes_or(aes_choice, chacha_choice):
    """The suite a client whose first known suite is AES-GCM gets, on this host."""
    return aes_choice if AES_HW else chacha_choice


# ---------------------------------------------------------------------------------------------
# Servers, one per kind of key, shared by the module


KEY_ARGS = {
    "rsa2048": ["-newkey", "rsa:2048"],
    "rsa1024": ["-newkey", "rsa:1024"],
    "rsa512": ["-newkey", "rsa:512"],       # 64 bytes: below the PSS and the larger PKCS #1 needs
    "p256": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "p224": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-224"],     # signs nothing in TLS 1.3
    "ed25519": ["-newkey", "ed25519"],
}


@pytest.fixture(scope="session")
def key_pairs(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls-keys")
    pairs = {}
    for name, args in KEY_ARGS.items():
        subprocess.run(["openssl", "req", "-x509", *args, "-nodes", "-keyout", f"{name}.key",
                        "-out", f"{name}.crt", "-days", "30", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       cwd=d, check=True, capture_output=True, timeout=60)
        pairs[name] = {"cert.pem": (d / f"{name}.crt").read_bytes(),
                       "key.pem": (d / f"{name}.key").read_bytes()}
    return pairs


# Servers kept running at once: the ten ports are shared with whatever else runs on the host.
LIVE_SERVERS = 2


@pytest.fixture(scope="module")
def servers(keys, key_pairs):
    """servers(kind) is a running server with that key; the least recently used one is stopped
    when a further kind is needed."""
    factory = ServerFactory(keys)
    running = {}

    def get(kind):
        if kind in running:
            running[kind] = running.pop(kind)       # most recently used last
        else:
            while len(running) >= LIVE_SERVERS:
                old = running.pop(next(iter(running)))
                old.expect_exit = True
                old.stop()
            running[kind] = factory.start({**FILES, **key_pairs[kind]})
        return running[kind]

    yield get
    factory.close()


def handshake_error(address, text):
    return handshake_error_rx(address, re.escape(text))


def handshake_error_rx(address, rx):
    """The log line for a failed handshake; address None stands for any loopback client port."""
    client = r"127\.0\.0\.1:\d+" if address is None else re.escape(address)
    return LOG_HEADER + r"http: TLS handshake error from " + client + ": " + rx + "\n"


def logged_error(srv, address, since):
    """The text of the handshake error logged for the client address."""
    return srv.wait_log(handshake_error_rx(address, "(.*)"), since).group(1)


def refused(srv, hello, alert, text, size=16384):
    """Sends the hello; the server must answer with the fatal alert, log the text and close."""
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send(hello if isinstance(hello, bytes) else hello.records(size))
        flight = c.read_flight()
        got_alert = flight.alert
        closed = c.closed_by_server()
    assert (got_alert, logged_error(srv, c.address, since)) == ((2, th.CODE[alert]), text), flight.describe()
    assert closed, "connection left open after the alert"
    return flight


def accepted(srv, hello, size=16384):
    flight = th.exchange(srv.port, hello, size)
    assert flight.server_hello is not None and flight.alert is None, flight.describe()
    return flight


def hexlist(codes):
    return [f"{c:04x}" for c in codes]


NO_SUITE = "tls: no cipher suite supported by both client and server"
NO_CURVE = "tls: no ECDHE curve supported by both client and server"
NO_SCHEME = "tls: peer doesn't support any of the certificate's signature algorithms"
NO_NULL = "tls: client does not support uncompressed connections"
TLS13_COMPRESSION = "tls: TLS 1.3 client supports illegal compression methods"
BAD_SECOND_SHARE = "tls: client sent invalid key share in second ClientHello"
MODIFIED = "tls: client illegally modified second ClientHello"
UNEXPECTED = r"tls: received unexpected handshake message of type (.+) when waiting for (.+)"


# ---------------------------------------------------------------------------------------------
# Versions


@pytest.mark.parametrize("hello, listed", [
    (client_hello(versions=[TLS11, TLS10]), "[302 301]"),
    (client_hello(versions=[GREASE, TLS11]), "[a0a 302]"),
    (client_hello(versions=[]), "[]"),
    (tls12_hello(legacy_version=TLS11), "[302 301]"),          # no supported_versions: derived
    (tls12_hello(legacy_version=TLS10), "[301]"),
    (tls12_hello(legacy_version=SSL30), "[]"),
], ids=["1.1 and 1.0", "GREASE printed", "empty list", "legacy 1.1", "legacy 1.0", "legacy SSL 3.0"])
def test_old_versions_only_are_refused(servers, hello, listed):
    refused(servers("p256"), hello, "protocol_version",
            f"tls: client offered only unsupported versions: {listed}")


@pytest.mark.parametrize("flag, listed", [("-tls1_1", "[302 301]"), ("-tls1", "[301]")], ids=["1.1", "1.0"])
def test_openssl_client_limited_to_old_versions_is_refused(servers, flag, listed):
    srv = servers("rsa2048")
    since = srv.mark()
    got = th.s_client(srv.port, flag, "-cipher", "DEFAULT@SECLEVEL=0")
    assert got.alerts == ["fatal protocol_version"], got.output
    srv.wait_log(handshake_error(None, f"tls: client offered only unsupported versions: {listed}"), since)


@pytest.mark.parametrize("hello, version", [
    (client_hello(versions=[TLS13, TLS12]), TLS13),
    (client_hello(versions=[TLS12, TLS13]), TLS12),            # the client's order wins
    (client_hello(versions=[GREASE, TLS11, TLS12, TLS13]), TLS12),
    (client_hello(versions=[TLS13], legacy_version=TLS10), TLS13),    # legacy field ignored
    (client_hello(versions=[TLS12], legacy_version=TLS13), TLS12),
    (tls12_hello(), TLS12),
], ids=["1.3 first", "1.2 first", "GREASE and 1.1 skipped", "1.3 with legacy 1.0", "1.2 with legacy 1.3",
        "no supported_versions"])
def test_version_follows_the_clients_list(servers, hello, version):
    flight = accepted(servers("p256"), hello)
    assert flight.version == version, flight.describe()


@pytest.mark.parametrize("legacy", [TLS13, 0x0305, 0x0400], ids=["0304", "0305", "0400"])
def test_tls13_through_the_legacy_field_is_refused(servers, legacy):
    refused(servers("p256"), tls12_hello(legacy_version=legacy, suites=th.TLS13_SUITES + th.TLS12_SUITES),
            "illegal_parameter", "tls: client used the legacy version field to negotiate TLS 1.3")


@pytest.mark.parametrize("maximum, want", [(None, "TLSv1.3"), (ssl.TLSVersion.TLSv1_2, "TLSv1.2")],
                         ids=["default", "max-1.2"])
def test_python_client_versions(servers, maximum, want):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if maximum:
        ctx.maximum_version = maximum
    with Conn(tls_connect(servers("rsa2048").port, ctx=ctx)) as c:
        assert c.sock.version() == want
        c.send(GET_MISSING)
        assert c.read_reply().status == 404


# ---------------------------------------------------------------------------------------------
# Cipher suites


TLS12_SUITE_CASES = [
    # key, client's suites in its order, suite chosen
    ("rsa2048", [0xC02F, 0xCCA8], aes_or(0xC02F, 0xCCA8)),
    ("rsa2048", [0xCCA8, 0xC02F], 0xCCA8),
    ("rsa2048", [0xC030, 0xC02F, 0xCCA8], aes_or(0xC02F, 0xCCA8)),     # server order within the order
    ("rsa2048", [0xCCA8, 0xC030, 0xC02F], 0xCCA8),
    ("rsa2048", [0xC030, 0xCCA8], aes_or(0xC030, 0xCCA8)),
    ("rsa2048", [0xC013, 0xC030, 0xCCA8], 0xCCA8),       # first known suite is CBC
    ("rsa2048", [GREASE, 0x1234, 0xC02F, 0xCCA8], aes_or(0xC02F, 0xCCA8)),     # unknown ones skipped
    ("rsa2048", [0x00FF, 0xC02F, 0xCCA8], aes_or(0xC02F, 0xCCA8)),
    ("rsa2048", [0xC027, 0xC02F, 0xCCA8], 0xCCA8),       # known, never chosen, and not AES-GCM
    ("rsa2048", [0x0005, 0xC02F, 0xCCA8], 0xCCA8),
    ("rsa2048", [0x009C, 0xC02F, 0xCCA8], 0xCCA8),       # AES-GCM, but not one of the deciding six
    ("rsa2048", [0x1301, 0xCCA8, 0xC02F], aes_or(0xC02F, 0xCCA8)),     # a TLS 1.3 suite decides too
    ("rsa2048", [0x1303, 0xC02F, 0xCCA8], 0xCCA8),
    ("rsa2048", [0xC014, 0xC013], 0xC013),
    ("rsa2048", [0x0035, 0x002F, 0x009D, 0x009C], 0x009C),
    ("rsa2048", [0xC02B, 0xCCA9, 0xC009, 0x009C], 0x009C),    # ECDHE_ECDSA needs an ECDSA key
    ("p256", [0xC02F, 0xC02B, 0xCCA9], aes_or(0xC02B, 0xCCA9)),
    ("p256", [0xCCA9, 0xC02F, 0xC02B], 0xCCA9),
    ("p384", [0xC00A, 0xC02C, 0x009C], 0xC02C),
    ("ed25519", [0xC02F, 0xCCA8, 0xC02B], 0xC02B),
    # The 3DES suites (0xC012, 0x000A) cannot be chosen: this OpenSSL is built without them.
]


@pytest.mark.parametrize("kind, offer, want", TLS12_SUITE_CASES,
                         ids=[f"{k}-{'-'.join(hexlist(o))}" for k, o, _ in TLS12_SUITE_CASES])
def test_tls12_suite_follows_the_server_order(servers, kind, offer, want):
    flight = accepted(servers(kind), tls12_hello(suites=offer))
    assert (flight.version, th.suite_name(flight.suite)) == (TLS12, th.suite_name(want)), flight.describe()


TLS13_SUITE_CASES = [
    ([0x1301, 0x1302, 0x1303], aes_or(0x1301, 0x1303)),
    ([0x1303, 0x1301, 0x1302], 0x1303),
    ([0x1302, 0x1303], aes_or(0x1302, 0x1303)),
    ([0x1302, 0x1301], 0x1301),
    ([0xCCA8, 0x1302, 0x1301, 0x1303], 0x1303),      # a TLS 1.2 suite decides the order too
    ([0xC02F, 0x1303, 0x1302], aes_or(0x1302, 0x1303)),
    ([0x009C, 0x1301, 0x1303], 0x1303),
    ([GREASE, 0x1304, 0x1301, 0x1303], aes_or(0x1301, 0x1303)),    # TLS_AES_128_CCM_SHA256 unknown
    ([0x1304, 0x1303, 0x1301], 0x1303),
]


@pytest.mark.parametrize("offer, want", TLS13_SUITE_CASES,
                         ids=["-".join(hexlist(o)) for o, _ in TLS13_SUITE_CASES])
def test_tls13_suite_follows_the_server_order(servers, offer, want):
    flight = accepted(servers("p256"), client_hello(suites=offer))
    assert (flight.version, th.suite_name(flight.suite)) == (TLS13, th.suite_name(want)), flight.describe()


@pytest.mark.parametrize("kind, hello", [
    ("rsa2048", tls12_hello(suites=[0xC02B, 0xCCA9, 0xC009, 0xC00A])),
    ("p256", tls12_hello(suites=[0xC02F, 0xCCA8, 0x009C, 0x002F])),
    ("ed25519", tls12_hello(suites=[0xC030, 0x0035])),
    ("rsa2048", tls12_hello(suites=[0xC023, 0xC027, 0x003C, 0xC011, 0x0005])),    # never chosen
    ("rsa2048", tls12_hello(suites=[0x1301, 0x1302, 0x1303])),
    ("p256", client_hello(suites=[0x1304, 0x1305])),
    ("p256", client_hello(suites=[0xC02B, 0xCCA9])),
], ids=["rsa-ecdsa-suites", "ecdsa-rsa-suites", "ed25519-rsa-suites", "known-only", "1.2-with-1.3-suites",
        "1.3-unknown-suites", "1.3-with-1.2-suites"])
def test_no_common_suite_is_refused(servers, kind, hello):
    refused(servers(kind), hello, "handshake_failure", NO_SUITE)


@pytest.mark.parametrize("kind, args, want", [
    ("rsa2048", ["-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"], 0x1303),
    ("rsa2048", ["-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"],
     aes_or(0x1302, 0x1303)),
    ("rsa2048", ["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"], 0xCCA8),
    ("rsa2048", ["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305"],
     aes_or(0xC030, 0xCCA8)),
    ("p256", ["-tls1_2", "-cipher", "AES256-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA"], 0xC009),
], ids=["1.3-chacha-first", "1.3-aes-first", "1.2-chacha-first", "1.2-aes-first", "1.2-cbc"])
def test_openssl_client_gets_the_suite(servers, kind, args, want):
    got = th.s_client(servers(kind).port, *args, request=GET_MISSING)
    assert got.server_hello is not None, got.output
    assert th.suite_name(got.suite) == th.suite_name(want)
    assert "HTTP/1.1 404" in got.output


# ---------------------------------------------------------------------------------------------
# TLS 1.2 key exchange: when ECDHE is possible, and its group


@pytest.mark.parametrize("groups, formats, want", [
    ([X25519], [0], 0xC02F),
    ([X25519], None, 0x009C),           # no ec_point_formats: no ECDHE
    ([X25519], [1, 2], 0x009C),
    ([X25519], [1, 0], 0xC02F),
    (None, [0], 0x009C),                # no supported_groups
    ([X448, FFDHE2048], [0], 0x009C),
    ([GREASE, P521], [0], 0xC02F),
], ids=["ecdhe", "no-formats", "compressed-only", "uncompressed-second", "no-groups",
        "foreign-groups", "grease-and-p521"])
def test_tls12_ecdhe_needs_groups_and_uncompressed_points(servers, groups, formats, want):
    flight = accepted(servers("rsa2048"), tls12_hello(suites=[0xC02F, 0x009C], groups=groups, formats=formats))
    sh = flight.server_hello
    assert th.suite_name(sh.suite) == th.suite_name(want), flight.describe()
    if want == 0x009C:
        assert sh.point_formats is None and flight.ske_group is None
    else:
        # The list should be the uncompressed format alone; OpenSSL 3.0 always sends 0, 1, 2.
        assert 0 in sh.point_formats


def test_ecdsa_key_without_point_formats_has_no_suite(servers):
    refused(servers("p256"), tls12_hello(formats=None), "handshake_failure", NO_SUITE)


TLS12_GROUP_CASES = [
    ("rsa2048", [P384, X25519, P256], P384),
    ("rsa2048", [X448, P521, P256], P521),
    ("rsa2048", [GREASE, P256, X25519], P256),
    ("rsa2048", [X25519, P256], X25519),
    ("p256", [P384, P256], P384),
    ("p384", [P256, P384], P256),
    ("ed25519", [P521, X25519], P521),
    # With an ECDSA key the group should not depend on the key's curve ([X25519] with a P-256
    # key), but OpenSSL 3.0 insists on the certificate's curve in the client's list.
]


@pytest.mark.parametrize("kind, groups, want", TLS12_GROUP_CASES,
                         ids=[f"{k}-{'-'.join(map(str, g))}" for k, g, _ in TLS12_GROUP_CASES])
def test_tls12_group_follows_the_clients_order(servers, kind, groups, want):
    flight = accepted(servers(kind), tls12_hello(groups=groups))
    assert flight.ske_group == want, flight.describe()


@pytest.mark.parametrize("args, want, retry", [
    (["-tls1_2", "-groups", "P-384:X25519:P-256"], P384, False),
    (["-tls1_3", "-groups", "P-384:X25519"], P384, False),     # its one key share is for P-384
    (["-tls1_3", "-groups", "X448:P-256:X25519"], X25519, True),
], ids=["1.2", "1.3-share", "1.3-retry"])
def test_openssl_client_gets_the_group(servers, args, want, retry):
    got = th.s_client(servers("rsa2048").port, *args, request=GET_MISSING)
    assert got.server_hello is not None, got.output
    assert (got.group, got.hrr is not None) == (want, retry)
    assert "HTTP/1.1 404" in got.output


# ---------------------------------------------------------------------------------------------
# TLS 1.3 key exchange: key shares and HelloRetryRequest


@pytest.mark.parametrize("groups, shares, want", [
    ([X25519, P256], [P256], P256),         # a share beats a more preferred group without one
    ([P256, X25519], [P256, X25519], X25519),
    ([X25519, P256, P384], [P384, P256], P256),
    ([P521], [P521], P521),
    ([X448, P384], [X448, P384], P384),
    ([GREASE, X25519], [(GREASE, b"\x00"), X25519], X25519),
], ids=["share-beats-preference", "server-order", "server-order-among-shares", "p521", "x448-skipped",
        "grease-share"])
def test_tls13_group_with_a_key_share(servers, groups, shares, want):
    flight = accepted(servers("p256"), client_hello(groups=groups, shares=shares))
    assert flight.hrr is None, flight.describe()
    assert (flight.version, flight.server_hello.group) == (TLS13, want)


@pytest.mark.parametrize("groups, shares, want", [
    ([X25519, P256], [], X25519),
    ([P256, X25519], [], X25519),
    ([X448, P384, P256], [X448], P256),
    ([P521], [], P521),
    # A hello without any key_share extension should get the same; OpenSSL 3.0 answers it
    # with missing_extension before any callback can step in, as RFC 8446 section 9.2 allows.
], ids=["no-share", "client-prefers-p256", "unusable-share", "p521"])
def test_tls13_without_usable_share_gets_a_retry_request(servers, groups, shares, want):
    flight = th.exchange(servers("p256").port, client_hello(groups=groups, shares=shares))
    hrr = flight.hrr
    assert hrr is not None and flight.server_hello is None, flight.describe()
    assert (hrr.version, hrr.group) == (TLS13, want)
    assert hrr.ccs_followed, "no change_cipher_spec after the HelloRetryRequest"


@pytest.mark.parametrize("hello, alert, text", [
    (client_hello(groups=[X448, FFDHE2048], shares=[X448]), "handshake_failure", NO_CURVE),
    (client_hello(groups=None, shares=[]), "handshake_failure", NO_CURVE),
    (client_hello(groups=[X25519], shares=[th.bogus_share(X25519)]), "illegal_parameter",
     "tls: invalid client key share"),
    (client_hello(groups=[P256], shares=[th.bogus_share(P256)]), "illegal_parameter",
     "tls: invalid client key share"),
], ids=["foreign-groups", "no-groups", "x25519-zero", "p256-off-curve"])
def test_tls13_key_exchange_failures(servers, hello, alert, text):
    refused(servers("p256"), hello, alert, text)


def _retry(srv):
    """Opens a connection whose first ClientHello gets a HelloRetryRequest for x25519."""
    first = client_hello(groups=[X25519, P256], shares=[], session_id=bytes(range(32)), extra=[th.padding(16)])
    c = th.Client(srv.port)
    c.send_hello(first)
    flight = c.read_flight()
    assert flight.hrr is not None and flight.hrr.group == X25519, flight.describe()
    assert flight.hrr.session_id == first.session_id
    return c, first


@pytest.mark.parametrize("change", [
    lambda h: h.with_ext(th.key_share(X25519)),
    lambda h: h.with_ext(th.key_share(X25519), th.padding(200)),      # padding may change
], ids=["share-for-x25519", "padding-changed"])
def test_second_client_hello_completes_the_retry(servers, change):
    c, first = _retry(servers("p256"))
    with c:
        c.send(th.CCS_RECORD + change(first).records())
        flight = c.read_flight()
    sh = flight.server_hello
    assert sh is not None and flight.alert is None, flight.describe()
    assert (sh.version, sh.group, sh.session_id) == (TLS13, X25519, first.session_id)
    # One change_cipher_spec went out after the HelloRetryRequest; there is no second one.
    assert not sh.ccs_followed


@pytest.mark.parametrize("change, text", [
    (lambda h: h.with_ext(th.key_share(P256)), BAD_SECOND_SHARE),
    (lambda h: h.with_ext(th.key_share(X25519, P256)), BAD_SECOND_SHARE),
    (lambda h: h.with_ext(th.key_share()), BAD_SECOND_SHARE),
    (lambda h: h.with_ext(th.key_share(th.bogus_share(X25519))), "tls: invalid client key share"),
    (lambda h: h.with_ext(th.key_share(X25519), th.early_data()),
     "tls: client indicated early data in second ClientHello"),
    (lambda h: h.with_ext(th.key_share(X25519)).replace(suites=h.suites[::-1]), MODIFIED),
    (lambda h: h.with_ext(th.key_share(X25519), th.alpn("h2")), MODIFIED),
    (lambda h: h.with_ext(th.key_share(X25519), th.signature_algorithms(th.ED25519, th.ECDSA_P256_SHA256)),
     MODIFIED),
    (lambda h: h.with_ext(th.key_share(X25519)).replace(random=bytes(32)), MODIFIED),
], ids=["share-for-other-group", "two-shares", "no-share", "share-not-a-point", "early-data", "suites-changed",
        "alpn-added", "sigalgs-changed", "random-changed"])
def test_second_client_hello_failures(servers, change, text):
    srv = servers("p256")
    since = srv.mark()
    c, first = _retry(srv)
    with c:
        c.send(th.CCS_RECORD + change(first).records())
        flight = c.read_flight()
        assert flight.alert == (2, th.CODE["illegal_parameter"]), flight.describe()
    assert logged_error(srv, c.address, since) == text


@pytest.mark.parametrize("session_id", [bytes(range(32)), b"\x07" * 8, b""],
                         ids=["32-bytes", "8-bytes", "empty"])
def test_tls13_server_hello_echoes_session_id_and_sends_ccs(servers, session_id):
    flight = accepted(servers("rsa2048"), client_hello(session_id=session_id))
    sh = flight.server_hello
    assert (sh.version, sh.session_id) == (TLS13, session_id)
    assert sh.ccs_followed, flight.describe()
    assert not sh.downgrade_sentinel


# ---------------------------------------------------------------------------------------------
# Signature schemes


TLS12_SCHEME_CASES = [
    ("rsa2048", [th.RSA_PKCS1_SHA256, th.RSA_PSS_RSAE_SHA256], th.RSA_PKCS1_SHA256),
    ("rsa2048", [th.RSA_PSS_RSAE_SHA512, th.RSA_PKCS1_SHA256], th.RSA_PSS_RSAE_SHA512),
    ("rsa2048", [th.ECDSA_P256_SHA256, th.ED25519, th.RSA_PKCS1_SHA1, th.RSA_PSS_RSAE_SHA256],
     th.RSA_PKCS1_SHA1),
    ("rsa2048", [th.RSA_PSS_PSS_SHA256, th.RSA_PKCS1_SHA384], th.RSA_PKCS1_SHA384),
    ("rsa2048", None, th.RSA_PKCS1_SHA1),
    ("rsa1024", [th.RSA_PSS_RSAE_SHA512, th.RSA_PKCS1_SHA512, th.RSA_PSS_RSAE_SHA384], th.RSA_PKCS1_SHA512),
    ("rsa1024", [th.RSA_PSS_RSAE_SHA512, th.RSA_PSS_RSAE_SHA384], th.RSA_PSS_RSAE_SHA384),
    ("rsa512", [th.RSA_PSS_RSAE_SHA256, th.RSA_PKCS1_SHA512, th.RSA_PKCS1_SHA384, th.RSA_PKCS1_SHA256],
     th.RSA_PKCS1_SHA256),
    ("rsa512", [th.RSA_PKCS1_SHA384, th.RSA_PKCS1_SHA1], th.RSA_PKCS1_SHA1),
    ("p256", [th.ECDSA_P384_SHA384, th.ECDSA_P256_SHA256], th.ECDSA_P384_SHA384),
    ("p384", [th.ECDSA_P521_SHA512, th.ECDSA_P384_SHA384], th.ECDSA_P521_SHA512),
    ("p256", [th.RSA_PSS_RSAE_SHA256, th.ECDSA_SHA1, th.ECDSA_P256_SHA256], th.ECDSA_SHA1),
    ("p256", None, th.ECDSA_SHA1),
    ("ed25519", [th.ECDSA_P256_SHA256, th.ED25519], th.ED25519),
]


@pytest.mark.parametrize("kind, sigalgs, want", TLS12_SCHEME_CASES,
                         ids=[f"{k}-{'-'.join(hexlist(s)) if s else 'none'}" for k, s, _ in TLS12_SCHEME_CASES])
def test_tls12_scheme_is_the_clients_first_usable(servers, kind, sigalgs, want):
    flight = accepted(servers(kind), tls12_hello(sigalgs=sigalgs))
    assert flight.ske_scheme is not None and f"{flight.ske_scheme:04x}" == f"{want:04x}", flight.describe()


TLS13_SCHEME_CASES = [
    ("rsa2048", "rsa_pkcs1_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256", th.RSA_PSS_RSAE_SHA384),
    ("rsa2048", "rsa_pss_rsae_sha512:rsa_pss_rsae_sha256", th.RSA_PSS_RSAE_SHA512),
    ("rsa1024", "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256", th.RSA_PSS_RSAE_SHA384),
    ("p256", "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256", th.ECDSA_P256_SHA256),
    ("p384", "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384", th.ECDSA_P384_SHA384),
    ("ed25519", "ecdsa_secp256r1_sha256:ed25519", th.ED25519),
]


@pytest.mark.parametrize("kind, sigalgs, want", TLS13_SCHEME_CASES,
                         ids=[f"{k}-{s}" for k, s, _ in TLS13_SCHEME_CASES])
def test_tls13_scheme_is_the_clients_first_usable(servers, kind, sigalgs, want):
    got = th.s_client(servers(kind).port, "-tls1_3", "-sigalgs", sigalgs, "-cipher", "DEFAULT@SECLEVEL=0",
                      request=GET_MISSING)
    assert got.server_hello is not None, got.output
    assert got.scheme is not None and f"{got.scheme:04x}" == f"{want:04x}"
    assert "HTTP/1.1 404" in got.output


ECDSA_ALL = [th.ECDSA_P256_SHA256, th.ECDSA_P384_SHA384, th.ECDSA_P521_SHA512, th.ECDSA_SHA1]


@pytest.mark.parametrize("kind, hello", [
    ("rsa1024", tls12_hello(sigalgs=[th.RSA_PSS_RSAE_SHA512])),
    ("rsa512", tls12_hello(sigalgs=[th.RSA_PSS_RSAE_SHA256, th.RSA_PKCS1_SHA512, th.RSA_PKCS1_SHA384])),
    ("rsa2048", tls12_hello(sigalgs=[th.ECDSA_P256_SHA256, th.ED25519])),
    ("p256", tls12_hello(sigalgs=[th.RSA_PSS_RSAE_SHA256, th.RSA_PKCS1_SHA256])),
    ("ed25519", tls12_hello(sigalgs=[th.ECDSA_P256_SHA256, th.RSA_PSS_RSAE_SHA256])),
    ("ed25519", tls12_hello(sigalgs=None)),         # taken as SHA-1 only
    ("rsa2048", client_hello(sigalgs=[th.RSA_PKCS1_SHA256, th.RSA_PKCS1_SHA1])),     # PKCS #1: TLS 1.2 only
    ("rsa1024", client_hello(sigalgs=[th.RSA_PSS_RSAE_SHA512, th.RSA_PKCS1_SHA256])),
    ("rsa512", client_hello(sigalgs=[th.RSA_PSS_RSAE_SHA256, th.RSA_PKCS1_SHA256])),
    ("p256", client_hello(sigalgs=[th.ECDSA_P384_SHA384, th.ECDSA_P521_SHA512, th.ECDSA_SHA1])),
    ("p384", client_hello(sigalgs=[th.ECDSA_P256_SHA256])),     # TLS 1.3: the key's curve only
    ("p224", client_hello(versions=[TLS13], sigalgs=ECDSA_ALL)),
    ("p224", client_hello(sigalgs=ECDSA_ALL)),                  # TLS 1.2 offered second: 1.3 chosen
], ids=["1.2-rsa1024-pss512", "1.2-rsa512-pss-and-large-pkcs1", "1.2-rsa-ec-schemes", "1.2-ecdsa-rsa-schemes",
        "1.2-ed25519-others", "1.2-ed25519-no-sigalgs", "1.3-rsa-pkcs1", "1.3-rsa1024-pss512",
        "1.3-rsa512-pss256", "1.3-p256-other-curves",
        "1.3-p384-p256-scheme", "1.3-only-p224", "1.3-then-1.2-p224"])
def test_no_usable_scheme_is_refused(servers, kind, hello):
    refused(servers(kind), hello, "handshake_failure", NO_SCHEME)


@pytest.mark.parametrize("kind", ["rsa2048", "p256"])
def test_tls13_without_signature_algorithms_is_refused(servers, kind):
    refused(servers(kind), client_hello(sigalgs=None), "missing_extension",
            "local error: tls: missing extension")


# ---------------------------------------------------------------------------------------------
# ALPN


@pytest.mark.parametrize("protocols, want", [
    (["http/1.1", "h2"], "h2"),             # server order wins
    (["h2", "http/1.1"], "h2"),
    (["spdy/3", "http/1.1"], "http/1.1"),
    (None, None),
], ids=["http1-h2", "h2-http1", "spdy-http1", "none"])
def test_tls12_alpn_in_server_hello(servers, protocols, want):
    flight = accepted(servers("p256"), tls12_hello(protocols=protocols))
    assert flight.server_hello.alpn == want
    assert (th.ALPN in flight.server_hello.codes) == (want is not None)


@pytest.mark.parametrize("protocols, want", [
    (["http/1.1", "h2"], "h2"),
    (["http/1.1"], "http/1.1"),
    (None, None),
], ids=["http1-h2", "http1", "none"])
def test_tls13_alpn(servers, protocols, want):
    with Conn(tls_connect(servers("rsa2048").port, alpn=protocols)) as c:
        assert (c.sock.version(), c.sock.selected_alpn_protocol()) == ("TLSv1.3", want)
        if want != "h2":
            c.send(b"GET /hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            reply = c.read_reply()
            assert (reply.version, reply.status, reply.body) == ("HTTP/1.1", 200, b"hello, world\n")


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"], ids=["1.2", "1.3"])
def test_openssl_client_alpn(servers, version):
    got = th.s_client(servers("p256").port, version, "-alpn", "http/1.1,h2")
    assert got.server_hello is not None, got.output
    assert got.alpn == "h2"


@pytest.mark.parametrize("hello, listed", [
    (tls12_hello(protocols=["spdy/3"]), "[spdy/3]"),
    (tls12_hello(protocols=["spdy/3", "h2c"]), "[spdy/3 h2c]"),
    (tls12_hello(protocols=["spdy/3"], suites=[0xC023]), "[spdy/3]"),     # checked before the suites
], ids=["one", "two", "before-suites"])
def test_tls12_unknown_protocols_are_refused(servers, hello, listed):
    refused(servers("p256"), hello, "no_application_protocol",
            f"tls: client requested unsupported application protocols ({listed})")


def test_tls13_unknown_protocols_are_refused(servers):
    # In TLS 1.3 the refusal should come after the ServerHello; OpenSSL 3.0 decides ALPN before
    # it and sends the alert in its place. Only the alert and the log line are checked.
    srv = servers("rsa2048")
    since = srv.mark()
    raw = tcp_connect(srv.port)
    address = "127.0.0.1:%d" % raw.getsockname()[1]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.set_alpn_protocols(["spdy/3", "foo"])
    with pytest.raises(ssl.SSLError, match="NO_APPLICATION_PROTOCOL|no application protocol"):
        with ctx.wrap_socket(raw, server_hostname="localhost") as s:
            s.recv(1)
    raw.close()
    assert logged_error(srv, address, since) == \
        "tls: client requested unsupported application protocols ([spdy/3 foo])"


# ---------------------------------------------------------------------------------------------
# ClientHello checks with their own texts, in their order


@pytest.mark.parametrize("hello, alert, text", [
    (tls12_hello(compression=b"\x01"), "handshake_failure", NO_NULL),
    (tls12_hello(compression=b"\x01", extra=[th.renegotiation_info(b"\x01" * 12)]), "handshake_failure",
     NO_NULL),
    (tls12_hello(extra=[th.renegotiation_info(b"\x01" * 12)]), "handshake_failure",
     "tls: initial handshake had non-empty renegotiation extension"),
    (tls12_hello(suites=th.TLS12_SUITES + [0x5600]), "inappropriate_fallback",
     "tls: client using inappropriate protocol fallback"),
    (client_hello(versions=[TLS12], suites=[0x5600] + th.TLS12_SUITES), "inappropriate_fallback",
     "tls: client using inappropriate protocol fallback"),
    (tls12_hello(suites=[0x5600, 0xC023, 0xCCA9]), "handshake_failure", NO_SUITE),   # suites come first
    (client_hello(compression=b"\x01\x00"), "illegal_parameter", TLS13_COMPRESSION),
    (client_hello(compression=b"\x01"), "illegal_parameter", TLS13_COMPRESSION),
    (client_hello(compression=b"\x00\x00"), "illegal_parameter", TLS13_COMPRESSION),
    (client_hello(compression=b"\x01\x00", extra=[th.early_data()]), "illegal_parameter",
     TLS13_COMPRESSION),
    (client_hello(extra=[th.early_data()]), "unsupported_extension", "tls: client sent unexpected early data"),
    (client_hello(extra=[th.renegotiation_info(b"\x00")]), "handshake_failure",
     "tls: initial handshake had non-empty renegotiation extension"),
], ids=["1.2-no-null-compression", "1.2-compression-before-renegotiation",
        "1.2-renegotiation-info", "1.2-fallback", "1.2-fallback-versions-list", "1.2-suites-before-fallback",
        "1.3-compression", "1.3-only-deflate", "1.3-two-nulls", "1.3-compression-before-early-data",
        "1.3-early-data", "1.3-renegotiation-info"])
def test_client_hello_refusals(servers, hello, alert, text):
    refused(servers("rsa2048"), hello, alert, text)


@pytest.mark.parametrize("hello, version", [
    (tls12_hello(compression=b"\x01\x00"), TLS12),
    (client_hello(suites=th.TLS13_SUITES + [0x5600]), TLS13),     # fallback means nothing at the top
    (client_hello(extra=[th.renegotiation_info()]), TLS13),
], ids=["1.2-null-among-others", "1.3-fallback", "1.3-empty-renegotiation-info"])
def test_client_hello_accepted_despite_oddities(servers, hello, version):
    flight = accepted(servers("rsa2048"), hello)
    assert (flight.version, flight.server_hello.compression) == (version, 0)


@pytest.mark.parametrize("hello, signalled", [
    (tls12_hello(extra=[th.renegotiation_info()]), True),
    (tls12_hello(suites=[0x00FF] + th.TLS12_SUITES), True),
    (tls12_hello(), False),
], ids=["extension", "scsv", "none"])
def test_renegotiation_info_answered_when_signalled(servers, hello, signalled):
    sh = accepted(servers("rsa2048"), hello).server_hello
    assert sh.ext(th.RENEGOTIATION_INFO) == (b"\x00" if signalled else None)


def test_tls12_server_hello_carries_none_of_the_unwanted_extensions(servers):
    offered = [(th.EXTENDED_MASTER_SECRET, b""), (th.ENCRYPT_THEN_MAC, b""),
               (th.STATUS_REQUEST, b"\x01\x00\x00\x00\x00"), (th.SCT, b""), (15, b"\x01")]   # 15: heartbeat
    flight = accepted(servers("rsa2048"), tls12_hello(suites=[0xC013, 0xC014], extra=offered))
    assert not set(flight.server_hello.codes) & {c for c, _ in offered}, flight.describe()
    assert [t for t, _ in flight.messages] == [th.SERVER_HELLO, th.CERTIFICATE, th.SERVER_KEY_EXCHANGE,
                                               th.SERVER_HELLO_DONE]


@pytest.mark.parametrize("kind, args, messages", [
    ("rsa2048", ["-tls1_3"], ["ServerHello", "EncryptedExtensions", "Certificate", "CertificateVerify",
                              "Finished", "NewSessionTicket"]),
    ("ed25519", ["-tls1_3"], ["ServerHello", "EncryptedExtensions", "Certificate", "CertificateVerify",
                              "Finished", "NewSessionTicket"]),
    ("p256", ["-tls1_2"], ["ServerHello", "Certificate", "ServerKeyExchange", "ServerHelloDone",
                           "NewSessionTicket", "Finished"]),
    ("rsa2048", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], ["ServerHello", "Certificate", "ServerHelloDone",
                                                             "NewSessionTicket", "Finished"]),
], ids=["1.3-rsa", "1.3-ed25519", "1.2-ecdhe", "1.2-rsa-key-transport"])
def test_server_flight_of_a_full_handshake(servers, kind, args, messages):
    # No certificate request, no certificate status, one ticket.
    got = th.s_client(servers(kind).port, *args, request=GET_MISSING)
    assert [m.name for m in got.received("Handshake")] == messages
    assert "HTTP/1.1 404" in got.output


@pytest.mark.parametrize("sni", [None, "localhost", "other.example"])
def test_certificate_is_the_same_for_every_server_name(servers, key_pairs, sni):
    extra = [th.server_name(sni)] if sni else []
    flight = accepted(servers("rsa2048"), tls12_hello(extra=extra))
    assert flight.certificates == [ssl.PEM_cert_to_DER_cert(key_pairs["rsa2048"]["cert.pem"].decode())]


# ---------------------------------------------------------------------------------------------
# Downgrade sentinel


def test_tls12_server_random_ends_with_the_downgrade_sentinel(servers):
    srv = servers("p256")
    randoms = []
    for hello in (tls12_hello(), client_hello(versions=[TLS12]), tls12_hello()):
        sh = accepted(srv, hello).server_hello
        assert sh.version == TLS12 and sh.random[24:] == b"DOWNGRD\x01", sh.random.hex()
        randoms.append(sh.random[:24])
    assert len(set(randoms)) == len(randoms), "the rest of the random repeats"
    # A client listing TLS 1.2 before TLS 1.3 should get the sentinel too; OpenSSL 3.0 leaves it
    # out when the connection is capped at TLS 1.2 for the client's order.
    assert not accepted(srv, client_hello()).server_hello.downgrade_sentinel


# ---------------------------------------------------------------------------------------------
# Record layer: split messages, oversized messages, non-TLS input


def sized_hello(length):
    """A TLS 1.2 ClientHello whose body is exactly `length` bytes (suites and padding fill it)."""
    hello = tls12_hello()
    fill = length - len(hello.body()) - 4          # the padding extension's own header
    extra_suites = max(0, (fill - 60000 + 1) // 2)
    hello = hello.replace(suites=hello.suites + [0xFE00 + i % 0x100 for i in range(extra_suites)])
    hello = hello.with_ext(th.padding(length - len(hello.body()) - 4))
    assert len(hello.body()) == length
    return hello


@pytest.mark.parametrize("length, size", [(500, 100), (65536, 16384)], ids=["small-records", "limit"])
def test_client_hello_over_several_records(servers, length, size):
    flight = accepted(servers("rsa2048"), sized_hello(length), size)
    assert flight.version == TLS12


@pytest.mark.parametrize("length", [65537, 70182])
def test_handshake_message_over_the_limit_is_refused(servers, length):
    refused(servers("rsa2048"), sized_hello(length), "internal_error",
            f"tls: handshake message of length {length} bytes exceeds maximum of 65536 bytes", size=16384)


@pytest.mark.parametrize("data", [b"OPTIONAL stuff\r\n\r\n", b"GET /\x00\xff\xfe"],    # five bytes decide
                         ids=["OPTIONAL", "GET-binary"])
def test_plain_http_prefixes_get_the_fixed_reply(servers, data):
    with Conn(tcp_connect(servers("p256").port)) as c:
        c.send(data)
        assert c.read_to_eof() == (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                                   b"Client sent an HTTP request to an HTTPS server.\n")


@pytest.mark.parametrize("code, text", [(40, "handshake failure"), (46, "unknown certificate"), (255, "alert(255)")],
                         ids=["handshake_failure", "certificate_unknown", "unknown code"])
def test_fatal_alert_before_any_hello_is_the_clients_error(servers, code, text):
    # The client gives up before it says hello: its alert is logged as its own, none goes back.
    srv = servers("p256")
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send(bytes([0x15, 0x03, 0x01, 0x00, 0x02, 0x02, code]))
        assert c.closed_by_server()
        assert not c.buf, f"server answered {bytes(c.buf)!r}"
    assert logged_error(srv, c.address, since) == f"remote error: tls: {text}"


@pytest.mark.parametrize("data", [b"CONNECT localhost:443 HTTP/1.1\r\n\r\n", b"PUT x HTTP/1.1\r\n\r\n"],
                         ids=["CONNECT", "PUT-without-slash"])
def test_other_first_bytes_are_not_a_handshake(servers, data):
    srv = servers("p256")
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send(data)
        assert c.closed_by_server()
        assert not c.buf, f"server answered {bytes(c.buf)!r}"
    assert logged_error(srv, c.address, since) == "tls: first record does not look like a TLS handshake"


def test_sslv2_hello_gets_protocol_version_alert(servers):
    refused(servers("rsa2048"), th.sslv2_hello(), "protocol_version",
            "tls: unsupported SSLv2 handshake received")


@pytest.mark.parametrize("hello", [
    th.records(th.HANDSHAKE, b"\x02\x00\x00\x26" + b"\x03\x03" + bytes(36)),       # a ServerHello
    th.records(th.HANDSHAKE, b"\x14\x00\x00\x0c" + bytes(12)),                     # a Finished
], ids=["server-hello", "finished"])
def test_unexpected_first_handshake_message(servers, hello):
    srv = servers("p256")
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send(hello)
        flight = c.read_flight()
    assert flight.alert == (2, th.CODE["unexpected_message"]), flight.describe()
    text = logged_error(srv, c.address, since)
    m = re.fullmatch(UNEXPECTED, text)
    assert m and m.group(1) != m.group(2), text
    assert m.group(2) == "client_hello", text


def message(mtype, body=b""):
    return th.u8(mtype) + th.vec24(body)


def declared(mtype, length, sent=1000):
    """A message whose header declares `length` bytes, with only the first `sent` of them."""
    return th.u8(mtype) + th.u24(length) + bytes(min(length, sent))


CERTIFICATE = message(th.CERTIFICATE, th.vec24(b""))
KEY_EXCHANGE = message(th.CLIENT_KEY_EXCHANGE, th.vec8(bytes(32)))
OVERSIZED = "tls: handshake message of length {} bytes exceeds maximum of 65536 bytes"


# The client's flight after ServerHelloDone, in clear.
@pytest.mark.parametrize("data, alert, text", [
    (th.records(th.HANDSHAKE, message(th.FINISHED, bytes(12))), "unexpected_message", "finished"),
    (th.records(th.HANDSHAKE, CERTIFICATE), "unexpected_message", "certificate"),
    (th.records(th.HANDSHAKE, message(th.CERTIFICATE_VERIFY, bytes(4))), "unexpected_message",
     "certificate_verify"),
    (th.records(th.HANDSHAKE, message(th.SERVER_HELLO, bytes(38))), "unexpected_message", "server_hello"),
    (th.records(th.HANDSHAKE, CERTIFICATE + KEY_EXCHANGE), "unexpected_message", "certificate"),
    (th.records(th.HANDSHAKE, CERTIFICATE, size=1), "unexpected_message", "certificate"),
    (th.records(th.HANDSHAKE, declared(th.CLIENT_KEY_EXCHANGE, 70000, 70000)), "internal_error", 70000),
    (th.records(th.HANDSHAKE, declared(th.CERTIFICATE, 65537)), "internal_error", 65537),
    (th.CCS_RECORD, "unexpected_message", None),     # no handshake message at all: none is named
], ids=["finished", "certificate", "certificate-verify", "server-hello", "two-in-a-record",
        "one-byte-records", "key-exchange-too-long", "certificate-too-long", "change-cipher-spec"])
def test_tls12_client_flight_refused(servers, data, alert, text):
    srv = servers("rsa2048")
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send_hello(tls12_hello())
        assert c.read_flight().messages[-1][0] == th.SERVER_HELLO_DONE
        c.send(data)
        flight = c.read_flight()
        closed = c.closed_by_server()
    if text is None:
        want = "local error: tls: unexpected message"
    elif isinstance(text, int):
        want = OVERSIZED.format(text)
    else:
        want = f"tls: received unexpected handshake message of type {text} when waiting for client_key_exchange"
    assert (flight.alert, logged_error(srv, c.address, since)) == ((2, th.CODE[alert]), want), flight.describe()
    assert closed, "connection left open after the alert"


def test_client_hello_longer_than_openssls_limit_is_refused(servers):
    # OpenSSL's own limit for a ClientHello is about 128 KiB; a header declaring more is ours to refuse.
    refused(servers("rsa2048"), th.records(th.HANDSHAKE, declared(th.CLIENT_HELLO, 140000, 16000), version=TLS10),
            "internal_error", OVERSIZED.format(140000))


def test_unexpected_message_instead_of_the_second_client_hello(servers):
    srv = servers("p256")
    c, _ = _retry(srv)
    since = srv.mark()
    with c:
        c.send(th.CCS_RECORD + th.records(th.HANDSHAKE, message(th.FINISHED, bytes(32))))
        flight = c.read_flight()
    assert flight.alert == (2, th.CODE["unexpected_message"]), flight.describe()
    assert logged_error(srv, c.address, since) == \
        "tls: received unexpected handshake message of type finished when waiting for client_hello"


def _expand_label(secret, label, context, length):
    """HKDF-Expand-Label with SHA-256 (RFC 8446 section 7.1)."""
    info = th.u16(length) + th.vec8(b"tls13 " + label) + th.vec8(context)
    out, block = b"", b""
    for i in range(1, -(-length // 32) + 1):
        block = hmac.digest(secret, block + info + bytes([i]), "sha256")
        out += block
    return out[:length]


class Tls13Client(th.Client):
    """A TLS 1.3 client (TLS_AES_128_GCM_SHA256, X25519) that gets as far as the server's flight:
    it can then send encrypted handshake bytes where its Finished belongs, and read the alert the
    server answers with."""

    def start(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import x25519

        key = x25519.X25519PrivateKey.generate()
        public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        hello = client_hello(suites=[0x1301], groups=[X25519], shares=[(X25519, public)])
        self.send_hello(hello)
        flight = self.read_flight()
        sh = flight.server_hello
        assert sh is not None and sh.version == TLS13 and sh.suite == 0x1301, flight.describe()
        shared = key.exchange(x25519.X25519PublicKey.from_public_bytes(sh.ext(th.KEY_SHARE)[4:]))
        empty = hashlib.sha256().digest()
        early = hmac.digest(bytes(32), bytes(32), "sha256")
        secret = hmac.digest(_expand_label(early, b"derived", empty, 32), shared, "sha256")
        self.master = hmac.digest(_expand_label(secret, b"derived", empty, 32), bytes(32), "sha256")
        self.transcript = hello.message() + message(th.SERVER_HELLO, flight.message(th.SERVER_HELLO))
        self.keys = {side: self._traffic(secret, side + " hs traffic") for side in "cs"}
        self.server_handshake = b""

    def _traffic(self, secret, label):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM

        traffic = _expand_label(secret, label.encode(), hashlib.sha256(self.transcript).digest(), 32)
        return [AESGCM(_expand_label(traffic, b"key", b"", 16)), _expand_label(traffic, b"iv", b"", 12), 0]

    def _next_nonce(self, side):
        aead, iv, seq = self.keys[side]
        self.keys[side][2] += 1
        return aead, bytes(a ^ b for a, b in zip(iv, struct.pack(">12xQ", seq)[-12:]))

    def encrypted(self, data):
        """One handshake record holding `data`."""
        header = bytes([th.APPLICATION_DATA, 3, 3]) + th.u16(len(data) + 17)
        aead, nonce = self._next_nonce("c")
        return header + aead.encrypt(nonce, data + bytes([th.HANDSHAKE]), header)

    def read_alert(self):
        """The alert the server sends, decrypted; None when it closes without one."""
        deadline = time.monotonic() + self.timeout
        try:
            while True:
                ctype, _, data = self.record(deadline)
                if ctype == th.ALERT:
                    return data[0], data[1]
                if ctype != th.APPLICATION_DATA:
                    continue
                aead, nonce = self._next_nonce("s")
                inner = aead.decrypt(nonce, data, bytes([ctype, 3, 3]) + th.u16(len(data))).rstrip(b"\0")
                if inner[-1] == th.ALERT:
                    return inner[0], inner[1]
                if self.server_handshake is not None:
                    self.server_handshake += inner[:-1]
                    self.transcript += inner[:-1]
                    # The server writes with its application keys once its Finished is out.
                    if th.FINISHED in _message_types(self.server_handshake):
                        self.keys["s"] = self._traffic(self.master, "s ap traffic")
                        self.server_handshake = None
        except (EOFError, OSError):
            return None


def _message_types(data):
    """The types of the whole handshake messages at the start of `data`."""
    types, i = [], 0
    while i + 4 <= len(data):
        end = i + 4 + struct.unpack(">I", b"\0" + data[i + 1:i + 4])[0]
        if end > len(data):
            break
        types.append(data[i])
        i = end
    return types


# The client's encrypted flight, where its Finished belongs: records, sent `chunk` bytes at a time.
@pytest.mark.parametrize("pieces, chunk, alert, text", [
    ([CERTIFICATE], None, "unexpected_message", "certificate"),
    ([message(th.CERTIFICATE_VERIFY, bytes(8))], None, "unexpected_message", "certificate_verify"),
    ([CERTIFICATE[:2], CERTIFICATE[2:]], None, "unexpected_message", "certificate"),
    ([CERTIFICATE + message(th.FINISHED, bytes(32))], None, "unexpected_message", "certificate"),
    ([CERTIFICATE], 4, "unexpected_message", "certificate"),
    # The alert should be internal_error; OpenSSL 3.0 sends illegal_parameter.
    ([declared(th.FINISHED, 70000)], None, "illegal_parameter", 70000),
], ids=["certificate", "certificate-verify", "split-over-records", "certificate-then-finished",
        "record-in-pieces", "finished-too-long"])
def test_tls13_client_flight_refused(servers, pieces, chunk, alert, text):
    srv = servers("p256")
    since = srv.mark()
    with Tls13Client(srv.port) as c:
        c.start()
        data = b"".join(c.encrypted(p) for p in pieces)
        for at in range(0, len(data), chunk or len(data)):
            c.send(data[at:at + (chunk or len(data))])
            if chunk:
                time.sleep(0.02)        # each piece its own read
        got = c.read_alert()
    want = OVERSIZED.format(text) if isinstance(text, int) else \
        f"tls: received unexpected handshake message of type {text} when waiting for finished"
    assert (got, logged_error(srv, c.address, since)) == ((2, th.CODE[alert]), want)


# ---------------------------------------------------------------------------------------------
# Alerts from the client, and clients that leave


@pytest.mark.parametrize("code, text", [
    (42, "bad certificate"), (46, "unknown certificate"), (48, "unknown certificate authority"),
    (40, "handshake failure"), (90, "user canceled"), (113, "bad certificate status response"),
    (120, "no application protocol"), (200, "alert(200)"),
])
def test_fatal_alert_from_the_client(servers, code, text):
    srv = servers("rsa2048")
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send_hello(tls12_hello())
        assert c.read_flight().messages[-1][0] == th.SERVER_HELLO_DONE
        c.send(th.alert_record(code))
        assert c.closed_by_server()
    assert logged_error(srv, c.address, since) == f"remote error: tls: {text}"


@pytest.mark.parametrize("hello, records_sent, wait_flight", [
    (tls12_hello(), None, True),                # after the server's whole flight
    (client_hello(), None, True),               # TLS 1.3, after ServerHello and change_cipher_spec
    (sized_hello(3000), 1, False),              # after the first of three records of the ClientHello
], ids=["1.2-flight", "1.3-flight", "inside-client-hello"])
def test_client_leaving_during_the_handshake_logs_eof(servers, hello, records_sent, wait_flight):
    srv = servers("rsa2048")
    since = srv.mark()
    with th.Client(srv.port) as c:
        data = hello.records(1024)
        if records_sent is not None:
            data = data[:5 + 1024]
        c.send(data)
        if wait_flight:
            assert c.read_flight().server_hello is not None
        else:
            assert srv.sync(since) == ""        # the server still waits for the rest
    assert logged_error(srv, c.address, since) == "EOF"


def test_client_reset_logs_the_socket_error(servers):
    srv = servers("rsa2048")
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send_hello(tls12_hello())
        assert c.read_flight().messages[-1][0] == th.SERVER_HELLO_DONE
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))   # close sends RST
    text = logged_error(srv, c.address, since)
    # The wording is the system's; the text names the operation's addresses and the reset.
    assert c.address in text and f"127.0.0.1:{srv.port}" in text and "reset" in text.lower(), text


def test_stalled_handshake_does_not_delay_others(servers):
    srv = servers("p256")
    since = srv.mark()
    with th.Client(srv.port) as stalled:
        stalled.send(sized_hello(3000).records(1024)[:1029])
        with Conn(tls_connect(srv.port)) as c:
            c.send(GET_MISSING)
            assert c.read_reply().status == 404
    assert logged_error(srv, stalled.address, since) == "EOF"


# ---------------------------------------------------------------------------------------------
# After the handshake


# Cipher overhead per record: TLS 1.3 tag and content type; TLS 1.2 GCM explicit nonce and tag;
# ChaCha20-Poly1305 tag.
@pytest.mark.parametrize("kind, args, overhead", [
    ("rsa2048", ["-tls1_3"], 17),
    ("rsa2048", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], 24),
    ("p256", ["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"], 16),
], ids=["1.3", "1.2-gcm", "1.2-chacha"])
def test_records_start_small_and_grow(servers, kind, args, overhead):
    got = th.s_client(servers(kind).port, *args, request=GET_BIG)
    sizes = got.app_records()
    assert sizes, got.output[-2000:]
    step = 1203 - overhead
    sent = 0
    for k, size in enumerate(sizes):
        payload = size - overhead
        limit = 16384 if sent >= 131072 or k >= 1001 else min(16384, (k + 1) * step)
        assert payload <= limit, f"record {k} holds {payload} bytes, more than {limit}: {sizes}"
        sent += payload
    assert sent > len(FILES["big.bin"])
    assert 16384 + overhead in sizes, f"records never reach full size: {sizes}"
    assert got.alerts[-1] == "warning close_notify"


@pytest.mark.parametrize("args", [["-tls1_3"], ["-tls1_2"]], ids=["1.3", "1.2"])
def test_close_notify_before_closing(servers, args):
    got = th.s_client(servers("p256").port, *args, request=GET_MISSING)
    assert "HTTP/1.1 404" in got.output
    assert got.alerts == ["warning close_notify"], got.alerts


def test_tls12_renegotiation_is_refused(servers):
    # s_client renegotiates when a line starting with R arrives on its standard input.
    got = th.s_client(servers("rsa2048").port, "-tls1_2", commands=[b"R\n"])
    assert "RENEGOTIATING" in got.output, got.output[-2000:]
    assert len([m for m in got.msgs if m.sent and m.name == "ClientHello"]) == 2
    assert got.alerts == ["fatal unexpected_message"], got.alerts


def test_tls13_key_update_keeps_the_connection(servers):
    got = th.s_client(servers("rsa2048").port, "-tls1_3", commands=[b"K\n", GET_MISSING])
    updates = [m.sent for m in got.msgs if m.kind == "Handshake" and m.name == "KeyUpdate"]
    assert updates == [True, False], got.output[-2000:]     # ours asked for the server's
    assert "HTTP/1.1 404" in got.output


# ---------------------------------------------------------------------------------------------
# Session tickets


@pytest.fixture
def session_file(tmp_path):
    return str(tmp_path / "session.pem")


def test_tls12_ticket_has_hint_zero_and_resumes(servers, session_file):
    port = servers("rsa2048").port
    first = th.s_client(port, "-tls1_2", "-sess_out", session_file, request=GET_MISSING)
    assert not first.reused and [t.lifetime for t in first.tickets] == [0], first.tickets
    again = th.s_client(port, "-tls1_2", "-sess_in", session_file, request=GET_MISSING)
    assert again.reused, again.output
    assert again.server_hello.session_id == again.client_hello.session_id != b""
    assert again.tickets == [], "a new ticket although the key is still the newest"
    assert not again.received("Handshake", "Certificate")
    assert "HTTP/1.1 404" in again.output


def test_tls12_client_without_ticket_extension_gets_no_ticket(servers):
    got = th.s_client(servers("rsa2048").port, "-tls1_2", "-no_ticket", request=GET_MISSING)
    assert got.server_hello is not None and got.tickets == []


def test_tls12_ticket_for_a_suite_no_longer_offered_gets_a_full_handshake(servers, session_file):
    port = servers("rsa2048").port
    th.s_client(port, "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sess_out", session_file,
                request=GET_MISSING)
    got = th.s_client(port, "-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305", "-sess_in", session_file,
                      request=GET_MISSING)
    assert got.client_hello.ext(th.SESSION_TICKET), "the client did not offer its ticket"
    assert got.server_hello is not None, got.output
    assert not got.reused and got.suite == 0xCCA8, got.output
    assert "HTTP/1.1 404" in got.output


def test_tls13_ticket(servers, session_file):
    port = servers("p256").port
    first = th.s_client(port, "-tls1_3", "-sess_out", session_file, request=GET_MISSING)
    other = th.s_client(port, "-tls1_3", request=GET_MISSING)
    assert len(first.tickets) == 1 and len(other.tickets) == 1, first.tickets
    ticket = first.tickets[0]
    assert (ticket.lifetime, ticket.extensions) == (604800, [])        # no early_data extension
    assert ticket.age_add != other.tickets[0].age_add
    # The nonce should be empty; OpenSSL 3.0 sends eight zero bytes. A client whose
    # psk_key_exchange_modes lacks psk_dhe_ke should get no ticket, but neither s_client nor
    # Python's ssl can leave it out.
    again = th.s_client(port, "-tls1_3", "-sess_in", session_file, request=GET_MISSING)
    assert again.reused, again.output
    assert not again.received("Handshake", "Certificate")
    assert again.server_hello.group is not None, "resumed without a fresh key exchange"
    assert len(again.tickets) == 1
    assert "HTTP/1.1 404" in again.output


@pytest.mark.parametrize("suite, reused", [("TLS_CHACHA20_POLY1305_SHA256", True),
                                           ("TLS_AES_256_GCM_SHA384", False)], ids=["chacha", "aes256"])
def test_tls13_ticket_resumes_only_with_the_same_hash(servers, session_file, suite, reused):
    port = servers("rsa2048").port
    th.s_client(port, "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-sess_out", session_file,
                request=GET_MISSING)
    got = th.s_client(port, "-tls1_3", "-ciphersuites", suite, "-sess_in", session_file, request=GET_MISSING)
    assert got.client_hello.ext(th.PRE_SHARED_KEY), "the client did not offer its ticket"
    assert got.reused == reused, got.output
    assert "HTTP/1.1 404" in got.output


def test_tls13_wrong_binder_is_refused(servers, session_file):
    srv = servers("rsa2048")
    got = th.s_client(srv.port, "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-sess_out", session_file,
                      request=GET_MISSING)
    ticket = got.tickets[0].ticket
    hello = client_hello(suites=[0x1301]).with_ext(th.pre_shared_key([(ticket, 0)], [bytes(32)]))
    since = srv.mark()
    with th.Client(srv.port) as c:
        c.send_hello(hello)
        flight = c.read_flight()
    # The alert should be decrypt_error; OpenSSL 3.0 sends illegal_parameter.
    assert flight.alert is not None and flight.alert[0] == 2, flight.describe()
    assert logged_error(srv, c.address, since) == "tls: invalid PSK binder"
    # Only the first five identities count: OpenSSL 3.0 walks them all itself, so that is not tested.


@pytest.mark.parametrize("version", ["-tls1_2", "-tls1_3"], ids=["1.2", "1.3"])
def test_tickets_do_not_survive_a_restart(server, key_pairs, session_file, version):
    first = server.start({**FILES, **key_pairs["rsa2048"]})
    assert th.s_client(first.port, version, "-sess_out", session_file, request=GET_MISSING).tickets
    first.expect_exit = True
    first.stop()
    second = server.start({**FILES, **key_pairs["rsa2048"]})
    since = second.mark()
    got = th.s_client(second.port, version, "-sess_in", session_file, request=GET_MISSING)
    assert not got.reused and "HTTP/1.1 404" in got.output, got.output
    assert "TLS handshake error" not in second.sync(since)
