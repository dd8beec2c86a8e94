"""The static file handler over HTTPS: lookup and redirects, the private key, listings, content types,
conditional requests, byte ranges, HEAD and the other methods.

Most tests share one server over one tree (`tree`); the tree is built before the server starts and
never changed, so listings and modification times are fixed for the whole module.
"""

import email.parser
import email.policy
import email.utils
import html
import os
import pathlib
import re
import time
import urllib.parse

import pytest

from conftest import (IMF_FIXDATE, NOT_FOUND_BODY, Conn, ServerFactory, Symlink, curl, tls_connect)

# Modification times given to the tree, so that Last-Modified and the date conditions are exact.
FILE_TIME = 1_000_000_000               # Sun, 09 Sep 2001 01:46:40 GMT
FILE_TIME_NS = FILE_TIME * 10**9 + 500_000_000    # with half a second that Last-Modified drops
LIST_TIME = 1_100_000_000
INDEX_DIR_TIME = 1_200_000_000


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


def rfc850_date(seconds):
    return time.strftime("%A, %d-%b-%y %H:%M:%S GMT", time.gmtime(seconds))


def asctime_date(seconds):
    return time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(seconds))


LM = http_date(FILE_TIME)
BEFORE = http_date(FILE_TIME - 1)
AFTER = http_date(FILE_TIME + 1)
EPOCH = "Thu, 01 Jan 1970 00:00:00 GMT"

TEN = b"0123456789"
HUNDRED = bytes(ord("a") + i % 26 for i in range(100))
BLOB = bytes(range(256)) * 4

# One directory whose listing exercises sorting, directory marks, links and every escaping rule.
# Names, with None for a directory and Symlink for a link.
LIST_ENTRIES = {
    "B.txt": "", "a.txt": "", "10.txt": "", "9.txt": "", "a-b": "", "a": None, ".env": "", ".git": None,
    "link": Symlink("a"), "a b.txt": "", "R&D?.txt": "", "it's": "", "a:b": "", "c:d": None, "*": "",
    "a#b": "", "a<b": "", "a>b": "", 'q"q': "", "p%q": "", "k$+,;=@_~": "", "\u00e9.txt": "",
}
LIST_PAGE = (
    "<pre>\n"
    '<a href="*">*</a>\n'
    '<a href=".env">.env</a>\n'
    '<a href=".git/">.git/</a>\n'
    '<a href="10.txt">10.txt</a>\n'
    '<a href="9.txt">9.txt</a>\n'
    '<a href="B.txt">B.txt</a>\n'
    '<a href="R&amp;D%3F.txt">R&amp;D?.txt</a>\n'
    '<a href="a/">a/</a>\n'
    '<a href="a%20b.txt">a b.txt</a>\n'
    '<a href="a%23b">a#b</a>\n'
    '<a href="a-b">a-b</a>\n'
    '<a href="a.txt">a.txt</a>\n'
    '<a href="./a:b">a:b</a>\n'
    '<a href="a%3Cb">a&lt;b</a>\n'
    '<a href="a%3Eb">a&gt;b</a>\n'
    '<a href="./c:d/">c:d/</a>\n'
    '<a href="it%27s">it&#39;s</a>\n'
    '<a href="k$+,;=@_~">k$+,;=@_~</a>\n'
    '<a href="link">link</a>\n'
    '<a href="p%25q">p%q</a>\n'
    '<a href="q%22q">q&#34;q</a>\n'
    '<a href="%C3%A9.txt">\u00e9.txt</a>\n'
    "</pre>\n").encode()

TYPE_FILES = {
    "page.html": "<p>x</p>", "PAGE.HTML": "<p>x</p>", "style.css": "p{}", "app.js": "1;", "data.json": "{}",
    "img.png": "not really a png", "photo.JPG": "x", "fake.html": b"\x89PNG\r\n\x1a\n\x00\x00",
    "x.unknownext": "  <html>hi</html>", "y.unknownext": "<htmlx>hi", "bin.unknownext": b"\x00\x01\x02bin",
    "plain.unknownext": "just text\n", "empty.unknownext": b"", "README": "\n <?xml version='1.0'?>",
    "late.unknownext": b"t" * 600 + b"\x00", "doc.unknownext": "%PDF-1.4\n", "gz.unknownext": b"\x1f\x8b\x08\x00",
}

