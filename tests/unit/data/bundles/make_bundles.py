#!/usr/bin/python3
"""Writes the small ZIP archives of the bundle unpacking tests into this directory.

Most are made with the test cloud's zip_archive (zipfile, and the zstd tool for zstd entries).
zipfile writes no encrypted entries, no unknown methods and no wrong checksums, and always
marks non-ASCII names as UTF-8, so those archives are put together by hand (write_raw).
Run it again after changing it: `python3 tests/unit/data/bundles/make_bundles.py`.
"""

import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2]))

from cloud.archives import zip_archive  # noqa: E402


def write(name, entries):
    (HERE / name).write_bytes(zip_archive(entries))


def write_raw(name, entries):
    """entries: (raw name bytes, flags, method, stored bytes, uncompressed bytes)."""
    body, directory = b"", b""
    for raw_name, flags, method, stored, plain in entries:
        crc = zlib.crc32(plain)
        fields = (20, flags, method, 0x1863, 0x5822, crc, len(stored), len(plain), len(raw_name), 0)
        offset = len(body)
        body += struct.pack("<4s5H3L2H", b"PK\x03\x04", *fields) + raw_name + stored
        directory += (struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 0x031E, *fields[:9], 0, 0, 0, 0,
                                  0o100644 << 16, offset) + raw_name)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries),
                      len(directory), len(body), 0)
    (HERE / name).write_bytes(body + directory + end)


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


if __name__ == "__main__":
    main()
