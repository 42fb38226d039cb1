"""The server core of the local backend: shared state, fault rules, the database pool, the
HTTP plumbing every service answers through, and the route table the services hook into.

A service is a module with a `Service` class (methods of the request handler) and a
`register(routes)` function that adds its paths; local_backend.py puts them together.
"""

import base64
import collections
import json
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import psycopg2

import postgrest
from postgrest import ApiError
import updates

MALFORMED_BODY = b'{"malformed": [1, 2, {"truncated": '
NON_UTF8_BODY = b'{"message":"bad bytes \xff\xfe here \xc3\x28 and \xe5\x86"}'
LOG_LIMIT = 20000
LOG_BODY_LIMIT = 4 * 1024 * 1024


def now_ms():
    return int(time.time() * 1000)


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")



# --------------------------------------------------------------------------------------
# Shared state
# --------------------------------------------------------------------------------------

class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.RLock()  # re-entered when an answer is sent while it is held
        self.stopping = threading.Event()
        self.last_activity = time.time()
        self.seq = 0
        self.fault_seq = 0
        self.http_base = None
        self.https_base = None
        self.clear()

    def clear(self):
        with self.lock:
            self.faults = []
            self.log = collections.deque(maxlen=LOG_LIMIT)
            self.ai_queue = collections.deque()
            self.qa_queue = collections.deque()
            self.blobs = {}
            self.upload_sigs = {}
            self.codes = {}
            self.storage = {}
            self.oauth_user = None
            self.updates = updates.Updates()

    def default_user(self):
        return {"name": "本地测试用户", "en_name": "Local Tester",
                "avatar_url": (self.http_base or "") + "/static/avatar.svg",
                "open_id": "ou_local_tester", "union_id": "on_local_tester",
                "email": "tester@kavro.local", "access_token": ""}

    def add_log(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)

    def match_fault(self, method, target):
        """(rule that acts or None, modifiers {"row_cap", "content_range"}). Rules are taken in
        order; a rule that only modifies adds its modifiers and the search goes on; any other
        matching rule ends it."""
        mods = {}
        with self.lock:
            for rule in self.faults:
                if rule.get("remaining") == 0 or not rule_matches(rule, method, target):
                    continue
                if rule.get("remaining") is not None:
                    rule["remaining"] -= 1
                rule["hits"] = rule.get("hits", 0) + 1
                if rule.get("row_cap") is not None:
                    c = int(rule["row_cap"])
                    mods["row_cap"] = c if "row_cap" not in mods else min(mods["row_cap"], c)
                if rule.get("content_range") is not None and "content_range" not in mods:
                    mods["content_range"] = str(rule["content_range"])
                if is_modifier_only(rule):
                    continue
                return dict(rule), mods
        return None, mods


MATCH_KEYS = {"id", "method", "path", "contains", "regex", "times", "remaining", "hits"}
MODIFIER_KEYS = {"row_cap", "content_range"}


def is_modifier_only(rule):
    return any(k in rule for k in MODIFIER_KEYS) and \
        all(k in MATCH_KEYS or k in MODIFIER_KEYS for k in rule)


def rule_matches(rule, method, target):
    m = rule.get("method")
    if m and m.upper() != method:
        return False
    if not target.startswith(rule.get("path", "")):
        return False
    contains = rule.get("contains")
    if contains is not None:
        for piece in ([contains] if isinstance(contains, str) else contains):
            if piece not in target:
                return False
    regex = rule.get("regex")
    if regex is not None and re.search(regex, target) is None:
        return False
    return True


# --------------------------------------------------------------------------------------
# Database access
# --------------------------------------------------------------------------------------

class Database:
    """Up to `size` connections, opened when first needed and kept open afterwards: a request
    that had to open its own connection would pay a server process start and cold catalog
    caches (tens of ms), so pages asked for at once would cost more than one after another."""

    def __init__(self, dsn, size=16):
        self.dsn = dsn
        self.idle = []
        self.idle_lock = threading.Lock()
        self.slots = threading.BoundedSemaphore(size)
        self.schema_lock = threading.Lock()
        self.schema = None
        self.closed = False
        with self.connection() as conn:
            self.reload_schema(conn)

    def take(self):
        with self.idle_lock:
            if self.idle:
                return self.idle.pop()
        return psycopg2.connect(**self.dsn)

    def give_back(self, conn):
        if not conn.closed:
            try:
                conn.rollback()
            except psycopg2.Error:
                conn.close()
        with self.idle_lock:
            if not conn.closed and not self.closed:
                self.idle.append(conn)
                return
        conn.close()

    class _Conn:
        def __init__(self, db):
            self.db = db

        def __enter__(self):
            self.db.slots.acquire()
            try:
                self.conn = self.db.take()
            except Exception:
                self.db.slots.release()
                raise
            return self.conn

        def __exit__(self, exc_type, exc, tb):
            try:
                self.db.give_back(self.conn)
            finally:
                self.db.slots.release()
            return False

    def connection(self):
        return Database._Conn(self)

    def reload_schema(self, conn):
        schema = postgrest.Schema.load(conn)
        with self.schema_lock:
            self.schema = schema

    def close(self):
        with self.idle_lock:
            self.closed = True
            idle, self.idle = self.idle, []
        for conn in idle:
            try:
                conn.close()
            except Exception:
                pass




