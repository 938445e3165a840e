"""The rendezvous server's answers to HTTP/FTP downloads, for rendezvous_emulator.py.

Requests (bodies from offset 6, unscrambled, tail removed):
  0x1015  peer id, URL text                          -> plain: peer id, result, info-hash
  0x6015  peer id, zero (4), length (4), URL text    -> scrambled: result, info-hash
  0x1014  peer id, 1, 0, info-hash                   -> scrambled: result, end mark, a spare
          byte, then each source as three decimal digits of length and the text
The info-hash of a URL is the SHA-1 of its text, so that both questions agree.
URL reports (0x1006) come over UDP and are answered by the emulator itself.

Control commands (through the emulator's control port):
  mirrors END [SOURCE ...]  the mirror list every 0x1014 gets, with end mark END (255 last)
  urlresult T N             result byte N in the answers of type T (hex: 1014, 1015, 6015)
  urlhash URL               the info-hash (hex) the server gives URL
"""

import hashlib
import threading

LOCK = threading.Lock()
STATE = {"mirrors": [], "endmark": 255, "results": {}}


def url_hash(url):
    return hashlib.sha1(url).digest()


def result_of(msg_type):
    with LOCK:
        return STATE["results"].get(msg_type, 0)


def tcp_body(msg_type, body, scramble):
    """The answer body for a URL question, or None for other types."""
    if msg_type == 0x1015:
        return body[:20] + bytes([result_of(msg_type)]) + url_hash(body[20:])
    if msg_type == 0x6015:
        return scramble(bytes([result_of(msg_type)]) + url_hash(body[28:]))
    if msg_type == 0x1014:
        with LOCK:
            sources, end = list(STATE["mirrors"]), STATE["endmark"]
        entries = b"".join(b"%03d" % len(s) + s for s in sources)
        return scramble(bytes([result_of(msg_type), end, 0]) + entries)
    return None


def control(cmd, words):
    """Answers a control command of this module; None for one it does not know."""
    with LOCK:
        if cmd == "mirrors":
            STATE["endmark"] = int(words[0])
            STATE["mirrors"] = [w.encode("latin-1") for w in words[1:]]
            return "ok"
        if cmd == "urlresult":
            STATE["results"][int(words[0], 16)] = int(words[1])
            return "ok"
    if cmd == "urlhash":
        return url_hash(words[0].encode("latin-1")).hex()
    return None
