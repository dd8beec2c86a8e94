"""A hand-made TLS client for the integration tests: ClientHellos with any field on the wire, and a
decoder for the server's first flight.

It never finishes a handshake; it shows what the server chose (version, suite, group, signature
scheme, extensions) or the alert it sent, which is what the handshake policy tests look at. For
completed handshakes `s_client` runs openssl's client and decodes its -msg trace the same way.

    flight = exchange(port, client_hello(versions=[TLS12], groups=[P384, X25519]))
    assert flight.ske_group == P384
"""

import dataclasses
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time

from conftest import IO_TIMEOUT, tcp_connect

SSL30, TLS10, TLS11, TLS12, TLS13 = 0x0300, 0x0301, 0x0302, 0x0303, 0x0304
GREASE = 0x0A0A

# Record content types
CHANGE_CIPHER_SPEC, ALERT, HANDSHAKE, APPLICATION_DATA = 20, 21, 22, 23

# Handshake message types
CLIENT_HELLO, SERVER_HELLO, NEW_SESSION_TICKET, ENCRYPTED_EXTENSIONS = 1, 2, 4, 8
CERTIFICATE, SERVER_KEY_EXCHANGE, CERTIFICATE_REQUEST, SERVER_HELLO_DONE = 11, 12, 13, 14
CERTIFICATE_VERIFY, CLIENT_KEY_EXCHANGE, FINISHED, CERTIFICATE_STATUS = 15, 16, 20, 22

# Extensions
SERVER_NAME, STATUS_REQUEST, SUPPORTED_GROUPS, EC_POINT_FORMATS = 0, 5, 10, 11
SIGNATURE_ALGORITHMS, ALPN, SCT, PADDING = 13, 16, 18, 21
ENCRYPT_THEN_MAC, EXTENDED_MASTER_SECRET, SESSION_TICKET = 22, 23, 35
PRE_SHARED_KEY, EARLY_DATA, SUPPORTED_VERSIONS, COOKIE, PSK_KEY_EXCHANGE_MODES, KEY_SHARE = \
    41, 42, 43, 44, 45, 51
RENEGOTIATION_INFO = 0xFF01

# Groups
P256, P384, P521, X25519, X448, FFDHE2048 = 23, 24, 25, 29, 30, 256

# Signature schemes
RSA_PKCS1_SHA1, ECDSA_SHA1 = 0x0201, 0x0203
RSA_PKCS1_SHA256, RSA_PKCS1_SHA384, RSA_PKCS1_SHA512 = 0x0401, 0x0501, 0x0601
ECDSA_P256_SHA256, ECDSA_P384_SHA384, ECDSA_P521_SHA512 = 0x0403, 0x0503, 0x0603
RSA_PSS_RSAE_SHA256, RSA_PSS_RSAE_SHA384, RSA_PSS_RSAE_SHA512 = 0x0804, 0x0805, 0x0806
ED25519, RSA_PSS_PSS_SHA256 = 0x0807, 0x0809

# Alerts
ALERTS = {0: "close_notify", 10: "unexpected_message", 20: "bad_record_mac", 22: "record_overflow",
          40: "handshake_failure", 42: "bad_certificate", 46: "certificate_unknown",
          47: "illegal_parameter", 48: "unknown_ca", 50: "decode_error", 51: "decrypt_error",
          70: "protocol_version", 71: "insufficient_security", 80: "internal_error",
          86: "inappropriate_fallback", 90: "user_canceled", 100: "no_renegotiation",
          109: "missing_extension", 110: "unsupported_extension", 120: "no_application_protocol"}
CODE = {name: code for code, name in ALERTS.items()}

