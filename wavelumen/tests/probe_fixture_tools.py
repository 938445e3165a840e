#!/usr/bin/python3
"""Edits and readings of ffmpeg's media files for the media probe tests.

  probe_fixture_tools.py avi-noindex <in.avi> <out.avi>  drops "idx1" and clears the has-index flag
  probe_fixture_tools.py swf-compress <in.swf> <out.swf> the same movie as CWS (zlib after byte 8)
  probe_fixture_tools.py rm-tail <in.rm> <out.rm>        a metadata chunk after the index
  probe_fixture_tools.py asf-preroll <in.asf>            prints the preroll in seconds
"""
import struct
import sys
import zlib

ASF_FILE_PROPERTIES = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")


def avi_noindex(src, dst):
    data = bytearray(open(src, "rb").read())
    assert data[:4] == b"RIFF" and data[8:12] == b"AVI ", "not AVI"
    at = data.find(b"idx1")
    assert at > 0, "no index"
    size = struct.unpack_from("<I", data, at + 4)[0]
    del data[at:at + 8 + size + (size & 1)]
    struct.pack_into("<I", data, 4, len(data) - 8)
    avih = data.find(b"avih")
    flags = struct.unpack_from("<I", data, avih + 8 + 12)[0]
    struct.pack_into("<I", data, avih + 8 + 12, flags & ~0x10)
    open(dst, "wb").write(bytes(data))


def swf_compress(src, dst):
    data = open(src, "rb").read()
    assert data[:3] == b"FWS", "not an uncompressed SWF"
    open(dst, "wb").write(b"CWS" + data[3:8] + zlib.compress(data[8:]))


def rm_tail(src, dst):
    data = open(src, "rb").read()
    assert data[:4] == b".RMF", "not RealMedia"
    open(dst, "wb").write(data + b"RMMD" + struct.pack(">I", 24) + bytes(16))


def asf_preroll(src):
    data = open(src, "rb").read()
    at = data.find(ASF_FILE_PROPERTIES)
    assert at > 0, "no file properties"
    print(struct.unpack_from("<Q", data, at + 80)[0] / 1000.0)


if __name__ == "__main__":
    if sys.argv[1] == "asf-preroll":
        asf_preroll(sys.argv[2])
    else:
        {"avi-noindex": avi_noindex, "swf-compress": swf_compress, "rm-tail": rm_tail}[sys.argv[1]](sys.argv[2], sys.argv[3])
