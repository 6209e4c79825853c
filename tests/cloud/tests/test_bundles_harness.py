"""Self-tests of the test cloud's bundle server and its archives, driven by Python's own HTTP
client and zipfile."""

import http.client
import io
import socket
import urllib.error
import urllib.request
import zipfile

import pytest

from cloud import DEFAULT_TIMEOUT, zip_archive
from cloud.archives import ZSTD_METHOD, stored_entry, zstd_decompress
from cloud.bundles import ENDLESS_PAGE

TEXT = b"a line of the program's own file\n" * 50
ENTRIES = [
    ("app/", b""),
    ("app/stored.txt", TEXT, "stored"),
    ("app/deflated.txt", TEXT, "deflated"),
    ("app/bzip2.txt", TEXT, "bzip2"),
    ("app/zstd.txt", TEXT, "zstd"),
]


def fetch(certs, url):
    """(status, body) of a GET of `url`."""
    try:
        with urllib.request.urlopen(url, context=certs.client_context(),
                                    timeout=DEFAULT_TIMEOUT) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_archives_hold_each_method_and_read_back():
    archive = zip_archive(ENTRIES)
    assert archive == zip_archive(ENTRIES)  # the same bytes every time
    with zipfile.ZipFile(io.BytesIO(archive)) as reader:
        infos = {info.filename: info for info in reader.infolist()}
        assert list(infos) == [name for name, *_ in ENTRIES]
        assert infos["app/"].is_dir()
        methods = {name: info.compress_type for name, info in infos.items()}
        assert methods == {
            "app/": zipfile.ZIP_STORED, "app/stored.txt": zipfile.ZIP_STORED,
            "app/deflated.txt": zipfile.ZIP_DEFLATED, "app/bzip2.txt": zipfile.ZIP_BZIP2,
            "app/zstd.txt": ZSTD_METHOD,
        }
        for name in ("app/stored.txt", "app/deflated.txt", "app/bzip2.txt"):
            assert reader.read(name) == TEXT
        zstd_info = infos["app/zstd.txt"]
        assert zstd_info.file_size == len(TEXT)
        assert zstd_info.CRC == zipfile.crc32(TEXT)
    assert zstd_decompress(stored_entry(archive, "app/zstd.txt")) == TEXT


@pytest.mark.parametrize("secure, port, sni", [(False, 8447, None), (True, 8448, "localhost")],
                         ids=["http", "https"])
def test_serves_bundles_and_follows_the_script(cloud, certs, secure, port, sni):
    bundles = cloud.bundles
    archive = zip_archive(ENTRIES)
    bundles.add("app 1.zip", archive)
    url = bundles.url("app 1.zip", secure)
    assert url.endswith(":%d/bundles/app%%201.zip" % port)

    assert fetch(certs, url) == (200, archive)
    bundles.script("app 1.zip", 404, times=1)
    assert fetch(certs, url) == (404, b"")
    bundles.script("app 1.zip", 503, body=b"busy")
    assert fetch(certs, url) == (503, b"busy")
    assert fetch(certs, url) == (503, b"busy")
    bundles.clear_script("app 1.zip")
    assert fetch(certs, url + "?v=2") == (200, archive)
    assert fetch(certs, bundles.url("nobody added this", secure))[0] == 404

    requests = bundles.requests("app 1.zip")
    assert [(r.method, r.target, r.status, r.outcome) for r in requests] == [
        ("GET", "/bundles/app%201.zip", 200, "answered"),
        ("GET", "/bundles/app%201.zip", 404, "answered"),
        ("GET", "/bundles/app%201.zip", 503, "answered"),
        ("GET", "/bundles/app%201.zip", 503, "answered"),
        ("GET", "/bundles/app%201.zip?v=2", 200, "answered"),
    ]
    assert all((r.port, r.sni) == (port, sni) for r in requests)
    assert bundles.wait_for_request("app 1.zip", 5).query == "v=2"
    assert len(bundles.requests()) == 6
    # The agent API keeps its own record.
    assert cloud.requests() == []


def test_a_cut_body_announces_its_full_length(cloud, tmp_path):
    bundles = cloud.bundles
    large = tmp_path / "large.zip"
    large.write_bytes(zip_archive([("big.bin", bytes(3 * 1024 * 1024))]))
    bundles.add_file("large.zip", large)
    bundles.script("large.zip", cut_after=100_000, times=1)

    connection = http.client.HTTPConnection("127.0.0.1", 8447, timeout=DEFAULT_TIMEOUT)
    connection.request("GET", "/bundles/large.zip")
    reply = connection.getresponse()
    assert reply.status == 200
    assert int(reply.getheader("Content-Length")) == large.stat().st_size
    with pytest.raises(http.client.IncompleteRead) as cut:
        reply.read()
    assert len(cut.value.partial) == 100_000
    connection.close()
    assert bundles.wait_for_request("large.zip").wait_done().outcome == "dropped"

    # The next request gets the whole file again, read from disk in pieces.
    connection = http.client.HTTPConnection("127.0.0.1", 8447, timeout=DEFAULT_TIMEOUT)
    connection.request("GET", "/bundles/large.zip")
    assert connection.getresponse().read() == large.read_bytes()
    connection.close()



def test_an_endless_page_and_a_stalled_body_last_until_the_client_leaves(cloud):
    bundles = cloud.bundles
    archive = zip_archive([("big.bin", bytes(200_000))])
    bundles.add("app.zip", archive)
    bundles.script("app.zip", 404, endless=True, times=1)
    bundles.script("app.zip", stall_after=1000, times=1)

    connection = http.client.HTTPConnection("127.0.0.1", 8447, timeout=DEFAULT_TIMEOUT)
    connection.request("GET", "/bundles/app.zip")
    reply = connection.getresponse()
    assert reply.status == 404 and reply.getheader("Content-Length") is None
    assert reply.read(5 * len(ENDLESS_PAGE)) == 5 * ENDLESS_PAGE
    connection.close()
    assert bundles.wait_for_request("app.zip").wait_done().outcome == "client-gone"

    connection = http.client.HTTPConnection("127.0.0.1", 8447, timeout=DEFAULT_TIMEOUT)
    connection.request("GET", "/bundles/app.zip")
    reply = connection.getresponse()
    assert reply.status == 200 and int(reply.getheader("Content-Length")) == len(archive)
    assert reply.read(1000) == archive[:1000]
    connection.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        reply.read(1)
    connection.close()
    assert bundles.wait_for_request("app.zip", 2).wait_done().outcome == "client-gone"
