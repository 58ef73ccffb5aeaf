"""Describes a ZIP archive the way the tests compare it: each entry as Python's zipfile reads it from
the central directory, and the raw fields of its local header. Prints one JSON object."""
import hashlib
import json
import struct
import sys
import zipfile
import zlib

path = sys.argv[1]
raw = open(path, "rb").read()
out = {"entries": []}
with zipfile.ZipFile(path) as z:
    out["testzip"] = z.testzip()
    for info in z.infolist():
        data = z.read(info)
        (sig, need, flags, method, time, date, crc, csize, usize, nlen, xlen) = struct.unpack(
            "<IHHHHHIIIHH", raw[info.header_offset:info.header_offset + 30])
        local_name = raw[info.header_offset + 30:info.header_offset + 30 + nlen].decode("utf-8")
        out["entries"].append({
            "name": info.filename,
            "flag_bits": info.flag_bits,
            "compress_type": info.compress_type,
            "date_time": list(info.date_time),
            "create_system": info.create_system,
            "create_version": info.create_version,
            "extract_version": info.extract_version,
            "extra": info.extra.hex(),
            "comment": info.comment.hex(),
            "external_attr": info.external_attr,
            "crc": info.CRC,
            "crc_ok": info.CRC == zlib.crc32(data),
            "size": info.file_size,
            "compress_size": info.compress_size,
            "sha256": hashlib.sha256(data).hexdigest(),
            "local": [sig, need, flags, method, time, date, crc, csize, usize, xlen, local_name],
        })
print(json.dumps(out))