TREE = {
    "secret": "top secret\n",
    "x": "x marks\n",
    "nul": "not this one\n",
    "*": "star file\n",
    ".env": "HIDDEN=1\n",
    "loop": Symlink("loop"),
    "dangling": Symlink("nowhere"),
    "a/b.txt": "a slash b\n",
    "a/sub/deep.txt": "deep\n",
    "docs/a.txt": "doc a\n",
    "my dir/in.txt": "in\n",
    # directories whose decoded names would resolve elsewhere if redirected to as they are
    **{f"odd/{name}/{mark}.txt": mark for name, mark in
       (("q?d", "query"), ("h#d", "fragment"), ("%41", "percent"), ("A", "wrong"), ("c:d", "scheme"),
        ("b\\s", "backslash"), ("b/s", "wrong"))},
    "odd/f?.txt": "file\n",
    "site/index.html": "<p>site index</p>\n",
    "idxdir/index.html/inner.txt": "inner\n",
    "keydir/index.html": Symlink("../key.pem"),
    "keydir/other.txt": "other\n",
    "soft.pem": Symlink("key.pem"),
    "star/*/x": "in the star directory\n",
    "ten.txt": TEN,
    "hundred.txt": HUNDRED,
    "blob.bin": BLOB,
    "empty.txt": b"",
    "epoch.txt": TEN,
    **{"types/" + k: v for k, v in TYPE_FILES.items()},
    **{"list/" + k: v for k, v in LIST_ENTRIES.items() if v is not None},
}


def build_tree(factory, keys):
    d = factory.make_dir(TREE)
    for name, v in LIST_ENTRIES.items():
        if v is None:
            (d / "list" / name).mkdir()
    (d / "empty").mkdir()
    os.link(d / "key.pem", d / "hard.pem")
    (d / "outside.pem").symlink_to(keys.cert_file)     # a link that leaves the tree
    for name in ("ten.txt", "hundred.txt", "blob.bin", "empty.txt", "docs/a.txt"):
        os.utime(d / name, ns=(FILE_TIME_NS, FILE_TIME_NS))
    os.utime(d / "epoch.txt", ns=(0, 0))
    # Directories last: creating entries above would have moved their times.
    os.utime(d / "list", (LIST_TIME, LIST_TIME))
    os.utime(d / "idxdir" / "index.html", (INDEX_DIR_TIME, INDEX_DIR_TIME))
    return d


@pytest.fixture(scope="module")
def tree(keys):
    factory = ServerFactory(keys)
    try:
        srv = factory.start(directory=build_tree(factory, keys))
        yield srv
    finally:
        factory.close()


def ask(port, target, method="GET", fields=(), body=b""):
    """One raw request on its own connection; the reply must be framed exactly (nothing follows it)."""
    head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    head += "".join(f + "\r\n" for f in fields)
    if body:
        head += f"Content-Length: {len(body)}\r\n"
    with Conn(tls_connect(port)) as c:
        c.send(head.encode("latin-1") + b"\r\n" + body)
        got = c.read_reply(method)
        assert c.closed_by_server()
    return got


def fields_of(reply):
    """Header fields without Date, with a multipart boundary blanked: what two replies should share."""
    return sorted((n.lower(), re.sub(r"boundary=[0-9a-f]+", "boundary=B", v))
                  for n, v in reply.headers if n.lower() != "date")


# ---------------------------------------------------------------------------------------------
# Lookup, redirects and errors


# id, target, status, Location or body
LOOKUP_CASES = [
    ("index page", "/site/index.html", 301, "./"),
    ("index page with query", "/site/index.html?x=1", 301, "./?x=1"),
    ("index page of a missing directory", "/sub/index.html", 301, "./"),
    ("index page in the root, none there", "/index.html", 301, "./"),
    ("index page with a slash", "/site/index.html/", 301, "../index.html"),
    ("directory index served", "/site/", 200, b"<p>site index</p>\n"),
    ("directory without slash", "/docs", 301, "docs/"),
    ("directory with query", "/docs?sort=1", 301, "docs/?sort=1"),
    ("bare question mark", "/docs?", 301, "docs/"),
    ("nested directory", "/a/sub", 301, "sub/"),
    ("directory with encoded space", "/my%20dir", 301, "my dir/"),
    ("directory with a question mark", "/odd/q%3Fd", 301, "q%3Fd/"),
    ("directory with a hash", "/odd/h%23d", 301, "h%23d/"),
    ("directory with a percent sign", "/odd/%2541", 301, "%2541/"),
    ("directory with a colon", "/odd/c:d", 301, "./c:d/"),
    ("directory with a backslash", "/odd/b%5Cs", 301, "b%5Cs/"),
    ("file with a question mark and a slash", "/odd/f%3F.txt/", 301, "../f%3F.txt"),
    ("file with slash", "/docs/a.txt/", 301, "../a.txt"),
    ("file with two slashes", "/docs/a.txt//", 301, "../a.txt"),
    ("file with slash and query", "/docs/a.txt/?q=%20", 301, "../a.txt?q=%20"),
    ("doubled slash served as is", "/docs//a.txt", 200, b"doc a\n"),
    ("dot element served as is", "/docs/./a.txt", 200, b"doc a\n"),
    ("path through a file", "/docs/a.txt/more", 404, NOT_FOUND_BODY),
    ("missing", "/nothing", 404, NOT_FOUND_BODY),
    ("dot-dot above the root", "/../secret", 200, b"top secret\n"),
    ("dot-dot twice", "/docs/../../secret", 200, b"top secret\n"),
    ("encoded dot-dot", "/%2e%2e/x", 200, b"x marks\n"),
    ("encoded slash", "/a%2Fb.txt", 200, b"a slash b\n"),
    ("NUL in a name", "/nul%00x", 500, b"500 Internal Server Error\n"),
    ("NUL below a directory", "/docs/nul%00x", 500, b"500 Internal Server Error\n"),
    ("NUL below a file", "/docs/a.txt/x%00y", 404, NOT_FOUND_BODY),
    ("dangling link", "/dangling", 404, NOT_FOUND_BODY),
    ("link loop", "/loop", 500, b"500 Internal Server Error\n"),
    ("name too long", "/" + "n" * 300, 500, b"500 Internal Server Error\n"),
    ("hidden file", "/.env", 200, b"HIDDEN=1\n"),
    ("star target", "*", 200, b"star file\n"),
    ("link leaving the tree", "/outside.pem", 200, None),     # the certificate, checked below
]


