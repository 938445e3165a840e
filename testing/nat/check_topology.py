#!/usr/bin/python3
"""Checks with plain UDP sockets that a topology of testing/nat/topology.sh behaves as its
variant says, so that a peer-tunnel failure over it can be blamed on the tunnel code.

Usage: check_topology.py FILE    FILE holds topology.sh's KEY=VALUE output ("-": stdin)

Each client binds the tunnel port, the server a UDP port on its public address; sockets are
made inside the namespaces by switching this thread's network namespace (root only). Exits 0
when every check passed, 1 with a FAIL line for the first one that did not.
"""

import ctypes
import os
import select
import socket
import sys

CLONE_NEWNET = 0x40000000
SERVER_PORT = 16000
# Long enough for a datagram across three namespaces on one machine, short enough that the
# checks of a blocked path stay quick.
ARRIVAL_WAIT = 1.0
BLOCKED_WAIT = 0.4

_libc = ctypes.CDLL(None, use_errno=True)


class CheckFailed(Exception):
    pass


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise CheckFailed("setns: %s" % os.strerror(err))


def udp_socket_in(ns, addr, port):
    """A UDP socket bound to addr:port inside the named namespace."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        try:
            target = os.open("/run/netns/" + ns, os.O_RDONLY)
        except OSError as e:
            raise CheckFailed("no namespace %s: %s" % (ns, e))
        try:
            setns(target)
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((addr, port))
                return s
            finally:
                setns(home)
        finally:
            os.close(target)
    finally:
        os.close(home)


def drain(s):
    while select.select([s], [], [], 0)[0]:
        s.recvfrom(2048)


def receive(s, payload, wait):
    """The sender's address of `payload` when it arrives within `wait` seconds, else None.
    Other datagrams (stragglers of an earlier check) are skipped."""
    for _ in range(50):
        if not select.select([s], [], [], wait)[0]:
            return None
        data, peer = s.recvfrom(2048)
        if data == payload:
            return peer
    return None


class Checker:
    def __init__(self, topo):
        self.t = topo
        self.variant = topo["VARIANT"]
        self.port = int(topo["TUNNEL_PORT"])
        self.server = udp_socket_in(topo["SERVER_NS"], topo["SERVER_ADDR"], SERVER_PORT)
        self.a = udp_socket_in(topo["CLIENT_A_NS"], "0.0.0.0", self.port)
        self.b = udp_socket_in(topo["CLIENT_B_NS"], "0.0.0.0", self.port)
        self.count = 0

    def ok(self, text):
        print("ok: %s: %s" % (self.variant, text))

    def payload(self):
        self.count += 1
        return b"check %d" % self.count

    def arrives(self, sender, receiver, to, what):
        """Sends from `sender` to `to`; returns where `receiver` saw it come from."""
        drain(receiver)
        data = self.payload()
        sender.sendto(data, to)
        peer = receive(receiver, data, ARRIVAL_WAIT)
        if peer is None:
            raise CheckFailed("%s: nothing arrived (sent to %s:%d)" % (what, to[0], to[1]))
        return peer

    def blocked(self, sender, receiver, to, what):
        drain(receiver)
        data = self.payload()
        sender.sendto(data, to)
        peer = receive(receiver, data, BLOCKED_WAIT)
        if peer is not None:
            raise CheckFailed("%s: arrived from %s:%d but should be blocked" % (what, peer[0], peer[1]))
        self.ok(what + " is blocked")

    def expect(self, got, want, what):
        if got != want:
            raise CheckFailed("%s: %s:%d, expected %s:%d" % (what, got[0], got[1], want[0], want[1]))
        self.ok("%s %s:%d" % (what, got[0], got[1]))

    def run(self):
        t = self.t
        srv = (t["SERVER_ADDR"], SERVER_PORT)
        nat_a, nat_b = t["CLIENT_A_NAT"], t["CLIENT_B_NAT"]

        # Where the server sees each client's tunnel port, and that its answers get back.
        seen_a = self.arrives(self.a, self.server, srv, "A to the server")
        self.expect(seen_a, (nat_a, self.port), "server sees A at")
        seen_b = self.arrives(self.b, self.server, srv, "B to the server")
        if self.variant == "snat-plus3":
            self.expect(seen_b, (nat_b, self.port + 3), "server sees B at")
        elif self.variant == "same-nat":
            if seen_b[0] != nat_a or seen_b[1] == seen_a[1]:
                raise CheckFailed("server sees B at %s:%d, expected %s with a port other than A's %d"
                                  % (seen_b[0], seen_b[1], nat_a, seen_a[1]))
            self.ok("server sees B at %s:%d, A's map address with another port" % seen_b)
        else:
            self.expect(seen_b, (nat_b, self.port), "server sees B at")
        self.expect(self.arrives(self.server, self.a, seen_a, "server to A"), srv, "A hears the server from")
        self.expect(self.arrives(self.server, self.b, seen_b, "server to B"), srv, "B hears the server from")

        # The peers, addressed as the server saw them. B goes first and is dropped at NAT 1,
        # which leaves a hole in NAT 2 for A's answer.
        if self.variant == "masquerade":
            self.blocked(self.b, self.a, seen_a, "B to A before A sent to B")
            self.expect(self.arrives(self.a, self.b, seen_b, "A to B"), seen_a, "B hears A from")
            self.expect(self.arrives(self.b, self.a, seen_a, "B to A"), seen_b, "A hears B from")
        elif self.variant == "snat-plus3":
            self.blocked(self.b, self.a, seen_a, "B to A before A sent to B")
            self.blocked(self.a, self.b, seen_b, "A to B at the port the server saw")
            self.blocked(self.b, self.a, seen_a, "B to A after A sent to the server's view of B")
            plus3 = (seen_b[0], seen_b[1] + 3)
            self.expect(self.arrives(self.a, self.b, plus3, "A to B at 3 above the server's view"), seen_a,
                        "B hears A from")
            self.expect(self.arrives(self.b, self.a, seen_a, "B to A"), plus3, "A hears B from")
        elif self.variant == "same-nat":
            priv_a, priv_b = (t["CLIENT_A_ADDR"], self.port), (t["CLIENT_B_ADDR"], self.port)
            self.expect(self.arrives(self.a, self.b, priv_b, "A to B's private address"), priv_a, "B hears A from")
            self.expect(self.arrives(self.b, self.a, priv_a, "B to A's private address"), priv_b, "A hears B from")
        elif self.variant == "drop":
            self.blocked(self.b, self.a, seen_a, "B to A")
            self.blocked(self.a, self.b, seen_b, "A to B after B sent to A")
            self.blocked(self.b, self.a, seen_a, "B to A after A sent to B")
        else:
            raise CheckFailed("unknown variant %s" % self.variant)


def read_topology(path):
    text = sys.stdin.read() if path == "-" else open(path).read()
    topo = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            topo[k.strip()] = v.strip()
    need = ["VARIANT", "TUNNEL_PORT", "SERVER_NS", "SERVER_ADDR", "CLIENT_A_NS", "CLIENT_A_ADDR",
            "CLIENT_A_NAT", "CLIENT_B_NS", "CLIENT_B_ADDR", "CLIENT_B_NAT"]
    missing = [k for k in need if k not in topo]
    if missing:
        raise CheckFailed("topology description lacks %s" % ", ".join(missing))
    return topo


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        Checker(read_topology(sys.argv[1])).run()
    except (CheckFailed, OSError) as e:
        print("FAIL: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