# --------------------------------------------------------------------------------------
# Routes
# --------------------------------------------------------------------------------------

class Routes:
    """Where the services hook in. `exact(path, answer)` and `prefix(start, answer)` add a
    route; `answer(handler, path, query, body, mods)` gets the whole path for an exact route
    and the part behind the start for a prefix route. `methods` limits a route to those
    methods (others fall through to the 404 answer)."""

    def __init__(self):
        self.exacts = {}
        self.prefixes = []

    def exact(self, path, answer, methods=None):
        if path in self.exacts:
            raise ValueError("route %s added twice" % path)
        self.exacts[path] = (answer, methods)

    def prefix(self, start, answer, methods=None):
        self.prefixes.append((start, answer, methods))

    def find(self, path, method):
        """(answer, the path it gets) or None."""
        hit = self.exacts.get(path)
        if hit is not None and (hit[1] is None or method in hit[1]):
            return hit[0], path
        for start, answer, methods in self.prefixes:
            if path.startswith(start) and (methods is None or method in methods):
                return answer, path[len(start):]
        return None


# --------------------------------------------------------------------------------------
# HTTP
# --------------------------------------------------------------------------------------

class ClientGone(Exception):
    pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    request_queue_size = 1024
    allow_reuse_address = True

    def __init__(self, addr, state, db, scheme, handler, routes, tls_context=None):
        self.state = state
        self.db = db
        self.scheme = scheme
        self.routes = routes
        self.tls_context = tls_context
        self.base_url = None
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls_context is not None:
            # The handshake runs in the connection's own thread (Handler.setup), so a client
            # that never speaks cannot hold up the accepting loop.
            sock = self.tls_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (ssl.SSLError, ConnectionError, socket.timeout, BrokenPipeError, OSError)):
            return
        traceback.print_exc()


class BaseHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kavro-local-backend"
    sys_version = ""
    timeout = 300
    # An answer leaves in two writes (head, then body): with Nagle's algorithm the body waits
    # for the client's delayed ACK of the head, about 40 ms on every reused connection.
    disable_nagle_algorithm = True
    entry = None  # the log entry of the request being answered (None for admin calls)

    # ---- plumbing

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(15)
            self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.state.args.verbose:
            sys.stderr.write("[local-backend] %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = bytearray()
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ClientGone()
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:
                        trailer = self.rfile.readline(65537)
                        if trailer in (b"\r\n", b"\n", b""):
                            break
                    break
                chunk = self.rfile.read(size)
                if len(chunk) < size:
                    raise ClientGone()
                out += chunk
                self.rfile.readline(3)
            return bytes(out)
        length = self.headers.get("Content-Length")
        if length:
            n = int(length)
            data = self.rfile.read(n)
            if len(data) < n:
                raise ClientGone()
            return data
        return b""

    def send(self, status, body=b"", headers=(), content_type="application/json; charset=utf-8"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        # Logged before the answer leaves, so a client that reads the log right after its
        # answer always finds the status there.
        self.set_entry("status", status)
        try:
            self.send_response(status)
            has_ct = any(k.lower() == "content-type" for k, _ in headers)
            if content_type and not has_ct and status not in (204, 304):
                self.send_header("Content-Type", content_type)
            for k, v in headers:
                self.send_header(k, v)
            if status not in (204, 304):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD" and status not in (204, 304) and body:
                self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
            self.mark_aborted()
            self.close_connection = True

    def send_truncated(self, status, headers, content_type):
        """Headers that promise a whole JSON body, half of it, then the connection closes."""
        body = json_bytes({"message": "this body is cut off before its end", "pad": "x" * 64})
        self.set_entry("status", status)
        self.set_entry("truncated", True)
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError):
            self.mark_aborted()
        self.close_connection = True

    def send_json(self, status, value, headers=()):
        self.send(status, json_bytes(value), headers)

    def set_entry(self, key, value):
        """Log entries are read (and copied) under the state lock by the admin API."""
        if self.entry is not None:
            with self.server.state.lock:
                self.entry[key] = value

    def mark_aborted(self):
        self.set_entry("aborted", True)

    def peer_closed(self):
        """Called when the socket is readable: True when the client closed its side."""
        sock = self.request
        try:
            if isinstance(sock, ssl.SSLSocket):
                sock.setblocking(False)
                try:
                    data = sock.recv(1)
                except ssl.SSLWantReadError:
                    return False
                finally:
                    sock.setblocking(True)
                    sock.settimeout(self.timeout)
                return data == b""
            return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except (OSError, ssl.SSLError):
            return True

    def wait(self, seconds):
        """Waits, watching the client; False when it went away (then nothing is answered)."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while True:
            if self.server.state.stopping.is_set():
                self.close_connection = True
                return False
            step = 0.5
            if deadline is not None:
                step = min(step, deadline - time.monotonic())
                if step <= 0:
                    return True
            try:
                readable, _, _ = select.select([self.request], [], [], step)
            except (OSError, ValueError):
                readable = True
            if readable:
                if self.peer_closed():
                    self.mark_aborted()
                    self.close_connection = True
                    return False
                time.sleep(step)  # bytes of a next request: nothing to watch until we answer

    def reset_connection(self):
        try:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        try:
            self.request.close()
        except OSError:
            pass
        self.close_connection = True
        if self.entry is not None:
            self.set_entry("reset", True)

    def answer_action(self, rule, default_status=200):
        """Applies a fault rule or scripted reply. Returns True when it answered (or dropped
        the connection); False when the request goes on normally."""
        delay = rule.get("delay_ms")
        if delay:
            if not self.wait(float(delay) / 1000.0):
                return True
        if rule.get("hang"):
            self.wait(None)
            return True
        if rule.get("reset"):
            self.reset_connection()
            return True
        headers = []
        h = rule.get("headers") or []
        if isinstance(h, dict):
            h = list(h.items())
        for k, v in h:
            headers.append((str(k), str(v)))
        content_type = rule.get("content_type", "application/json; charset=utf-8")
        if rule.get("truncated"):
            self.send_truncated(int(rule.get("status", default_status)), headers, content_type)
            return True
        if rule.get("malformed"):
            self.send(int(rule.get("status", default_status)), MALFORMED_BODY, headers, content_type)
            return True
        if rule.get("non_utf8"):
            self.send(int(rule.get("status", default_status)), NON_UTF8_BODY, headers, content_type)
            return True
        if "body_base64" in rule:
            self.send(int(rule.get("status", default_status)), base64.b64decode(rule["body_base64"]),
                      headers, content_type)
            return True
        if "body" in rule:
            body = rule["body"]
            if not isinstance(body, str):
                body = json_bytes(body)
            self.send(int(rule.get("status", default_status)), body, headers, content_type)
            return True
        if "status" in rule:
            self.send(int(rule["status"]), b"", headers, content_type)
            return True
        return False

    # ---- dispatch

    def dispatch(self):
        self.entry = None
        state = self.server.state
        state.last_activity = time.time()
        try:
            body = self.read_body()
        except (ClientGone, ValueError, OSError):
            self.close_connection = True
            return
        target = self.path
        parts = urlsplit(target)
        path, query = parts.path, parts.query
        if path.startswith("/__admin/"):
            if not self.admin_allowed():
                self.send_json(403, {"message": "admin calls are for local test tools only"})
                return
            try:
                self.admin(path, query, body)
            except ApiError as e:
                self.send_json(e.status, e.body())
            except Exception as e:  # noqa: BLE001
                traceback.print_exc()
                self.send_json(500, {"message": "%s: %s" % (type(e).__name__, e)})
            return
        logged = body[:LOG_BODY_LIMIT]
        body_text = logged.decode("utf-8", "replace")
        entry = {"time_ms": now_ms(), "scheme": self.server.scheme, "method": self.command,
                 "path": target, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body_text}
        if len(body) > LOG_BODY_LIMIT:
            entry["body_truncated"] = True
            entry["body_size"] = len(body)
        try:
            logged.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(logged).decode("ascii")
        state.add_log(entry)
        self.entry = entry
        rule, mods = state.match_fault(self.command, target)
        if rule is not None:
            entry["fault"] = rule.get("id")
            if self.answer_action(rule):
                return
        try:
            self.route(path, query, body, mods)
        except ApiError as e:
            self.send_json(e.status, e.body())
        except Exception as e:  # noqa: BLE001
            traceback.print_exc()
            self.send_json(500, {"code": "XX000", "details": None, "hint": None,
                                 "message": "%s: %s" % (type(e).__name__, e)})

    def admin_allowed(self):
        """The admin API runs any SQL, so a web page must never reach it: browsers send Origin
        on cross-site and rebound-DNS requests, and a rebound name shows in Host."""
        if self.headers.get("Origin") is not None:
            return False
        port = self.server.server_address[1]
        host = (self.headers.get("Host") or "").lower()
        return host in ("127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port)

    def route(self, path, query, body, mods):
        found = self.server.routes.find(path, self.command)
        if found is None:
            return self.send_json(404, {"message": "no Route matched with those values"})
        answer, rest = found
        return answer(self, rest, query, body, mods)