@pytest.mark.parametrize("target, status, want", [pytest.param(*c[1:], id=c[0]) for c in LOOKUP_CASES])
def test_lookup(tree, keys, target, status, want):
    got = ask(tree.port, target)
    assert got.status == status
    if status == 301:
        assert got.header("Location") == want
        assert got.body == b""
        assert got.header("Content-Type") is None
    else:
        assert got.body == (keys.cert if want is None else want)
    if status >= 400:
        assert got.header("Content-Type") == "text/plain; charset=utf-8"
        assert got.header("X-Content-Type-Options") == "nosniff"


@pytest.mark.parametrize("target, mark", [
    ("/odd/q%3Fd", "query"), ("/odd/h%23d", "fragment"), ("/odd/%2541", "percent"), ("/odd/c:d", "scheme"),
])
def test_redirect_leads_to_what_was_asked_for(tree, target, mark):
    # Followed as a client resolves a relative reference, the redirect reaches the directory.
    location = ask(tree.port, target).header("Location")
    followed = urllib.parse.urlsplit(urllib.parse.urljoin(f"https://localhost{target}", location))
    got = ask(tree.port, followed.path + (f"?{followed.query}" if followed.query else ""))
    assert (got.status, f'href="{mark}.txt"' in got.body.decode()) == (200, True)


def test_empty_path_is_the_root(tree):
    # An absolute-form target without a path.
    got = ask(tree.port, f"https://localhost:{tree.port}")
    assert got.status == 200
    assert got.body == ask(tree.port, "/").body


def test_root_index_page(server):
    srv = server.start({"index.html": "<p>root</p>\n"})
    got = ask(srv.port, "/")
    assert (got.status, got.body) == (200, b"<p>root</p>\n")
    assert ask(srv.port, "/index.html?x=1").header("Location") == "./?x=1"
    assert ask(srv.port, "/index.html/").header("Location") == "../index.html"
    # curl follows /index.html/ -> /index.html -> / and ends at the page (the helper keeps the
    # status of the first reply, the body of the last).
    followed = curl(srv.port, "/index.html/", extra=["-L", "--max-redirs", "2"])
    assert (followed.status, followed.body) == (301, b"<p>root</p>\n")


KEY_ALIASES = ["/key.pem", "/./key.pem", "/key.pem/", "//key.pem", "/docs/../key.pem", "/%6bey.pem",
               "/soft.pem", "/hard.pem"]


@pytest.mark.parametrize("path", KEY_ALIASES)
def test_private_key_is_not_found_under_any_name(tree, path):
    got = curl(tree.port, path)
    assert (got.status, got.body) == (404, NOT_FOUND_BODY)
    assert got.header("Content-Type") == "text/plain; charset=utf-8"


def test_private_key_is_listed_and_the_certificate_served(tree, keys):
    assert curl(tree.port, "/cert.pem").body == keys.cert
    root = curl(tree.port, "/").body
    for line in (b'<a href="key.pem">key.pem</a>\n', b'<a href="hard.pem">hard.pem</a>\n',
                 b'<a href="cert.pem">cert.pem</a>\n'):
        assert line in root
    # An index page that is a link to the key counts as absent: the directory is listed.
    got = curl(tree.port, "/keydir/")
    assert got.status == 200
    assert got.body == (b'<pre>\n<a href="index.html">index.html</a>\n'
                        b'<a href="other.txt">other.txt</a>\n</pre>\n')


def test_unreadable_files_and_directories_are_forbidden(server):
    # Root reads everything, so the server runs as nobody.
    srv = server.start({"secret.txt": "no\n", "locked/in.txt": "in\n", "noidx/index.html": "<p>x</p>",
                        "noidx/other.txt": "o\n"},
                       as_nobody=True, modes={"secret.txt": 0o000, "locked": 0o000,
                                              "noidx/index.html": 0o000})
    forbidden = (403, b"403 Forbidden\n")
    for path in ("/secret.txt", "/locked/", "/locked", "/locked/in.txt"):
        got = ask(srv.port, path)
        assert (got.status, got.body) == forbidden, path
        assert got.header("Content-Type") == "text/plain; charset=utf-8", path
    # An index page that may not be read leaves the directory to be listed.
    got = ask(srv.port, "/noidx/")
    assert (got.status, got.body) == (200, b'<pre>\n<a href="index.html">index.html</a>\n'
                                           b'<a href="other.txt">other.txt</a>\n</pre>\n')


