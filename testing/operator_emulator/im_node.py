"""What the operator's server does for the IM node client: accounts, login, friends, presence,
friendship requests and instant messages.

Records (texts GBK, no terminators):
- login record: four 8-bit lengths (E164 name, second name, password, text), the texts, a flag;
- account record: 14 8-bit text lengths (name, password, nick, birth date, province, city,
  office, home and mobile phone, E164 name, home page, e-mail, question, answer), flags A, B,
  sex, C, D, login flag, address pair 1 and 2 (4 + 2 bytes each, as they travel), the texts;
- message (203): 8-bit lengths of sender, receiver and time, 16-bit big-endian text length, texts;
- OEM (805): 16-bit LE total, 32-bit LE code, five texts each with a 16-bit LE length.
Encrypted attributes (200, 207, 234, 242) are single DES in ECB mode under the client's key, zero
padded to whole blocks.

Options: --accounts FILE  JSON {"name": {"password", "id", "texts": {field: text}, "friends": [..],
                          "oem": {"code", "texts": [5 texts]}, "question", "answer", "state"}}
         --im-reset-password TEXT  the password a reset hands out
Control: im-status CODE N [TEXT] | im-status CODE off | im-extra CODE N|off (attribute 115) | im-withhold CODE on|off
         | im-delay CODE SECONDS | im-hold CODE (keep replies of CODE) | im-release CODE (send them)
         | im-push CODE [to=NAME] [TYPE:HEX | TYPE=TEXT | TYPE#U8 | TYPE%U32]...
         | im-presence CODE NAME [STATE] [TEXT] (349/350/365 about NAME to its online friends)
         | im-online  (JSON: name -> client address) | im-accounts (JSON of the accounts)
"""

import json
import socket
import struct
import threading

import des_ecb

KEY = b"%!#7x^&mpqsR"
STATUS, ERROR_TEXT, NAME, EXTRA, ACCEPTED = 100, 102, 104, 115, 116
LOGIN_REC, FRIEND, MESSAGE, ACCOUNT, CONTACT_ADDR, PASSWORD = 200, 202, 203, 207, 219, 234
STATE, PROTECT, TEXT, OPERATION, USER_ID, KIND, OEM, KICK = 235, 242, 243, 244, 801, 804, 805, 2013
ACCOUNT_FIELDS = ["name", "password", "nick", "birth", "province", "city", "office", "home", "mobile", "e164",
                  "homepage", "email", "question", "answer"]
CODES = (302, 304, 306, 308, 310, 353, 355, 357, 359, 361, 363, 366, 368, 370)


def add_arguments(ap):
    ap.add_argument("--accounts", default="")
    ap.add_argument("--im-reset-password", default="reset123")


def gbk(text):
    return text.encode("gbk") if isinstance(text, str) else text


def text_of(raw):
    return raw.decode("gbk", "replace")


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def encode_account(acc, name, online=None, liaison=None):
    """`online`: the user's link as this server sees it, sent as its peer address (pair 2);
    `liaison`: the address of ours that link talks to (pair 1)."""
    texts = dict(acc.get("texts", {}))
    texts["e164"] = name
    texts.setdefault("password", "")
    values = [gbk(texts.get(f, ""))[:255] for f in ACCOUNT_FIELDS]
    flags = bytes([acc.get("flagA", 0), acc.get("flagB", 0), acc.get("sex", 0), acc.get("flagC", 0),
                   acc.get("flagD", 0), acc.get("loginFlag", 0)])
    pairs = bytes.fromhex(acc.get("pairs", "00" * 12))
    if online is not None:
        home = b"\0" * 6 if liaison is None else socket.inet_aton(liaison[0]) + struct.pack(">H", liaison[1])
        pairs = home + socket.inet_aton(online[0]) + struct.pack(">H", online[1])
    return bytes(len(v) for v in values) + flags + pairs + b"".join(values)


def decode_account(raw):
    if raw is None or len(raw) < 32:
        return None
    lengths = raw[0:14]
    if len(raw) < 32 + sum(lengths):
        return None
    out, pos = {}, 32
    for f, n in zip(ACCOUNT_FIELDS, lengths):
        out[f] = text_of(raw[pos:pos + n])
        pos += n
    out["sex"] = raw[16]
    return out


def decode_login(raw):
    if raw is None or len(raw) < 5 or len(raw) < 5 + sum(raw[0:4]):
        return None
    pos, texts = 4, []
    for n in raw[0:4]:
        texts.append(text_of(raw[pos:pos + n]))
        pos += n
    return {"e164": texts[0], "second": texts[1], "password": texts[2], "text": texts[3], "flag": raw[pos]}


