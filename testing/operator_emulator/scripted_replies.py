"""Per reply code scripting shared by the service servers: a status other than 0, replies
withheld until released, replies sent late, replies with their status only.

Control (with the server's prefix P): P-status CODE N | P-withhold CODE on|off | P-delay CODE SECONDS
| P-release (sends what was withheld) | P-bare CODE on|off (the status alone)
"""

import threading


class ScriptedReplies:
    def __init__(self, emulator, prefix):
        self.em = emulator
        self.prefix = prefix + "-"
        self.lock = threading.RLock()
        self.status = {}
        self.withheld_codes = set()
        self.delay = {}
        self.bare_codes = set()
        self.held = []  # (peer, frame)

    def status_for(self, reply_code, default=0):
        with self.lock:
            return self.status.get(reply_code, default)

    def bare(self, reply_code):
        with self.lock:
            return reply_code in self.bare_codes

    def deliver(self, reply_code, peer, frames):
        """What to send back now; withheld and delayed replies go out later by themselves."""
        peer = (peer[0], peer[1])
        with self.lock:
            if reply_code in self.withheld_codes:
                self.held += [(peer, f) for f in frames]
                return []
            d = self.delay.get(reply_code, 0)
        if d and frames:
            threading.Timer(d, lambda: [self.em.send_to(peer, f) for f in frames]).start()
            return []
        return frames

    def control(self, words):
        cmd = words[0]
        if not cmd.startswith(self.prefix):
            return None
        cmd = cmd[len(self.prefix):]
        with self.lock:
            if cmd == "status" and len(words) > 2:
                self.status[int(words[1])] = int(words[2])
                return "ok"
            if cmd == "withhold" and len(words) > 2:
                (self.withheld_codes.add if words[2] == "on" else self.withheld_codes.discard)(int(words[1]))
                return "ok"
            if cmd == "bare" and len(words) > 2:
                (self.bare_codes.add if words[2] == "on" else self.bare_codes.discard)(int(words[1]))
                return "ok"
            if cmd == "delay" and len(words) > 2:
                self.delay[int(words[1])] = float(words[2])
                return "ok"
            if cmd == "release":
                held, self.held = self.held, []
        if cmd == "release":
            for peer, f in held:
                self.em.send_to(peer, f)
            return "ok %d" % len(held)
        return None