# ---------------------------------------------------------------------------------------------
# Directory listings


# id, target, page, Last-Modified
LISTING_CASES = [
    ("names of every kind", "/list/", LIST_PAGE, http_date(LIST_TIME)),
    ("empty directory", "/empty/", b"<pre>\n</pre>\n", None),
    ("directory named star", "/star/", b'<pre>\n<a href="%2A/">*/</a>\n</pre>\n', None),
    ("a directory as index page", "/idxdir/", b'<pre>\n<a href="inner.txt">inner.txt</a>\n</pre>\n',
     http_date(INDEX_DIR_TIME)),
    ("the link's target", "/list/link/", b"<pre>\n</pre>\n", None),
]


@pytest.mark.parametrize("target, page, modified", [pytest.param(*c[1:], id=c[0]) for c in LISTING_CASES])
def test_listing(tree, target, page, modified):
    got = ask(tree.port, target)
    assert (got.status, got.body) == (200, page)
    assert got.header("Content-Type") == "text/html; charset=utf-8"
    assert IMF_FIXDATE.fullmatch(got.header("Last-Modified") or ""), got.header("Last-Modified")
    if modified:
        assert got.header("Last-Modified") == modified
    assert got.header("Content-Length") == str(len(page))


def test_link_to_a_directory_redirects_to_its_slash_form(tree):
    assert ask(tree.port, "/list/link").header("Location") == "link/"


# id, method, fields, status
LISTING_CONDITION_CASES = [
    ("modified since equal, GET", "GET", [f"If-Modified-Since: {http_date(LIST_TIME)}"], 304),
    ("modified since equal, HEAD", "HEAD", [f"If-Modified-Since: {http_date(LIST_TIME)}"], 304),
    ("modified since later", "GET", [f"If-Modified-Since: {http_date(LIST_TIME + 60)}"], 304),
    ("modified since earlier", "GET", [f"If-Modified-Since: {http_date(LIST_TIME - 1)}"], 200),
    ("modified since equal, POST", "POST", [f"If-Modified-Since: {http_date(LIST_TIME)}"], 200),
    ("modified since equal, PUT", "PUT", [f"If-Modified-Since: {http_date(LIST_TIME)}"], 200),
    ("range ignored", "GET", ["Range: bytes=0-3"], 200),
    ("none match star ignored", "GET", ["If-None-Match: *"], 200),
    ("if-match ignored", "GET", ['If-Match: "x"'], 200),
    ("unmodified since ignored", "GET", [f"If-Unmodified-Since: {http_date(LIST_TIME - 1)}"], 200),
]


@pytest.mark.parametrize("method, fields, status",
                         [pytest.param(*c[1:], id=c[0]) for c in LISTING_CONDITION_CASES])
def test_listing_conditions(tree, method, fields, status):
    got = ask(tree.port, "/list/", method, fields)
    assert got.status == status
    assert got.header("Content-Range") is None
    if status == 304:
        assert got.header("Last-Modified") is None
        assert got.header("Content-Type") is None
        assert got.body == b""
    else:
        assert got.header("Last-Modified") == http_date(LIST_TIME)
        assert got.body == (b"" if method == "HEAD" else LIST_PAGE)


# ---------------------------------------------------------------------------------------------
# Content types

HTML, TEXT = "text/html; charset=utf-8", "text/plain; charset=utf-8"

TYPE_CASES = [
    ("page.html", HTML), ("PAGE.HTML", HTML), ("style.css", "text/css; charset=utf-8"),
    ("app.js", "text/javascript; charset=utf-8"), ("data.json", "application/json"), ("img.png", "image/png"),
    ("photo.JPG", "image/jpeg"), ("fake.html", HTML), ("x.unknownext", HTML), ("y.unknownext", TEXT),
    ("bin.unknownext", "application/octet-stream"), ("plain.unknownext", TEXT), ("empty.unknownext", TEXT),
    ("README", "text/xml; charset=utf-8"), ("late.unknownext", TEXT), ("doc.unknownext", "application/pdf"),
    ("gz.unknownext", "application/x-gzip"),
]


@pytest.mark.parametrize("name, want", TYPE_CASES, ids=[c[0] for c in TYPE_CASES])
def test_content_type(tree, name, want):
    got = curl(tree.port, "/types/" + name)
    assert got.status == 200
    assert got.header("Content-Type") == want
    content = TYPE_FILES[name]
    assert got.body == (content.encode() if isinstance(content, str) else content)


