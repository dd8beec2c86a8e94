"""Fixtures and client helpers for canopy's integration tests.

Each test runs the real binary in a fresh temporary directory holding a generated key pair and
talks to it over loopback only. canopy always takes the first free port of 8000-8009, so the
suite must not run in parallel with itself (no xdist).

Run: CANOPY_BIN=build/release/canopy /usr/bin/python3 -m pytest -q tests/integration
"""

import dataclasses
import datetime
import errno
import os
import pathlib
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pytest

sys.dont_write_bytecode = True

REPO = pathlib.Path(__file__).resolve().parents[2]
CANOPY_BIN = pathlib.Path(os.environ.get("CANOPY_BIN", REPO / "build" / "release" / "canopy")).resolve()

PORTS = range(8000, 8010)
LOOPBACK = ("127.0.0.1", "::1")

# Bounds for everything that waits on the server; generous, since they only cut off a hung test.
START_TIMEOUT = 10.0
IO_TIMEOUT = 5.0
LOG_TIMEOUT = 5.0

LOG_HEADER = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
SERVING_LINE = re.compile(LOG_HEADER + r"\nServing \./ on :(\d+) using HTTP/2\.\.\.\n")
IMF_FIXDATE = re.compile(
    r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d\d:\d\d:\d\d GMT")
NOT_FOUND_BODY = b"404 page not found\n"


# ---------------------------------------------------------------------------------------------
# Key material


@dataclasses.dataclass(frozen=True)
class Keys:
    cert: bytes         # self-signed EC P-256 certificate for localhost, 127.0.0.1 and ::1
    key: bytes          # its private key (PKCS #8, "PRIVATE KEY")
    other_ec: bytes     # an unrelated P-256 key
    ed25519: bytes      # an Ed25519 key, a different type from the certificate's
    cert_file: pathlib.Path


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=30)


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "key.pem", "-out", "cert.pem", "-days", "30", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1", cwd=d)
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "other.pem",
             cwd=d)
    _openssl("genpkey", "-algorithm", "ed25519", "-out", "ed25519.pem", cwd=d)
    return Keys(cert=(d / "cert.pem").read_bytes(), key=(d / "key.pem").read_bytes(),
                other_ec=(d / "other.pem").read_bytes(), ed25519=(d / "ed25519.pem").read_bytes(),
                cert_file=d / "cert.pem")


# ---------------------------------------------------------------------------------------------
# Ports


def _listen_like_server(port):
    """Listens on the port the way canopy does (dual-stack ::, else 0.0.0.0), so it blocks canopy."""
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    except OSError:
        s = None
    if s is not None:
        try:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("::", port))
            s.listen(16)
            return s
        except OSError as e:
            s.close()
            if e.errno not in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL):
                raise
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", port))
        s.listen(16)
    except OSError:
        s.close()
        raise
    return s


def busy_ports():
    busy = []
    for p in PORTS:
        try:
            _listen_like_server(p).close()
        except OSError:
            busy.append(p)
    return busy


class PortHolder:
    """Keeps ports busy for a test. A port that another process already holds counts as held too,
    so the tests also run while a canopy of someone else's sits on 8000."""

    def __init__(self):
        self.sockets = []

    def hold(self, *ports):
        for p in ports:
            try:
                self.sockets.append(_listen_like_server(p))
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise

    def require_free(self, *ports):
        busy = [p for p in busy_ports() if p in ports]
        if busy:
            pytest.skip(f"ports {busy} are held by another process")

    def release(self):
        for s in self.sockets:
            s.close()
        self.sockets.clear()


@pytest.fixture
def ports():
    holder = PortHolder()
    yield holder
    holder.release()


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# The server process


class Symlink:
    """A value for `files`: make a symbolic link to this target instead of a regular file."""

    def __init__(self, target):
        self.target = target


class _Pipe:
    """Collects one output stream of the process on a thread, so that reads never block."""

    def __init__(self, stream):
        self.data = bytearray()
        self.closed = False
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def text(self):
        with self.cond:
            return self.data.decode("utf-8", "replace")

    def wait(self, predicate, timeout):
        """Waits until predicate(text) is true or the stream ends; returns the last predicate value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                result = predicate(self.data.decode("utf-8", "replace"))
                remaining = deadline - time.monotonic()
                if result or self.closed or remaining <= 0:
                    return result
                self.cond.wait(remaining)


class _LogFile:
    """The process's standard error when it is a file: read whole on each look, polled by waits."""

    def __init__(self, path, proc):
        self.path = path
        self.proc = proc
        self.thread = None

    @property
    def closed(self):
        return self.proc.poll() is not None

    def text(self):
        return self.path.read_bytes().decode("utf-8", "replace")

    def wait(self, predicate, timeout):
        """Waits until predicate(text) is true or the process ends; returns the last predicate value."""
        deadline = time.monotonic() + timeout
        while True:
            result = predicate(self.text())
            if result or self.closed or time.monotonic() >= deadline:
                return result
            time.sleep(0.01)