# Cipher suites, IANA names without the TLS_ prefix
SUITES = {
    0x1301: "AES_128_GCM_SHA256", 0x1302: "AES_256_GCM_SHA384", 0x1303: "CHACHA20_POLY1305_SHA256",
    0xC02B: "ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02F: "ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    0xC02C: "ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC030: "ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    0xCCA9: "ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    0xCCA8: "ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    0xC009: "ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC013: "ECDHE_RSA_WITH_AES_128_CBC_SHA",
    0xC00A: "ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC014: "ECDHE_RSA_WITH_AES_256_CBC_SHA",
    0x009C: "RSA_WITH_AES_128_GCM_SHA256", 0x009D: "RSA_WITH_AES_256_GCM_SHA384",
    0x002F: "RSA_WITH_AES_128_CBC_SHA", 0x0035: "RSA_WITH_AES_256_CBC_SHA",
    0xC012: "ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A: "RSA_WITH_3DES_EDE_CBC_SHA",
    0xC023: "ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC027: "ECDHE_RSA_WITH_AES_128_CBC_SHA256",
    0x003C: "RSA_WITH_AES_128_CBC_SHA256", 0xC007: "ECDHE_ECDSA_WITH_RC4_128_SHA",
    0xC011: "ECDHE_RSA_WITH_RC4_128_SHA", 0x0005: "RSA_WITH_RC4_128_SHA",
    0x00FF: "EMPTY_RENEGOTIATION_INFO_SCSV", 0x5600: "FALLBACK_SCSV",
}
TLS13_SUITES = [0x1301, 0x1302, 0x1303]
TLS12_SUITES = [0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013, 0xC00A, 0xC014,
                0x009C, 0x009D, 0x002F, 0x0035]
DEFAULT_SIGALGS = [ECDSA_P256_SHA256, RSA_PSS_RSAE_SHA256, RSA_PKCS1_SHA256, ECDSA_P384_SHA384,
                   RSA_PSS_RSAE_SHA384, RSA_PKCS1_SHA384, RSA_PSS_RSAE_SHA512, RSA_PKCS1_SHA512,
                   ED25519, ECDSA_P521_SHA512]

# The random of a HelloRetryRequest (RFC 8446 section 4.1.3) and the TLS 1.2 downgrade sentinel.
HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
DOWNGRADE_TLS12 = b"DOWNGRD\x01"

CCS_RECORD = bytes([CHANGE_CIPHER_SPEC, 3, 3, 0, 1, 1])

# A bound on how much one flight may hold, so a runaway server cannot hang a test.
MAX_FLIGHT = 1 << 20


def suite_name(code):
    return SUITES.get(code, f"0x{code:04x}")


def u8(n):
    return struct.pack(">B", n)


def u16(n):
    return struct.pack(">H", n)


def u24(n):
    return struct.pack(">I", n)[1:]


def vec8(b):
    return u8(len(b)) + b


def vec16(b):
    return u16(len(b)) + b


def vec24(b):
    return u24(len(b)) + b


def u16s(values):
    return b"".join(u16(v) for v in values)


# ---------------------------------------------------------------------------------------------
# Extensions: each helper returns (code, body), the form ClientHello.extensions holds.


def supported_versions(*versions):
    return SUPPORTED_VERSIONS, vec8(u16s(versions))


def supported_groups(*groups):
    return SUPPORTED_GROUPS, vec16(u16s(groups))