BUILTIN_TYPES = {
    ".avif": "image/avif", ".css": "text/css; charset=utf-8", ".gif": "image/gif", ".htm": HTML, ".html": HTML,
    ".jpeg": "image/jpeg", ".jpg": "image/jpeg", ".js": "text/javascript; charset=utf-8",
    ".json": "application/json", ".mjs": "text/javascript; charset=utf-8", ".pdf": "application/pdf",
    ".png": "image/png", ".svg": "image/svg+xml", ".wasm": "application/wasm", ".webp": "image/webp",
    ".xml": "text/xml; charset=utf-8",
}
GLOB_FILES = ["/usr/local/share/mime/globs2", "/usr/share/mime/globs2"]
MIME_TYPE_FILES = ["/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                   "/etc/httpd/conf/mime.types"]


def platform_type(ext):
    """The type this machine's mapping files give an extension, or None: the first readable glob file
    (its first line for an extension wins, built-ins are kept), else every type file (last wins)."""
    exact, folded = dict(BUILTIN_TYPES), dict(BUILTIN_TYPES)

    def store(e, t):
        if t.startswith("text/") and ";" not in t:
            t = t.lower() + "; charset=utf-8"
        exact[e] = t
        folded[e.lower()] = t

    def lines(path):
        return pathlib.Path(path).read_bytes().decode("utf-8", "replace").split("\n")

    globs = [p for p in GLOB_FILES if os.access(p, os.R_OK)]
    if globs:
        for line in lines(globs[0]):
            f = line.removesuffix("\r").split(":")
            if len(f) < 3 or not f[0] or f[0].startswith("#") or len(f[2]) < 2 or f[2][0] != "*":
                continue
            if f[2][1:] not in exact:
                store(f[2][1:], f[1])
    else:
        for path in (p for p in MIME_TYPE_FILES if os.access(p, os.R_OK)):
            for line in lines(path):
                f = line.split()
                if len(f) < 2 or f[0].startswith("#"):
                    continue
                for e in f[1:]:
                    if e.startswith("#"):
                        break
                    store("." + e, f[0])
    return exact.get(ext) or folded.get(ext.lower())


SYSTEM_NAMES = ["tune.mp3", "TUNE.MP3", "prog.py", "prog.c", "prog.C", "sound.ogg", "archive.tar.gz",
                "letter.odt"]


def test_content_type_from_the_system_files(server):
    if not any(os.access(p, os.R_OK) for p in GLOB_FILES + MIME_TYPE_FILES):
        pytest.skip("this machine has no shared MIME-info glob file and no mime.types file")
    # Binary content: a name the files do not know falls back to sniffing, octet-stream.
    srv = server.start({n: b"\x00\x01\x02" for n in SYSTEM_NAMES})
    known = 0
    for name in SYSTEM_NAMES:
        want = platform_type(name[name.rindex("."):])
        known += want is not None
        got = curl(srv.port, "/" + name)
        assert got.header("Content-Type") == (want or "application/octet-stream"), name
    assert known, "none of the sample extensions is in this machine's files; pick others"


# ---------------------------------------------------------------------------------------------
# File replies: preconditions and single ranges

FILES_BY_PATH = {"/ten.txt": TEN, "/epoch.txt": TEN, "/empty.txt": b"", "/hundred.txt": HUNDRED}

# id, path, method, fields, status, Content-Range (206: the range served; 416: "bytes */N" or None)
FILE_CASES = [
    ("none match star GET", "/ten.txt", "GET", ["If-None-Match: *"], 304, None),
    ("none match star HEAD", "/ten.txt", "HEAD", ["If-None-Match: *"], 304, None),
    ("none match star POST", "/ten.txt", "POST", ["If-None-Match: *"], 412, None),
    ("none match star PUT", "/ten.txt", "PUT", ["If-None-Match: *"], 412, None),
    ("none match tag then star", "/ten.txt", "GET", ['If-None-Match: "a", *'], 304, None),
    ("none match tag", "/ten.txt", "GET", ['If-None-Match: "a"'], 200, None),
    ("none match weak tag", "/ten.txt", "GET", ['If-None-Match: W/"a"'], 200, None),
    ("none match tag, modified since later", "/ten.txt", "GET",
     ['If-None-Match: "a"', f"If-Modified-Since: {AFTER}"], 200, None),
    ("none match tag, modified since equal", "/ten.txt", "GET",
     ['If-None-Match: "a"', f"If-Modified-Since: {LM}"], 200, None),
    ("match tag GET", "/ten.txt", "GET", ['If-Match: "a"'], 412, None),
    ("match tag HEAD", "/ten.txt", "HEAD", ['If-Match: "a"'], 412, None),
    ("match tag POST", "/ten.txt", "POST", ['If-Match: "a"'], 412, None),
    ("match star", "/ten.txt", "GET", ["If-Match: *"], 200, None),
    ("first match field counts", "/ten.txt", "GET", ["If-Match: *", 'If-Match: "a"'], 200, None),
    ("match tag then star", "/ten.txt", "GET", ['If-Match: "a", *'], 200, None),
    ("match malformed then star", "/ten.txt", "GET", ["If-Match: a, *"], 412, None),
    ("match empty counts as absent", "/ten.txt", "GET", ["If-Match:"], 200, None),
    ("match star beats unmodified since", "/ten.txt", "GET",
     ["If-Match: *", f"If-Unmodified-Since: {BEFORE}"], 200, None),
    ("unmodified since earlier", "/ten.txt", "GET", [f"If-Unmodified-Since: {BEFORE}"], 412, None),
    ("unmodified since earlier POST", "/ten.txt", "POST", [f"If-Unmodified-Since: {BEFORE}"], 412, None),
    ("unmodified since equal", "/ten.txt", "GET", [f"If-Unmodified-Since: {LM}"], 200, None),
    ("unmodified since not a date", "/ten.txt", "GET", ["If-Unmodified-Since: yesterday"], 200, None),
    ("modified since equal", "/ten.txt", "GET", [f"If-Modified-Since: {LM}"], 304, None),
    ("modified since equal HEAD", "/ten.txt", "HEAD", [f"If-Modified-Since: {LM}"], 304, None),
    ("modified since later", "/ten.txt", "GET", [f"If-Modified-Since: {AFTER}"], 304, None),
    ("modified since earlier", "/ten.txt", "GET", [f"If-Modified-Since: {BEFORE}"], 200, None),
    ("modified since RFC 850", "/ten.txt", "GET", [f"If-Modified-Since: {rfc850_date(FILE_TIME)}"], 304, None),
    ("modified since asctime", "/ten.txt", "GET", [f"If-Modified-Since: {asctime_date(FILE_TIME)}"], 304, None),
    ("modified since not a date", "/ten.txt", "GET", ["If-Modified-Since: 2001-09-09"], 200, None),
    ("modified since POST", "/ten.txt", "POST", [f"If-Modified-Since: {LM}"], 200, None),
    ("modified since beats range", "/ten.txt", "GET", [f"If-Modified-Since: {LM}", "Range: bytes=0-0"], 304,
     None),
    ("epoch: modified since", "/epoch.txt", "GET", [f"If-Modified-Since: {EPOCH}"], 200, None),
    ("epoch: modified since later", "/epoch.txt", "GET", [f"If-Modified-Since: {LM}"], 200, None),
    ("epoch: unmodified since earlier", "/epoch.txt", "GET",
     ["If-Unmodified-Since: Wed, 31 Dec 1969 23:59:59 GMT"], 200, None),
    ("epoch: if-range epoch", "/epoch.txt", "GET", [f"If-Range: {EPOCH}", "Range: bytes=0-0"], 206,
     "bytes 0-0/10"),
    ("if-range same second", "/ten.txt", "GET", [f"If-Range: {LM}", "Range: bytes=0-0"], 206, "bytes 0-0/10"),
    ("if-range earlier", "/ten.txt", "GET", [f"If-Range: {BEFORE}", "Range: bytes=0-0"], 200, None),
    ("if-range later", "/ten.txt", "GET", [f"If-Range: {AFTER}", "Range: bytes=0-0"], 200, None),
    ("if-range tag", "/ten.txt", "GET", ['If-Range: "a"', "Range: bytes=0-0"], 200, None),
    ("if-range weak tag", "/ten.txt", "GET", ['If-Range: W/"a"', "Range: bytes=0-0"], 200, None),
    ("if-range not a date", "/ten.txt", "GET", ["If-Range: soon", "Range: bytes=0-0"], 200, None),
    ("if-range POST ignored", "/ten.txt", "POST", [f"If-Range: {BEFORE}", "Range: bytes=0-0"], 206,
     "bytes 0-0/10"),
    # Ranges of a 10-byte file.
    ("first byte", "/ten.txt", "GET", ["Range: bytes=0-0"], 206, "bytes 0-0/10"),
    ("suffix", "/ten.txt", "GET", ["Range: bytes=-3"], 206, "bytes 7-9/10"),
    ("open end", "/ten.txt", "GET", ["Range: bytes=5-"], 206, "bytes 5-9/10"),
    ("end past the file", "/ten.txt", "GET", ["Range: bytes=5-100"], 206, "bytes 5-9/10"),
    ("suffix longer than the file", "/ten.txt", "GET", ["Range: bytes=-20"], 206, "bytes 0-9/10"),
    ("largest end", "/ten.txt", "GET", ["Range: bytes=0-9223372036854775807"], 206, "bytes 0-9/10"),
    ("plus sign", "/ten.txt", "GET", ["Range: bytes=+1-2"], 206, "bytes 1-2/10"),
    ("space and empty elements", "/ten.txt", "GET", ["Range: bytes= , ,3-4 ,"], 206, "bytes 3-4/10"),
    ("HEAD range", "/ten.txt", "HEAD", ["Range: bytes=2-4"], 206, "bytes 2-4/10"),
    ("first range field counts", "/ten.txt", "GET", ["Range: bytes=1-1", "Range: bytes=2-2"], 206,
     "bytes 1-1/10"),
    ("skipped element then range", "/ten.txt", "GET", ["Range: bytes=10-,0-1"], 206, "bytes 0-1/10"),
    ("start at size", "/ten.txt", "GET", ["Range: bytes=10-"], 416, "bytes */10"),
    ("empty suffix", "/ten.txt", "GET", ["Range: bytes=-0"], 416, "bytes */10"),
    ("empty file from 0", "/empty.txt", "GET", ["Range: bytes=0-"], 416, "bytes */0"),
    ("empty file suffix", "/empty.txt", "GET", ["Range: bytes=-5"], 416, "bytes */0"),
    ("other unit", "/ten.txt", "GET", ["Range: items=0-1"], 416, None),
    ("upper-case unit", "/ten.txt", "GET", ["Range: BYTES=0-1"], 416, None),
    ("space before equals", "/ten.txt", "GET", ["Range: bytes =0-1"], 416, None),
    ("no dash", "/ten.txt", "GET", ["Range: bytes=1"], 416, None),
    ("last before first", "/ten.txt", "GET", ["Range: bytes=5-3"], 416, None),
    ("not a number", "/ten.txt", "GET", ["Range: bytes=a-3"], 416, None),
    ("negative start", "/ten.txt", "GET", ["Range: bytes=-1-2"], 416, None),
    ("end overflows", "/ten.txt", "GET", ["Range: bytes=0-9223372036854775808"], 416, None),
    ("invalid after a good element", "/ten.txt", "GET", ["Range: bytes=0-1,x"], 416, None),
    ("invalid after a skipped element", "/ten.txt", "GET", ["Range: bytes=10-,x"], 416, None),
    ("bytes= alone", "/ten.txt", "GET", ["Range: bytes="], 200, None),
    ("sum past the size", "/ten.txt", "GET", ["Range: bytes=0-5,3-8"], 200, None),
    ("whole empty file", "/empty.txt", "GET", [], 200, None),
]


@pytest.mark.parametrize("path, method, fields, status, content_range",
                         [pytest.param(*c[1:], id=c[0]) for c in FILE_CASES])
def test_file_reply(tree, path, method, fields, status, content_range):
    data = FILES_BY_PATH[path]
    got = ask(tree.port, path, method, fields)
    assert got.status == status
    assert got.header("Last-Modified") == (None if path == "/epoch.txt" else LM)
    assert got.header("Content-Range") == content_range
    if status in (200, 206):
        assert got.header("Accept-Ranges") == "bytes"
        want = data
        if status == 206:
            first, last = map(int, re.fullmatch(r"bytes (\d+)-(\d+)/\d+", content_range).groups())
            want = data[first:last + 1]
        assert got.header("Content-Length") == str(len(want))
        assert got.header("Content-Type") == TEXT
    else:
        assert got.header("Accept-Ranges") is None
        want = b""
        if status == 304:
            assert got.header("Content-Type") is None
            assert got.header("Content-Length") is None
        elif status == 412:
            assert got.header("Content-Type") is None
        elif status == 416:
            want = b"invalid range: failed to overlap\n" if content_range else b"invalid range\n"
            assert got.header("Content-Type") == TEXT
            assert got.header("X-Content-Type-Options") == "nosniff"
    assert got.body == (b"" if method == "HEAD" else want)


# ---------------------------------------------------------------------------------------------
# Several ranges


def multipart(boundary, data, ranges, content_type):
    """The multipart/byteranges body canopy must send, byte for byte."""
    out = b""
    for i, (first, last) in enumerate(ranges):
        out += (b"\r\n" if i else b"") + b"--" + boundary + b"\r\n"
        out += f"Content-Range: bytes {first}-{last}/{len(data)}\r\nContent-Type: {content_type}\r\n\r\n".encode()
        out += data[first:last + 1]
    return out + b"\r\n--" + boundary + b"--\r\n"


# id, path, Range value, ranges served (inclusive ends), type of the parts
MULTIPART_CASES = [
    ("two identical parts", "/ten.txt", "bytes=0-4,0-4", [(0, 4), (0, 4)], TEXT),
    ("order kept", "/ten.txt", "bytes=5-9,0-2", [(5, 9), (0, 2)], TEXT),
    ("suffix and overlap", "/ten.txt", "bytes=-2,7-8,0-0", [(8, 9), (7, 8), (0, 0)], TEXT),
    ("skipped element", "/ten.txt", "bytes=0-1,20-30,3-3", [(0, 1), (3, 3)], TEXT),
    ("hundred bytes", "/hundred.txt", "bytes=0-9,50-59", [(0, 9), (50, 59)], TEXT),
    ("binary", "/blob.bin", "bytes=250-260,0-3,1020-", [(250, 260), (0, 3), (1020, 1023)],
     "application/octet-stream"),
]


@pytest.mark.parametrize("path, value, ranges, part_type",
                         [pytest.param(*c[1:], id=c[0]) for c in MULTIPART_CASES])
def test_multipart_ranges(tree, path, value, ranges, part_type):
    data = {**FILES_BY_PATH, "/blob.bin": BLOB}[path]
    got = ask(tree.port, path, fields=[f"Range: {value}"])
    assert got.status == 206
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", got.header("Content-Type") or "")
    assert m, got.header("Content-Type")
    assert got.header("Content-Range") is None
    assert got.header("Accept-Ranges") == "bytes"
    assert got.header("Last-Modified") == LM
    assert got.body == multipart(m.group(1).encode(), data, ranges, part_type)
    assert got.header("Content-Length") == str(len(got.body))

    # A generic MIME parser reads the same parts back.
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        f"Content-Type: {got.header('Content-Type')}\r\n\r\n".encode() + got.body)
    parts = list(message.iter_parts())
    assert [p["Content-Range"] for p in parts] == [f"bytes {a}-{b}/{len(data)}" for a, b in ranges]
    assert [p.get_payload(decode=True) for p in parts] == [data[a:b + 1] for a, b in ranges]


