#!/usr/bin/python3
"""Makes and reads "rivlo.cfg" files from the file's written layout, independently of the engine.

  rivlo_cfg.py make OUT SPEC.json   write a file from a description
  rivlo_cfg.py dump IN              print the file as JSON

A description: {"magic": "BMAT", "stun": "...", "tracker": "...", "peer_id": "...", "port": N,
"reserved": N, "announce": N, "count": N (default: number of records), "truncate": N (cut the
file to N bytes), "records": [{"path", "url", "referer", "fourth", "hash", "kind", "state",
"name", "segments", "published"}]}.
"""
import json
import struct
import sys

HEADER = 77
RECORD = 2141
# (name, offset, size) of the text slots of a record
TEXTS = [("path", 0, 260), ("url", 260, 1024), ("referer", 1284, 260), ("fourth", 1544, 260),
         ("hash", 1804, 41), ("kind", 1845, 20), ("name", 1867, 260)]


def slot(text, size):
    raw = text.encode("gbk") if isinstance(text, str) else bytes(text)
    return raw[:size].ljust(size, b"\0")


def unslot(raw):
    return raw.split(b"\0", 1)[0].decode("gbk", "replace")


def make_record(r):
    b = bytearray(RECORD)
    for name, off, size in TEXTS:
        if name in r:
            b[off:off + size] = slot(r[name], size)
    struct.pack_into("<H", b, 1865, r.get("state", 0))
    struct.pack_into("<I", b, 2127, r.get("segments", 0))
    struct.pack_into("<H", b, 2139, r.get("published", 0))
    return bytes(b)


def make(out, spec):
    records = spec.get("records", [])
    h = bytearray(HEADER)
    h[0:4] = spec.get("magic", "BMAT").encode("latin-1")[:4].ljust(4, b"\0")
    h[4:24] = slot(spec.get("stun", ""), 20)
    h[24:44] = slot(spec.get("tracker", ""), 20)
    h[44:65] = slot(spec.get("peer_id", ""), 21)
    struct.pack_into("<HHII", h, 65, spec.get("port", 0), spec.get("reserved", 0),
                     spec.get("announce", 0), spec.get("count", len(records)))
    data = bytes(h) + b"".join(make_record(r) for r in records)
    if "truncate" in spec:
        data = data[:spec["truncate"]]
    with open(out, "wb") as f:
        f.write(data)


def dump(path):
    data = open(path, "rb").read()
    out = {"size": len(data)}
    if len(data) >= HEADER:
        out["magic"] = data[0:4].decode("latin-1")
        out["stun"] = unslot(data[4:24])
        out["tracker"] = unslot(data[24:44])
        out["peer_id"] = unslot(data[44:65])
        out["port"], out["reserved"], out["announce"], out["count"] = struct.unpack_from("<HHII", data, 65)
        recs = []
        for i in range(out["count"]):
            b = data[HEADER + i * RECORD:HEADER + (i + 1) * RECORD]
            if len(b) < RECORD:
                break
            r = {name: unslot(b[off:off + size]) for name, off, size in TEXTS}
            r["state"] = struct.unpack_from("<H", b, 1865)[0]
            r["segments"] = struct.unpack_from("<I", b, 2127)[0]
            r["published"] = struct.unpack_from("<H", b, 2139)[0]
            r["reserved_zero"] = b[2131:2139] == b"\0" * 8
            recs.append(r)
        out["records"] = recs
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], json.load(open(sys.argv[3])))
    elif sys.argv[1] == "dump":
        dump(sys.argv[2])
    else:
        sys.exit("usage: rivlo_cfg.py make OUT SPEC.json | dump IN")
