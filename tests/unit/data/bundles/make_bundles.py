#!/usr/bin/python3
"""Writes the small ZIP archives of the bundle unpacking tests into this directory.

Most are made with the test cloud's zip_archive (zipfile, and the zstd tool for zstd entries).
zipfile writes no encrypted entries, no unknown methods and no wrong checksums, and always
marks non-ASCII names as UTF-8, so those archives are put together by hand (write_raw).
Run it again after changing it: `python3 tests/unit/data/bundles/make_bundles.py`.
"""

import io
import lzma
import struct
import sys
import zipfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2]))

from cloud.archives import zip_archive  # noqa: E402


def write(name, entries):
    (HERE / name).write_bytes(zip_archive(entries))


def fields_of(raw_name, flags, method, stored, plain):
    """The fields a local header and its central record share, from the CRC on."""
    return (20, flags, method, 0x1863, 0x5822, zlib.crc32(plain), len(stored), len(plain),
            len(raw_name), 0)


def local_header(raw_name, fields):
    return struct.pack("<4s5H3L2H", b"PK\x03\x04", *fields) + raw_name


def central_record(raw_name, fields, offset):
    return (struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 0x031E, *fields[:9], 0, 0, 0, 0,
                        0o100644 << 16, offset) + raw_name)


def write_parts(name, body, records):
    """An archive of `body` (the local headers and data) and the central `records`."""
    directory = b"".join(records)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(records), len(records),
                      len(directory), len(body), 0)
    (HERE / name).write_bytes(body + directory + end)


def write_raw(name, entries):
    """entries: (raw name bytes, flags, method, stored bytes, uncompressed bytes)."""
    body, records = b"", []
    for raw_name, flags, method, stored, plain in entries:
        fields = fields_of(raw_name, flags, method, stored, plain)
        records.append(central_record(raw_name, fields, len(body)))
        body += local_header(raw_name, fields) + stored
    write_parts(name, body, records)


def write_mismatched(name, central_change):
    """Two stored entries whose second central record differs from its local header by
    `central_change` (field index, value) of the shared fields."""
    body, records = b"", []
    for raw_name, plain in ((b"first.txt", b"first\n"), (b"second.txt", b"second\n")):
        fields = fields_of(raw_name, 0, 0, plain, plain)
        central = list(fields)
        if raw_name == b"second.txt":
            central[central_change[0]] = central_change[1]
        records.append(central_record(raw_name, tuple(central), len(body)))
        body += local_header(raw_name, fields) + plain
    write_parts(name, body, records)


class Stream(io.RawIOBase):
    """A file that zipfile cannot seek in."""

    def __init__(self):
        super().__init__()
        self.data = b""

    def writable(self):
        return True

    def write(self, data):
        self.data += bytes(data)
        return len(data)

    def getvalue(self):
        return self.data