def test_multipart_length_of_the_hundred_byte_file(tree):
    got = ask(tree.port, "/hundred.txt", "HEAD", ["Range: bytes=0-9,50-59"])
    assert got.header("Content-Length") == "366"


def test_each_multipart_reply_draws_a_new_boundary(tree):
    boundaries = [ask(tree.port, "/ten.txt", fields=["Range: bytes=0-0,2-2"]).header("Content-Type")
                  for _ in range(2)]
    assert boundaries[0] != boundaries[1]


# ---------------------------------------------------------------------------------------------
# HEAD and the other methods

# id, target, fields
REPLY_KINDS = [
    ("file", "/docs/a.txt", []),
    ("range", "/ten.txt", ["Range: bytes=2-4"]),
    ("multipart", "/ten.txt", ["Range: bytes=0-1,5-6"]),
    ("416", "/ten.txt", ["Range: bytes=10-"]),
    ("listing", "/list/", []),
    ("redirect", "/docs", []),
    ("404", "/nothing", []),
]


@pytest.mark.parametrize("target, fields", [pytest.param(*c[1:], id=c[0]) for c in REPLY_KINDS])
def test_head_gets_the_fields_of_get(tree, target, fields):
    get_reply = ask(tree.port, target, "GET", fields)
    head_reply = ask(tree.port, target, "HEAD", fields)     # ask() checks that no body follows
    assert head_reply.status == get_reply.status
    assert head_reply.body == b""
    if get_reply.body == b"":
        # Nothing written by the handler: GET is given "Content-Length: 0" by the transport, HEAD no
        # length at all, since a HEAD handler's length is only known from what it wrote.
        assert get_reply.header("Content-Length") == "0"
        assert head_reply.header("Content-Length") is None
        get_reply.headers = [h for h in get_reply.headers if h[0].lower() != "content-length"]
    assert fields_of(head_reply) == fields_of(get_reply)


