#!/usr/bin/python3
"""An FTP server with one user who logs in with a password, over Debian's python3-pyftpdlib.

  ftp_login_server.py --address A --port P --root DIR --user U --password W --log L [--rate B]

Passive mode only; anonymous logins are refused. --rate caps each data connection at B bytes a
second. Every command line received goes to the log as "[user] <- LINE" (a password as
asterisks) and every reply as "[user] -> REPLY". A line "ready" on standard output says the port
is open. Runs under the system's Python, where Debian installs pyftpdlib.
"""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--rate", type=int, default=0)
    a = p.parse_args()

    logging.basicConfig(filename=a.log, level=logging.DEBUG, format="%(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.root, perm="elr")

    class Handler(FTPHandler):
        log_prefix = "[%(username)s]"
        permit_foreign_addresses = False
        passive_ports = range(30200, 30300)

    Handler.authorizer = authorizer
    if a.rate > 0:
        class Throttled(ThrottledDTPHandler):
            read_limit = a.rate
            write_limit = a.rate
        Handler.dtp_handler = Throttled

    server = FTPServer((a.address, a.port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
