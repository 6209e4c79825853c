"""ZIP archives for program bundles, made at test time with Python's zipfile.

zipfile writes stored, deflated and bzip2 entries itself. It writes no zstd entries, so a zstd
entry is written stored with data from the zstd command line tool, and its header fields
(method 93, checksum and size of the uncompressed data) are then set in place: they have fixed
widths, so nothing else in the archive moves.
"""

import io
import struct
import subprocess
import zipfile
import zlib

METHODS = {
    "stored": zipfile.ZIP_STORED,
    "deflated": zipfile.ZIP_DEFLATED,
    "bzip2": zipfile.ZIP_BZIP2,
    "zstd": zipfile.ZIP_STORED,
}
ZSTD_METHOD = 93
# Fixed times keep an archive byte-for-byte the same however often it is made.
DATE = (2024, 1, 2, 3, 4, 6)


def zstd_compress(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True,
                          check=True).stdout


def zstd_decompress(data):
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True,
                          check=True).stdout


def _set_fields(archive, at, method_at, crc_at, size_at, method, crc, size):
    struct.pack_into("<H", archive, at + method_at, method)
    struct.pack_into("<L", archive, at + crc_at, crc)
    struct.pack_into("<L", archive, at + size_at, size)


def zip_archive(entries):
    """The bytes of a ZIP archive of `entries`: (name, data), (name, data, method) or (name,
    data, method, mode), where method is "stored" (the default), "deflated", "bzip2" or "zstd"
    and mode the Unix file type and permissions (0o120777 makes a symbolic link whose target is
    the data); a name ending in "/" is a directory entry."""
    buffer = io.BytesIO()
    zstd_entries = []
    with zipfile.ZipFile(buffer, "w") as archive:
        for index, (name, data, *rest) in enumerate(entries):
            method = rest[0] if rest else "stored"
            default_mode = 0o40755 if name.endswith("/") else 0o100644
            mode = rest[1] if len(rest) > 1 else default_mode
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = METHODS[method]
            info.create_system = 3  # Unix, so that the mode is read
            info.external_attr = mode << 16 | (0x10 if name.endswith("/") else 0)
            if method == "zstd":
                zstd_entries.append((index, data))
                data = zstd_compress(data)
            archive.writestr(info, data)
        infos = archive.infolist()
    result = bytearray(buffer.getvalue())
    if zstd_entries:
        (directory_offset,) = struct.unpack_from("<L", result, len(result) - 6)
        at, headers = directory_offset, []
        while result[at:at + 4] == b"PK\x01\x02":
            headers.append(at)
            at += 46 + sum(struct.unpack_from("<3H", result, at + 28))
        for index, plain in zstd_entries:
            crc = zlib.crc32(plain)
            _set_fields(result, infos[index].header_offset, 8, 14, 22, ZSTD_METHOD, crc,
                        len(plain))
            _set_fields(result, headers[index], 10, 16, 24, ZSTD_METHOD, crc, len(plain))
    return bytes(result)


def stored_entry(archive, name):
    """The stored (still compressed) bytes of entry `name` of the archive bytes."""
    with zipfile.ZipFile(io.BytesIO(archive)) as reader:
        info = reader.getinfo(name)
    at = info.header_offset
    name_size, extra_size = struct.unpack_from("<2H", archive, at + 26)
    start = at + 30 + name_size + extra_size
    return archive[start:start + info.compress_size]
