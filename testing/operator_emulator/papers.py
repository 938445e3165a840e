"""What the operator's server does for the reader's paper requests: the paper list (1302), past
issues of a month (1304), the parts of a paper or a past issue (1306) and basic information
(1310). Only the account logged in on this server (attribute 104) is answered.

Records (integers big-endian unless said; a text is a 16-bit big-endian length and its bytes; a
date is an OLE date, days since 30 December 1899, as a little-endian double):
- 1100 id list: 8-bit group count; per group 8-bit type, 32-bit count, the ids;
- 1108 basic info: id, three numbers and the order (32-bit, order fourth), flag, type, three
  flags, trial flag (8-bit), four dates, texts T0-T5, T7, T9, head part count 16-bit little-endian;
- 1109 extended info: texts T6 (URL prefix), T8 (description), T10, T11, T12;
- 1105 part list: 16-bit count; per part id, number (32-bit), three 8-byte values, texts URL,
  local file, change name, fourth text;
- 1113 past issue: owner id, issue id, date, T6, T8.

Options: --papers FILE|demo|many  the catalogue: a JSON file {"papers": [{"id", "type", "order",
         "name", "date" (yyyy-mm-dd), "prefix", "description", "trial", "head", "texts": {index:
         text}, "parts": [{"id", "url", "change", "second"}], "history": [{"id", "date", "prefix",
         "description", "parts": [...]}]}]}, the demo catalogue, or 10,240 papers.
         --page-host HOST[:PORT]  where the demo catalogue's pages are (default 127.0.0.1).
Control: papers-status CODE N | papers-withhold CODE on|off | papers-delay CODE SECONDS
         | papers-malformed CODE VARIANT|off  (VARIANT: idcount (10241 ids in a group), short
         (records cut short), pastend (text lengths past the end))
         | papers-catalogue  (JSON: id -> part count)
"""

import datetime
import json
import struct
import threading

STATUS, NAME = 100, 104
ID_LIST, QUERY_ITEM, URL_LIST, PAPER_ID, HIS_ID = 1100, 1103, 1105, 1106, 1107
BASIC, EXT, HIS_YEAR, HIS_MONTH, HIS_DATE, HIS_INFO = 1108, 1109, 1110, 1111, 1112, 1113
CODES = (1302, 1304, 1306, 1310)


def add_arguments(ap):
    ap.add_argument("--papers", default="")
    ap.add_argument("--page-host", default="127.0.0.1")


def gbk(text):
    return text.encode("gbk") if isinstance(text, str) else text


def text(value):
    b = gbk(value or "")
    return struct.pack(">H", len(b)) + b


def ole_date(ymd):
    if not ymd:
        return 0.0
    d = datetime.date.fromisoformat(ymd)
    return float((d - datetime.date(1899, 12, 30)).days)


def date_bytes(ymd):
    return struct.pack("<d", ole_date(ymd))


def basic_record(p):
    texts = {int(k): v for k, v in p.get("texts", {}).items()}
    texts[0] = p.get("name", "")
    out = struct.pack(">IIIII", p["id"] & 0xFFFFFFFF, 0, 0, p.get("order", 0), 0)
    out += bytes([0, p.get("type", 1), 0, 0, 0, p.get("trial", 0)])
    out += date_bytes(p.get("date")) + b"\0" * 24
    for i in (0, 1, 2, 3, 4, 5, 7, 9):
        out += text(texts.get(i, ""))
    return out + struct.pack("<H", p.get("head", len(p.get("parts", []))))


def ext_record(p):
    texts = {int(k): v for k, v in p.get("texts", {}).items()}
    return (text(p.get("prefix", "")) + text(p.get("description", "")) + text(texts.get(10, "")) +
            text(texts.get(11, "")) + text(texts.get(12, "")))


def part_record(part):
    return (struct.pack(">II", part["id"] & 0xFFFFFFFF, 0) + b"\0" * 24 + text(part.get("url", "")) +
            text(part.get("file", "")) + text(part.get("change", "")) + text(part.get("second", "")))


def part_list(parts):
    return struct.pack(">H", len(parts)) + b"".join(part_record(x) for x in parts)


def history_record(owner, issue):
    return (struct.pack(">II", owner & 0xFFFFFFFF, issue["id"] & 0xFFFFFFFF) + date_bytes(issue.get("date")) +
            text(issue.get("prefix", "")) + text(issue.get("description", "")))


def id_list(papers):
    groups = {}
    for p in papers:
        groups.setdefault(p.get("type", 1), []).append(p["id"])
    out = bytes([len(groups)])
    for t, ids in groups.items():
        out += bytes([t]) + struct.pack(">I", len(ids)) + b"".join(struct.pack(">I", i & 0xFFFFFFFF) for i in ids)
    return out


def demo_catalogue(host="127.0.0.1"):
    site = "http://" + host
    def parts(n, folder):
        return [{"id": i, "url": "%s/p%d.pdf" % (folder, i)} for i in range(1, n + 1)]
    return {"papers": [
        {"id": 101, "type": 1, "order": 1, "name": "Morning Courier", "date": "2008-03-05",
         "prefix": site + "/courier", "description": "The daily paper", "parts": parts(4, "0305"),
         "history": [{"id": 50101, "date": "2008-02-28", "prefix": site + "/courier",
                      "description": "Last issue of February", "parts": parts(3, "0228")}]},
        {"id": 102, "type": 1, "order": 2, "name": "Evening Ledger", "date": "2008-03-05",
         "prefix": site + "/ledger/", "description": "The evening paper", "parts": parts(2, "/e")},
        {"id": 201, "type": 2, "order": 1, "name": "Weekly Review", "date": "2008-03-01",
         "prefix": "", "description": "A magazine",
         "parts": [{"id": 1, "url": site + "/review/cover.pdf", "change": "cover"}]},
    ]}


