"""HPACK against python3-hpack: blocks our encoder writes decode in hpack to the fields given, and
blocks hpack writes decode in ours. Our side is tests/tools/hpack_tool, built next to canopy;
each run of it is one connection's encoder or decoder, so the sequences exercise the dynamic
table on both ends."""

import subprocess

import pytest

from conftest import CANOPY_BIN

hpack = pytest.importorskip("hpack", reason="python3-hpack is not installed")

TOOL = CANOPY_BIN.parent / "hpack_tool"
pytestmark = pytest.mark.skipif(not TOOL.is_file(), reason=f"hpack_tool is not built next to {CANOPY_BIN}")


def request(path, *extra):
    return [(b":method", b"GET"), (b":scheme", b"https"), (b":authority", b"localhost:8000"), (b":path", path),
            (b"user-agent", b"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
            (b"accept", b"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
            (b"accept-language", b"en-GB,en;q=0.5"), (b"accept-encoding", b"gzip, deflate, br, zstd"), *extra]


def reply(status, *extra, date=b"Tue, 02 Jan 2024 10:15:02 GMT"):
    return [(b":status", status), *extra, (b"date", date)]


REFERER = (b"referer", b"https://localhost:8000/")
HTML = [(b"content-type", b"text/html; charset=utf-8"), (b"content-length", b"1234"),
        (b"last-modified", b"Mon, 01 Jan 2024 00:00:00 GMT"), (b"accept-ranges", b"bytes")]


def fill(letter):
    return (b"x-fill", letter * 1000)   # four of these fill the table


# Each corpus is a sequence of header lists that one connection sends.
CORPORA = {
    "browser requests": [
        request(b"/"), request(b"/style.css", REFERER), request(b"/app.js", REFERER),
        request(b"/favicon.ico", REFERER, (b"cookie", b"a=1"), (b"cookie", b"b=2")),
        [(b":method", b"HEAD"), (b":scheme", b"https"), (b":authority", b"localhost:8000"), (b":path", b"/")],
    ],
    "file replies": [
        reply(b"200", *HTML),
        reply(b"206", (b"content-type", b"application/octet-stream"), (b"content-range", b"bytes 0-99/1000"),
              (b"content-length", b"100")),
        reply(b"404", (b"content-type", b"text/plain; charset=utf-8"), (b"x-content-type-options", b"nosniff"),
              (b"content-length", b"19")),
        reply(b"304", (b"last-modified", b"Mon, 01 Jan 2024 00:00:00 GMT")),
        reply(b"200", *HTML, date=b"Tue, 02 Jan 2024 10:15:03 GMT"),
    ],
    # Entries that push each other out, and come back after they went.
    "eviction": [[fill(c), fill(d)] for c, d in
                 [(b"a", b"b"), (b"c", b"a"), (b"d", b"e"), (b"a", b"b"), (b"e", b"e"), (b"f", b"c")]],
    "every byte": [
        [(b"x-bytes", bytes(range(256)))], [(b"x-reversed", bytes(range(255, -1, -1)))],
        [(b"x-bytes", bytes(range(256))), (b"x-high", bytes(range(128, 256)) * 2)],
        [(b"x-%02x" % i, bytes([i])) for i in range(256)],
        [(b"!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyz", b"\x00\t\r\n\x7f\xff")],
    ],
    "empty": [[], [(b"", b"")], [(b"x-empty", b"")], [(b"", b"value")], [(b"x-empty", b""), (b"", b"")], []],
    "repeats": [
        [(b"x-same", b"1")] * 200, [(b"cookie", b"c%d=%d" % (i, i)) for i in range(100)],
        [(b"x-same", b"1")] * 200 + [(b":path", b"/")] * 50,
    ],
    # 32 + 6 + 4058 is the largest entry that fits; one byte more, or 4100, never does.
    "too large for the table": [
        [(b"x-small", b"1"), (b"x-big", b"v" * 4100)],
        [(b"x-fits", b"f" * 4058), (b"x-small", b"1")],
        [(b"x-fits", b"f" * 4058), (b"x-fits", b"f" * 4059), (b"x-huge", bytes(range(256)) * 40)],
        [(b"x-small", b"1"), (b"x-fits", b"f" * 4058)],
    ],
}


def run_tool(mode, lines, *options):
    proc = subprocess.run([str(TOOL), mode, *options], input="".join(line + "\n" for line in lines),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def fields_line(fields):
    return " ".join(f"{name.hex()}:{value.hex()}" for name, value in fields)


def our_decoding(blocks):
    """Decodes the blocks with one of our decoders, each cut into fragments of 7 octets."""
    lines = run_tool("decode", [" ".join(b[i:i + 7].hex() for i in range(0, len(b), 7)) for b in blocks])
    assert len(lines) == len(blocks), lines
    decoded = []
    for line in lines:
        status, *fields = line.split(" ")
        assert status == "ok", line
        decoded.append([tuple(bytes.fromhex(side) for side in f.split(":")) for f in fields])
    return decoded


def hpack_decoder():
    decoder = hpack.Decoder()
    decoder.max_header_list_size = 1 << 24
    return decoder


@pytest.mark.parametrize("huffman", [True, False], ids=["huffman", "raw"])
@pytest.mark.parametrize("corpus", CORPORA)
def test_our_blocks_decode_in_hpack(corpus, huffman):
    lists = CORPORA[corpus]
    blocks = run_tool("encode", [fields_line(f) for f in lists], *([] if huffman else ["--no-huffman"]))
    assert len(blocks) == len(lists)
    decoder = hpack_decoder()
    for fields, block in zip(lists, blocks):
        assert decoder.decode(bytes.fromhex(block), raw=True) == fields


# Table sizes handed to our encoder before a block, and the size hpack's decoder must have
# after each block: the largest is 4096, and of two changes between blocks the last one holds.
@pytest.mark.parametrize("changes, sizes", [
    ({1: [0], 2: [4096]}, [4096, 0, 4096, 4096]),
    ({1: [100, 300]}, [4096, 300, 300, 300]),
    ({0: [256], 2: [8192]}, [256, 256, 4096, 4096]),
    ({1: [1024], 3: [0, 2048]}, [4096, 1024, 1024, 2048]),
], ids=["to 0 and back", "two changes", "capped", "shrink evicts"])
def test_hpack_follows_our_table_size_changes(changes, sizes):
    lists = CORPORA["eviction"][:2] + [CORPORA["browser requests"][0], CORPORA["eviction"][0]]
    lines = []
    for i, fields in enumerate(lists):
        lines += [f"size {s}" for s in changes.get(i, [])] + [fields_line(fields)]
    blocks = run_tool("encode", lines)
    decoder = hpack_decoder()
    for fields, block, size in zip(lists, blocks, sizes, strict=True):
        assert decoder.decode(bytes.fromhex(block), raw=True) == fields
        assert decoder.header_table_size == size


@pytest.mark.parametrize("variant", ["huffman", "raw", "never indexed", "table resized"])
@pytest.mark.parametrize("corpus", CORPORA)
def test_hpack_blocks_decode_in_ours(corpus, variant):
    lists = CORPORA[corpus]
    encoder = hpack.Encoder()
    blocks = []
    for i, fields in enumerate(lists):
        if variant == "table resized" and i in (1, 3):
            encoder.header_table_size = 256 if i == 1 else 4096
        if variant == "never indexed":
            fields = [hpack.NeverIndexedHeaderTuple(*f) if j % 3 == 0 else f for j, f in enumerate(fields)]
        blocks.append(encoder.encode(fields, huffman=variant != "raw"))
    assert our_decoding(blocks) == [[tuple(f) for f in fields] for fields in lists]