METHODS = ["POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"]


@pytest.mark.parametrize("target, fields", [pytest.param(*c[1:], id=c[0]) for c in REPLY_KINDS])
@pytest.mark.parametrize("method", METHODS)
def test_other_methods_are_served_as_get(tree, method, target, fields):
    want = ask(tree.port, target, "GET", fields)
    got = ask(tree.port, target, method, fields, body=b"ignored body")
    assert got.status == want.status
    assert fields_of(got) == fields_of(want)
    if "multipart" in (want.header("Content-Type") or ""):
        boundary = lambda r: r.header("Content-Type").rsplit("=", 1)[1].encode()     # noqa: E731
        assert got.body.replace(boundary(got), b"B") == want.body.replace(boundary(want), b"B")
    else:
        assert got.body == want.body


# ---------------------------------------------------------------------------------------------
# Index page types and links to names holding character references


def test_index_page_type_comes_from_its_own_name(server):
    # Content that sniffs as binary, under directories whose own names would give other types.
    page = b"\x00\x01 not html"
    srv = server.start({"index.html": page, "plain/index.html": page, "style.css/index.html": page})
    for target in ("/", "/plain/", "/style.css/"):
        got = ask(srv.port, target)
        assert (got.status, got.body) == (200, page), target
        assert got.header("Content-Type") == HTML, target