class Server:
    def __init__(self, directory, proc, log_file=None):
        self.dir = directory
        self.proc = proc
        self.pid = proc.pid
        self.port = None
        self.expect_exit = False
        self._out = _Pipe(proc.stdout)
        self._err = _LogFile(log_file, proc) if log_file is not None else _Pipe(proc.stderr)

    # --- output
    @property
    def stdout(self):
        return self._out.text()

    @property
    def stderr(self):
        return self._err.text()

    def describe(self):
        return f"exit status {self.proc.poll()}\nstdout: {self.stdout!r}\nstderr: {self.stderr!r}"

    def mark(self):
        """A position in the log; later waits look only at what was written after it."""
        return len(self.stderr)

    def wait_stdout(self, predicate, timeout=LOG_TIMEOUT):
        self._out.wait(predicate, timeout)
        return self.stdout

    def wait_log(self, pattern, since=0, timeout=LOG_TIMEOUT):
        """Waits for a regular expression in the log after `since`; fails the test on timeout."""
        rx = re.compile(pattern)
        m = self._err.wait(lambda t: rx.search(t, since), timeout)
        if not m:
            pytest.fail(f"log never matched {pattern!r} after offset {since}\n{self.describe()}")
        return m

    def wait_log_all(self, pattern, count, since=0, timeout=LOG_TIMEOUT):
        """Waits until a regular expression matched `count` times after `since`; returns all matches."""
        rx = re.compile(pattern)
        self._err.wait(lambda t: len(rx.findall(t, since)) >= count, timeout)
        found = list(rx.finditer(self.stderr, since))
        if len(found) < count:
            pytest.fail(f"log matched {pattern!r} {len(found)} times, not {count}\n{self.describe()}")
        return found

    def log_since(self, since):
        return self.stderr[since:]

    def sync(self, since=0):
        """Makes a request for a unique path and waits for its log line; returns everything logged
        after `since` before it. Whatever an earlier, finished exchange logged is in that text."""
        token = "/.sync-" + uuid.uuid4().hex
        try:
            reply = request(self.port, f"GET {token} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        except (OSError, EOFError) as e:
            pytest.fail(f"canopy did not answer ({e!r})\n{self.describe()}")
        assert reply.status == 404
        m = self.wait_log(LOG_HEADER + re.escape("Serving file: " + token) + "\n", since)
        return self.stderr[since:m.start()]

    # --- process
    def wait_serving(self):
        m = self._err.wait(lambda t: SERVING_LINE.search(t), START_TIMEOUT)
        if not m:
            pytest.fail(f"canopy did not report a port within {START_TIMEOUT}s\n{self.describe()}")
        self.port = int(m.group(1))
        self._wait_listening()

    def _wait_listening(self):
        # The serving line is logged before the listener opens. Waiting on the kernel's socket
        # table instead of test connections keeps the log free of their handshake errors.
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                pytest.fail(f"canopy exited while starting\n{self.describe()}")
            if _listens(self.pid, self.port):
                return
            time.sleep(0.01)
        pytest.fail(f"canopy never listened on {self.port}\n{self.describe()}")

    def wait_exit(self, timeout=START_TIMEOUT):
        self.expect_exit = True
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"canopy did not exit within {timeout}s\n{self.describe()}")
        for reader in (self._out, self._err):
            if reader.thread is not None:
                reader.thread.join(timeout)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        # The readers see end of file once the process is gone; close the pipes only after them.
        for pipe, reader in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            if reader.thread is not None:
                reader.thread.join(5)
            if pipe is not None:
                pipe.close()


def _listens(pid, port):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return False
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        try:
            rows = pathlib.Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            if f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port and f[9] in inodes:
                return True
    return False


def tool(name):
    """The path of a client program; skips the test when it is not installed."""
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


