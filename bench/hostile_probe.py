#!/usr/bin/env python3
"""Hostile clients against a running havrel-server, one probe per run.

    hostile_probe.py PROBE --port PORT --pid PID [--cap N] [--budget BYTES]

PROBE is one of: chunk-ext, trailers, smuggle, idle-silent, idle-keepalive, login-flood,
slow-bodies. Each run prints '#' lines with details and then exactly one result line that starts
with "probe". Everything talks to 127.0.0.1 and every wait is bounded; the memory probes watch the
server's VmRSS and stop attacking once it passes about 3 GiB.
"""

import argparse
import errno
import json
import os
import selectors
import socket
import sys
import threading
import time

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


def connect(timeout=5.0):
    s = socket.create_connection((HOST, ARGS.port), timeout=timeout)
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
        self.buf = b""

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
        body, self.buf = self.buf[:length], self.buf[length:]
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


def timed_session_reads(token, duration, every, timeout):
    """Starts one GET /api/auth/session every `every` seconds for `duration` seconds, each on its
    own connection, so a slow reply does not delay the next start; returns (latencies in ms,
    statuses). A read that timed out counts as `timeout` seconds."""
    results = []
    lock = threading.Lock()
    req = request_bytes("GET", "/api/auth/session", headers=[f"Authorization: Bearer {token}"])

    def one():
        started = time.monotonic()
        try:
            s = connect(timeout)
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

    threads, calm = timed_session_reads(token, 3.0, 0.05, read_timeout)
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
    threads, attacked = timed_session_reads(token, attack_for, 0.1, read_timeout)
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


PROBES = {
    "chunk-ext": lambda: endless("chunk-ext"),
    "trailers": lambda: endless("trailers"),
    "smuggle": smuggle,
    "idle-silent": lambda: idle(False),
    "idle-keepalive": lambda: idle(True),
    "login-flood": login_flood,
    "slow-bodies": slow_bodies,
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
    ARGS = p.parse_args()
    PROBES[ARGS.probe]()
    sys.stdout.flush()


ARGS = None

if __name__ == "__main__":
    main()
