"""Start-up: key pair failures and the choice of port."""

import os
import re
import signal
import subprocess
import time

import pytest

from conftest import CANOPY_BIN, LOG_HEADER, NOT_FOUND_BODY, PORTS, busy_ports, get


def fatal_line(message):
    return re.compile(LOG_HEADER + re.escape(message) + "\n")


JUNK_BLOCKS = (b"-----BEGIN FOO-----\nAAAA\n-----END FOO-----\ntext between\n"
               b"-----BEGIN BAR-----\nAAAA\n-----END BAR-----\n")

# cert.pem and key.pem: a field of the session's Keys by name, literal bytes, or None to leave it out.
KEY_PAIR_FAILURES = [
    pytest.param(None, "key", "open cert.pem: no such file or directory", id="cert missing"),
    pytest.param("cert", None, "open key.pem: no such file or directory", id="key missing"),
    pytest.param("key", "cert",
                 "tls: failed to find certificate PEM data in certificate input, but did find a private "
                 "key; PEM inputs may have been switched", id="files swapped"),
    pytest.param("cert", "cert", "tls: found a certificate rather than a key in the PEM for the private key",
                 id="key file holds the certificate"),
    pytest.param(b"not pem at all\n", "key", "tls: failed to find any PEM data in certificate input",
                 id="cert file without PEM"),
    pytest.param(JUNK_BLOCKS, "key",
                 'tls: failed to find "CERTIFICATE" PEM block in certificate input after skipping PEM '
                 "blocks of the following types: [FOO BAR]", id="cert file with other blocks"),
    pytest.param("cert", b"", "tls: failed to find any PEM data in key input", id="key file empty"),
    pytest.param("cert", "other_ec", "tls: private key does not match public key", id="key of another pair"),
    pytest.param("cert", "ed25519", "tls: private key type does not match public key type",
                 id="key of another type"),
]


@pytest.mark.parametrize("cert, key, error", KEY_PAIR_FAILURES)
def test_key_pair_failure_is_fatal_before_any_port(server, keys, cert, key, error):
    files = {name: getattr(keys, c) if isinstance(c, str) else c
             for name, c in (("cert.pem", cert), ("key.pem", key)) if c is not None}
    srv = server.start(directory=server.make_dir(files, cert=False, key=False), wait=False)
    status = srv.wait_exit()
    assert status == 1, srv.describe()
    # No "Trying port" at all: the pair is loaded before any probe.
    assert srv.stdout == "Starting...\n"
    assert fatal_line("Failed to load certificate and key: " + error).fullmatch(srv.stderr), srv.stderr


def test_key_file_with_ec_parameters_first_loads(server, tmp_path):
    # "openssl ecparam -genkey" writes an EC PARAMETERS block before the key; it is skipped silently.
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-out", "key.pem"],
                   cwd=tmp_path, check=True, capture_output=True, timeout=30)
    subprocess.run(["openssl", "req", "-x509", "-key", "key.pem", "-out", "cert.pem", "-days", "30",
                    "-subj", "/CN=localhost"], cwd=tmp_path, check=True, capture_output=True, timeout=30)
    key = (tmp_path / "key.pem").read_bytes()
    assert key.startswith(b"-----BEGIN EC PARAMETERS-----")
    srv = server.start({"cert.pem": (tmp_path / "cert.pem").read_bytes(), "key.pem": key})
    assert get(srv.port, "/key.pem").body == NOT_FOUND_BODY


def busy_line(port):
    return f"Trying port {port}...port in use!\n"


def test_busy_ports_are_skipped(server, ports):
    ports.require_free(8002)
    ports.hold(8000, 8001)
    srv = server.start({"hello.txt": "hi\n"})
    assert srv.port == 8002
    want = "Starting...\n" + busy_line(8000) + busy_line(8001) + "Trying port 8002"
    assert srv.wait_stdout(lambda out: len(out) >= len(want)) == want
    # The header stands alone, the message's leading line feed ends its line.
    assert re.fullmatch(LOG_HEADER + "\nServing ./ on :8002 using HTTP/2...\n", srv.stderr), srv.stderr
    assert get(8002, "/hello.txt").body == b"hi\n"


