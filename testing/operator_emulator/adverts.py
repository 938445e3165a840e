"""What the operator's server does for the advertising client: a page's annexes, storing, clicking
and deleting annexes, the upload passport, the part URLs and the movie links of a publication.

Annex records come from the fixture folder (--adverts DIR): files "PAPER-PART-N.annex", one record
each, sent for (PAPER, PART) in the order of N; a paper and part of -2 each ask for every record. DIR/movie_types.json lists the movie types, each
[id, name] or {"hex": raw attribute value}.
1201 {1003 paper, 1004 part} -> 1202 with one attribute 1000 per record.
1203 {1000 record} -> 1204 {1001 new annex id, 2 upwards}; 1205 / 1207 {104 name, 1001 id} -> 1206 /
1208, status 1 for an unknown id (1207 deletes it).
1209 {1006 paper, 1008 company, 104 user, 1009 password} -> 1210 {1009 passport, 32-bit} when they are
the configured ones (--passport COMPANY,PAPER,USER,PASSWORD,VALUE), else status 1.
1211 (part URLs, 1010 each: 32-bit part id, 16-bit length and URL, 16-bit length and text, all
little-endian) and 1215 (movie links, 1013 each: 32-bit number, nine 16-bit lengths, nine texts)
carry the passport as 1005: recorded, and answered with status 0, or 1 for another passport.
1213 {1010 key} -> 1214 with one 1012 per movie type (16-bit id length, 16-bit name length, id, name).

Control: adv-batches (JSON of what each 1211 and 1215 carried, in order)
         | adv-annexes (JSON: id -> record hex of what 1203 stored)
         | adv-status, adv-withhold, adv-delay, adv-release, adv-bare (scripted_replies.py)
"""

import json
import os
import re
import struct
import threading

from scripted_replies import ScriptedReplies

STATUS, NAME, RECORD, ANNEX_ID, PAPER_Q, PART_Q = 100, 104, 1000, 1001, 1003, 1004
NUM1, NUM2, COMPANY, TEXT9, URL_ENTRY, MOVIE_TYPE, MOVIE_ENTRY = 1005, 1006, 1008, 1009, 1010, 1012, 1013
ALL = 0xFFFFFFFE  # -2 as the request carries it
CODES = (1201, 1203, 1205, 1207, 1209, 1211, 1213, 1215)


def add_arguments(ap):
    ap.add_argument("--adverts", default="")
    ap.add_argument("--passport", default="")


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def number(attrs, t):
    v = next((x for at, x in attrs if at == t), None)
    return struct.unpack(">I", v)[0] if v is not None and len(v) == 4 else None


def text(raw):
    return raw.decode("gbk", "replace")


def decode_part_url(raw):
    if len(raw) < 6:
        return {"bad": raw.hex()}
    part, n = struct.unpack("<IH", raw[:6])
    url = raw[6:6 + n]
    pos = 6 + n
    if len(raw) < pos + 2:
        return {"bad": raw.hex()}
    k = struct.unpack("<H", raw[pos:pos + 2])[0]
    second = raw[pos + 2:pos + 2 + k]
    return {"part": part, "url": text(url), "text": text(second), "exact": pos + 2 + k == len(raw)}


def decode_movie_url(raw):
    if len(raw) < 22:
        return {"bad": raw.hex()}
    num = struct.unpack("<I", raw[:4])[0]
    lengths = struct.unpack("<9H", raw[4:22])
    texts, pos = [], 22
    for n in lengths:
        texts.append(text(raw[pos:pos + n]))
        pos += n
    return {"number": num, "texts": texts, "exact": pos == len(raw)}


class Adverts:
    def __init__(self, emulator, args, frame):
        self.em = emulator
        self.frame = frame
        self.lock = threading.RLock()
        self.folder = args.adverts
        self.passport = args.passport.split(",") if args.passport else None
        self.annexes = {}
        self.next_id = 2
        self.batches = []
        self.script = ScriptedReplies(emulator, "adv")

    def fixture_annexes(self, paper, part):
        if not self.folder:
            return []
        found = []
        for f in os.listdir(self.folder):
            m = re.fullmatch(r"(\d+)-(\d+)-(\d+)\.annex", f)
            if m and paper in (int(m.group(1)), ALL) and part in (int(m.group(2)), ALL):
                found.append((int(m.group(1)), int(m.group(2)), int(m.group(3)), f))
        out = []
        for *_, f in sorted(found):
            with open(os.path.join(self.folder, f), "rb") as fh:
                out.append(fh.read())
        return out

    def movie_types(self):
        path = os.path.join(self.folder, "movie_types.json") if self.folder else ""
        if not path or not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
        out = []
        for e in entries:
            if isinstance(e, dict):
                out.append(bytes.fromhex(e["hex"]))
            else:
                i, k = e[0].encode("gbk"), e[1].encode("gbk")
                out.append(struct.pack("<HH", len(i), len(k)) + i + k)
        return out

    def passport_value(self):
        return int(self.passport[4]) if self.passport else None

    def handle(self, code, attrs):
        """(status, further attributes) of the reply."""
        if code == 1201:
            paper, part = number(attrs, PAPER_Q), number(attrs, PART_Q)
            return 0, [(RECORD, r) for r in self.fixture_annexes(paper, part)]
        if code == 1203:
            record = next((v for t, v in attrs if t == RECORD), None)
            if record is None:
                return 1, []
            annex_id, self.next_id = self.next_id, self.next_id + 1
            self.annexes[annex_id] = record
            return 0, [(ANNEX_ID, u32(annex_id))]
        if code in (1205, 1207):
            annex_id = number(attrs, ANNEX_ID)
            if annex_id not in self.annexes:
                return 1, []
            if code == 1207:
                del self.annexes[annex_id]
            return 0, []
        if code == 1209:
            given = [str(number(attrs, COMPANY)), str(number(attrs, NUM2)),
                     text(next((v for t, v in attrs if t == NAME), b"")),
                     text(next((v for t, v in attrs if t == TEXT9), b""))]
            if self.passport is None or given != self.passport[:4]:
                return 1, []
            return 0, [(TEXT9, u32(self.passport_value()))]
        if code in (1211, 1215):
            entry_type, decode = (URL_ENTRY, decode_part_url) if code == 1211 else (MOVIE_ENTRY, decode_movie_url)
            self.batches.append({"code": code, "order": [t for t, _ in attrs],
                                 "numbers": {str(t): number(attrs, t) for t in (NUM1, NUM2) if number(attrs, t) is not None},
                                 "texts": {str(t): text(v) for t, v in attrs if t in (1011, 1014, 1015, 1016)},
                                 "entries": [decode(v) for t, v in attrs if t == entry_type]})
            return (0 if number(attrs, NUM1) == self.passport_value() else 1), []
        if code == 1213:
            return 0, [(MOVIE_TYPE, e) for e in self.movie_types()]
        return 1, []

    def answer(self, code, serial, attrs, peer):
        if code not in CODES:
            return None
        with self.lock:
            status, more = self.handle(code, attrs)
        status = self.script.status_for(code + 1, status)
        out = [(STATUS, u32(status))] + (more if status == 0 and not self.script.bare(code + 1) else [])
        return self.script.deliver(code + 1, peer, [self.frame(code + 1, serial, out)])

    def control(self, words):
        scripted = self.script.control(words)
        if scripted is not None:
            return scripted
        with self.lock:
            if words[0] == "adv-batches":
                return json.dumps(self.batches)
            if words[0] == "adv-annexes":
                return json.dumps({str(k): v.hex() for k, v in self.annexes.items()})
        return None
