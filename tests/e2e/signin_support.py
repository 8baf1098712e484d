"""Shared parts of the sign-in tests: the server built to read its
credentials from ./qbweb-users (QBWEB_SIGNIN_BINARY), started in a folder of
the test that holds that file, and the exact bytes of its framed replies."""

import base64
import os
import re
import socket
import subprocess
import tempfile
import time

import harness

SIGNIN_BINARY = os.environ.get("QBWEB_SIGNIN_BINARY", "")
harness.require(SIGNIN_BINARY != "", "QBWEB_SIGNIN_BINARY is not set")
harness.require_tools("openssl")
# Every server these tests start is the sign-in build.
harness.BINARY = SIGNIN_BINARY

USERS = "qbweb-users"
PASSWORD = "board-label-7Q2X"


def hash_of(password, salt="labelsalt", kind="-5"):
    """A crypt SHA-256 ($5$) or SHA-512 (-6, $6$) hash as openssl makes it."""
    done = subprocess.run(["openssl", "passwd", kind, "-salt", salt, password],
                          stdout=subprocess.PIPE, check=True, timeout=30)
    return done.stdout.decode().strip()


HASH = hash_of(PASSWORD)

PHRASES = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 429: "Too Many Requests",
           500: "Internal Server Error"}


def framed(code, body, extra=b""):
    """The exact bytes of a framed JSON reply."""
    return (b"HTTP/1.1 %d %s\r\nServer: Quibel's Web Server\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n"
            b"Cache-Control: no-store\r\n%sConnection: close\r\n\r\n"
            % (code, PHRASES[code].encode(), len(body), extra)) + body


CHALLENGE = b'WWW-Authenticate: Basic realm="%s", charset="UTF-8"\r\n' % \
    socket.gethostname().encode()
UNAUTHORIZED = framed(401, b'{"error":"sign-in required"}', CHALLENGE)
UNAUTHORIZED_PAGE = framed(401, b'{"error":"sign-in required"}')
CROSS_ORIGIN = framed(403, b'{"error":"cross-origin request refused"}')
CALL_REFUSED = framed(403, b'{"error":"a call needs the field X-Qbweb-Call"}')

def too_many(seconds):
    return framed(429, b'{"error":"too many sign-in attempts: try again later"}',
                  b"Retry-After: %d\r\n" % seconds)


def basic(user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    return "Authorization: Basic " + token


def home(lines, mode=0o600):
    """A folder holding the credentials file made of lines. Returns the
    TemporaryDirectory."""
    d = tempfile.TemporaryDirectory(prefix="qbweb-signin-")
    os.chmod(d.name, 0o755)
    write_users(d.name, lines, mode)
    return d


def write_users(folder, lines, mode=0o600):
    path = os.path.join(folder, USERS)
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(path, mode)


# The field that a call of a function carries with sign-in on, which no page
# of another origin can set; the board's own pages send it as "page".
CALL = "X-Qbweb-Call: 1"


def request(method, target, fields=(), body=None, port=None, call=True):
    """A request with Host 127.0.0.1:port, and the call field unless call is
    false."""
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % port]
    lines.extend(fields)
    if call:
        lines.append(CALL)
    if body is not None:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n" + (body or "")).encode()


def exchange(port, data, tries=20):
    """harness.exchange, as a client that honours Retry-After: 1, the
    answer of a check beyond the second's hash budget. Natively a check
    takes a few milliseconds and the budget is never reached by one client;
    under memcheck or an emulator one check may take longer than the budget,
    and the next one within that second is refused."""
    for _ in range(tries):
        reply = harness.exchange(port, data)
        if not (reply.startswith(b"HTTP/1.1 429 ") and b"\r\nRetry-After: 1\r\n" in reply):
            return reply
        time.sleep(1.05)
    return reply


def cookie_of(reply):
    """The session cookie's value that a login reply sets."""
    found = re.search(rb"Set-Cookie: qbweb_session=([0-9a-f]{32}); HttpOnly; SameSite=Strict; "
                      rb"Path=/\r\n", reply)
    assert found, reply
    return found.group(1).decode()


def login_reply(user, cookie):
    return framed(200, b'{"user":"%s"}' % user.encode(),
                  b"Set-Cookie: qbweb_session=%s; HttpOnly; SameSite=Strict; Path=/\r\n"
                  % cookie.encode())


def login(port, user="admin", password=PASSWORD, fields=()):
    """Signs in by the login function; returns the cookie and the reply."""
    body = "user=%s&password=%s" % (user, password)
    reply = exchange(port, request("POST", "/cgi-bin/login", fields, body, port=port))
    return cookie_of(reply), reply


class DefaultServer(harness.Server):
    """The default build (sign-in off) serving another site's page."""

    def __init__(self, root):
        binary = harness.BINARY
        harness.BINARY = os.environ["QBWEB_BINARY"]
        try:
            super().__init__(root)
        finally:
            harness.BINARY = binary
