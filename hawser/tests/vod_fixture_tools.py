#!/usr/bin/python3
"""Edits of ffmpeg's media files for the play-while-downloading tests.

  vod_fixture_tools.py asf-cut <in.wmv> <out.wmv>   the file up to the end of its data object
  vod_fixture_tools.py rm-index <in.rm> <out.rm>    appends an INDX chunk per stream (records
                                                    at key packets) and names them in PROP
"""
import struct
import sys

HEADER_GUID = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")


def asf_cut(src, dst):
    data = open(src, "rb").read()
    assert data[:16] == HEADER_GUID, "not ASF"
    header = struct.unpack_from("<Q", data, 16)[0]
    size = struct.unpack_from("<Q", data, header + 16)[0]
    open(dst, "wb").write(data[:header + size])


def rm_index(src, dst):
    data = bytearray(open(src, "rb").read())
    assert data[:4] == b".RMF", "not RealMedia"
    at = struct.unpack_from(">I", data, 4)[0]
    prop = None
    records = {}
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack_from(">I", data, at + 4)[0]
        if size < 8:
            break
        if cid == b"PROP":
            prop = at
        elif cid == b"DATA":
            count = struct.unpack_from(">I", data, at + 10)[0]
            p = at + 18
            for _ in range(count):
                _, length, stream, stamp, _, flags = struct.unpack_from(">HHHIBB", data, p)
                if flags & 2 or stream not in records:
                    records.setdefault(stream, []).append((stamp, p))
                p += length
        at += size
    assert prop is not None and len(records) in (1, 2), "expected PROP and one or two streams"
    index_at = len(data)
    chunks = b""
    streams = sorted(records)
    for i, stream in enumerate(streams):
        body = b"".join(struct.pack(">HIII", 0, stamp, offset, n) for n, (stamp, offset) in enumerate(records[stream]))
        size = 20 + len(body)
        following = 0 if i + 1 == len(streams) else index_at + len(chunks) + size
        chunks += b"INDX" + struct.pack(">IHIHI", size, 0, len(records[stream]), stream, following) + body
    struct.pack_into(">I", data, prop + 38, index_at)
    open(dst, "wb").write(bytes(data) + chunks)


if __name__ == "__main__":
    {"asf-cut": asf_cut, "rm-index": rm_index}[sys.argv[1]](sys.argv[2], sys.argv[3])
