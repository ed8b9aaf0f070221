#!/usr/bin/env python3
"""Races of an administrator's change against a user's own change of the same account, over HTTP.

    races_probe.py --store LABEL --admin-url URL --user-url URL --mail DIR [--mail DIR]...
                   --root-email EMAIL --root-password-file FILE [--rounds N] [--races R,R,...]

Each round makes a fresh user U (registered through the admin URL's server, which also serves
every request of the setup), then sends two requests at once: the root account's change of U to
the admin URL and U's own change to the user URL (two instances on one database get one each).
Both connections are open before a barrier lets the two threads send, so the requests reach the
server within microseconds of each other. The races:

  pause-reset   POST .../admin/users/U/pause against U's POST .../password/reset/confirm
  role-reset    POST .../admin/users/U/role {"role":"operator"} against the reset confirmation
  uuid-reset    POST .../admin/users/U/renew-uuid against the reset confirmation
  pause-totp    POST .../admin/users/U/pause against U's POST .../mfa/totp/verify with a right
                code (U provisioned TOTP with its session first)

A round lost a write when both requests answered 2xx and U's final state misses one of the two
changes: U still active (pause), U's role not operator, U's proxy UUID not the one the renewal
answered, or U's MFA off (TOTP). Role, proxy UUID and MFA are read from the administrator's user
listing once the race's rounds are done; whether U is paused is read per round with the session
the user's own request answered: GET /api/agent/nodes answers 403 for a paused account and 200
for an active one (the listing does not show it). A round whose state cannot be read that way is
"unjudged". The reset token comes from the mail the server wrote to its --mail dir: folder.

Prints one line per race, machine-readable:

  race STORE RACE rounds=N both_2xx=N lost=N unjudged=N admin=STATUS:COUNT,... user=STATUS:COUNT,...

with, on pause-totp's line, still_active=N mfa_off=N: the lost rounds by the write they missed.

Everything talks to the given URLs (127.0.0.1); every request has a timeout, and so do the
barrier and the threads of a race.
"""

import argparse
import base64
import collections
import email
import email.policy
import hashlib
import hmac
import http.client
import json
import os
import re
import struct
import sys
import threading
import time
import urllib.parse

TIMEOUT = 15.0
INITIAL_PASSWORD = "initial-Passw0rd-1"
NEW_PASSWORD = "renewed-Passw0rd-2"
RACES = ("pause-reset", "role-reset", "uuid-reset", "pause-totp")


class ProbeError(Exception):
    pass


class Server:
    """One havrel-server by its base URL; a connection per request, so the two sides of a race
    never share one."""

    def __init__(self, url):
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme != "http" or not parsed.hostname or not parsed.port:
            raise ProbeError(f"not an http://HOST:PORT URL: {url}")
        self.host = parsed.hostname
        self.port = parsed.port
        self.url = url

    def connect(self):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=TIMEOUT)
        conn.connect()
        return conn

    def call(self, method, path, body=None, token=None, conn=None):
        """(status, parsed JSON body or {}); status None when the request itself failed."""
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = None if body is None else json.dumps(body)
        try:
            conn = conn or self.connect()
            try:
                conn.request(method, path, data, headers)
                reply = conn.getresponse()
                payload = reply.read()
            finally:
                conn.close()
        except (http.client.HTTPException, OSError) as err:
            return None, {"error": f"{type(err).__name__}: {err}"}
        try:
            parsed = json.loads(payload) if payload else {}
        except ValueError:
            parsed = {"raw": payload[:200].decode("utf-8", "replace")}
        return reply.status, parsed

    def expect(self, want, method, path, body=None, token=None):
        status, reply = self.call(method, path, body, token)
        if status != want:
            raise ProbeError(f"{method} {self.url}{path} answered {status}, not {want}: {reply}")
        return reply


