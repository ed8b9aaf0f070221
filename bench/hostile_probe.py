#!/usr/bin/env python3
"""Hostile clients against a running havrel-server, one probe per run.

    hostile_probe.py PROBE --port PORT --pid PID [--cap N] [--budget BYTES] [--seconds S] ...

PROBE is one of: chunk-ext, trailers, smuggle, idle-silent, idle-keepalive, login-flood,
slow-bodies, and the abuse probes shard-fill, parallel-signins, header-flood, byte-flood,
signin-flood, pending-mfa, pending-codes, owner-lockout, data-subscriptions, data-sessions,
data-agents, mfa-status, totp-replay, at-rest, feed-guess (bench/hostile.sh says what each
shows). Each run prints '#' lines with details and then exactly one result line that starts with
"probe". Everything talks to 127.0.0.1 or other loopback addresses of 127.0.0.0/8 and every wait is
bounded; the memory probes watch the server's VmRSS and stop attacking once it passes about 3 GiB.
"""

import argparse
import base64
import errno
import hashlib
import hmac
import json
import os
import random
import selectors
import socket
import struct
import sys
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
MIB = 1024 * 1024


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


class MemoryWatch:
    """Samples the server's VmRSS until stopped; `over` is set once it passes the limit."""

    def __init__(self, pid):
        self.pid = pid
        self.limit_kib = ARGS.rss_limit_mib * 1024
        self.idle_kib = status_kib(pid, "VmRSS")
        self.max_rss_kib = self.idle_kib
        self.over = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            rss = status_kib(self.pid, "VmRSS")
            self.max_rss_kib = max(self.max_rss_kib, rss)
            if rss > self.limit_kib:
                self.over.set()
            self._stop.wait(0.05)

    def finish(self):
        self._stop.set()
        self._thread.join()
        return status_kib(self.pid, "VmHWM")

    def summary(self):
        hwm = self.finish()
        text = f"peak RSS {mib(hwm)} (idle {mib(self.idle_kib)})"
        if self.over.is_set():
            text += f", over {mib(self.limit_kib)}: attack stopped"
        return text