def public_key(group):
    """A fresh, valid public key for one of the four elliptic-curve groups; random bytes for others."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, x25519

    if group == X25519:
        return x25519.X25519PrivateKey.generate().public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    curves = {P256: ec.SECP256R1, P384: ec.SECP384R1, P521: ec.SECP521R1}
    if group in curves:
        return ec.generate_private_key(curves[group]()).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    return os.urandom(56 if group == X448 else 32)


def bogus_share(group):
    """A key share of the right size that is no valid key: all-zero X25519, a point off the curve."""
    if group == X25519:
        return group, bytes(32)
    size = {P256: 32, P384: 48, P521: 66}[group]
    return group, b"\x04" + b"\x01" * (2 * size)


def key_share(*shares):
    """Key shares: a group number gets a real public key, a (group, bytes) pair is sent as given."""
    entries = b""
    for share in shares:
        group, key = share if isinstance(share, tuple) else (share, public_key(share))
        entries += u16(group) + vec16(key)
    return KEY_SHARE, vec16(entries)


def ec_point_formats(*formats):
    return EC_POINT_FORMATS, vec8(bytes(formats))


def signature_algorithms(*schemes):
    return SIGNATURE_ALGORITHMS, vec16(u16s(schemes))


def alpn(*protocols):
    return ALPN, vec16(b"".join(vec8(p.encode()) for p in protocols))


def renegotiation_info(data=b""):
    return RENEGOTIATION_INFO, vec8(data)


def early_data():
    return EARLY_DATA, b""


def psk_key_exchange_modes(*modes):
    return PSK_KEY_EXCHANGE_MODES, vec8(bytes(modes))


def session_ticket(ticket=b""):
    return SESSION_TICKET, ticket


def server_name(name):
    return SERVER_NAME, vec16(u8(0) + vec16(name.encode()))


def padding(n):
    return PADDING, bytes(n)


def pre_shared_key(identities, binders):
    """identities: (ticket, obfuscated_age) pairs; binders: the binder values. Goes last."""
    ids = b"".join(vec16(ticket) + struct.pack(">I", age) for ticket, age in identities)
    return PRE_SHARED_KEY, vec16(ids) + vec16(b"".join(vec8(b) for b in binders))


# ---------------------------------------------------------------------------------------------
# ClientHello


@dataclasses.dataclass
class ClientHello:
    legacy_version: int = TLS12
    random: bytes = dataclasses.field(default_factory=lambda: os.urandom(32))
    session_id: bytes = b""
    suites: list = dataclasses.field(default_factory=lambda: TLS13_SUITES + TLS12_SUITES)
    compression: bytes = b"\x00"
    extensions: list = dataclasses.field(default_factory=list)    # (code, body); None: no block

    @classmethod
    def parse(cls, body):
        """The fields of a ClientHello body (the message without its 4-byte header)."""
        p = 35 + body[34]
        n = struct.unpack(">H", body[p:p + 2])[0]
        suites = [struct.unpack(">H", body[i:i + 2])[0] for i in range(p + 2, p + 2 + n, 2)]
        p += 2 + n
        compression = body[p + 1:p + 1 + body[p]]
        p += 1 + body[p]
        exts = parse_extensions(body[p + 2:]) if len(body) > p else None
        return cls(struct.unpack(">H", body[:2])[0], body[2:34], body[35:35 + body[34]], suites,
                   compression, exts)

    def replace(self, **fields):
        return dataclasses.replace(self, **fields)

    def with_ext(self, *exts):
        """A copy where each extension replaces the one with its code, in place, or is appended."""
        out = list(self.extensions or [])
        for code, body in exts:
            at = [i for i, (c, _) in enumerate(out) if c == code]
            if at:
                out[at[0]] = (code, body)
            else:
                out.append((code, body))
        return self.replace(extensions=out)

    def without(self, *codes):
        return self.replace(extensions=[(c, b) for c, b in self.extensions or [] if c not in codes])

    def ext(self, code):
        return next((b for c, b in self.extensions or [] if c == code), None)

    def body(self):
        out = u16(self.legacy_version) + self.random + vec8(self.session_id)
        out += vec16(u16s(self.suites)) + vec8(self.compression)
        if self.extensions is not None:
            out += vec16(b"".join(u16(c) + vec16(b) for c, b in self.extensions))
        return out

    def message(self):
        return u8(CLIENT_HELLO) + vec24(self.body())

    def records(self, size=16384, version=TLS10):
        """The message in handshake records of at most `size` bytes each."""
        return records(HANDSHAKE, self.message(), size, version)


def records(content_type, data, size=16384, version=TLS12):
    return b"".join(bytes([content_type]) + u16(version) + vec16(data[i:i + size])
                    for i in range(0, len(data), size))


def alert_record(code, level=2, version=TLS12):
    return records(ALERT, bytes([level, code]), version=version)


def client_hello(versions=(TLS13, TLS12), suites=None, groups=(X25519, P256, P384, P521),
                 shares=(X25519,), formats=(0,), sigalgs=DEFAULT_SIGALGS, protocols=None,
                 psk_modes=(1,), legacy_version=TLS12, session_id=b"", compression=b"\x00",
                 extra=()):
    """A ClientHello like a modern client's. Passing None for versions, groups, shares, formats,
    sigalgs or psk_modes leaves that extension out; `extra` extensions are appended."""
    exts = []
    if versions is not None:
        exts.append(supported_versions(*versions))
    if groups is not None:
        exts.append(supported_groups(*groups))
    if formats is not None:
        exts.append(ec_point_formats(*formats))
    if sigalgs is not None:
        exts.append(signature_algorithms(*sigalgs))
    if protocols is not None:
        exts.append(alpn(*protocols))
    if psk_modes is not None:
        exts.append(psk_key_exchange_modes(*psk_modes))
    if shares is not None:
        exts.append(key_share(*shares))
    exts += list(extra)
    return ClientHello(legacy_version=legacy_version, session_id=session_id,
                       suites=list(TLS13_SUITES + TLS12_SUITES if suites is None else suites),
                       compression=compression, extensions=exts)


def tls12_hello(suites=None, **kw):
    """A TLS 1.2 client's hello: legacy version 0x0303 and no supported_versions or key_share."""
    kw.setdefault("versions", None)
    kw.setdefault("shares", None)
    kw.setdefault("psk_modes", None)
    return client_hello(suites=TLS12_SUITES if suites is None else suites, **kw)