class ServerFactory:
    def __init__(self, keys):
        self.keys = keys
        self.servers = []
        self.dirs = []

    def make_dir(self, files=None, cert=True, key=True):
        d = pathlib.Path(tempfile.mkdtemp(prefix="canopy-it-"))
        self.dirs.append(d)
        entries = {}
        if cert:
            entries["cert.pem"] = self.keys.cert
        if key:
            entries["key.pem"] = self.keys.key
        entries.update(files or {})
        for name, content in entries.items():
            path = d / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, Symlink):
                path.symlink_to(content.target)
            else:
                path.write_bytes(content.encode() if isinstance(content, str) else content)
        return d

    def start(self, files=None, *, cert=True, key=True, directory=None, wait=True, wrapper=(),
              as_nobody=False, modes=None, env=None, log_file=None):
        """Starts canopy in a new directory holding cert.pem, key.pem and `files` (name: bytes,
        text or Symlink). With wait, returns once it listens; otherwise right after the start.
        `as_nobody` runs it as user 65534 with the tree readable to it, then applies `modes`.
        `wrapper` is a command prefix that execs canopy (e.g. prlimit), so the PID stays canopy's.
        `log_file` makes standard error that file instead of a pipe."""
        if not CANOPY_BIN.is_file():
            pytest.skip(f"canopy binary not built: {CANOPY_BIN}")
        d = directory or self.make_dir(files, cert, key)
        cmd = [*wrapper]
        if as_nobody:
            if os.geteuid() != 0:
                pytest.skip("dropping to nobody needs root")
            for p in [d, *d.rglob("*")]:
                if not p.is_symlink():
                    p.chmod(0o755 if p.is_dir() else 0o644)
            for name, mode in (modes or {}).items():
                (d / name).chmod(mode)
            cmd += ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        cmd.append(str(CANOPY_BIN))
        err = open(log_file, "wb") if log_file is not None else subprocess.PIPE
        try:
            proc = subprocess.Popen(cmd, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=err, env={**os.environ, **(env or {})})
        finally:
            if log_file is not None:
                err.close()
        srv = Server(d, proc, log_file)
        self.servers.append(srv)
        if wait:
            srv.wait_serving()
        return srv

    def close(self):
        crashed = []
        for srv in reversed(self.servers):
            if not srv.expect_exit and srv.proc.poll() is not None:
                crashed.append(srv.describe())
            srv.stop()
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        if crashed:
            pytest.fail("canopy exited during the test:\n" + "\n".join(crashed))


@pytest.fixture
def server(keys):
    factory = ServerFactory(keys)
    yield factory
    factory.close()


@pytest.fixture
def served(server):
    """One running server over a small tree, for tests that only need some files to ask for."""
    return server.start(FILES)


FILES = {
    "hello.txt": "hello, world\n",
    "empty.txt": b"",
    "blob.bin": bytes(range(256)) * 400 + b"tail",     # past the reply buffer and the first records
    "a b.txt": "spaced\n",
    "b.txt": "bee\n",
    "docs/readme.txt": "docs\n",
}


# ---------------------------------------------------------------------------------------------
# Clients


def _check_loopback(host):
    assert host in LOOPBACK, f"tests talk to loopback only, not {host}"


def client_context(keys_cert_file=None, alpn=("http/1.1",), verify=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify and keys_cert_file:
        ctx.load_verify_locations(cafile=str(keys_cert_file))
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx


def tcp_connect(port, host="127.0.0.1", timeout=IO_TIMEOUT, rcvbuf=None):
    """`rcvbuf` bounds the receive buffer, and with it the TCP window the server may fill
    (it must be set before connecting)."""
    _check_loopback(host)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    try:
        s.connect((host, port))
    except OSError:
        s.close()
        raise
    return s


def tls_connect(port, host="127.0.0.1", alpn=("http/1.1",), ctx=None, timeout=IO_TIMEOUT, rcvbuf=None):
    ctx = ctx or client_context(alpn=alpn, verify=False)
    raw = tcp_connect(port, host, timeout, rcvbuf)
    try:
        return ctx.wrap_socket(raw, server_hostname=host)
    except Exception:
        raw.close()
        raise


@dataclasses.dataclass
class Reply:
    version: str
    status: int
    reason: str
    headers: list      # (name, value) in order received
    body: bytes

    def header(self, name):
        values = self.all(name)
        assert len(values) <= 1, f"{name} sent {len(values)} times: {values}"
        return values[0] if values else None

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]


def _eof_errors():
    return (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionResetError, BrokenPipeError)