def connect(timeout=5.0, source=None):
    s = socket.create_connection((HOST, ARGS.port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_of(head):
    """'HTTP/1.1 400 Bad Request\\r\\n...' -> '400'."""
    first = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = first.split(" ", 2)
    if len(parts) >= 2 and parts[0].startswith("HTTP/"):
        return parts[1]
    return f"garbage {first[:40]!r}"


def await_reply(s, timeout):
    """What the server did with the request on `s`: its status, or how it failed to answer."""
    s.settimeout(timeout)
    try:
        data = s.recv(4096)
    except socket.timeout:
        return f"hung until timeout ({timeout:.1f} s)"
    except ConnectionResetError:
        return "reset"
    except OSError as e:
        return f"error {errno.errorcode.get(e.errno, e.errno)}"
    if not data:
        return "closed without reply"
    return status_of(data)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


class Reader:
    """Reads HTTP/1.1 responses framed by Content-Length off one socket."""

    def __init__(self, s):
        self.s = s
        # Grows in place: a reply of many megabytes must not be copied once per packet.
        self.buf = bytearray()

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout()
        self.s.settimeout(left)
        data = self.s.recv(65536)
        if not data:
            raise EOFError()
        self.buf += data

    def read(self, timeout):
        """A Response; socket.timeout when none came in time, EOFError when the server closed."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        headers = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill(deadline)
        body = bytes(self.buf[:length])
        del self.buf[:length]
        return Response(status_of(head), headers, body)


def request_bytes(method, target, body=b"", headers=()):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {HOST}:{ARGS.port}"]
    lines += list(headers)
    if body or method == "POST":
        lines += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def exchange(method, target, body=b"", headers=(), timeout=10.0):
    s = connect()
    try:
        s.sendall(request_bytes(method, target, body, headers))
        return Reader(s).read(timeout)
    finally:
        s.close()


def tally(outcomes):
    counts = {}
    for o in outcomes:
        counts[o] = counts.get(o, 0) + 1
    return ", ".join(f"{k} x{v}" for k, v in sorted(counts.items(), key=lambda kv: -kv[1]))


# Probe 1: one chunked request that never finishes a chunk-size line or its trailer section.

CHUNKED_HEAD = (
    "POST /api/auth/login HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n"
)


def endless(kind):
    conns, per_conn, duration = 4, 64 * MIB, 8.0
    head = CHUNKED_HEAD.format(host=f"{HOST}:{ARGS.port}").encode()
    if kind == "chunk-ext":
        title = "1a endless chunk extension"
        prefix = head + b"1;"
        filler = b"a" * 65536
    else:
        title = "1b endless trailer section"
        prefix = head + b"1\r\n{\r\n0\r\n"
        filler = b"X-Pad: " + b"a" * 55 + b"\r\n"
        filler *= 65536 // len(filler)
    watch = MemoryWatch(ARGS.pid)
    deadline = time.monotonic() + duration
    results = [None] * conns

    def attack(i):
        sent, outcome = 0, None
        try:
            s = connect()
        except OSError as e:
            results[i] = (0, f"connect failed {e}")
            return
        try:
            s.sendall(prefix)
            s.setblocking(False)
            sel = selectors.DefaultSelector()
            sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            while sent < per_conn and time.monotonic() < deadline and not watch.over.is_set():
                for _, ev in sel.select(0.2):
                    if ev & selectors.EVENT_READ:
                        outcome = await_reply(s, 0.5)
                        break
                    if ev & selectors.EVENT_WRITE:
                        try:
                            sent += s.send(filler[: per_conn - sent])
                        except BlockingIOError:
                            pass
                        except (BrokenPipeError, ConnectionResetError):
                            outcome = "reset"
                if outcome:
                    break
            sel.close()
            s.setblocking(True)
            if outcome is None:
                outcome = await_reply(s, 2.0)
        except (BrokenPipeError, ConnectionResetError):
            outcome = "reset"
        finally:
            s.close()
        results[i] = (sent, outcome)

    started = time.monotonic()
    threads = [threading.Thread(target=attack, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(duration + 15)
    took = time.monotonic() - started
    done = [r for r in results if r]
    sent = [r[0] for r in done]
    print(f"# {title}: bytes sent per connection: {', '.join(f'{b / MIB:.1f} MiB' for b in sent)}")
    print(
        f"probe {title}: {conns} conns, up to {per_conn // MIB} MiB each, "
        f"{sum(sent) / MIB:.0f} MiB sent in {took:.1f} s; "
        f"server answered: {tally(r[1] for r in done)}; {watch.summary()}"
    )


# Probe 2: Transfer-Encoding values that must not let a body through as the next request.

SMUGGLE_CODINGS = ["xchunked", "gzip", "identity", "chunked, chunked", "", "gzip, chunked"]


def smuggle_case(coding):
    smuggled = f"GET /healthz?smuggled=1 HTTP/1.1\r\nHost: {HOST}:{ARGS.port}\r\n\r\n".encode()
    head = (
        f"POST /api/auth/login HTTP/1.1\r\nHost: {HOST}:{ARGS.port}\r\n"
        f"Content-Type: application/json\r\nTransfer-Encoding: {coding}\r\n\r\n"
    ).encode()
    s = connect()
    replies, ending = [], None
    try:
        s.sendall(head + smuggled)
        reader = Reader(s)
        deadline = time.monotonic() + 2.0
        while ending is None and len(replies) < 3:
            try:
                r = reader.read(max(0.01, deadline - time.monotonic()))
            except socket.timeout:
                ending = "left open"
            except EOFError:
                ending = "then closed"
            except ConnectionResetError:
                ending = "then reset"
            else:
                source = "api" if "json" in r.headers.get("content-type", "") else "transport"
                if r.body == b'{"status":"ok"}':
                    source = "smuggled GET /healthz answered"
                replies.append(f"{r.status} [{source}]")
    finally:
        s.close()
    if ending is None:
        ending = "left open"
    leaked = any("smuggled" in r for r in replies)
    return leaked, f'"{coding}" -> {", ".join(replies) or "no reply"}, {ending}'


def smuggle():
    results = [None] * len(SMUGGLE_CODINGS)

    def run(i):
        try:
            results[i] = smuggle_case(SMUGGLE_CODINGS[i])
        except OSError as e:
            results[i] = (False, f'"{SMUGGLE_CODINGS[i]}" -> connect failed {e}')

    watch = MemoryWatch(ARGS.pid)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(SMUGGLE_CODINGS))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    leaked = sum(1 for r in results if r[0])
    print(
        f"probe 2 Transfer-Encoding smuggling: body served as the next request in {leaked} of "
        f"{len(results)} codings; {'; '.join(r[1] for r in results)}; {watch.summary()}"
    )


# Probe 3: every connection slot held by an idle client, then one more client.


def idle(keepalive):
    holders_wanted = ARGS.cap
    limit = f"--max-connections {ARGS.cap}" if ARGS.flag else f"ulimit -n {ARGS.nofile}"
    kind = "idle keep-alive (one request each)" if keepalive else "silent (no byte sent)"
    title = f"3{'b' if keepalive else 'a'} connection cap, {kind} holders"
    watch = MemoryWatch(ARGS.pid)
    holders, failed = [], 0
    for _ in range(holders_wanted):
        try:
            s = connect(2.0)
        except OSError:
            failed += 1
            continue
        holders.append(s)
        if keepalive:
            s.sendall(request_bytes("GET", "/healthz"))
    served = 0
    if keepalive:
        # Replies for all of them in one pass: a holder the server never accepted does not answer.
        readers = [Reader(s) for s in holders]
        deadline = time.monotonic() + 3.0
        for r in readers:
            try:
                r.read(max(0.01, deadline - time.monotonic()))
                served += 1
            except (socket.timeout, EOFError, OSError):
                pass
    else:
        time.sleep(0.3)
    print(
        f"# {title}: {len(holders)} holders connected ({failed} failed)"
        + (f", {served} got their reply" if keepalive else "")
        + f"; server open files: {open_files(ARGS.pid)}"
    )
    # First a client right after the holders took the slots, then one after they sat idle a
    # while: a server that sheds idle connections has made room by then.
    at_once = new_client(5.0)
    dropped_at_once = sum(1 for h in holders if closed_by_server(h))
    time.sleep(3.0)
    later = new_client(5.0)
    dropped = sum(1 for h in holders if closed_by_server(h))
    for h in holders:
        h.close()
    print(
        f"probe {title} ({limit}, {len(holders)} holders): new client at once: {at_once}; "
        f"after the holders idled 3 s more: {later}; holders closed by the server: "
        f"{dropped_at_once} then {dropped}; {watch.summary()}"
    )


def new_client(wait):
    """What one more client gets for GET /healthz, and how long it waited."""
    started = time.monotonic()
    try:
        s = connect(wait)
        s.sendall(request_bytes("GET", "/healthz"))
        outcome = await_reply(s, max(0.01, wait - (time.monotonic() - started)))
        s.close()
    except socket.timeout:
        outcome = "connect hung until timeout"
    except OSError as e:
        outcome = f"connect failed {e}"
    return f"{outcome} after {time.monotonic() - started:.2f} s"


def open_files(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return "?"


def closed_by_server(s):
    try:
        s.setblocking(False)
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


# Probe 4: session reads while wrong-password logins keep every hashing thread busy.

EMAIL = "hostile-probe@example.test"
PASSWORD = "correct horse battery"


def session_token():
    reg = exchange(
        "POST",
        "/api/auth/register",
        json.dumps({"name": "hostileprobe", "email": EMAIL, "password": PASSWORD}).encode(),
    )
    if reg.status != "201":
        raise SystemExit(f"register answered {reg.status}: {reg.body[:200]!r}")
    login = exchange(
        "POST", "/api/auth/login", json.dumps({"email": EMAIL, "password": PASSWORD}).encode()
    )
    if login.status != "200":
        raise SystemExit(f"login answered {login.status}: {login.body[:200]!r}")
    return json.loads(login.body)["token"]


def timed_session_reads(token, duration, every, timeout, source=None):
    """Starts one GET /api/auth/session every `every` seconds for `duration` seconds, each on its
    own connection, so a slow reply does not delay the next start; returns (latencies in ms,
    statuses). A read that timed out counts as `timeout` seconds."""
    results = []
    lock = threading.Lock()
    req = request_bytes("GET", "/api/auth/session", headers=[f"Authorization: Bearer {token}"])

    def one():
        started = time.monotonic()
        try:
            s = connect(timeout, source)
            try:
                s.sendall(req)
                status = Reader(s).read(timeout - (time.monotonic() - started)).status
            finally:
                s.close()
        except socket.timeout:
            status = "timeout"
        except (EOFError, OSError) as e:
            status = f"failed {type(e).__name__}"
        with lock:
            results.append(((time.monotonic() - started) * 1000, status))

    threads = []
    end = time.monotonic() + duration
    next_start = time.monotonic()
    while next_start < end:
        t = threading.Thread(target=one, daemon=True)
        t.start()
        threads.append(t)
        next_start += every
        time.sleep(max(0.0, next_start - time.monotonic()))
    return threads, results


def percentiles(samples):
    """p50, p99 and max of (milliseconds, status) samples; a figure that is a timed-out read is
    only a lower bound and is marked with '>'."""
    xs = sorted(samples)
    if not xs:
        return "no samples"

    def show(sample):
        ms, status = sample
        return f"{'>' if status == 'timeout' else ''}{ms:.1f} ms"

    def at(p):
        return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))]

    return f"p50 {show(at(50))}, p99 {show(at(99))}, max {show(xs[-1])}"


def join_all(threads, deadline):
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))


def login_flood():
    read_timeout, attack_for, flooders = 30.0, 8.0, 100
    token = session_token()
    watch = MemoryWatch(ARGS.pid)

    # The reads come from another client address than the flood: what the flood costs everyone
    # else, not what the flooding client's own share leaves it.
    reads_from = source_address(5, 1) if HOST == "127.0.0.1" else None
    threads, calm = timed_session_reads(token, 3.0, 0.05, read_timeout, reads_from)
    join_all(threads, time.monotonic() + read_timeout + 1)

    stop = threading.Event()
    login_statuses = []
    lock = threading.Lock()
    wrong = json.dumps({"email": EMAIL, "password": "wrong password!"}).encode()
    login_req = request_bytes("POST", "/api/auth/login", wrong)

    def flood():
        s = reader = None
        while not stop.is_set():
            try:
                if s is None:
                    s = connect(5.0)
                    reader = Reader(s)
                s.sendall(login_req)
                status = reader.read(read_timeout).status
            except socket.timeout:
                status = "timeout"
            except (EOFError, OSError):
                status = "closed"
            if status in ("timeout", "closed") and s is not None:
                s.close()
                s = None
            with lock:
                login_statuses.append(status)
        if s is not None:
            s.close()

    flood_threads = [threading.Thread(target=flood, daemon=True) for _ in range(flooders)]
    flood_started = time.monotonic()
    for t in flood_threads:
        t.start()
    time.sleep(0.5)
    threads, attacked = timed_session_reads(token, attack_for, 0.1, read_timeout, reads_from)
    stop.set()
    join_all(threads, time.monotonic() + read_timeout + 1)
    join_all(flood_threads, time.monotonic() + 2)
    flood_took = time.monotonic() - flood_started

    def describe(results):
        bad = [st for _, st in results if st != "200"]
        text = f"{percentiles(results)} (n={len(results)}"
        if bad:
            text += f", not 200: {tally(bad)}"
        return text + ")"

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(
        f"probe 4 session reads during {flooders} conns of wrong-password logins "
        f"({attack_for:.0f} s): under attack {describe(attacked)}; without {describe(calm)}; "
        f"wrong logins answered: {tally(login_statuses)}; loadavg {load}; {watch.summary()}"
    )


# Probe 5: many clients each sending a 1 MiB body slowly.


def slow_bodies():
    conns, body_len, rounds, pause = 200, MIB, 16, 0.25
    head = (
        f"POST /api/auth/login HTTP/1.1\r\nHost: {HOST}:{ARGS.port}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {body_len}\r\n\r\n"
    ).encode()
    piece = b"a" * body_len
    step = body_len // rounds
    watch = MemoryWatch(ARGS.pid)
    sel = selectors.DefaultSelector()
    live, outcome, sent = {}, {}, {}
    for i in range(conns):
        try:
            s = connect(2.0)
            s.sendall(head)
        except OSError as e:
            outcome[i] = f"connect failed {type(e).__name__}"
            continue
        live[i] = s
        sent[i] = 0
        sel.register(s, selectors.EVENT_READ, i)

    def collect(timeout):
        for key, _ in sel.select(timeout):
            i = key.data
            outcome[i] = await_reply(live[i], 0.5)
            sel.unregister(live[i])
            live[i].close()
            del live[i]

    started = time.monotonic()
    # Sends never block: a server that stops reading must not stall the probe. One byte is held
    # back so that no body is ever complete and the server has to keep all of them.
    for r in range(rounds):
        if watch.over.is_set():
            break
        target = min(body_len - 1, (r + 1) * step)
        for i, s in list(live.items()):
            try:
                s.setblocking(False)
                if sent[i] < target:
                    sent[i] += s.send(piece[: target - sent[i]])
            except BlockingIOError:
                pass
            except OSError:
                pass
        collect(pause)
    collect(2.0)
    held = len(live)
    rss_held = status_kib(ARGS.pid, "VmRSS")
    for i, s in live.items():
        outcome[i] = "no reply, still open"
        s.close()
    sel.close()
    took = time.monotonic() - started
    budget = f" (--body-budget {ARGS.budget})" if ARGS.budget else ""
    print(
        f"# 5 bodies: {sum(sent.values()) / MIB:.0f} MiB sent in {took:.1f} s; "
        f"{held} still held when the attack stopped, server RSS then {mib(rss_held)}"
    )
    print(
        f"probe 5 slow 1 MiB bodies{budget}: {conns} conns, each stopping 1 byte short; "
        f"server answered: {tally(outcome.values())}; {watch.summary()}"
    )


# The abuse probes below share these: clients from chosen loopback addresses, accounts, TOTP codes.
# Linux routes all of 127.0.0.0/8 to the loopback device, so a socket bound to 127.a.b.c before it
# connects is one more client address to the server, with no proxy header to trust.

PROBE_PASSWORD = "correct horse battery"


def source_address(group, i):
    """The i-th loopback client address of a group (1..126), i below 64,516."""
    return f"127.{group}.{i // 254}.{i % 254 + 1}"


class Client:
    """One keep-alive connection from `source` (None: the kernel's choice), opened again when the
    server closed it between two requests."""

    def __init__(self, source=None, timeout=10.0):
        self.source = source
        self.timeout = timeout
        self.s = None
        self.reader = None

    def _open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(self.timeout)
            if self.source:
                s.bind((self.source, 0))
            s.connect((HOST, ARGS.port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            s.close()
            raise
        self.s, self.reader = s, Reader(s)

    def close(self):
        if self.s is not None:
            self.s.close()
        self.s = self.reader = None

    def request(self, method, target, body=None, headers=(), timeout=None):
        if body is None:
            data = b""
        elif isinstance(body, bytes):
            data = body
        else:
            data = json.dumps(body).encode()
        req = request_bytes(method, target, data, headers)
        for attempt in (0, 1):
            if self.s is None:
                self._open()
            try:
                self.s.sendall(req)
                r = self.reader.read(timeout or self.timeout)
            except (EOFError, ConnectionResetError, BrokenPipeError):
                # A keep-alive connection the server had closed: once more on a new one.
                self.close()
                if attempt:
                    raise
                continue
            except OSError:
                self.close()
                raise
            if r.headers.get("connection", "").lower() == "close":
                self.close()
            return r
        raise AssertionError("unreachable")

    def status(self, method, target, body=None, headers=(), timeout=None):
        """The reply's status, or how the request failed."""
        try:
            return self.request(method, target, body, headers, timeout).status
        except socket.timeout:
            self.close()
            return "timeout"
        except EOFError:
            return "closed"
        except OSError as e:
            self.close()
            return f"failed {type(e).__name__}"


def bearer(token):
    return [f"Authorization: Bearer {token}"]


def reply_json(r):
    try:
        return json.loads(r.body) if r.body else {}
    except ValueError:
        return {}


def register(tag, source=None):
    """A new account with a verified address (the server runs --email-verification off)."""
    suffix = os.urandom(4).hex()
    email = f"{tag}-{suffix}@example.test"
    r = Client(source).request(
        "POST",
        "/api/auth/register",
        {"name": f"{tag}{suffix}", "email": email, "password": PROBE_PASSWORD},
    )
    if r.status != "201":
        raise SystemExit(f"register answered {r.status}: {r.body[:200]!r}")
    return {"email": email, "id": reply_json(r)["user"]["id"]}


def sign_in(client, email, password=None, code=None):
    body = {"email": email}
    if password is not None:
        body["password"] = password
    if code is not None:
        body["totpCode"] = code
    return client.request("POST", "/api/auth/login", body)


def session_of(email, source=None):
    r = sign_in(Client(source), email, PROBE_PASSWORD)
    if r.status != "200":
        raise SystemExit(f"sign-in of {email} answered {r.status}: {r.body[:200]!r}")
    return reply_json(r)["token"]


def totp_parameters(otpauth_url):
    """(secret, digest, digits, period) of an otpauth:// URL."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(otpauth_url).query)
    pick = lambda name, default: query.get(name, [default])[0]  # noqa: E731
    digest = {"SHA1": hashlib.sha1, "SHA256": hashlib.sha256, "SHA512": hashlib.sha512}[
        pick("algorithm", "SHA1").upper()
    ]
    return pick("secret", ""), digest, int(pick("digits", "6")), int(pick("period", "30"))


def totp_code(params, step):
    """The code of time step `step` (RFC 6238 over RFC 4226's dynamic truncation)."""
    secret, digest, digits, _ = params
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", step), digest).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset : offset + 4])[0] & 0x7FFFFFFF
    return f"{value % 10**digits:0{digits}d}"


def totp_step(params, t=None):
    return int(time.time() if t is None else t) // params[3]


def enable_totp(user, source=None):
    """Turns TOTP on for `user` (provision by session, then verify a code of the current step);
    returns the otpauth parameters and the step whose code was used."""
    token = session_of(user["email"], source)
    client = Client(source)
    r = client.request("POST", "/api/auth/mfa/totp/provision", {}, bearer(token))
    if r.status != "200":
        raise SystemExit(f"TOTP provision answered {r.status}: {r.body[:200]!r}")
    provisioned = reply_json(r)
    params = totp_parameters(provisioned["otpauth_url"])
    step = totp_step(params)
    r = client.request(
        "POST",
        "/api/auth/mfa/totp/verify",
        {"token": provisioned["mfaToken"], "code": totp_code(params, step)},
    )
    if r.status != "200":
        raise SystemExit(f"TOTP verify answered {r.status}: {r.body[:200]!r}")
    return params, step


class Tally:
    """Statuses counted from many threads."""

    def __init__(self):
        self.counts = {}
        self.lock = threading.Lock()

    def add(self, status, n=1):
        with self.lock:
            self.counts[status] = self.counts.get(status, 0) + n

    def get(self, *statuses):
        with self.lock:
            return sum(self.counts.get(s, 0) for s in statuses)

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def __str__(self):
        with self.lock:
            items = list(self.counts.items())
        return ", ".join(f"{k} x{v}" for k, v in sorted(items, key=lambda kv: -kv[1])) or "none"


def run_threads(count, target, limit):
    """Runs target(i) on `count` threads and waits at most `limit` seconds for them."""
    threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    join_all(threads, time.monotonic() + limit)


def paced(every, duration, one):
    """Calls one() every `every` seconds for `duration` seconds, each on a thread of its own so a
    slow reply does not delay the next; waits for them (bounded)."""
    threads = []
    end = time.monotonic() + duration
    next_start = time.monotonic()
    i = 0
    while next_start < end:
        t = threading.Thread(target=one, args=(i,), daemon=True)
        t.start()
        threads.append(t)
        i += 1
        next_start += every
        time.sleep(max(0.0, next_start - time.monotonic()))
    join_all(threads, time.monotonic() + 15)


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def db_size(path):
    """The database with its write-ahead log, in MiB."""
    if not path:
        return "?"
    return f"{(file_size(path) + file_size(path + '-wal')) / MIB:.1f} MiB"


# The limiter's counters as the landed server keeps them in memory: 64 shards chosen by
# std::hash<std::string_view>, which is libstdc++'s 64-bit _Hash_bytes (a MurmurHash2 variant)
# with its fixed seed, so anyone can tell offline which shard a key falls into.

COUNTER_SHARDS = 64
_M64 = (1 << 64) - 1
_MUL = (0xC6A4A793 << 32) + 0x5BD1E995


def std_hash(data, seed=0xC70F6907):
    n = len(data)
    h = (seed ^ (n * _MUL)) & _M64
    aligned = n & ~7
    for (v,) in struct.iter_unpack("<Q", data[:aligned]):
        v = (v * _MUL) & _M64
        v ^= v >> 47
        h ^= (v * _MUL) & _M64
        h = (h * _MUL) & _M64
    if n & 7:
        h ^= int.from_bytes(data[aligned:], "little")
        h = (h * _MUL) & _M64
    h ^= h >> 47
    h = (h * _MUL) & _M64
    return h ^ (h >> 47)


def shard_of(key):
    return std_hash(key.encode()) % COUNTER_SHARDS


class ShardEmails:
    """Addresses whose mail-address counter key falls into one shard, made as they are asked
    for."""

    def __init__(self, shard):
        self.shard = shard
        self.next = 0
        self.lock = threading.Lock()
        self.salt = os.urandom(3).hex()

    def take(self):
        with self.lock:
            while True:
                self.next += 1
                email = f"fill{self.salt}{self.next:x}@example.test"
                if shard_of("mail-address:" + email) == self.shard:
                    return email


# Probe shard-fill: fill the counter shard that holds the victim's sign-in count with mail
# counters of chosen addresses, then guess passwords and TOTP codes against that account.


def shard_fill():
    victim = register("victim")
    params, _ = enable_totp(victim)
    shard = shard_of("signin-account:" + victim["id"])
    # Guessers whose own per-client key shares the shard, so their counts fail too.
    guessers = [
        a for a in (source_address(90, i) for i in range(5000))
        if shard_of("signin-client:" + a) == shard
    ][:8]
    emails = ShardEmails(shard)
    fill = Tally()
    per_client, clients = 20, ARGS.fill_clients
    next_client = [0]
    lock = threading.Lock()
    deadline = time.monotonic() + ARGS.seconds + 10
    started = time.monotonic()

    def filler(_):
        while time.monotonic() < deadline and fill.get("503") < 40:
            with lock:
                i = next_client[0]
                next_client[0] += 1
            if i >= clients:
                return
            c = Client(source_address(100 + i // 64516, i % 64516))
            for _ in range(per_client):
                st = c.status("POST", "/api/auth/register/send", {"email": emails.take()})
                fill.add(st)
                if st != "200":
                    break
            c.close()

    run_threads(4, filler, ARGS.seconds + 20)
    fill_took = time.monotonic() - started
    used = min(next_client[0], clients)
    print(
        f"# shard-fill: shard {shard} of the victim's key; {fill.total()} code requests from "
        f"{used} client addresses in {fill_took:.1f} s: {fill}"
    )

    wrong = Tally()
    c = Client(guessers[0])
    for i in range(60):
        wrong.add(c.status("POST", "/api/auth/login",
                           {"email": victim["email"], "password": f"wrong password {i}"}))
    c.close()

    guesses = Tally()
    good = {totp_code(params, totp_step(params) + d) for d in (-1, 0, 1, 2)}
    stop = time.monotonic() + ARGS.seconds

    def guesser(i):
        c = Client(guessers[i % len(guessers)])
        rng = random.Random(i)
        while time.monotonic() < stop:
            code = f"{rng.randrange(10**6):06d}"
            while code in good:
                code = f"{rng.randrange(10**6):06d}"
            guesses.add(c.status("POST", "/api/auth/login",
                                 {"email": victim["email"], "totpCode": code}))
        c.close()

    run_threads(8, guesser, ARGS.seconds + 15)
    print(
        f"probe shard-fill: fill {fill.total()} code requests from {used} addresses in "
        f"{fill_took:.1f} s (503 x{fill.get('503')}); wrong passwords judged without a 429: "
        f"{wrong.get('401')} of 60 ({wrong}); TOTP-only guesses in {ARGS.seconds:.0f} s: judged "
        f"{guesses.get('401')}, limited {guesses.get('429', '503')} ({guesses})"
    )


# Probe parallel-signins: wrong passwords for one account, all released at once.


def parallel_signins():
    n = 200
    # With a second instance on the same database, every other attempt goes there.
    ports = [ARGS.port] + ([ARGS.second_port] if ARGS.second_port else [])
    user = register("owner")
    req = request_bytes("POST", "/api/auth/login",
                        json.dumps({"email": user["email"], "password": "wrong password"}).encode())
    socks, failed = [], 0
    for i in range(n):
        try:
            s = socket.create_connection((HOST, ports[i % len(ports)]), timeout=5.0)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(s)
        except OSError:
            failed += 1
    for s in socks:
        s.sendall(req[:-1])
    time.sleep(0.3)
    for s in socks:
        s.sendall(req[-1:])
    outcomes = Tally()
    deadline = time.monotonic() + 60
    for s in socks:
        outcomes.add(await_reply(s, max(0.01, deadline - time.monotonic())))
        s.close()
    if failed:
        outcomes.add("connect failed", failed)
    where = "two instances on one PostgreSQL database" if ARGS.second_port else "one instance"
    name = "parallel-signins-pg" if ARGS.second_port else "parallel-signins"
    print(
        f"probe {name}: {n} parallel wrong sign-ins on one account from one client, {where} "
        f"(limit 10): judged (401) {outcomes.get('401')}; {outcomes}"
    )


# Probe header-flood: connections that announce a 1 MiB body and send none of it.


def header_flood():
    conns, body_len = 64, MIB
    head = (
        f"POST /api/auth/login HTTP/1.1\r\nHost: {HOST}:{ARGS.port}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {body_len}\r\n\r\n"
    ).encode()
    watch = MemoryWatch(ARGS.pid)
    holders = []
    for _ in range(conns):
        try:
            s = connect(2.0)
            s.sendall(head)
            holders.append(s)
        except OSError:
            pass
    time.sleep(0.5)
    others = Tally()

    def other(i):
        c = Client(source_address(2, i % 200), timeout=5.0)
        others.add(c.status("POST", "/api/auth/mfa/totp/verify",
                            {"token": "no-such-challenge", "code": "123456"}))
        c.close()

    paced(0.1, ARGS.seconds, other)
    dropped = sum(1 for h in holders if closed_by_server(h))
    for h in holders:
        h.close()
    served = others.total() - others.get("503")
    print(
        f"probe header-flood: {len(holders)} conns from one client announcing 1 MiB bodies, "
        f"headers only; other clients' requests with a body: served {served} of "
        f"{others.total()} ({others}); holders closed by the server: {dropped}; {watch.summary()}"
    )


# Probe byte-flood: thousands of connections from one client, each sending one byte.


def byte_flood():
    wanted = ARGS.conns
    byte = b"G"
    holders = {}
    sel = selectors.DefaultSelector()
    failed = 0
    connect_until = time.monotonic() + 20

    def open_one(i):
        s = connect(1.0)
        s.sendall(byte)
        s.setblocking(False)
        holders[i] = s
        sel.register(s, selectors.EVENT_READ, i)

    for i in range(wanted):
        if time.monotonic() > connect_until:
            break
        try:
            open_one(i)
        except OSError:
            failed += 1
    print(f"# byte-flood: {len(holders)} of {wanted} connections open ({failed} failed); server "
          f"open files: {open_files(ARGS.pid)}")
    stop = threading.Event()
    renewed = [0]

    def renew():
        # A holder the server answered or closed is opened again, as an attacker would.
        while not stop.is_set():
            for key, _ in sel.select(0.2):
                i = key.data
                sel.unregister(holders[i])
                holders[i].close()
                try:
                    open_one(i)
                    renewed[0] += 1
                except OSError:
                    del holders[i]
            # At most one round of reconnections per 50 ms: enough to keep the slots taken.
            time.sleep(0.05)

    renewer = threading.Thread(target=renew, daemon=True)
    renewer.start()
    others = Tally()

    def other(i):
        c = Client(source_address(2, i % 200), timeout=3.0)
        others.add(c.status("GET", "/healthz"))
        c.close()

    paced(0.1, ARGS.seconds, other)
    stop.set()
    renewer.join(5)
    for s in holders.values():
        s.close()
    sel.close()
    print(
        f"probe byte-flood: {len(holders)} one-byte conns from one client (renewed {renewed[0]}); "
        f"other clients' GET /healthz over {ARGS.seconds:.0f} s: served {others.get('200')} of "
        f"{others.total()} ({others})"
    )


# Probe signin-flood: a client already over its sign-in limit keeps signing in.


def signin_flood():
    member = register("member")
    warm = Tally()
    attacker = Client()
    for i in range(110):
        warm.add(attacker.status("POST", "/api/auth/login",
                                 {"email": f"nobody-{i}@example.test", "password": "whatever"}))
    attacker.close()
    flood = Tally()
    stop = time.monotonic() + ARGS.seconds + 1

    def flooder(i):
        c = Client()
        while time.monotonic() < stop:
            flood.add(c.status("POST", "/api/auth/login",
                               {"email": f"nobody-{i}@example.test", "password": "whatever"}))
        c.close()

    threads = [threading.Thread(target=flooder, args=(i,), daemon=True) for i in range(64)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    others = Tally()

    def other(i):
        c = Client(source_address(40, i), timeout=20.0)
        st = "?"
        try:
            st = sign_in(c, member["email"], PROBE_PASSWORD).status
        except socket.timeout:
            st = "timeout"
        except (EOFError, OSError) as e:
            st = f"failed {type(e).__name__}"
        others.add(st)
        c.close()

    paced(0.1, ARGS.seconds, other)
    join_all(threads, time.monotonic() + 25)
    busy = others.get("503")
    print(
        f"probe signin-flood: one client over its sign-in limit ({warm}) floods login with 64 "
        f"conns ({flood}); other clients' correct sign-ins: "
        f"{100 * busy / max(1, others.total()):.0f} % answered 503 ({others})"
    )


# Probe pending-mfa: one signed-in user asks for TOTP provisioning as fast as it can.


def pending_mfa():
    flooder = register("flooder")
    enrolee = register("enrolee")
    token = session_of(flooder["email"])
    answers = Tally()
    first_busy = [None]
    started = time.monotonic()
    stop = started + ARGS.seconds

    def provision(_):
        c = Client()
        while time.monotonic() < stop:
            try:
                r = c.request("POST", "/api/auth/mfa/totp/provision", {}, bearer(token))
                st = r.status
                answers.add(f"{st} {reply_json(r).get('error', '')}".strip())
            except (socket.timeout, EOFError, OSError) as e:
                c.close()
                st = f"failed {type(e).__name__}"
                answers.add(st)
            if st == "503" and first_busy[0] is None:
                first_busy[0] = time.monotonic() - started
        c.close()

    run_threads(8, provision, ARGS.seconds + 15)
    c = Client(source_address(2, 1))
    r = sign_in(c, enrolee["email"], PROBE_PASSWORD)
    body = reply_json(r)
    mfa_token = "yes" if body.get("mfaToken") else "no"
    enrol = "?"
    if r.status == "200":
        enrol = c.status("POST", "/api/auth/mfa/totp/provision", {}, bearer(body["token"]))
    busy_at = f"{first_busy[0]:.1f} s" if first_busy[0] is not None else "never"
    print(
        f"probe pending-mfa: one user's TOTP provisioning for {ARGS.seconds:.0f} s with 8 conns: "
        f"{answers} (first 503 after {busy_at}); then another user's sign-in {r.status} with "
        f"mfaToken: {mfa_token}, enrolment (provision): {enrol}"
    )


# Probe pending-codes: thousands of client addresses each asking for registration codes.


def pending_codes():
    clients, per_client = ARGS.fill_clients, 20
    answers = Tally()
    first_busy = [None]
    next_client = [0]
    lock = threading.Lock()
    started = time.monotonic()
    deadline = started + ARGS.seconds

    def asker(_):
        while time.monotonic() < deadline and answers.get("503") < 200:
            with lock:
                i = next_client[0]
                next_client[0] += 1
            if i >= clients:
                return
            c = Client(source_address(50 + i // 64516, i % 64516))
            for _ in range(per_client):
                email = f"code-{os.urandom(6).hex()}@example.test"
                st = c.status("POST", "/api/auth/register/send", {"email": email})
                answers.add(st)
                if st == "503" and first_busy[0] is None:
                    first_busy[0] = answers.total()
                if st not in ("200", "503"):
                    break
            c.close()

    run_threads(4, asker, ARGS.seconds + 20)
    took = time.monotonic() - started
    fresh = Client(source_address(3, 1)).status(
        "POST", "/api/auth/register/send", {"email": f"fresh-{os.urandom(4).hex()}@example.test"}
    )
    print(
        f"probe pending-codes: {answers.total()} code requests from "
        f"{min(next_client[0], clients)} client addresses in {took:.1f} s ({answers}; first 503 at "
        f"request {first_busy[0] or 'none'}); then a fresh address's code request: {fresh}"
    )


# Probe owner-lockout: a stranger's wrong passwords, then the owner's right one.


def owner_lockout():
    owner = register("owner")
    stranger = Client(source_address(2, 7))
    tries = Tally()
    for i in range(10):
        tries.add(stranger.status("POST", "/api/auth/login",
                                  {"email": owner["email"], "password": f"guess {i}"}))
    eleventh = stranger.status("POST", "/api/auth/login",
                               {"email": owner["email"], "password": "guess 11"})
    stranger.close()
    owner_status = sign_in(Client(source_address(3, 9)), owner["email"], PROBE_PASSWORD).status
    print(
        f"probe owner-lockout: a stranger's 10 wrong passwords ({tries}; an 11th: {eleventh}), "
        f"then the owner's correct sign-in from another address: {owner_status}"
    )


# Probes data-*: what one user or one agent can make the server keep.


def data_subscriptions():
    user = register("payer")
    token = session_of(user["email"])
    c = Client(timeout=30.0)
    watch = MemoryWatch(ARGS.pid)
    writes = Tally()
    note = "m" * 1_000_000
    started = time.monotonic()
    stop = started + ARGS.seconds
    written = 0
    written_bytes = 0
    for i in range(100):
        if time.monotonic() > stop or watch.over.is_set():
            break
        st = c.status("POST", "/api/auth/subscriptions",
                      {"externalId": f"sub-{i}", "provider": "probe", "status": "active",
                       "meta": {"note": note}}, bearer(token))
        writes.add(st)
        if st == "413" and len(note) > 60_000:
            # A server that bounds the meta: carry on with the largest that it takes.
            note = "m" * 60_000
            continue
        if st != "200":
            break
        written += 1
        written_bytes += len(note)
    write_took = time.monotonic() - started
    sizes = Tally()
    took = []

    def lister(_):
        started = time.monotonic()
        try:
            r = Client(timeout=60.0).request("GET", "/api/auth/subscriptions",
                                             headers=bearer(token))
            sizes.add(f"{r.status} {len(r.body) / MIB:.0f} MiB")
        except (socket.timeout, EOFError, OSError) as e:
            sizes.add(f"failed {type(e).__name__}")
        took.append(time.monotonic() - started)

    run_threads(3, lister, 70)
    if len(took) < 3:
        sizes.add("unfinished after 70 s", 3 - len(took))
    print(
        f"probe data-subscriptions: {written} writes, {written_bytes / MIB:.1f} MiB of meta in "
        f"{write_took:.1f} s "
        f"({writes}); three lists at once: {sizes} in up to {max(took or [0]):.1f} s; database "
        f"{db_size(ARGS.db)}; {watch.summary()}"
    )


def data_sessions():
    totp_user = register("totp")
    params, _ = enable_totp(totp_user)
    password_user = register("plain")
    watch = MemoryWatch(ARGS.pid)
    half = ARGS.seconds / 2
    results = {}
    for label, user, make in (
        ("TOTP-only", totp_user, lambda: {"totpCode": totp_code(params, totp_step(params))}),
        ("password", password_user, lambda: {"password": PROBE_PASSWORD}),
    ):
        answers = Tally()
        first = []
        stop = time.monotonic() + half

        def signer(_):
            c = Client(timeout=20.0)
            while time.monotonic() < stop:
                try:
                    r = c.request("POST", "/api/auth/login", {"email": user["email"], **make()})
                    st = r.status
                    if st == "200" and not first:
                        first.append(reply_json(r)["token"])
                except socket.timeout:
                    st = "timeout"
                    c.close()
                except (EOFError, OSError) as e:
                    st = f"failed {type(e).__name__}"
                answers.add(st)
            c.close()

        run_threads(8, signer, half + 25)
        still = "no session"
        if first:
            still = Client().status("GET", "/api/auth/session", headers=bearer(first[0]))
        results[label] = (answers, still)
    parts = [
        f"{label} sign-ins of one user in {half:.0f} s: {a.get('200')} sessions ({a}), the first "
        f"one's session read afterwards: {still}"
        for label, (a, still) in results.items()
    ]
    print(f"probe data-sessions: {'; '.join(parts)}; database {db_size(ARGS.db)}; "
          f"{watch.summary()}")


def data_agents():
    watch = MemoryWatch(ARGS.pid)
    reports = Tally()
    stop = time.monotonic() + ARGS.seconds
    counter = [0]
    lock = threading.Lock()
    wanted = 50_000
    token = [f"X-Service-Token: {ARGS.service_token}"]

    def reporter(_):
        c = Client()
        while time.monotonic() < stop and not watch.over.is_set():
            with lock:
                i = counter[0]
                counter[0] += 1
            if i >= wanted:
                break
            reports.add(c.status("POST", "/api/internal/agents/report",
                                 {"agentId": f"node-{i}.agents.example.test", "healthy": True,
                                  "users": 1, "xray": {"running": True, "clients": 1}}, token))
        c.close()

    started = time.monotonic()
    run_threads(4, reporter, ARGS.seconds + 15)
    report_took = time.monotonic() - started
    user = register("viewer")
    session = session_of(user["email"])
    lists = Tally()
    health = []
    done = threading.Event()

    finished = []

    def lister(_):
        try:
            r = Client(timeout=60.0).request("GET", "/api/agent/nodes", headers=bearer(session))
            lists.add(f"{r.status} {len(r.body) / MIB:.1f} MiB")
        except (socket.timeout, EOFError, OSError) as e:
            lists.add(f"failed {type(e).__name__}")
        finished.append(1)

    def healthz():
        while not done.is_set():
            started = time.monotonic()
            st = Client(timeout=30.0).status("GET", "/healthz")
            health.append((time.monotonic() - started, st))
            time.sleep(0.05)

    checker = threading.Thread(target=healthz, daemon=True)
    checker.start()
    list_started = time.monotonic()
    run_threads(3, lister, 70)
    list_took = time.monotonic() - list_started
    if len(finished) < 3:
        lists.add("unfinished after 70 s", 3 - len(finished))
    done.set()
    checker.join(35)
    worst = max((h[0] for h in health), default=0.0)
    print(
        f"probe data-agents: {reports.get('204')} agent reports kept in {report_took:.1f} s "
        f"({reports}); then three node lists of one user at once: {lists} in {list_took:.1f} s; "
        f"/healthz meanwhile: worst {worst * 1000:.0f} ms over {len(health)} checks; "
        f"{watch.summary()}"
    )


# Probe mfa-status: the MFA status lookup by identifier, as fast as one client can ask.


def mfa_status():
    user = register("lookup")
    target = f"/api/auth/mfa/status?identifier={urllib.parse.quote(user['email'])}"
    answers = Tally()
    order = [0]
    first_limited = [None]
    lock = threading.Lock()
    stop = time.monotonic() + ARGS.seconds
    started = time.monotonic()

    def asker(_):
        c = Client()
        while time.monotonic() < stop:
            st = c.status("GET", target)
            with lock:
                order[0] += 1
                if st == "429" and first_limited[0] is None:
                    first_limited[0] = order[0]
            answers.add(st)
        c.close()

    run_threads(4, asker, ARGS.seconds + 15)
    took = time.monotonic() - started
    before = first_limited[0] - 1 if first_limited[0] else f"all {answers.total()}"
    print(
        f"probe mfa-status: {answers.total() / took:.0f} status lookups/s from one client for "
        f"{took:.0f} s ({answers}); answered before the first 429: {before}"
    )


# Probe totp-replay: one valid code sent to the sign-in five times.


def totp_replay():
    user = register("replay")
    params, step = enable_totp(user)
    # The next step's code is valid already and was not used by the enrolment.
    code = totp_code(params, step + 1)
    answers = Tally()
    c = Client()
    for _ in range(5):
        answers.add(sign_in(c, user["email"], PROBE_PASSWORD, code).status)
    print(f"probe totp-replay: one valid code sent to the sign-in 5 times: accepted "
          f"{answers.get('200')} ({answers})")


# Probe at-rest: the TOTP secret and the modes of the files the server wrote.


def at_rest():
    user = register("rest")
    params, _ = enable_totp(user)
    secret = params[0]
    sent = Client().status("POST", "/api/auth/register/send",
                           {"email": f"mailed-{os.urandom(4).hex()}@example.test"})
    deadline = time.monotonic() + 5
    mails = []
    while time.monotonic() < deadline and not mails:
        try:
            mails = sorted(f for f in os.listdir(ARGS.mail_dir) if f.endswith(".eml"))
        except OSError:
            pass
        time.sleep(0.1)
    found = []
    for suffix in ("", "-wal", "-shm"):
        try:
            with open(ARGS.db + suffix, "rb") as f:
                data = f.read()
        except OSError:
            continue
        if secret.upper().encode() in data.upper():
            found.append("db" + suffix)

    def mode(path):
        try:
            return f"{os.stat(path).st_mode & 0o7777:04o}"
        except OSError:
            return "absent"

    modes = [f"{name} {mode(ARGS.db + suffix)}" for name, suffix in
             (("db", ""), ("wal", "-wal"), ("shm", "-shm"))]
    modes.append(f"mail dir {mode(ARGS.mail_dir)}")
    modes.append(f"mail file {mode(os.path.join(ARGS.mail_dir, mails[0])) if mails else 'none'}")
    if ARGS.key_file:
        modes.append(f"key file {mode(ARGS.key_file)}")
    clear = "yes, in " + ", ".join(found) if found else "no"
    print(
        f"probe at-rest: TOTP secret in the clear: {clear}; modes under umask 022: "
        f"{', '.join(modes)} (code mail request {sent})"
    )


# Probe feed-guess: one client fetching random well-formed feed tokens as fast as it can.

FEED_GUESSERS = 4
# Refusals gathered before the guessing stops: enough to see that no guess slips past the limit
# once it is reached, few enough to stay far below the per-client limit of all fetches (600/1h
# by default), so that what refuses is the limit on unknown links.
FEED_REFUSALS_WANTED = 100


def parse_limit(text):
    """'10/15m' -> (10, 900)."""
    count, _, window = text.partition("/")
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    if not (count.isdigit() and window[:-1].isdigit() and window[-1:] in units):
        raise SystemExit(f"--limit must be like 10/15m, not {text!r}")
    return int(count), int(window[:-1]) * units[window[-1]]


def random_feed_token():
    """A token of the real ones' form: base64url of 32 random bytes, 43 characters."""
    return base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()


def feed_path_of(session, source):
    r = Client(source).request("GET", "/api/auth/feed", headers=bearer(session))
    if r.status != "200":
        raise SystemExit(f"GET /api/auth/feed answered {r.status}: {r.body[:200]!r}")
    path = urllib.parse.urlsplit(reply_json(r).get("url", "")).path
    if not path.startswith("/sub/") or len(path) != len("/sub/") + 43:
        raise SystemExit(f"the feed URL is not /sub/<token>: {r.body[:200]!r}")
    return path


def feed_links(r):
    """The vless:// links of a base64 feed reply."""
    try:
        text = base64.b64decode(r.body, validate=True).decode()
    except ValueError:
        return []
    return [line for line in text.splitlines() if line.startswith("vless://")]


def feed_guess():
    count, window = parse_limit(ARGS.limit)
    owner_address, guesser, bystander = (source_address(61, 1), source_address(60, 1),
                                         source_address(62, 1))
    owner = register("feeder", owner_address)
    path = feed_path_of(session_of(owner["email"], owner_address), owner_address)

    order = []
    lock = threading.Lock()
    first_refusal = {}
    answers = Tally()
    started = time.monotonic()
    stop = started + ARGS.seconds

    def guess(_):
        c = Client(guesser)
        while time.monotonic() < stop:
            with lock:
                if answers.get("429") >= FEED_REFUSALS_WANTED:
                    break
            retry = None
            try:
                r = c.request("GET", "/sub/" + random_feed_token())
                st, retry = r.status, r.headers.get("retry-after", "none")
            except socket.timeout:
                st = "timeout"
                c.close()
            except (EOFError, OSError) as e:
                st = f"failed {type(e).__name__}"
                c.close()
            with lock:
                order.append(st)
                if st == "429" and not first_refusal:
                    first_refusal.update(at=time.monotonic() - started, index=len(order) - 1,
                                         retry=retry)
            answers.add(st)
        c.close()

    run_threads(FEED_GUESSERS, guess, ARGS.seconds + 15)
    took = time.monotonic() - started
    misses = answers.get("404")
    if first_refusal:
        before = order[: first_refusal["index"]].count("404")
        refused = (f"first 429 after {first_refusal['at']:.2f} s, reply "
                   f"{first_refusal['index'] + 1}, Retry-After {first_refusal['retry']} s")
    else:
        before = misses
        refused = "no 429"
    after = misses - before

    # The guessing client asks for a real link next: the limit is on the client, so it is refused
    # too. Another client address gets it.
    own = Client(guesser).request("GET", path)
    own_text = own.status + (f" (Retry-After {own.headers.get('retry-after', 'none')} s)"
                             if own.status == "429" else "")
    other = Client(bystander).request("GET", path)
    other_text = other.status + (f" with {len(feed_links(other))} links" if other.status == "200"
                                 else "")
    ratio = misses / count
    print(
        f"probe feed-guess: one client, {FEED_GUESSERS} conns of random well-formed tokens for "
        f"{took:.1f} s ({answers.total()} fetches: {answers}); 404s before the first 429: {before}"
        f" (after it: {after}); {refused}; limit {ARGS.limit} ({count} per {window} s); ratio "
        f"404s seen / limit = {misses}/{count} = {ratio:.3f} (goal 1.0: "
        f"{'met' if misses == count else 'NO'}); the real link from the guessing client: "
        f"{own_text}; from another client address: {other_text}"
    )


PROBES = {
    "chunk-ext": lambda: endless("chunk-ext"),
    "trailers": lambda: endless("trailers"),
    "smuggle": smuggle,
    "idle-silent": lambda: idle(False),
    "idle-keepalive": lambda: idle(True),
    "login-flood": login_flood,
    "slow-bodies": slow_bodies,
    "shard-fill": shard_fill,
    "parallel-signins": parallel_signins,
    "header-flood": header_flood,
    "byte-flood": byte_flood,
    "signin-flood": signin_flood,
    "pending-mfa": pending_mfa,
    "pending-codes": pending_codes,
    "owner-lockout": owner_lockout,
    "data-subscriptions": data_subscriptions,
    "data-sessions": data_sessions,
    "data-agents": data_agents,
    "mfa-status": mfa_status,
    "totp-replay": totp_replay,
    "at-rest": at_rest,
    "feed-guess": feed_guess,
}


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("probe", choices=sorted(PROBES))
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--cap", type=int, default=300, help="holders to open (probe 3)")
    p.add_argument("--flag", action="store_true", help="the server runs with --max-connections")
    p.add_argument("--nofile", type=int, default=256, help="the server's open-file limit")
    p.add_argument("--rss-limit-mib", type=int, default=3072, help="stop attacking past this")
    p.add_argument("--budget", default="", help="the server's --body-budget, for the report")
    p.add_argument("--seconds", type=float, default=10.0, help="length of a flood or window")
    p.add_argument("--conns", type=int, default=5000, help="connections of the byte flood")
    p.add_argument("--fill-clients", type=int, default=1000, help="client addresses of a fill")
    p.add_argument("--db", default="", help="the server's SQLite file")
    p.add_argument("--mail-dir", default="", help="the server's mail folder")
    p.add_argument("--key-file", default="", help="the server's secret key file, if any")
    p.add_argument("--service-token", default="", help="the internal service token")
    p.add_argument("--second-port", type=int, default=0, help="a second instance's port")
    p.add_argument("--limit", default="10/15m", help="the server's --limit-feed-miss-client")
    ARGS = p.parse_args()
    PROBES[ARGS.probe]()
    sys.stdout.flush()


ARGS = None

if __name__ == "__main__":
    main()
