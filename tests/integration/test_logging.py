"""The request log line, the semicolon warning and the log's clock."""

import datetime
import email.utils
import re
import subprocess

import pytest

from conftest import FILES, LOG_HEADER, get, h2_get, local_now_in, request, tool

SEMICOLON_WARNING = ("http: URL query contains semicolon, which is no longer a supported separator; "
                     "parts of the query may be stripped when parsed")


def served_line(path):
    return LOG_HEADER + re.escape("Serving file: " + path) + "\n"


@pytest.mark.parametrize("method, target, logged", [
    ("GET", "/hello.txt", "/hello.txt"),
    ("GET", "/a%20b.txt", "/a b.txt"),
    ("GET", "/docs/?sort=name", "/docs/"),
    ("GET", "/a/../b.txt", "/a/../b.txt"),          # as requested, not cleaned
    ("GET", "/%2e%2e/b.txt", "/../b.txt"),
    ("GET", "/missing.txt", "/missing.txt"),
    ("GET", "/caf%C3%A9", "/caf\u00e9"),             # bytes unchanged
    ("HEAD", "/hello.txt", "/hello.txt"),
    ("DELETE", "/hello.txt", "/hello.txt"),          # every method reaches the handler
    # An encoded line feed splits the entry over two console lines; only the first has a header.
    ("GET", "/x%0Ay", "/x\ny"),
])
def test_each_request_is_logged_with_its_decoded_path(served, method, target, logged):
    since = served.mark()
    reply = request(served.port, f"{method} {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert reply.status in (200, 301, 404)
    assert re.fullmatch(served_line(logged), served.sync(since)), served.log_since(since)


@pytest.mark.parametrize("target, logged", [("/a%20b.txt", "/a b.txt"), ("/docs/?sort=name", "/docs/")])
def test_http2_requests_log_the_same_line(served, target, logged):
    since = served.mark()
    reply = h2_get(served.port, target)
    assert reply.status == 200
    assert re.fullmatch(served_line(logged), served.sync(since)), served.log_since(since)


@pytest.mark.parametrize("query, warns", [
    ("a=1;b=2", True),
    (";", True),
    ("a=1&b=2", False),
    ("a=1%3Bb=2", False),       # the test looks at the raw query
])
def test_semicolon_in_query_is_warned_about_after_the_reply(served, query, warns):
    since = served.mark()
    reply = get(served.port, "/hello.txt?" + query)
    assert (reply.status, reply.body) == (200, FILES["hello.txt"].encode())
    if warns:
        # The warning comes once the handler has returned, so it follows the request's own line.
        m = served.wait_log("(?m)^" + LOG_HEADER + re.escape(SEMICOLON_WARNING), since)
        lines = served.log_since(since)[:m.start() - since].splitlines()
        assert [line[20:] for line in lines] == ["Serving file: /hello.txt"]
    else:
        assert [line[20:] for line in served.sync(since).splitlines()] == ["Serving file: /hello.txt"]


def test_log_header_is_local_time_and_date_field_is_utc(server):
    # A zone far from UTC (+05:45, no daylight saving) tells local time and UTC apart; the bounds
    # are wide, they only need to be far smaller than the offset.
    srv = server.start(FILES, env={"TZ": "Asia/Kathmandu"})
    header = re.match(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ", srv.stderr).group(1)
    logged = datetime.datetime.strptime(header, "%Y/%m/%d %H:%M:%S")
    assert abs(logged - local_now_in("Asia/Kathmandu")) < datetime.timedelta(minutes=10), header

    date = get(srv.port, "/hello.txt").header("Date")
    sent = email.utils.parsedate_to_datetime(date)
    assert abs(sent - datetime.datetime.now(datetime.timezone.utc)) < datetime.timedelta(minutes=10), date


def test_log_lines_to_a_file_stay_whole_under_concurrent_requests(server, tmp_path):
    # Standard error as a file, as `canopy 2>log` makes it: every worker thread writes to it at
    # once, and each line must still arrive whole. Long paths make the writes long.
    h2load = tool("h2load")
    name = "l" * 200 + ".txt"
    srv = server.start({**FILES, name: "x"}, log_file=tmp_path / "canopy.log")
    paths = [f"/{name}?{i}" for i in range(4)] + ["/hello.txt"]
    out = subprocess.run([h2load, "--h1", "-n", "4000", "-c", "32", "-t", "4",
                          *[f"https://127.0.0.1:{srv.port}{p}" for p in paths]],
                         capture_output=True, text=True, timeout=60)
    assert "4000 succeeded" in out.stdout, out.stdout + out.stderr
    served = [line for line in srv.stderr.split("\n") if "Serving file:" in line]
    assert len(served) == 4000
    whole = re.compile(LOG_HEADER + r"Serving file: (/" + name + r"|/hello\.txt)$")
    broken = [line for line in served if not whole.fullmatch(line)]
    assert broken == [], broken[:3]