def sslv2_hello(version=TLS10, suites=(0x00002F, 0x000035)):
    """An SSL 2.0 CLIENT-HELLO (RFC 5246 appendix E.2) with 3-byte suites."""
    ciphers = b"".join(struct.pack(">I", s)[1:] for s in suites)
    challenge = os.urandom(16)
    body = b"\x01" + u16(version) + u16(len(ciphers)) + u16(0) + u16(len(challenge)) + ciphers + challenge
    return u16(0x8000 | len(body)) + body


# ---------------------------------------------------------------------------------------------
# What the server sends


def parse_extensions(data):
    out, i = [], 0
    while i + 4 <= len(data):
        code, n = struct.unpack(">HH", data[i:i + 4])
        out.append((code, data[i + 4:i + 4 + n]))
        i += 4 + n
    return out


@dataclasses.dataclass
class ServerHello:
    legacy_version: int
    random: bytes
    session_id: bytes
    suite: int
    compression: int
    extensions: list        # (code, body) in the order sent
    ccs_followed: bool = False      # the next record was a change_cipher_spec

    @classmethod
    def parse(cls, body):
        sid_len = body[34]
        p = 35 + sid_len
        exts = parse_extensions(body[p + 5:p + 5 + struct.unpack(">H", body[p + 3:p + 5])[0]]) \
            if len(body) >= p + 5 else []
        return cls(struct.unpack(">H", body[:2])[0], body[2:34], body[35:p],
                   struct.unpack(">H", body[p:p + 2])[0], body[p + 2], exts)

    def ext(self, code):
        return next((b for c, b in self.extensions if c == code), None)

    @property
    def codes(self):
        return [c for c, _ in self.extensions]

    @property
    def is_hrr(self):
        return self.random == HRR_RANDOM

    @property
    def version(self):
        sv = self.ext(SUPPORTED_VERSIONS)
        return struct.unpack(">H", sv[:2])[0] if sv else self.legacy_version

    @property
    def group(self):
        """The key_share group: the selected group of a HelloRetryRequest, the share's otherwise."""
        ks = self.ext(KEY_SHARE)
        return struct.unpack(">H", ks[:2])[0] if ks and len(ks) >= 2 else None

    @property
    def alpn(self):
        data = self.ext(ALPN)
        return data[3:3 + data[2]].decode() if data else None

    @property
    def point_formats(self):
        data = self.ext(EC_POINT_FORMATS)
        return None if data is None else list(data[1:1 + data[0]])

    @property
    def downgrade_sentinel(self):
        return self.random[24:] == DOWNGRADE_TLS12