class Mailbox:
    """The reset tokens in the mail folders, found by recipient. Only new files are read."""

    TOKEN = re.compile(r"reset your Havrel account password:\s*([0-9a-f]{16,})")

    def __init__(self, dirs):
        self.dirs = dirs
        self.seen = set()
        self.tokens = {}

    def _scan(self):
        for folder in self.dirs:
            for entry in os.scandir(folder):
                if not entry.name.endswith(".eml") or entry.path in self.seen:
                    continue
                self.seen.add(entry.path)
                with open(entry.path, "rb") as f:
                    msg = email.message_from_bytes(f.read(), policy=email.policy.default)
                body = msg.get_body(preferencelist=("plain",))
                match = self.TOKEN.search(body.get_content() if body else "")
                if match:
                    self.tokens[str(msg["To"]).strip().lower()] = match.group(1)

    def reset_token(self, address, deadline):
        while True:
            self._scan()
            if address in self.tokens:
                return self.tokens.pop(address)
            if time.monotonic() > deadline:
                raise ProbeError(f"no reset mail to {address} in {', '.join(self.dirs)}")
            time.sleep(0.02)


def totp_code(secret, at):
    """RFC 6238 with the server's parameters: SHA-1, six digits, 30-second steps."""
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    digest = hmac.new(key, struct.pack(">Q", int(at) // 30), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset : offset + 4])[0] & 0x7FFFFFFF
    return f"{value % 1_000_000:06d}"


def at_once(first, second):
    """Sends both requests at once: each is (server, method, path, body, token). Returns both
    (status, reply) pairs."""
    barrier = threading.Barrier(2, timeout=TIMEOUT)
    results = [(None, {"error": "not sent"}), (None, {"error": "not sent"})]

    def send(i, server, method, path, body, token):
        try:
            conn = server.connect()
        except OSError as err:
            barrier.abort()
            results[i] = (None, {"error": f"connect: {err}"})
            return
        try:
            barrier.wait()
        except threading.BrokenBarrierError:
            conn.close()
            return
        results[i] = server.call(method, path, body, token, conn=conn)

    threads = [threading.Thread(target=send, args=(i, *req), daemon=True)
               for i, req in enumerate((first, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(2 * TIMEOUT + 5)
        if t.is_alive():
            raise ProbeError("a racing request did not finish in time")
    return results


def ok(status):
    return status is not None and 200 <= status < 300


class Prober:
    def __init__(self, args):
        self.store = args.store
        self.admin = Server(args.admin_url)
        self.user = Server(args.user_url)
        self.mail = Mailbox(args.mail)
        self.rounds = args.rounds
        with open(args.root_password_file, encoding="utf-8") as f:
            password = f.read().strip()
        reply = self.admin.expect(200, "POST", "/api/auth/login",
                                  {"identifier": args.root_email, "password": password})
        self.root = reply.get("token") or ""
        if not self.root:
            raise ProbeError(f"no token in root's sign-in reply: {reply}")
        self.serial = 0

    def fresh_user(self, race):
        self.serial += 1
        name = f"race-{race}-{self.serial}"
        address = f"{name}@races.example.com"
        reply = self.admin.expect(201, "POST", "/api/auth/register",
                                  {"name": name, "email": address, "password": INITIAL_PASSWORD})
        user_id = (reply.get("user") or {}).get("id")
        if not user_id:
            raise ProbeError(f"no user id in the registration reply: {reply}")
        return user_id, address

    def reset_token(self, address):
        self.admin.expect(202, "POST", "/api/auth/password/reset", {"email": address})
        return self.mail.reset_token(address, time.monotonic() + TIMEOUT)

    def paused(self, token):
        """True when the session's account is paused, False when active, None when unknown."""
        if not token:
            return None
        status, _ = self.user.call("GET", "/api/agent/nodes", token=token)
        return {200: False, 403: True}.get(status)

    def listing(self):
        users = self.admin.expect(200, "GET", "/api/auth/users", token=self.root)
        if not isinstance(users, list):
            raise ProbeError(f"the user listing is not a list: {users}")
        return {u.get("id"): u for u in users}

    def run(self, race):
        counts = collections.Counter()
        statuses = {"admin": collections.Counter(), "user": collections.Counter()}
        # For the checks made on the listing after the rounds: (user id, what the admin answered).
        pending = []
        for _ in range(self.rounds):
            user_id, address = self.fresh_user(race)
            admin_path = f"/api/auth/admin/users/{urllib.parse.quote(user_id)}"
            if race == "pause-totp":
                session = self.admin.expect(200, "POST", "/api/auth/login",
                                            {"identifier": address, "password": INITIAL_PASSWORD})
                provisioned = self.admin.expect(200, "POST", "/api/auth/mfa/totp/provision", {},
                                                token=session.get("token"))
                secret, mfa_token = provisioned.get("secret"), provisioned.get("mfaToken")
                if not secret or not mfa_token:
                    raise ProbeError(f"no secret or mfaToken in the reply: {provisioned}")
                user_req = ("POST", "/api/auth/mfa/totp/verify",
                            {"token": mfa_token, "code": totp_code(secret, time.time())}, None)
            else:
                token = self.reset_token(address)
                user_req = ("POST", "/api/auth/password/reset/confirm",
                            {"token": token, "password": NEW_PASSWORD}, None)
            if race in ("pause-reset", "pause-totp"):
                admin_req = ("POST", admin_path + "/pause", {}, self.root)
            elif race == "role-reset":
                admin_req = ("POST", admin_path + "/role", {"role": "operator"}, self.root)
            else:
                admin_req = ("POST", admin_path + "/renew-uuid", {}, self.root)

            (a_status, a_reply), (u_status, u_reply) = at_once((self.admin, *admin_req),
                                                               (self.user, *user_req))
            counts["rounds"] += 1
            statuses["admin"][a_status or "err"] += 1
            statuses["user"][u_status or "err"] += 1
            if not (ok(a_status) and ok(u_status)):
                continue
            counts["both_2xx"] += 1
            lost = False
            if race in ("pause-reset", "pause-totp"):
                paused = self.paused(u_reply.get("token"))
                if paused is None:
                    counts["unjudged"] += 1
                    continue
                lost = not paused
            if race == "pause-totp" or race == "role-reset":
                pending.append((user_id, None, lost))
            elif race == "uuid-reset":
                pending.append((user_id, a_reply.get("proxy_uuid"), lost))
            elif lost:
                counts["lost"] += 1

        if pending:
            users = self.listing()
            for user_id, answered, lost in pending:
                user = users.get(user_id)
                if user is None:
                    counts["unjudged"] += 1
                    continue
                if race == "role-reset":
                    lost = user.get("role") != "operator"
                elif race == "uuid-reset":
                    lost = not answered or user.get("proxyUuid") != answered
                elif race == "pause-totp":
                    counts["still_active"] += lost
                    counts["mfa_off"] += user.get("mfaEnabled") is not True
                    lost = lost or user.get("mfaEnabled") is not True
                counts["lost"] += lost

        def tally(counter):
            items = sorted(counter.items(), key=lambda kv: str(kv[0]))
            return ",".join(f"{k}:{v}" for k, v in items)

        # Which of the two writes a lost TOTP round missed (a round may miss both).
        detail = ""
        if race == "pause-totp":
            detail = f" still_active={counts['still_active']} mfa_off={counts['mfa_off']}"
        print(f"race {self.store} {race} rounds={counts['rounds']} both_2xx={counts['both_2xx']} "
              f"lost={counts['lost']} unjudged={counts['unjudged']} "
              f"admin={tally(statuses['admin'])} user={tally(statuses['user'])}{detail}",
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--store", required=True, help="label of the store in the result lines")
    parser.add_argument("--admin-url", required=True)
    parser.add_argument("--user-url", required=True)
    parser.add_argument("--mail", action="append", required=True, help="a server's mail folder")
    parser.add_argument("--root-email", required=True)
    parser.add_argument("--root-password-file", required=True)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--races", default=",".join(RACES))
    args = parser.parse_args()
    races = [r for r in args.races.split(",") if r]
    unknown = [r for r in races if r not in RACES]
    if unknown or not races or args.rounds < 1:
        parser.error(f"races are some of {','.join(RACES)} and rounds at least 1")
    try:
        prober = Prober(args)
        for race in races:
            prober.run(race)
    except ProbeError as err:
        print(f"error: {args.store}: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
