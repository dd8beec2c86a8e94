"""The suite order on a processor without AES instructions, emulated by qemu's user mode."""

import shutil
import ssl
import subprocess

import pytest

from conftest import CANOPY_BIN, client_context, curl, tls_connect

QEMU = shutil.which("qemu-x86_64")


def _sanitized():
    # AddressSanitizer's shadow memory does not start under qemu's user mode.
    try:
        libs = subprocess.run(["ldd", str(CANOPY_BIN)], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return False
    return "libasan" in libs

# Nehalem has neither AES-NI nor carry-less multiplication; the host here has both.
HOSTS = [
    pytest.param((), "ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256", id="host"),
    pytest.param((QEMU, "-cpu", "Nehalem"), "ECDHE-ECDSA-CHACHA20-POLY1305", "TLS_CHACHA20_POLY1305_SHA256",
                 id="no-aes", marks=[pytest.mark.skipif(QEMU is None, reason="qemu-user not installed"),
                                     pytest.mark.skipif(_sanitized(), reason="sanitizer build: no qemu")]),
]


def negotiated(port, tls12_ciphers=None):
    ctx = client_context(verify=False)
    if tls12_ciphers:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(tls12_ciphers)
    with tls_connect(port, ctx=ctx) as s:
        return s.cipher()[0]


@pytest.mark.parametrize("wrapper,want12,want13", HOSTS)
def test_aes_first_only_with_aes_instructions(server, wrapper, want12, want13):
    # With the allocator setting already in its environment, canopy does not start itself
    # again, which qemu's user mode would run on the host's own processor.
    srv = server.start({"a.txt": "a"}, wrapper=wrapper, env={"GLIBC_TUNABLES": "glibc.malloc.tcache_count=128"})
    # Both clients put an AES-GCM suite first and offer ChaCha20 too.
    assert negotiated(srv.port, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305") == want12
    assert negotiated(srv.port) == want13     # OpenSSL's own list starts with TLS_AES_256_GCM_SHA384
    # A client that lists ChaCha20 first gets it either way.
    assert negotiated(srv.port, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256") == \
        "ECDHE-ECDSA-CHACHA20-POLY1305"
    assert curl(srv.port, "/a.txt").body == b"a"
