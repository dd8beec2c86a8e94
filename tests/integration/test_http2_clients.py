"""HTTP/2 with real clients: curl, nghttp, python-h2, h2load and a headless browser (which loads its
page over HTTP/1.1 as well) against the binary."""

import html
import os
import pathlib
import re
import subprocess
import tempfile

import pytest

from conftest import IO_TIMEOUT, ServerFactory, tls_connect, tool

FILES = {
    "hello.txt": "hello, world\n",
    "blob.bin": bytes(range(256)) * 400 + b"tail",
    "large.bin": bytes(range(251)) * (4 * 1024 * 1024 // 251),
    **{f"dir/entry-{i:02d}.txt": f"entry {i}\n" for i in range(20)},
}
LISTING = ("<pre>\n" + "".join(f'<a href="entry-{i:02d}.txt">entry-{i:02d}.txt</a>\n' for i in range(20))
           + "</pre>\n").encode()


def content(name):
    c = FILES[name]
    return c.encode() if isinstance(c, str) else c


@pytest.fixture(scope="module")
def srv(keys):
    factory = ServerFactory(keys)
    server = factory.start(FILES)
    yield server
    factory.close()


def run(cmd, timeout=60):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    done = subprocess.run(cmd, capture_output=True, timeout=timeout, env=env)
    assert done.returncode == 0, \
        f"{cmd[0]} failed ({done.returncode}): {done.stdout[-2000:]!r} {done.stderr[-2000:]!r}"
    return done.stdout.decode("utf-8", "replace")


def url(srv, path):
    return f"https://127.0.0.1:{srv.port}{path}"


@pytest.mark.parametrize("path, body", [
    ("/hello.txt", content("hello.txt")),
    ("/large.bin", content("large.bin")),
    ("/dir/", LISTING),
], ids=["small file", "large file", "listing"])
def test_curl_http2_get(srv, path, body):
    curl = tool("curl")
    with tempfile.NamedTemporaryFile() as out:
        info = run([curl, "-k", "--http2", "-sS", "--noproxy", "*", "--max-time", "30", "-o", out.name,
                    "-w", "%{http_version} %{http_code} %{size_download}", url(srv, path)])
        assert info == f"2 200 {len(body)}"
        assert pathlib.Path(out.name).read_bytes() == body


def test_curl_http2_head(srv):
    out = run([tool("curl"), "-k", "--http2", "-sS", "--noproxy", "*", "--max-time", "10", "-I",
               url(srv, "/blob.bin")])
    assert re.match(r"HTTP/2 200 ?\r\n", out), out
    assert f"content-length: {len(content('blob.bin'))}\r\n" in out


def test_nghttp_shows_the_frames(srv):
    out = run([tool("nghttp"), "-nv", url(srv, "/hello.txt"), url(srv, "/dir/")], timeout=30)
    assert "The negotiated protocol: h2" in out
    settings = re.search(r"recv SETTINGS frame <length=24, flags=0x00, stream_id=0>\n\s+\(niv=4\)\n"
                         r"((?:\s+\[.*\]\n){4})", out)
    assert settings, out
    assert re.findall(r"\[(\w+)\(0x0\d\):(\d+)\]", settings.group(1)) == [
        ("SETTINGS_MAX_FRAME_SIZE", "1048576"), ("SETTINGS_MAX_CONCURRENT_STREAMS", "250"),
        ("SETTINGS_MAX_HEADER_LIST_SIZE", "1048896"), ("SETTINGS_INITIAL_WINDOW_SIZE", "1048576")]
    assert re.search(r"recv WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>\n"
                     r"\s+\(window_size_increment=983041\)", out), out
    assert re.search(r"recv SETTINGS frame <length=0, flags=0x01, stream_id=0>\n\s+; ACK", out), out
    statuses = re.findall(r"recv \(stream_id=(\d+)\) :status: (\d+)", out)
    assert [s for _, s in statuses] == ["200", "200"], out
    # Both streams hang from the same node with equal weights, so either may come first.
    hello = re.search(r"recv \(stream_id=(\d+)\) content-length: 13\n", out)
    assert hello, out
    assert re.search(rf"recv DATA frame <length=13, flags=0x01, stream_id={hello.group(1)}>", out), out


def test_python_h2_concurrent_streams(srv):
    h2conn = pytest.importorskip("h2.connection", reason="python3-h2 is not installed")
    import h2.config
    import h2.events

    paths = ["/hello.txt", "/blob.bin", "/large.bin", "/dir/", "/dir/entry-07.txt", "/missing", "/hello.txt",
             "/blob.bin"]
    expected = {"/hello.txt": content("hello.txt"), "/blob.bin": content("blob.bin"),
                "/large.bin": content("large.bin"), "/dir/": LISTING, "/dir/entry-07.txt": b"entry 7\n",
                "/missing": b"404 page not found\n"}
    with tls_connect(srv.port, alpn=("h2",), timeout=IO_TIMEOUT) as sock:
        assert sock.selected_alpn_protocol() == "h2"
        conn = h2conn.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        streams = {}
        for path in paths:
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "GET"), (":scheme", "https"), (":authority", f"localhost:{srv.port}"),
                                    (":path", path)], end_stream=True)
            streams[sid] = {"path": path, "body": bytearray(), "status": None, "ended": False}
        sock.sendall(conn.data_to_send())
        for _ in range(100000):
            if all(s["ended"] for s in streams.values()):
                break
            data = sock.recv(1 << 20)
            assert data, "server closed the connection"
            for ev in conn.receive_data(data):
                if isinstance(ev, h2.events.ResponseReceived):
                    streams[ev.stream_id]["status"] = dict(ev.headers)[":status"]
                elif isinstance(ev, h2.events.DataReceived):
                    streams[ev.stream_id]["body"] += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    streams[ev.stream_id]["ended"] = True
                elif isinstance(ev, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    pytest.fail(f"unexpected {ev}")
            sock.sendall(conn.data_to_send())
        for sid, s in streams.items():
            assert s["ended"], f"stream {sid} ({s['path']}) did not end"
            assert s["status"] == ("404" if s["path"] == "/missing" else "200")
            assert bytes(s["body"]) == expected[s["path"]], s["path"]
        conn.close_connection()
        sock.sendall(conn.data_to_send())


@pytest.mark.parametrize("path, requests, clients, streams", [
    ("/hello.txt", 400, 4, 20),
    ("/dir/", 100, 2, 10),
    ("/large.bin", 24, 3, 4),
], ids=["small file", "listing", "large file"])
def test_h2load_requests_all_succeed(srv, path, requests, clients, streams):
    out = run([tool("h2load"), "-n", str(requests), "-c", str(clients), "-m", str(streams), url(srv, path)],
              timeout=120)
    assert "Application protocol: h2" in out, out
    assert re.search(rf"requests: {requests} total, {requests} started, {requests} done, {requests} succeeded, "
                     r"0 failed, 0 errored, 0 timeout", out), out
    assert re.search(rf"status codes: {requests} 2xx, 0 3xx, 0 4xx, 0 5xx", out), out
    size = len(LISTING) if path == "/dir/" else len(content(path.lstrip("/")))
    assert re.search(rf"traffic: .*\({size * requests}\) data", out), out     # body bytes, every reply whole


# A page as a browser loads one: scripts in its head, then many files of many sizes fetched at
# once. Every body must arrive whole and unchanged (its length and byte sum checked in the page).
BROWSER_SCRIPTS = 30
BROWSER_SIZES = [100, 1500, 16384, 16385, 70000, 300000, 700000, 3, 40000, 9000] * 12


def browser_asset(i, size):
    return (bytes(range(256)) * (size // 256 + 2))[i % 256:i % 256 + size]


def browser_page():
    files = {f"page/s{i}.js": f"window.scripts = (window.scripts || 0) + 1; // {'x' * (i * 500)}\n"
             for i in range(BROWSER_SCRIPTS)}
    expected = []
    for i, size in enumerate(BROWSER_SIZES):
        body = browser_asset(i, size)
        files[f"page/a{i}.bin"] = body
        expected.append([size, sum(body) % 4294967296])
    head = "".join(f'<script src="s{i}.js"></script>\n' for i in range(BROWSER_SCRIPTS))
    files["page/index.html"] = f"""<!doctype html><html><head><meta charset="utf-8">{head}</head>
<body><p id="result">pending</p><script>
const expected = {expected};
Promise.all(expected.map(([size, sum], i) => fetch("a" + i + ".bin").then(r => r.arrayBuffer()).then(b => {{
  const bytes = new Uint8Array(b);
  let s = 0;
  for (const x of bytes) s = (s + x) % 4294967296;
  return bytes.length === size && s === sum ? 0 : 1;
}}))).then(bad => {{
  const protocols = new Set(performance.getEntriesByType("resource").map(e => e.nextHopProtocol));
  protocols.add(performance.getEntriesByType("navigation")[0].nextHopProtocol);
  document.getElementById("result").textContent = "fetched " + bad.length + " wrong " +
    bad.reduce((a, b) => a + b, 0) + " scripts " + window.scripts + " protocols " + [...protocols].join(",");
}}).catch(e => {{ document.getElementById("result").textContent = "failed " + e; }});
</script></body></html>
"""
    return files


def browser_result(srv, path, *flags):
    """Loads the page in a headless browser and gives the text its script left in the
    paragraph with id "result"."""
    browser = tool("chromium-headless-shell")
    with tempfile.TemporaryDirectory() as profile:
        dom = run([browser, "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
                   f"--user-data-dir={profile}", "--virtual-time-budget=60000", *flags, "--dump-dom",
                   f"https://localhost:{srv.port}{path}"], timeout=120)
    result = re.search(r'<p id="result">([^<]*)</p>', dom)
    assert result is not None, dom[-2000:]
    return html.unescape(result.group(1))


@pytest.mark.parametrize("protocol, flags", [("h2", []), ("http/1.1", ["--disable-http2"])],
                         ids=["h2", "http1.1"])
def test_headless_browser_loads_a_page_with_many_assets(server, protocol, flags):
    srv = server.start(browser_page())
    assert browser_result(srv, "/page/", *flags) == (f"fetched {len(BROWSER_SIZES)} wrong 0 "
                                                     f"scripts {BROWSER_SCRIPTS} protocols {protocol}")
    # The page, its scripts and every file, each asked for once.
    wanted = 1 + BROWSER_SCRIPTS + len(BROWSER_SIZES)
    assert len(srv.wait_log_all(r"Serving file: /page/", wanted)) == wanted


# Names whose listing links a browser must decode and encode back to the same file.
LINK_NAMES = ["a&amp;b.txt", "R&D?.txt", "x#y.txt", "%41.txt", "sp ace.txt", "ünï.txt", "<b>.txt", "a&lt;b.txt",
              "a&#38;b.txt", "q'uote\".txt", "semi;colon.txt", "plus+.txt", "back\\slash.txt", ":colon.txt"]


def test_headless_browser_follows_every_listing_link(server):
    files = {f"dir/{name}": "name:" + name for name in LINK_NAMES}
    files["index.html"] = """<!doctype html><html><head><meta charset="utf-8"></head><body>
<p id="result">pending</p><iframe id="listing" src="dir/"></iframe><script>
document.getElementById("listing").onload = async () => {
  const checked = [];
  for (const a of document.getElementById("listing").contentDocument.links) {
    const r = await fetch(a.href);
    checked.push((await r.text()) === "name:" + a.textContent ? "ok" : "wrong " + a.textContent);
  }
  document.getElementById("result").textContent = checked.length + " " + checked.join(" ");
};
</script></body></html>
"""
    srv = server.start(files)
    assert browser_result(srv, "/") == f"{len(LINK_NAMES)} " + " ".join(["ok"] * len(LINK_NAMES))
