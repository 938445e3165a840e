"""What the operator's server does for the tracker client: readers report the page they read
(1402, one way) and ask who else reads a paper (1403 -> 1404).

ReaderRecord (attribute 1502; numbers little-endian): values 1 to 3 and the user id (32-bit each),
8-bit length and the map address text, 8-bit length and the name, value 4 (8-bit), 8-bit length
and the media address text. A reader is registered for its name under its second value (the paper).
Reply 1404 for kind 0 (attribute 1503): one peer record (attribute 104) per reader registered under
the key (1006): 8-bit name length, name, 8-bit length and first address (the reader's map address),
8-bit length and second address (this server's own address and port).

Control: tracker-reader KEY NAME ADDR PORT (registers a reader as 1402 would)
         | tracker-extra dup|long|truncated|none (adds such records to every 1404)
         | tracker-readers (JSON: key -> {name: record fields, addresses in hex})
         | tracker-status, tracker-withhold, tracker-delay, tracker-release (scripted_replies.py)
"""

import json
import struct
import threading

from scripted_replies import ScriptedReplies

STATUS, PEER, KEY, KEY2, READER, KIND = 100, 104, 1006, 1007, 1502, 1503


def text_field(raw):
    return bytes([len(raw)]) + raw


def read_fields(raw, pos, count):
    out = []
    for _ in range(count):
        if pos >= len(raw):
            return None, pos
        n = raw[pos]
        out.append(raw[pos + 1:pos + 1 + n])
        pos += 1 + n
    return out, pos


def decode_reader(raw):
    if len(raw) < 17:
        return None
    v1, v2, v3, uid = struct.unpack("<IIII", raw[:16])
    fields, pos = read_fields(raw, 16, 2)
    if fields is None or pos >= len(raw):
        return None
    value4 = raw[pos]
    media, pos = read_fields(raw, pos + 1, 1)
    if media is None or pos != len(raw):
        return None
    return {"values": [v1, v2, v3], "user_id": uid, "map": fields[0].hex(), "name": fields[1].decode("latin-1"),
            "value4": value4, "media": media[0].hex(), "length": len(raw)}


class Tracker:
    def __init__(self, emulator, frame, address_info):
        self.em = emulator
        self.frame = frame
        self.address_info = address_info
        self.lock = threading.RLock()
        self.readers = {}  # key -> {name: reader}
        self.extra = set()
        self.script = ScriptedReplies(emulator, "tracker")

    def own_address(self):
        a = self.em.args
        return self.address_info(a.bind, a.tcp_port[0] if a.tcp_port else 16000)

    def peer_record(self, name, first):
        return text_field(name) + text_field(first) + text_field(self.own_address())

    def answer(self, code, serial, attrs, peer):
        if code == 1402:
            raw = next((v for t, v in attrs if t == READER), b"")
            r = decode_reader(raw)
            if r is not None:
                with self.lock:
                    self.readers.setdefault(r["values"][1], {})[r["name"]] = r
            return []
        if code != 1403:
            return None
        a = dict(attrs)
        kind = struct.unpack("<H", a[KIND])[0] if len(a.get(KIND, b"")) == 2 else 0
        key = struct.unpack(">I", a[KEY])[0] if len(a.get(KEY, b"")) == 4 else 0
        status = self.script.status_for(1404)
        out = [(STATUS, struct.pack(">I", status))]
        if status == 0 and kind == 0:
            with self.lock:
                listed = list(self.readers.get(key, {}).values())
                extra = set(self.extra)
            for r in listed:
                out.append((PEER, self.peer_record(r["name"].encode("latin-1"), bytes.fromhex(r["map"]))))
            if "dup" in extra and listed:
                out.append((PEER, self.peer_record(listed[0]["name"].encode("latin-1"), self.own_address())))
            if "long" in extra:
                out.append((PEER, self.peer_record(b"sixteen-chars-xx", self.own_address())))
            if "truncated" in extra:
                out.append((PEER, self.peer_record(b"cutshort", self.own_address())[:6]))
        return self.script.deliver(1404, peer, [self.frame(1404, serial, out)])

    def control(self, words):
        cmd = words[0]
        scripted = self.script.control(words)
        if scripted is not None:
            return scripted
        with self.lock:
            if cmd == "tracker-reader" and len(words) > 4:
                key, name = int(words[1]), words[2]
                first = self.address_info(words[3], int(words[4])).hex()
                self.readers.setdefault(key, {})[name] = {"name": name, "map": first}
                return "ok"
            if cmd == "tracker-extra" and len(words) > 1:
                self.extra = set() if words[1] == "none" else self.extra | {words[1]}
                return "ok"
            if cmd == "tracker-readers":
                return json.dumps({str(k): v for k, v in self.readers.items()})
        return None