def write_zipfile(name, entries, stream):
    """zipfile's own archive of entries (name, data, method), written to `stream`. A stream it
    cannot seek in gets every entry's checksum and sizes in a data descriptor after its data,
    and zeros in its local header."""
    with zipfile.ZipFile(stream, "w") as archive:
        for entry_name, data, method in entries:
            info = zipfile.ZipInfo(entry_name, (2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            archive.writestr(info, data)
    (HERE / name).write_bytes(stream.getvalue())


def main():
    text = b"stored, deflated, bzip2 and zstd entries all read back\n" * 20
    write("stored.zip", [("dir/", b""), ("dir/stored.txt", text)])
    write("deflated.zip", [("deflated.txt", text, "deflated")])
    write("bzip2.zip", [("bzip2.txt", text, "bzip2")])
    write("zstd.zip", [("zstd.txt", text, "zstd")])
    write("nested.zip", [("a/b/c/deep.txt", b"deep\n")])
    write("empty.zip", [])
    write("unsafe.zip", [("../evil", b"evil\n"), ("/etc/x", b"x\n"), ("a/../b", b"b\n"),
                         ("ok/./c.txt", b"c\n"), ("d/../../escape", b"escape\n"),
                         ("last.txt", b"last\n")])
    # A symbolic link, then a file that would be written through it were the link made.
    write("link.zip", [("link", b"/tmp", "stored", 0o120777), ("link/through.txt", b"through\n"),
                       ("after.txt", b"after\n")])
    # The second entry claims traditional encryption (flag bit 0): 12 header bytes, then data.
    write_raw("encrypted.zip", [(b"plain.txt", 0, 0, b"plain\n", b"plain\n"),
                                (b"secret.txt", 1, 0, b"\0" * 12 + b"secret\n", b"secret\n")])
    # UTF-8 flagged; code page 437 (0x82 is e acute); and code page 437 bytes that happen to be
    # valid UTF-8 (0xC3 0xA9 are two box-drawing characters there).
    write_raw("names.zip", [("é-utf8.txt".encode(), 0x0800, 0, b"1", b"1"),
                            ("é-cp437.txt".encode("cp437"), 0, 0, b"2", b"2"),
                            (b"\xc3\xa9.txt", 0, 0, b"3", b"3")])
    # Method 97 (WavPack) is one the reader does not know.
    write_raw("unknown-method.zip", [(b"known.txt", 0, 0, b"known\n", b"known\n"),
                                     (b"odd.bin", 0, 97, b"odd data", b"odd data")])
    # A stored entry whose checksum does not match its content.
    write_raw("bad-crc.zip", [(b"first.txt", 0, 0, b"first\n", b"first\n"),
                              (b"broken.txt", 0, 0, b"broken\n", b"BROKEN\n")])
    # Methods the reader leaves alone though libarchive knows them: LZMA as zipfile writes it,
    # and XZ (95) and PPMd (98) headers around data that only has to be refused.
    write_zipfile("lzma.zip", [("known.txt", b"known\n", zipfile.ZIP_STORED),
                               ("lzma.txt", text, zipfile.ZIP_LZMA)], io.BytesIO())
    write_raw("xz.zip", [(b"known.txt", 0, 0, b"known\n", b"known\n"),
                         (b"xz.txt", 0, 95, lzma.compress(text), text)])
    write_raw("ppmd.zip", [(b"known.txt", 0, 0, b"known\n", b"known\n"),
                           (b"ppmd.txt", 0, 98, b"\x06\x00\x05\x00 not really PPMd", text)])
    write_zipfile("descriptors.zip", [("stored.txt", text, zipfile.ZIP_STORED),
                                      ("deflated.txt", text, zipfile.ZIP_DEFLATED)], Stream())
    # Three entries, where the second one's central record points at the first one's local
    # header: read in header order, the second name would get the third entry's content.
    names = (b"first.txt", b"second.txt", b"third.txt")
    body, records, offsets = b"", [], []
    for raw_name in names:
        plain = raw_name.split(b".")[0] + b"\n"
        fields = fields_of(raw_name, 0, 0, plain, plain)
        offsets.append(len(body))
        records.append(central_record(raw_name, fields, len(body) if raw_name != names[1] else 0))
        body += local_header(raw_name, fields) + plain
    write_parts("two-records-one-header.zip", body, records)
    # The second entry's record twice over.
    write_parts("one-record-twice.zip", body,
                [central_record(name, fields_of(name, 0, 0, plain, plain), offset)
                 for name, plain, offset in ((b"first.txt", b"first\n", offsets[0]),
                                             (b"second.txt", b"second\n", offsets[1]),
                                             (b"second.txt", b"second\n", offsets[1]),
                                             (b"third.txt", b"third\n", offsets[2]))])
    # The second record says deflated, or another size, where its local header says stored.
    write_mismatched("another-method.zip", (2, 8))
    write_mismatched("another-size.zip", (7, 70))
    # A stored entry whose data holds a whole local header and data, with a record of its own.
    inner = fields_of(b"inner.txt", 0, 0, b"inner\n", b"inner\n")
    inner_bytes = local_header(b"inner.txt", inner) + b"inner\n"
    outer = fields_of(b"outer.bin", 0, 0, inner_bytes, inner_bytes)
    body = local_header(b"outer.bin", outer) + inner_bytes
    write_parts("header-inside-entry.zip", body,
                [central_record(b"outer.bin", outer, 0),
                 central_record(b"inner.txt", inner, len(local_header(b"outer.bin", outer)))])


if __name__ == "__main__":
    main()