# Each name beside the one its reference stands for, so that a link decoded too far finds a file
# with the wrong content rather than only a 404.
REFERENCE_NAMES = ["a&b.txt", "a&amp;b.txt", "a<b.txt", "a&lt;b.txt", "a&#38;b.txt", "R&D?.txt",
                   "&copy.txt", "\u00a9.txt"]


def test_listing_links_lead_to_their_own_files(server):
    srv = server.start({"refs/" + n: n for n in REFERENCE_NAMES})
    page_url = f"https://localhost:{srv.port}/refs/"
    listing = ask(srv.port, "/refs/")
    assert listing.status == 200
    links = re.findall(r'<a href="([^"]*)">([^<]*)</a>\n', listing.body.decode())
    assert sorted(html.unescape(text) for _, text in links) == sorted(REFERENCE_NAMES)
    for href, text in links:
        # As a browser follows it: decode the attribute, resolve it against the page's URL, and
        # percent-encode what a URL path may not hold raw.
        url = urllib.parse.urlsplit(urllib.parse.urljoin(page_url, html.unescape(href)))
        assert (url.query, url.fragment) == ("", ""), href
        got = ask(srv.port, urllib.parse.quote(url.path, safe="/%!$&'()*+,;=:@~"))
        assert (got.status, got.body) == (200, html.unescape(text).encode()), href
