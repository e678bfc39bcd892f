#!/usr/bin/env python3
"""An SMTP server on 127.0.0.1 for the tests that send mail (aiosmtpd).

Listens on an OS-chosen port, prints "port N" on standard output once it
accepts connections, and stores every message it accepts as
<dir>/<n>.eml (written before the server answers DATA with 250).

  --cert FILE --key FILE   offer STARTTLS with this certificate and require
                           it before MAIL (without them STARTTLS is refused)
  --user NAME --password P require AUTH (PLAIN or LOGIN) with these
  --refuse REPLY           answer DATA with this reply ("554 5.7.1 ...")
                           and store nothing
"""
import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, directory, refuse=None):
        self.directory = directory
        self.refuse = refuse
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return self.refuse
        self.count += 1
        path = os.path.join(self.directory, "%d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(path + ".tmp", path)
        with open(os.path.join(self.directory, "%d.rcpt" % self.count), "w") as f:
            f.write("\n".join(envelope.rcpt_tos))
        return "250 OK"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--refuse")
    a = p.parse_args()

    tls = None
    if a.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == a.user.encode() and \
            auth_data.password == a.password.encode()
        # Not handled: aiosmtpd answers 235 or 535 itself.
        return AuthResult(success=ok, handled=False)

    handler = Store(a.dir, a.refuse)

    def factory():
        kwargs = dict(tls_context=tls, require_starttls=tls is not None,
                      auth_require_tls=tls is not None)
        if a.user:
            kwargs.update(authenticator=authenticate, auth_required=True)
        return SMTP(handler, hostname="localhost", **kwargs)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