def message_receiver(raw):
    if raw is None or len(raw) < 5:
        return None
    ls, lr = raw[0], raw[1]
    if len(raw) < 5 + ls + lr:
        return None
    return text_of(raw[5 + ls:5 + ls + lr])


def encode_oem(oem):
    body = struct.pack("<I", oem.get("code", 0))
    for t in (oem.get("texts", []) + [""] * 5)[:5]:
        b = gbk(t)
        body += struct.pack("<H", len(b)) + b
    return struct.pack("<H", len(body) + 2) + body


def cstr(raw):
    return text_of(raw.split(b"\0", 1)[0])


class ImNode:
    def __init__(self, emulator, args, frame):
        self.em = emulator
        self.frame = frame
        self.des = des_ecb.Des(KEY)
        self.lock = threading.RLock()
        self.accounts = {}
        if args.accounts:
            with open(args.accounts, encoding="utf-8") as f:
                self.accounts = json.load(f)
        self.reset_password = args.im_reset_password
        self.online = {}  # name -> client address (host, port)
        self.status = {}  # code -> (status, text)
        self.extra = {}  # code -> attribute 115
        self.withhold = set()
        self.delay = {}
        self.held = {}  # reply code -> [(peer, frame)] kept until released

    # ----- helpers
    def first(self, attrs, t):
        for at, v in attrs:
            if at == t:
                return v
        return None

    def all_of(self, attrs, t):
        return [v for at, v in attrs if at == t]

    def friends_of(self, name):
        return self.accounts.get(name, {}).get("friends", [])

    def state_of(self, name):
        return self.accounts.get(name, {}).get("state", 1) if name in self.online else 0

    def account_wire(self, name):
        """The account record of `name` with the addresses of its link when it is online."""
        addr = self.online.get(name)
        liaison = self.em.server_side_of(addr) if addr else None
        return encode_account(self.accounts.get(name, {}), name, addr, liaison)

    def send_to_user(self, name, data):
        addr = self.online.get(name)
        return addr is not None and self.em.send_to(addr, data)

    def presence(self, code, name, state=None, text=""):
        """349/350/365 about `name` to each online friend."""
        attrs = [(NAME, gbk(name)), (FRIEND, self.account_wire(name))]
        if code == 365:
            attrs.append((STATE, bytes([state if state is not None else self.state_of(name)])))
        if text:
            attrs.append((TEXT, gbk(text)))
        for f in self.friends_of(name):
            if f in self.online and name in self.friends_of(f):
                self.send_to_user(f, self.frame(code, self.em.next_serial(), attrs))

    def befriend(self, a, b):
        for x, y in ((a, b), (b, a)):
            acc = self.accounts.setdefault(x, {})
            if y not in acc.setdefault("friends", []):
                acc["friends"].append(y)

    def unfriend(self, a, b):
        for x, y in ((a, b), (b, a)):
            fl = self.accounts.get(x, {}).get("friends", [])
            if y in fl:
                fl.remove(y)

    def reply(self, code, serial, status, attrs=()):
        st, text = self.status.get(code + 1, (status, ""))
        out = [(STATUS, u32(st))]
        if code + 1 in self.extra:
            out.append((EXTRA, u32(self.extra[code + 1])))
        if text:
            out.append((ERROR_TEXT, gbk(text)))
        if st == 0 or st == status:
            out += list(attrs)
        return [self.frame(code + 1, serial, out)]

    # ----- requests
    def answer(self, code, serial, attrs, peer):
        """Frames to send back to the requester, or None when the code is not ours."""
        if code not in CODES:
            return None
        if code in self.withhold:
            return []
        with self.lock:
            out = self.handle(code, serial, attrs, (peer[0], peer[1]))
            if code + 1 in self.held and out:
                self.held[code + 1] += [((peer[0], peer[1]), x) for x in out]
                return []
        d = self.delay.get(code + 1, 0)
        if d and out:
            frames = list(out)
            threading.Timer(d, lambda: [self.em.send_to((peer[0], peer[1]), x) for x in frames]).start()
            return []
        return out

    def handle(self, code, serial, attrs, peer):
        name = text_of(self.first(attrs, NAME) or b"")
        if code == 302:
            acc = decode_account(self.des.decrypt(self.first(attrs, ACCOUNT) or b"x"))
            if acc is None:
                return self.reply(code, serial, 1)
            out = self.reply(code, serial, 0)
            if self.status.get(303, (0, ""))[0] == 0:
                self.accounts[acc["e164"]] = {"password": acc["password"], "texts": acc, "friends": []}
            return out
        if code == 304:
            rec = decode_login(self.des.decrypt(self.first(attrs, LOGIN_REC) or b"x"))
            acc = self.accounts.get(rec["e164"]) if rec else None
            if acc is None or acc.get("password") != rec["password"]:
                st = self.status.get(305, (1, ""))[0] or 1
                return [self.frame(305, serial, [(STATUS, u32(st)), (ERROR_TEXT, b"wrong password")])]
            who = rec["e164"]
            if self.status.get(305, (0, ""))[0] != 0:
                return self.reply(code, serial, 0)
            before = self.online.get(who)
            if before is not None and before != peer:
                self.em.send_to(before, self.frame(348, self.em.next_serial(), [(KICK, b"\x01")]))
            fresh = before is None
            self.online[who] = peer
            extra = [(NAME, gbk(who)), (USER_ID, u32(acc.get("id", 0)))]
            if "oem" in acc:
                extra.append((OEM, encode_oem(acc["oem"])))
            out = self.reply(code, serial, 0, extra)
            if fresh:
                self.presence(349, who)
            return out
        if code == 306:
            who = name or text_of(self.first(attrs, LOGIN_REC) or b"")
            if self.online.get(who) == peer:
                del self.online[who]
                self.presence(350, who)
            return self.reply(code, serial, 0)
        if code == 308:
            out = []
            for f in self.friends_of(name):
                if f in self.accounts:
                    out.append((FRIEND, self.account_wire(f)))
            for f in self.friends_of(name):
                if f in self.accounts:
                    out.append((STATE, bytes([self.state_of(f)])))
            out.append((TEXT, gbk(self.accounts.get(name, {}).get("listText", ""))))
            return self.reply(code, serial, 0, out)
        if code == 310:
            to = message_receiver(self.first(attrs, MESSAGE))
            if to is not None:
                self.send_to_user(to, self.frame(310, serial, attrs))
            return []
        if code == 353:
            acc = self.accounts.get(name)
            if acc is None:
                return self.reply(code, serial, 1)
            return self.reply(code, serial, 0, [(NAME, gbk(name)), (ACCOUNT, self.des.encrypt(encode_account(acc, name)))])
        if code == 355:
            acc = decode_account(self.des.decrypt(self.first(attrs, ACCOUNT) or b"x"))
            if acc is None or acc["e164"] not in self.accounts:
                return self.reply(code, serial, 1)
            keep = self.accounts[acc["e164"]]
            keep.setdefault("texts", {}).update({k: v for k, v in acc.items() if k not in ("password", "sex")})
            return self.reply(code, serial, 0)
        if code == 357:
            rec = decode_login(self.des.decrypt(self.first(attrs, LOGIN_REC) or b"x"))
            new = self.des.decrypt(self.first(attrs, PASSWORD) or b"x")
            acc = self.accounts.get(rec["e164"]) if rec else None
            if acc is None or new is None or acc.get("password") != rec["password"]:
                return self.reply(code, serial, 1)
            acc["password"] = cstr(new)
            return self.reply(code, serial, 0)
        if code in (359, 361):
            blocks = [self.des.decrypt(v) for v in self.all_of(attrs, PROTECT)]
            acc = self.accounts.get(name)
            if acc is None or not blocks or any(b is None or len(b) != 256 for b in blocks):
                return self.reply(code, serial, 1)
            q, a = cstr(blocks[0][:128]), cstr(blocks[0][128:])
            if q != acc.get("question", "") or a != acc.get("answer", ""):
                return self.reply(code, serial, 1)
            if code == 359:
                if len(blocks) < 2:
                    return self.reply(code, serial, 1)
                acc["question"], acc["answer"] = cstr(blocks[1][:128]), cstr(blocks[1][128:])
                return self.reply(code, serial, 0)
            acc["password"] = self.reset_password
            return self.reply(code, serial, 0, [(PASSWORD, self.des.encrypt(gbk(self.reset_password)))])
        if code == 363:
            st = self.first(attrs, STATE)
            acc = self.accounts.get(name)
            if acc is None or not st:
                return self.reply(code, serial, 1)
            acc["state"] = st[0]
            text = text_of(self.first(attrs, TEXT) or b"")
            out = self.reply(code, serial, 0)
            self.presence(365, name, st[0], text)
            return out
        if code == 366:
            exists = name in self.accounts
            return self.reply(code, serial, 0, [(STATE, bytes([1 if exists else 0]))])
        if code in (368, 370):
            names = [text_of(v) for v in self.all_of(attrs, NAME)]
            op = self.first(attrs, OPERATION)
            if len(names) < 2 or not op or names[1] not in self.accounts:
                return self.reply(code, serial, 1)
            me, other = names[0], names[1]
            text = self.first(attrs, TEXT) or b""
            if code == 368:
                if op[0] == 2:
                    self.unfriend(me, other)
                    return self.reply(code, serial, 0)
                out = self.reply(code, serial, 0)
                push = [(NAME, gbk(me)), (NAME, gbk(other)), (OPERATION, op)] + ([(TEXT, text)] if text else [])
                self.send_to_user(other, self.frame(315, self.em.next_serial(), push))
                return out
            accepted = (self.first(attrs, ACCEPTED) or b"\0")[0]
            if accepted:
                self.befriend(me, other)
            out = self.reply(code, serial, 0, [(STATE, bytes([self.state_of(other)])),
                                               (FRIEND, self.account_wire(other)),
                                               (TEXT, b"")])
            push = [(NAME, gbk(me)), (NAME, gbk(other)), (OPERATION, op), (ACCEPTED, bytes([accepted]))]
            if accepted:
                push += [(STATE, bytes([self.state_of(me)])), (FRIEND, self.account_wire(me))]
            push.append((TEXT, text))
            self.send_to_user(other, self.frame(317, self.em.next_serial(), push))
            return out
        return None

    def link_lost(self, addr):
        with self.lock:
            gone = [n for n, a in self.online.items() if a == addr]
            for n in gone:
                del self.online[n]
                self.presence(350, n)

    # ----- control
    def push_attrs(self, words):
        to, attrs = None, []
        for w in words:
            if w.startswith("to="):
                to = w[3:]
            elif ":" in w:
                t, v = w.split(":", 1)
                attrs.append((int(t), bytes.fromhex(v)))
            elif "=" in w:
                t, v = w.split("=", 1)
                attrs.append((int(t), gbk(v)))
            elif "#" in w:
                t, v = w.split("#", 1)
                attrs.append((int(t), bytes([int(v)])))
            elif "%" in w:
                t, v = w.split("%", 1)
                attrs.append((int(t), u32(int(v))))
        return to, attrs

    def control(self, words):
        cmd = words[0]
        with self.lock:
            if cmd == "im-status" and len(words) > 2:
                if words[2] == "off":
                    self.status.pop(int(words[1]), None)
                else:
                    self.status[int(words[1])] = (int(words[2]), " ".join(words[3:]))
                return "ok"
            if cmd == "im-extra" and len(words) > 2:
                if words[2] == "off":
                    self.extra.pop(int(words[1]), None)
                else:
                    self.extra[int(words[1])] = int(words[2])
                return "ok"
            if cmd == "im-withhold" and len(words) > 2:
                (self.withhold.add if words[2] == "on" else self.withhold.discard)(int(words[1]))
                return "ok"
            if cmd == "im-hold" and len(words) > 1:
                with self.lock:
                    self.held.setdefault(int(words[1]), [])
                return "ok"
            if cmd == "im-release" and len(words) > 1:
                with self.lock:
                    frames = self.held.pop(int(words[1]), [])
                for to, x in frames:
                    self.em.send_to(to, x)
                return "ok %d" % len(frames)
            if cmd == "im-delay" and len(words) > 2:
                self.delay[int(words[1])] = float(words[2])
                return "ok"
            if cmd == "im-push" and len(words) > 1:
                to, attrs = self.push_attrs(words[2:])
                data = self.frame(int(words[1]), self.em.next_serial(), attrs)
                if to is None:
                    self.em.push(data)
                    return "ok"
                return "ok" if self.send_to_user(to, data) else "error offline"
            if cmd == "im-presence" and len(words) > 2:
                state = int(words[3]) if len(words) > 3 else None
                self.presence(int(words[1]), words[2], state, " ".join(words[4:]))
                return "ok"
            if cmd == "im-online":
                return json.dumps({n: list(a) for n, a in self.online.items()})
            if cmd == "im-accounts":
                return json.dumps(self.accounts)
        return None


if __name__ == "__main__":
    import sys
    sys.exit(0 if des_ecb.self_test(KEY) else 1)