@dataclasses.dataclass
class Ticket:
    lifetime: int
    age_add: int        # TLS 1.3 only
    nonce: bytes        # TLS 1.3 only
    ticket: bytes
    extensions: list

    @classmethod
    def parse(cls, body, tls13):
        if not tls13:
            return cls(struct.unpack(">I", body[:4])[0], None, None, body[6:], [])
        lifetime, age_add = struct.unpack(">II", body[:8])
        nonce = body[9:9 + body[8]]
        p = 9 + len(nonce)
        n = struct.unpack(">H", body[p:p + 2])[0]
        ticket = body[p + 2:p + 2 + n]
        p += 2 + n
        return cls(lifetime, age_add, nonce, ticket, parse_extensions(body[p + 2:]))


@dataclasses.dataclass
class Flight:
    """The server's answer to one ClientHello, up to where a client would have to start
    encrypting or answer: ServerHelloDone, the record after a TLS 1.3 (retry) ServerHello, an
    alert, or the end of the connection."""
    address: str
    records: list = dataclasses.field(default_factory=list)    # (content type, version, length)
    messages: list = dataclasses.field(default_factory=list)   # (type, body), plaintext only
    hellos: list = dataclasses.field(default_factory=list)     # ServerHello, HelloRetryRequest
    alert: tuple = None         # (level, code)
    eof: bool = False           # the server closed the connection
    timed_out: bool = False     # the server sent nothing more and kept the connection

    @property
    def server_hello(self):
        return next((h for h in self.hellos if not h.is_hrr), None)

    @property
    def hrr(self):
        return next((h for h in self.hellos if h.is_hrr), None)

    @property
    def alert_name(self):
        return None if self.alert is None else ALERTS.get(self.alert[1], str(self.alert[1]))

    @property
    def version(self):
        return (self.server_hello or self.hrr).version

    @property
    def suite(self):
        return self.server_hello.suite

    def message(self, mtype):
        return next((b for t, b in self.messages if t == mtype), None)

    @property
    def certificates(self):
        body = self.message(CERTIFICATE)
        out, i = [], 3
        while body and i < 3 + struct.unpack(">I", b"\0" + body[:3])[0]:
            n = struct.unpack(">I", b"\0" + body[i:i + 3])[0]
            out.append(body[i + 3:i + 3 + n])
            i += 3 + n
        return out

    @property
    def ske_group(self):
        """The named curve of the TLS 1.2 ServerKeyExchange."""
        body = self.message(SERVER_KEY_EXCHANGE)
        return struct.unpack(">H", body[1:3])[0] if body and body[0] == 3 else None

    @property
    def ske_scheme(self):
        """The signature scheme of the TLS 1.2 ServerKeyExchange."""
        body = self.message(SERVER_KEY_EXCHANGE)
        if not body or body[0] != 3:
            return None
        p = 4 + body[3]
        return struct.unpack(">H", body[p:p + 2])[0]

    def describe(self):
        parts = []
        for h in self.hellos:
            kind = "HelloRetryRequest" if h.is_hrr else "ServerHello"
            parts.append(f"{kind}(version={h.version:04x} suite={suite_name(h.suite)} group={h.group} "
                         f"exts={[hex(c) for c in h.codes]} ccs={h.ccs_followed})")
        parts += [f"msg{t}" for t, _ in self.messages if t != SERVER_HELLO]
        if self.alert:
            parts.append(f"alert {self.alert[0]}/{self.alert_name}")
        if self.eof:
            parts.append("EOF")
        if self.timed_out:
            parts.append("(no more data)")
        return " ".join(parts)