class Conn:
    """A buffered client connection (plain or TLS) that reads HTTP/1.x replies."""

    MAX_BYTES = 16 << 20

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.eof = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data.encode("latin-1") if isinstance(data, str) else data)

    def _fill(self):
        if self.eof:
            raise EOFError("connection closed by the server")
        try:
            chunk = self.sock.recv(65536)
        except _eof_errors():
            chunk = b""
        if not chunk:
            self.eof = True
            raise EOFError("connection closed by the server")
        self.buf += chunk
        assert len(self.buf) <= self.MAX_BYTES, "reply larger than any test expects"

    def _take(self, n):
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_until(self, delimiter):
        while delimiter not in self.buf:
            self._fill()
        return self._take(self.buf.index(delimiter) + len(delimiter))

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        return self._take(n)

    def read_to_eof(self):
        """Reads until the server closes; a timeout (socket.timeout) fails the calling test."""
        try:
            while True:
                self._fill()
        except EOFError:
            pass
        return self._take(len(self.buf))

    def closed_by_server(self):
        """True when the server closes the connection without sending anything more."""
        rest = self.read_to_eof()
        assert rest == b"", f"unexpected bytes before close: {rest!r}"
        return True

    def read_reply(self, method="GET"):
        head = self.read_until(b"\r\n\r\n").decode("latin-1")
        lines = head[:-4].split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = []
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            assert sep, f"malformed header line {line!r}"
            headers.append((name, value.strip()))
        reply = Reply(version, int(status), reason, headers, b"")
        if method == "HEAD" or reply.status in (204, 304) or 100 <= reply.status < 200:
            return reply
        if (reply.header("Transfer-Encoding") or "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    for _ in range(1000):     # trailer fields up to the empty line
                        if self.read_until(b"\r\n") == b"\r\n":
                            break
                    break
                body += self.read_exact(size)
                assert self.read_exact(2) == b"\r\n"
            reply.body = bytes(body)
        elif reply.header("Content-Length") is not None:
            reply.body = self.read_exact(int(reply.header("Content-Length")))
        else:
            reply.body = self.read_to_eof()
        return reply


def request(port, data, host="127.0.0.1", method=None, alpn=("http/1.1",)):
    """Sends raw request bytes over a new TLS connection and reads one reply."""
    if method is None:
        method = data.split(" ", 1)[0]
    with Conn(tls_connect(port, host, alpn)) as c:
        c.send(data)
        return c.read_reply(method)


def get(port, target, host="127.0.0.1", method="GET"):
    return request(port, f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                   host, method)


def curl(port, path, host="127.0.0.1", head=False, extra=()):
    """Runs curl over HTTP/1.1 with certificate checks off; returns the reply with the body."""
    _check_loopback(host)
    url_host = f"[{host}]" if ":" in host else host
    with tempfile.NamedTemporaryFile() as body_file:
        cmd = ["curl", "-k", "--http1.1", "-sS", "-g", "--path-as-is", "--noproxy", "*",
               "--max-time", str(IO_TIMEOUT), "-D", "-", "-o", body_file.name]
        if head:
            cmd.append("-I")
        cmd += [*extra, f"https://{url_host}:{port}{path}"]
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        done = subprocess.run(cmd, capture_output=True, timeout=IO_TIMEOUT + 5, env=env)
        assert done.returncode == 0, f"curl failed ({done.returncode}): {done.stderr.decode()}"
        body = pathlib.Path(body_file.name).read_bytes()
    head_text = done.stdout.decode("latin-1").split("\r\n\r\n", 1)[0]
    lines = head_text.split("\r\n")
    version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
    headers = [(n, v.strip()) for n, _, v in (line.partition(":") for line in lines[1:])]
    return Reply(version, int(status), reason, headers, b"" if head else body)


def h2_get(port, path, host="127.0.0.1", timeout=IO_TIMEOUT):
    """One GET over HTTP/2; returns the reply (version "HTTP/2")."""
    import h2.config
    import h2.connection
    import h2.events

    sock = tls_connect(port, host, alpn=("h2",), timeout=timeout)
    with sock:
        assert sock.selected_alpn_protocol() == "h2"
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                    header_encoding="utf-8"))
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, [(":method", "GET"), (":scheme", "https"),
                                   (":authority", f"localhost:{port}"), (":path", path)],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        headers, body = None, bytearray()
        for _ in range(10000):
            data = sock.recv(65536)
            assert data, "server closed the HTTP/2 connection before the stream ended"
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    headers = list(ev.headers)
                elif isinstance(ev, h2.events.DataReceived):
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    pytest.fail(f"stream reset with {ev.error_code}")
                elif isinstance(ev, h2.events.StreamEnded):
                    status = int(dict(headers)[":status"])
                    return Reply("HTTP/2", status, "", [h for h in headers if h[0][0] != ":"],
                                 bytes(body))
            sock.sendall(conn.data_to_send())
        pytest.fail("HTTP/2 stream did not end")


def local_now_in(tz_name):
    from zoneinfo import ZoneInfo
    return datetime.datetime.now(ZoneInfo(tz_name)).replace(tzinfo=None)