def many_catalogue(count=10240):
    return {"papers": [{"id": 1000 + i, "type": 1 + i % 3, "order": i, "name": "Paper %d" % i,
                        "date": "2008-03-05", "parts": []} for i in range(count)]}


class Papers:
    def __init__(self, em, args, frame):
        self.em, self.frame = em, frame
        self.lock = threading.RLock()
        source = args.papers
        if source == "demo":
            catalogue = demo_catalogue(args.page_host)
        elif source == "many":
            catalogue = many_catalogue()
        elif source:
            with open(source, encoding="utf-8") as f:
                catalogue = json.load(f)
        else:
            catalogue = {"papers": []}
        self.papers = catalogue["papers"]
        self.status = {}
        self.withhold = set()
        self.delay = {}
        self.malformed = {}

    def by_id(self, pid):
        for p in self.papers:
            if p["id"] == pid:
                return p
        return None

    def find_issue(self, hid):
        for p in self.papers:
            for h in p.get("history", []):
                if h["id"] == hid:
                    return p, h
        return None, None

    @staticmethod
    def first(attrs, t):
        for at, v in attrs:
            if at == t:
                return v
        return None

    def logged_in(self, attrs):
        name = (self.first(attrs, NAME) or b"").decode("gbk", "replace")
        return name != "" and name in self.em.im_node.online

    def spoil(self, code, value):
        """The malformed variant of a record for the reply `code`."""
        variant = self.malformed.get(code)
        if variant == "short":
            return value[:max(0, len(value) // 2)]
        if variant == "pastend" and len(value) >= 2:
            return value[:-2] + b"\xff\xff"
        return value

    def answer(self, code, serial, attrs, peer):
        if code not in CODES:
            return None
        if code in self.withhold or not self.logged_in(attrs):
            return []
        with self.lock:
            out = self.handle(code, attrs)
        st = self.status.get(code + 1, 0)
        reply = [self.frame(code + 1, serial, [(STATUS, struct.pack(">I", st))] + (out if st == 0 else []))]
        d = self.delay.get(code + 1, 0)
        if d:
            threading.Timer(d, lambda: [self.em.send_to((peer[0], peer[1]), x) for x in reply]).start()
            return []
        return reply

    def handle(self, code, attrs):
        if code == 1302:
            ids = id_list(self.papers)
            if self.malformed.get(1303) == "idcount":
                ids = b"\x01\x01" + struct.pack(">I", 10241) + b"".join(struct.pack(">I", i) for i in range(10241))
            return [(ID_LIST, ids)] + [(BASIC, self.spoil(1303, basic_record(p))) for p in self.papers]
        if code == 1304:
            pid = struct.unpack(">I", self.first(attrs, PAPER_ID) or b"\0\0\0\0")[0]
            year = struct.unpack(">i", self.first(attrs, HIS_YEAR) or b"\0\0\0\0")[0]
            month = (self.first(attrs, HIS_MONTH) or b"\0")[0]
            p = self.by_id(pid)
            out = []
            for h in (p or {}).get("history", []):
                d = datetime.date.fromisoformat(h["date"])
                if d.year == year and (month == 0 or d.month == month):
                    out.append((HIS_INFO, self.spoil(1305, history_record(pid, h))))
            return out
        if code == 1306:
            pid = struct.unpack(">I", self.first(attrs, PAPER_ID) or b"\0\0\0\0")[0]
            hid_raw = self.first(attrs, HIS_ID)
            date = (self.first(attrs, HIS_DATE) or b"").decode("ascii", "replace")
            p = self.by_id(pid)
            if p is None:
                return []
            issue = None
            if hid_raw is not None:
                _, issue = self.find_issue(struct.unpack(">I", hid_raw)[0])
            elif date and date != p.get("date"):
                issue = next((h for h in p.get("history", []) if h.get("date") == date), None)
            if issue is not None:
                return [(PAPER_ID, struct.pack(">I", pid)), (HIS_ID, struct.pack(">I", issue["id"])),
                        (HIS_INFO, history_record(pid, issue)),
                        (URL_LIST, self.spoil(1307, part_list(issue.get("parts", []))))]
            return [(PAPER_ID, struct.pack(">I", pid)), (EXT, ext_record(p)),
                    (URL_LIST, self.spoil(1307, part_list(p.get("parts", []))))]
        if code == 1310:
            out = []
            for v in [v for t, v in attrs if t == QUERY_ITEM]:
                if len(v) != 8:
                    continue
                p = self.by_id(struct.unpack(">i", v[:4])[0])
                if p is not None:
                    out += [(BASIC, self.spoil(1311, basic_record(p))), (EXT, ext_record(p))]
            return out
        return []

    def control(self, words):
        cmd = words[0]
        with self.lock:
            if cmd == "papers-status" and len(words) > 2:
                self.status[int(words[1])] = int(words[2])
                return "ok"
            if cmd == "papers-withhold" and len(words) > 2:
                (self.withhold.add if words[2] == "on" else self.withhold.discard)(int(words[1]))
                return "ok"
            if cmd == "papers-delay" and len(words) > 2:
                self.delay[int(words[1])] = float(words[2])
                return "ok"
            if cmd == "papers-malformed" and len(words) > 2:
                if words[2] == "off":
                    self.malformed.pop(int(words[1]), None)
                else:
                    self.malformed[int(words[1])] = words[2]
                return "ok"
            if cmd == "papers-catalogue":
                return json.dumps({p["id"]: len(p.get("parts", [])) for p in self.papers})
        return None