class Client:
    """One raw TCP connection that sends hand-made records and decodes the server's flights."""

    def __init__(self, port, host="127.0.0.1", timeout=IO_TIMEOUT):
        self.sock = tcp_connect(port, host, timeout)
        self.timeout = timeout
        h, p = self.sock.getsockname()[:2]
        self.address = f"[{h}]:{p}" if ":" in h else f"{h}:{p}"
        self.buf = bytearray()
        self.eof = False
        self._hs = bytearray()          # handshake bytes not yet forming a whole message

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass    # the server gave up on us already; what it said is still to be read

    def send_hello(self, hello, size=16384):
        self.send(hello.records(size))

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout
        self.sock.settimeout(remaining)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            raise EOFError
        self.buf += chunk
        assert len(self.buf) <= MAX_FLIGHT, "more data than any handshake flight holds"

    def record(self, deadline):
        while len(self.buf) < 5 or len(self.buf) < 5 + struct.unpack(">H", self.buf[3:5])[0]:
            self._fill(deadline)
        n = struct.unpack(">H", self.buf[3:5])[0]
        rec = bytes(self.buf[:5 + n])
        del self.buf[:5 + n]
        return rec[0], struct.unpack(">H", rec[1:3])[0], rec[5:]

    def read_flight(self, timeout=None):
        flight = Flight(self.address)
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        after_hello = False     # a TLS 1.3 (retry) ServerHello came: one more record ends the flight
        try:
            while True:
                ctype, version, data = self.record(deadline)
                flight.records.append((ctype, version, len(data)))
                if ctype == ALERT:     # always plaintext: encrypted TLS 1.3 records are type 23
                    flight.alert = (data[0], data[1]) if len(data) >= 2 else (None, None)
                    return flight
                if ctype == CHANGE_CIPHER_SPEC:
                    if flight.hellos:
                        flight.hellos[-1].ccs_followed = True
                    if after_hello or flight.server_hello:     # TLS 1.3, or a TLS 1.2 resumption
                        return flight
                    continue
                if after_hello or ctype != HANDSHAKE:
                    return flight       # encrypted from here on
                self._hs += data
                while len(self._hs) >= 4 and len(self._hs) >= 4 + struct.unpack(">I", b"\0" + self._hs[1:4])[0]:
                    n = struct.unpack(">I", b"\0" + self._hs[1:4])[0]
                    mtype, body = self._hs[0], bytes(self._hs[4:4 + n])
                    del self._hs[:4 + n]
                    flight.messages.append((mtype, body))
                    if mtype == SERVER_HELLO:
                        hello = ServerHello.parse(body)
                        flight.hellos.append(hello)
                        if hello.version >= TLS13:
                            after_hello = True
                    elif mtype == SERVER_HELLO_DONE:
                        return flight
        except EOFError:
            flight.eof = True
        except socket.timeout:
            flight.timed_out = True
        return flight

    def closed_by_server(self, timeout=None):
        """True when the server closes the connection, with whatever it still sends discarded."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        try:
            while True:
                self._fill(deadline)
        except EOFError:
            return True
        except socket.timeout:
            return False


def exchange(port, hello, size=16384, timeout=None):
    """Sends one ClientHello on a new connection and returns the server's flight."""
    with Client(port) as c:
        c.send(hello if isinstance(hello, bytes) else hello.records(size))
        return c.read_flight(timeout)


# ---------------------------------------------------------------------------------------------
# openssl s_client, with its -msg trace decoded


@dataclasses.dataclass
class Msg:
    sent: bool          # by the client
    kind: str           # RecordHeader, Handshake, Alert, ChangeCipherSpec, InnerContent, ...
    name: str           # the message or alert name openssl printed after the length
    data: bytes


_MSG_LINE = re.compile(r"^(<<<|>>>) (?:[^,\[]*, )?(\w+) \[length [0-9a-f]+\](?:, (.*))?$")


def parse_msg_trace(text):
    msgs = []
    for line in text.splitlines():
        m = _MSG_LINE.match(line)
        if m:
            msgs.append(Msg(m.group(1) == ">>>", m.group(2), m.group(3) or "", b""))
        elif line.startswith("    ") and msgs and re.fullmatch(r"(?: [0-9a-f]{2})+", line[3:].rstrip()):
            msgs[-1].data += bytes.fromhex(line)
    return msgs