def test_all_ports_busy_is_fatal(server, ports):
    ports.hold(*PORTS)
    srv = server.start(wait=False)
    status = srv.wait_exit()
    assert status == 1, srv.describe()
    assert srv.stdout == "Starting...\n" + "".join(busy_line(p) for p in PORTS)
    assert fatal_line("Could not find an open port after 10 attempts").fullmatch(srv.stderr), srv.stderr


def test_second_server_takes_next_port(server, ports):
    free = [p for p in PORTS if p not in busy_ports()]
    if len(free) < 2:
        pytest.skip("needs two free ports in 8000-8009")
    first = server.start({"which.txt": "first\n"})
    assert first.port == free[0]
    second = server.start({"which.txt": "second\n"})
    assert second.port == free[1]
    want = "Starting...\n" + "".join(busy_line(p) for p in range(8000, free[1])) + f"Trying port {free[1]}"
    assert second.wait_stdout(lambda out: len(out) >= len(want)) == want
    assert get(first.port, "/which.txt").body == b"first\n"
    assert get(second.port, "/which.txt").body == b"second\n"


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_closed_console_pipe_ends_the_process_by_sigpipe(server, stream):
    # "Starting..." is the first write to standard output, the fatal line (no cert.pem) the
    # first to standard error; a reader that has gone away ends the process at that write.
    d = server.make_dir(cert=False)
    read_end, write_end = os.pipe()
    os.close(read_end)
    other = subprocess.DEVNULL
    try:
        proc = subprocess.run([str(CANOPY_BIN)], cwd=d, stdin=subprocess.DEVNULL,
                              stdout=write_end if stream == "stdout" else other,
                              stderr=write_end if stream == "stderr" else other, timeout=10)
    finally:
        os.close(write_end)
    assert proc.returncode == -signal.SIGPIPE


def test_a_closed_standard_descriptor_is_not_taken_by_the_server(server):
    # Started without standard error (and input), canopy must not let its own descriptors take
    # those numbers: the log would then be written into them.
    d = server.make_dir({"hello.txt": "hello\n"})
    before = set(busy_ports())
    proc = subprocess.Popen([str(CANOPY_BIN)], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, preexec_fn=lambda: (os.close(0), os.close(2)))
    try:
        deadline = time.monotonic() + 10
        while not (set(busy_ports()) - before) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        port = min(set(busy_ports()) - before)
        assert get(port, "/hello.txt").body == b"hello\n"
        assert [os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in (0, 2)] == ["/dev/null", "/dev/null"]
    finally:
        proc.terminate()
        proc.wait(5)
        proc.stdout.close()


def _tunables(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        env = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    return env.get(b"GLIBC_TUNABLES", b"").decode()


@pytest.mark.parametrize("given,want", [
    pytest.param(None, "glibc.malloc.tcache_count=128", id="larger allocator cache"),
    pytest.param("glibc.malloc.tcache_count=3", "glibc.malloc.tcache_count=3", id="user's own choice kept"),
])
def test_allocator_cache_setting(server, given, want):
    libs = subprocess.run(["ldd", str(CANOPY_BIN)], capture_output=True, text=True).stdout
    if "libasan" in libs or "libtsan" in libs:
        pytest.skip("sanitizer builds keep their own allocator")
    srv = server.start({"a.txt": "a"}, env={"GLIBC_TUNABLES": given} if given else None)
    assert _tunables(srv.proc.pid) == want
    assert get(srv.port, "/a.txt").body == b"a"
    # Started again through /proc/self/exe, it still goes by its own name in ps and pgrep,
    # and so do its threads.
    name = CANOPY_BIN.name[:15]
    for task in os.listdir(f"/proc/{srv.proc.pid}/task"):
        with open(f"/proc/{srv.proc.pid}/task/{task}/comm") as f:
            assert f.read().strip() == name
