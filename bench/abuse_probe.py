#!/usr/bin/env python3
"""Abuse of the e-mailed codes and of the mail endpoints against a running havrel-server.

    abuse_probe.py codes --port PORT --mail DIR [--tries N]
    abuse_probe.py sends --port PORT --pid PID [--count N]

codes: asks for a registration code for one address, then tries N wrong six-digit codes on one
keep-alive connection, then the right one (read from the mail folder): a server with attempt caps
accepts none of them. sends: asks for codes for N random addresses from one client and watches the
server's resident memory before and after. Each run prints '#' lines and one result line starting
with "probe". Everything talks to 127.0.0.1 and every wait is bounded.
"""

import argparse
import collections
import http.client
import json
import os
import random
import re
import sys
import time

HOST = "127.0.0.1"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Client:
    def __init__(self, port):
        self.port = port
        self.conn = None

    def post(self, path, body):
        data = json.dumps(body)
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(HOST, self.port, timeout=15)
            try:
                self.conn.request("POST", path, data, {"Content-Type": "application/json"})
                reply = self.conn.getresponse()
                payload = reply.read()
                try:
                    parsed = json.loads(payload) if payload else {}
                except ValueError:
                    parsed = {}
                return reply.status, parsed
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
        raise AssertionError("unreachable")


def newest_code(mail_dir, deadline):
    pattern = re.compile(r"(?:^|\D)(\d{6})(?:\D|$)")
    while time.time() < deadline:
        files = sorted(f for f in os.listdir(mail_dir) if f.endswith(".eml"))
        if files:
            with open(os.path.join(mail_dir, files[-1]), encoding="utf-8", errors="replace") as f:
                text = f.read()
            plain = text.split("text/plain", 1)[-1]
            match = pattern.search(plain)
            if match:
                return match.group(1)
        time.sleep(0.05)
    return None


def probe_codes(args):
    client = Client(args.port)
    email = "victim@example.com"
    status, body = client.post("/api/auth/register/send", {"email": email})
    print(f"# send: {status} {body}")
    if status != 200:
        print(f"probe codes: FAILED the first send answered {status}")
        return 1
    code = newest_code(args.mail, time.time() + 10)
    if code is None:
        print("probe codes: FAILED no code arrived in the mail folder")
        return 1
    statuses = collections.Counter()
    accepted = 0
    started = time.time()
    for _ in range(args.tries):
        guess = code
        while guess == code:
            guess = f"{random.randrange(1_000_000):06d}"
        status, body = client.post("/api/auth/register/verify", {"email": email, "code": guess})
        statuses[f"{status} {body.get('error', '')}".strip()] += 1
        if status == 200:
            accepted += 1
    took = time.time() - started
    status, body = client.post("/api/auth/register/verify", {"email": email, "code": code})
    print(f"# {args.tries} wrong codes in {took:.1f} s: {dict(statuses)}")
    print(f"# the right code afterwards: {status} {body}")
    ok = accepted == 0 and status != 200
    print(f"probe codes: {'ok' if ok else 'FAILED'} {args.tries} tries, {accepted} accepted, "
          f"right code afterwards {status}")
    return 0 if ok else 1


def probe_sends(args):
    client = Client(args.port)
    before = rss_kib(args.pid)
    statuses = collections.Counter()
    started = time.time()
    # Resident memory after each tenth of the sends: the first tenth warms the server up (threads,
    # buffers, allocator arenas); from there on a limiter that kept a record per address would grow.
    step = max(1, args.count // 10)
    samples = []
    for i in range(args.count):
        address = f"{random.getrandbits(64):016x}@example.com"
        status, body = client.post("/api/auth/register/send", {"email": address})
        statuses[f"{status} {body.get('error', '')}".strip()] += 1
        if (i + 1) % step == 0:
            samples.append(rss_kib(args.pid))
    took = time.time() - started
    after = rss_kib(args.pid)
    warm = samples[0] if samples else before
    print(f"# {args.count} sends in {took:.1f} s: {dict(statuses)}")
    print(f"# server VmRSS before {before / 1024:.1f} MiB, after each tenth of the sends "
          f"{' '.join(f'{v / 1024:.1f}' for v in samples)} MiB, after {after / 1024:.1f} MiB")
    sent = statuses.get("200", 0)
    print(f"probe sends: {args.count} sends, {sent} mailed, rss_before_kib={before} "
          f"rss_after_first_tenth_kib={warm} rss_after_kib={after} "
          f"growth_after_first_tenth_kib={after - warm}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("probe", choices=["codes", "sends"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mail")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--tries", type=int, default=10_000)
    parser.add_argument("--count", type=int, default=100_000)
    args = parser.parse_args()
    if args.probe == "codes":
        if not args.mail:
            parser.error("codes needs --mail")
        return probe_codes(args)
    if not args.pid:
        parser.error("sends needs --pid")
    return probe_sends(args)


if __name__ == "__main__":
    sys.exit(main())
