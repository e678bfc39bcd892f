#!/usr/bin/env python3
"""Parses a stored message with Python's email package, as a mail client
would: prints the decoded subject, the recipients, and one line per leaf
part ("part <content type> <file name or ->"); saves each attachment as
<outdir>/<file name>, the HTML body as <outdir>/body.html and the text body
as <outdir>/body.txt. Fails on a message that is not well-formed MIME."""
import email
import email.policy
import os
import sys

msg = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
out = sys.argv[2]
assert not msg.defects, msg.defects
print("subject", msg["subject"])
print("to", msg["to"])
print("from", msg["from"])
for part in msg.walk():
    if part.is_multipart():
        continue
    assert not part.defects, part.defects
    name = part.get_filename()
    print("part", part.get_content_type(), name or "-")
    data = part.get_payload(decode=True)
    if name:
        target = os.path.join(out, os.path.basename(name))
    elif part.get_content_type() == "text/html":
        target = os.path.join(out, "body.html")
    else:
        target = os.path.join(out, "body.txt")
    with open(target, "wb") as f:
        f.write(data)