@dataclasses.dataclass
class SClient:
    returncode: int
    output: str         # stdout and stderr
    msgs: list

    def received(self, kind, name=None):
        return [m for m in self.msgs if not m.sent and m.kind == kind and name in (None, m.name)]

    @property
    def client_hello(self):
        """The (last) ClientHello openssl sent."""
        sent = [m for m in self.msgs if m.sent and m.kind == "Handshake" and m.name == "ClientHello"]
        return ClientHello.parse(sent[-1].data[4:]) if sent else None

    def _hellos(self):
        return [ServerHello.parse(m.data[4:]) for m in self.received("Handshake", "ServerHello")]

    @property
    def server_hello(self):
        return next((h for h in self._hellos() if not h.is_hrr), None)

    @property
    def hrr(self):
        return next((h for h in self._hellos() if h.is_hrr), None)

    @property
    def version(self):
        return self.server_hello.version

    @property
    def suite(self):
        return self.server_hello.suite

    @property
    def group(self):
        sh = self.server_hello
        if sh.version >= TLS13:
            return sh.group
        ske = self.received("Handshake", "ServerKeyExchange")
        return struct.unpack(">H", ske[0].data[5:7])[0] if ske else None

    @property
    def scheme(self):
        """The server's signature scheme: CertificateVerify (TLS 1.3), ServerKeyExchange (TLS 1.2)."""
        cv = self.received("Handshake", "CertificateVerify")
        if cv:
            return struct.unpack(">H", cv[0].data[4:6])[0]
        ske = self.received("Handshake", "ServerKeyExchange")
        if ske:
            p = 4 + 4 + ske[0].data[7]
            return struct.unpack(">H", ske[0].data[p:p + 2])[0]
        return None

    @property
    def tickets(self):
        tls13 = self.server_hello.version >= TLS13
        return [Ticket.parse(m.data[4:], tls13) for m in self.received("Handshake", "NewSessionTicket")]

    @property
    def alerts(self):
        """Alerts the server sent, as openssl names them ("fatal protocol_version")."""
        return [m.name for m in self.received("Alert")]

    @property
    def reused(self):
        return re.search(r"(?m)^Reused, ", self.output) is not None

    @property
    def alpn(self):
        m = re.search(r"(?m)^ALPN protocol: (.*)$", self.output)
        return m.group(1) if m else None

    def app_records(self):
        """Wire lengths of the application-data records the server sent, in order."""
        out, pending = [], None
        tls13 = self.server_hello is not None and self.server_hello.version >= TLS13
        for m in self.msgs:
            if m.sent:
                continue
            if m.kind == "RecordHeader":
                pending = struct.unpack(">H", m.data[3:5])[0] if m.data[:1] == b"\x17" else None
                if pending is not None and not tls13:
                    out.append(pending)
            elif m.kind == "InnerContent" and pending is not None:
                if m.data == b"\x17":
                    out.append(pending)
                pending = None
        return out


def s_client(port, *args, request=None, commands=None, timeout=IO_TIMEOUT):
    """Runs openssl s_client against the port. With a request (bytes) it sends it and reads until
    the server closes the connection; with commands, a list of inputs written a moment apart
    (b"R\\n" renegotiates, b"K\\n" updates the keys), it keeps its input open until the connection
    ends; with neither it ends right after the handshake."""
    with tempfile.NamedTemporaryFile("r") as trace:
        cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
               "-msg", "-msgfile", trace.name, *args]
        if request is not None:
            cmd.append("-ign_eof")
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            if commands is None:
                out, _ = proc.communicate(request or b"", timeout=timeout + 5)
            else:
                for command in commands:
                    # s_client takes each read of its input as one command or one piece of data.
                    time.sleep(0.3)
                    proc.stdin.write(command)
                    proc.stdin.flush()
                timer = threading.Timer(timeout + 5, proc.kill)     # bounds a connection left open
                timer.start()
                out = proc.stdout.read()    # the end of the connection ends s_client
                timer.cancel()
                proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        finally:
            proc.stdin.close()
        text = trace.read()
    return SClient(proc.returncode, out.decode("latin-1"), parse_msg_trace(text))
