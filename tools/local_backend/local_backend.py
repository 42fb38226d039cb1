#!/usr/bin/python3
"""Local stand-in for the hosted backend of kavro and its outside services.

Serves on 127.0.0.1 (plain http, and optionally https with a test CA):
  /rest/v1/<table>                          the REST subset over a private PostgreSQL
  /storage/v1/object/public/<bucket>/<path> public storage objects (the update feed)
  /api/oauthexchange?code=<key>             code exchange of the sign-in
  /open-apis/authen/v1/authorize            local authorisation page -> kavro://oauth-callback
  /oauth/redirect                           local redirect page -> kavro://oauth-callback
  /api/getUploadUrl?code=<key>              signed upload URLs of the blob store below
  /blob/<path>?sig=...                      blob store (PUT with x-ms-blob-type: BlockBlob)
  /functions/v1/qa-proxy                    question answering with scripted answers
  /v1/models, /v1/chat/completions          OpenAI-compatible endpoint with scripted replies
  /__admin/...                              test control (see README.md)

Run it with Debian's /usr/bin/python3 (it needs python3-psycopg2).
"""

import argparse
import base64
import collections
import copy
import datetime
import decimal
import html
import json
import os
import re
import secrets
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit, parse_qsl

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import psycopg2  # noqa: E402
import psycopg2.pool  # noqa: E402

import postgrest  # noqa: E402
from postgrest import ApiError  # noqa: E402
from pgserver import PgServer  # noqa: E402
import testca  # noqa: E402
import updates  # noqa: E402

SCHEMA_FILE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "backend", "schema.sql")

MALFORMED_BODY = b'{"malformed": [1, 2, {"truncated": '
NON_UTF8_BODY = b'{"message":"bad bytes \xff\xfe here \xc3\x28 and \xe5\x86"}'
LOG_LIMIT = 20000
LOG_BODY_LIMIT = 4 * 1024 * 1024
DEFAULT_AI_CONTENT = "OK"
DEFAULT_QA_ANSWER = {"answer": "本地问答服务的默认回答。", "sources": []}
AVATAR_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">'
              b'<rect width="64" height="64" rx="32" fill="#3b82f6"/>'
              b'<text x="32" y="41" font-size="26" text-anchor="middle" fill="#fff">K</text></svg>')


def now_ms():
    return int(time.time() * 1000)


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def plain_value(v):
    """Admin SQL rows: Python values of psycopg2 as JSON values."""
    if isinstance(v, datetime.datetime):
        return v.isoformat()
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    if isinstance(v, decimal.Decimal):
        return int(v) if v == v.to_integral_value() else float(v)
    if isinstance(v, (memoryview, bytes)):
        return bytes(v).hex()
    if isinstance(v, (list, tuple)):
        return [plain_value(x) for x in v]
    if v is None or isinstance(v, (str, int, float, bool, dict)):
        return v
    return str(v)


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
    def __init__(self, dsn, size=16):
        self.pool = psycopg2.pool.ThreadedConnectionPool(1, size, **dsn)
        self.slots = threading.BoundedSemaphore(size)
        self.schema_lock = threading.Lock()
        self.schema = None
        with self.connection() as conn:
            self.reload_schema(conn)

    class _Conn:
        def __init__(self, db):
            self.db = db

        def __enter__(self):
            self.db.slots.acquire()
            try:
                self.conn = self.db.pool.getconn()
            except Exception:
                self.db.slots.release()
                raise
            return self.conn

        def __exit__(self, exc_type, exc, tb):
            try:
                if not self.conn.closed:
                    try:
                        self.conn.rollback()
                    except psycopg2.Error:
                        pass
                self.db.pool.putconn(self.conn, close=bool(self.conn.closed))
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
        try:
            self.pool.closeall()
        except Exception:
            pass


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

    def __init__(self, addr, state, db, scheme, tls_context=None):
        self.state = state
        self.db = db
        self.scheme = scheme
        self.tls_context = tls_context
        self.base_url = None
        super().__init__(addr, Handler)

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


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kavro-local-backend"
    sys_version = ""
    timeout = 300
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
        if path.startswith("/rest/v1/"):
            return self.rest(path[len("/rest/v1/"):], query, body, mods)
        if updates.serve(self, self.server.state.updates, path):
            return None
        if path.startswith("/storage/v1/object/public/"):
            return self.storage_get(path[len("/storage/v1/object/public/"):])
        if path == "/api/oauthexchange":
            return self.oauth_exchange(query, body)
        if path == "/open-apis/authen/v1/authorize":
            return self.authorize(query)
        if path == "/oauth/redirect":
            return self.redirect_page(query)
        if path == "/api/getUploadUrl":
            return self.get_upload_url(query, body)
        if path.startswith("/blob/"):
            return self.blob_put(path[len("/blob/"):], query, body)
        if path == "/functions/v1/qa-proxy":
            return self.qa_proxy(body)
        if path in ("/v1/models", "/v1/chat/completions"):
            return self.ai(path, body)
        if path == "/static/avatar.svg" and self.command in ("GET", "HEAD"):
            return self.send(200, AVATAR_SVG, content_type="image/svg+xml")
        self.send_json(404, {"message": "no Route matched with those values"})

    # ---- REST

    def check_key(self):
        args = self.server.state.args
        key = self.headers.get("apikey")
        if key is None:
            raise ApiError(401, "401", "No API key found in request",
                           hint="No `apikey` request header or url param was found.")
        if key != args.anon_key:
            raise ApiError(401, "401", "Invalid API key",
                           hint="Double check your Supabase `anon` or `service_role` API key.")
        auth = self.headers.get("Authorization")
        if auth is not None and auth != "Bearer " + args.anon_key:
            raise ApiError(401, "PGRST301", "JWSError JWSInvalidSignature")

    def rest(self, table, query, body, mods):
        self.check_key()
        table = unquote(table)
        if table == "" or "/" in table:
            raise ApiError(404, "PGRST125", "Invalid path specified in request URL")
        method = self.command
        try:
            q = postgrest.parse_request_query(query)
        except UnicodeDecodeError:
            raise ApiError(400, "PGRST100", "invalid percent-encoding in the query")
        prefs = postgrest.parse_prefer(self.headers.get_all("Prefer") or [])
        db = self.server.db
        with db.connection() as conn:
            schema = db.schema
            b = postgrest.SqlBuilder(schema, q, mods.get("row_cap") if method in ("GET", "HEAD") else None)
            try:
                if method in ("GET", "HEAD"):
                    self.rest_select(conn, b, table, q, prefs, mods.get("content_range"))
                elif method == "POST":
                    self.rest_insert(conn, b, table, body, prefs)
                elif method == "PATCH":
                    self.rest_update(conn, b, table, body, prefs)
                elif method == "DELETE":
                    self.rest_delete(conn, b, table, prefs)
                else:
                    raise ApiError(405, "PGRST117", "Unsupported HTTP method: %s" % method)
            except psycopg2.Error as e:
                conn.rollback()
                diag = e.diag
                code = e.pgcode or "XX000"
                message = diag.message_primary or str(e).strip()
                raise ApiError(postgrest.status_of_pg_error(code), code, message,
                               details=diag.message_detail, hint=diag.message_hint)

    def rest_select(self, conn, b, table, q, prefs, content_range_override=None):
        data_sql, dp, count_sql, cp = b.select(table)
        with conn.cursor() as cur:
            cur.execute(data_sql, dp)
            text, n = cur.fetchone()
            total = None
            if prefs.get("count") in ("exact", "planned", "estimated"):
                cur.execute(count_sql, cp)
                total = cur.fetchone()[0]
        conn.rollback()
        offset = q.nodes[()].offset or 0
        status = postgrest.range_status(offset, n, total)
        crange = postgrest.content_range(offset, n, total)
        if status == 416:
            raise ApiError(416, "PGRST103", "Requested range not satisfiable",
                           details="An offset of %d was requested, but there are only %d rows."
                                   % (offset, total))
        if content_range_override is not None:
            # a stand-in for a backend or proxy that words the header differently ("" drops it)
            crange = content_range_override
        self.send(status, text, [("Content-Range", crange)] if crange != "" else [])

    def parse_body(self, body):
        try:
            return json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise ApiError(400, "PGRST102", "Empty or invalid json", details=str(e))

    def rest_insert(self, conn, b, table, body, prefs):
        value = self.parse_body(body)
        rows = value if isinstance(value, list) else [value]
        if not all(isinstance(r, dict) for r in rows):
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        resolution = prefs.get("resolution")
        if resolution not in ("merge-duplicates", "ignore-duplicates"):
            resolution = None
        text = self.run_write(conn, *b.insert(table, rows, resolution)) if rows else "[]"
        self.answer_write(prefs, text, 201, 201)

    def rest_update(self, conn, b, table, body, prefs):
        value = self.parse_body(body)
        if not isinstance(value, dict):
            raise ApiError(400, "PGRST102", "Empty or invalid json")
        text = self.run_write(conn, *b.update(table, value)) if value else "[]"
        self.answer_write(prefs, text, 200, 204)

    def rest_delete(self, conn, b, table, prefs):
        self.answer_write(prefs, self.run_write(conn, *b.delete(table)), 200, 204)

    @staticmethod
    def run_write(conn, sql, params):
        """Runs one writing statement that gives the written rows as JSON text; commits."""
        with conn.cursor() as cur:
            cur.execute(sql, params)
            text, _n = cur.fetchone()
        conn.commit()
        return text

    def answer_write(self, prefs, text, status_rows, status_none):
        """The rows with `Prefer: return=representation`, else no body."""
        if prefs.get("return") == "representation":
            self.send(status_rows, text, [("Content-Range", "*/*")])
        else:
            self.send(status_none, b"", [("Content-Range", "*/*")], content_type=None)

    # ---- storage

    def storage_get(self, rest):
        if self.command not in ("GET", "HEAD"):
            return self.send_json(405, {"statusCode": "405", "error": "Method not allowed",
                                        "message": "Method not allowed"})
        if "/" not in rest:
            return self.storage_missing()
        bucket, name = rest.split("/", 1)
        with self.server.state.lock:
            obj = self.server.state.storage.get((unquote(bucket), unquote(name)))
        if obj is None:
            return self.storage_missing()
        data, content_type = obj
        self.send(200, data, content_type=content_type)

    def storage_missing(self):
        self.send_json(404, {"statusCode": "404", "error": "not_found", "message": "Object not found"})

    # ---- sign-in

    def function_call(self, query, body, key, not_json):
        """A serverless-function call: POST, the function key as `code` in the query, a JSON
        body. Answers a failure itself and gives (False, None); else (True, the body)."""
        if self.command != "POST":
            self.send(405, b"", content_type=None)
            return False, None
        if dict(parse_qsl(query, keep_blank_values=True)).get("code") != key:
            self.send(401, b"", content_type=None)
            return False, None
        try:
            return True, json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.send_json(400, not_json)
            return False, None

    def oauth_exchange(self, query, body):
        state = self.server.state
        ok, req = self.function_call(query, body, state.args.exchange_key,
                                     {"error": "invalid_request", "message": "body is not JSON"})
        if not ok:
            return None
        if not isinstance(req, dict) or not isinstance(req.get("code"), str) \
                or not isinstance(req.get("redirect_uri"), str):
            return self.send_json(400, {"error": "invalid_request",
                                        "message": "code and redirect_uri are required"})
        with state.lock:
            grant = state.codes.get(req["code"])
            if grant is None or grant.get("remaining") == 0:
                grant = None
            elif grant.get("redirect_uri") is not None and grant["redirect_uri"] != req["redirect_uri"]:
                grant = "mismatch"
            else:
                if grant.get("remaining") is not None:
                    grant["remaining"] -= 1
                grant = copy.deepcopy(grant)
        if grant is None:
            return self.send_json(400, {"error": "invalid_grant", "message": "unknown or used code"})
        if grant == "mismatch":
            return self.send_json(400, {"error": "invalid_grant", "message": "redirect_uri mismatch"})
        self.send_json(200, grant["user"])

    def issue_code(self, redirect_uri):
        state = self.server.state
        code = secrets.token_urlsafe(24).replace("-", "A").replace("_", "B")
        with state.lock:
            user = copy.deepcopy(state.oauth_user or state.default_user())
            user["access_token"] = "u-" + secrets.token_hex(16)
            state.codes[code] = {"user": user, "redirect_uri": redirect_uri, "remaining": 1,
                                 "issued": True}
        return code

    def send_redirect(self, location):
        link = html.escape(location, quote=True)
        page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>kavro sign-in</title>"
                "</head><body><p>Sign-in done. <a id=\"continue\" href=\"%s\">Return to kavro</a></p>"
                "</body></html>" % link)
        self.send(302, page, [("Location", location), ("Cache-Control", "no-store")],
                  content_type="text/html; charset=utf-8")

    def authorize(self, query):
        state = self.server.state
        params = dict(parse_qsl(query, keep_blank_values=True))
        if params.get("client_id") != state.args.app_id:
            return self.send(400, "<p>unknown client_id</p>", content_type="text/html; charset=utf-8")
        if params.get("response_type") != "code":
            return self.send(400, "<p>response_type must be code</p>",
                             content_type="text/html; charset=utf-8")
        code = self.issue_code(params.get("redirect_uri"))
        location = "kavro://oauth-callback?code=%s&state=%s" % (
            quote(code, safe=""), quote(params.get("state", ""), safe=""))
        with state.lock:
            state.codes[code]["state"] = params.get("state", "")
        self.send_redirect(location)

    def redirect_page(self, query):
        params = dict(parse_qsl(query, keep_blank_values=True))
        location = "kavro://oauth-callback?code=%s&state=%s" % (
            quote(params.get("code", ""), safe=""), quote(params.get("state", ""), safe=""))
        self.send_redirect(location)

    # ---- upload and blobs

    def get_upload_url(self, query, body):
        state = self.server.state
        ok, req = self.function_call(query, body, state.args.upload_key, {"error": "body is not JSON"})
        if not ok:
            return None
        if not isinstance(req, dict) or not isinstance(req.get("fileName"), str) or not req["fileName"]:
            return self.send_json(400, {"error": "fileName is required"})
        name = req["fileName"].replace("/", "_").replace("\\", "_")
        blob_path = "manuals/%s/%s" % (uuid.uuid4().hex, name)
        sig = secrets.token_urlsafe(24)
        with state.lock:
            state.upload_sigs[blob_path] = sig
        url = "%s/blob/%s?sig=%s" % (self.server.base_url, quote(blob_path, safe="/"), sig)
        self.send_json(200, {"uploadUrl": url, "blobPath": blob_path})

    def blob_put(self, raw_path, query, body):
        state = self.server.state
        path = unquote(raw_path)
        if self.command != "PUT":
            return self.send(405, b"", content_type=None)
        sig = dict(parse_qsl(query, keep_blank_values=True)).get("sig")
        with state.lock:
            expected = state.upload_sigs.get(path)
        if expected is None or sig is None or not secrets.compare_digest(sig, expected):
            return self.send(403, b"<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>"
                                  b"AuthenticationFailed</Code><Message>Signature did not match."
                                  b"</Message></Error>", content_type="application/xml")
        if self.headers.get("x-ms-blob-type") != "BlockBlob":
            return self.send(400, b"<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>"
                                  b"MissingRequiredHeader</Code><Message>x-ms-blob-type must be "
                                  b"BlockBlob.</Message></Error>", content_type="application/xml")
        with state.lock:
            state.blobs[path] = {"data": body, "content_type": self.headers.get("Content-Type")}
        self.send(201, b"", [("ETag", '"0x%s"' % secrets.token_hex(8).upper()),
                             ("x-ms-request-server-encrypted", "true")], content_type=None)

    # ---- question answering

    def qa_proxy(self, body):
        state = self.server.state
        if self.command != "POST":
            return self.send_json(405, {"error": "method not allowed"})
        auth = self.headers.get("Authorization")
        if auth is None:
            return self.send_json(401, {"code": 401, "message": "Missing authorization header"})
        if auth != "Bearer " + state.args.anon_key:
            return self.send_json(401, {"code": 401, "message": "Invalid JWT"})
        try:
            req = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return self.send_json(400, {"error": "body is not JSON"})
        if not isinstance(req, dict) or not isinstance(req.get("question"), str) \
                or not isinstance(req.get("project_id"), str):
            return self.send_json(400, {"error": "question and project_id are required"})
        with state.lock:
            item = state.qa_queue.popleft() if state.qa_queue else None
        if item is None:
            return self.send_json(200, DEFAULT_QA_ANSWER)
        item = dict(item)
        if not any(k in item for k in ("body", "body_base64", "malformed", "non_utf8")):
            reply = {k: item[k] for k in ("answer", "sources", "error") if k in item}
            if reply or "status" not in item:
                item["body"] = reply
        if not self.answer_action(item):
            self.send_json(200, DEFAULT_QA_ANSWER)

    # ---- OpenAI-compatible endpoint

    def ai(self, path, body):
        state = self.server.state
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer ") or auth == "Bearer ":
            return self.send_json(401, {"error": {"message": "You didn't provide an API key.",
                                                  "type": "invalid_request_error", "code": None}})
        with state.lock:
            item = None
            for i, it in enumerate(state.ai_queue):
                if it.get("path", "/v1/chat/completions") == path:
                    item = it
                    del state.ai_queue[i]
                    break
        request = None
        if path == "/v1/chat/completions":
            if self.command != "POST":
                return self.send_json(405, {"error": {"message": "method not allowed"}})
            try:
                request = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                return self.send_json(400, {"error": {"message": "body is not JSON",
                                                      "type": "invalid_request_error"}})
        elif self.command != "GET":
            return self.send_json(405, {"error": {"message": "method not allowed"}})
        item = dict(item or {})
        if self.answer_action(item):
            return
        if path == "/v1/models":
            ids = item.get("models", ["deepseek-chat", "deepseek-reasoner"])
            return self.send_json(200, {"object": "list", "data": [
                {"id": m, "object": "model", "owned_by": "local"} for m in ids]})
        model = request.get("model") if isinstance(request, dict) else None
        content = item.get("content", DEFAULT_AI_CONTENT)
        self.send_json(200, {
            "id": "chatcmpl-" + secrets.token_hex(8), "object": "chat.completion",
            "created": int(time.time()), "model": model if isinstance(model, str) else "local",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})

    # ---- admin

    def admin_json(self, body):
        if not body:
            return None
        try:
            return json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise ApiError(400, "admin", "body is not JSON: %s" % e)

    def admin(self, path, query, body):
        state = self.server.state
        db = self.server.db
        m = self.command
        if path == "/__admin/health":
            return self.send_json(200, {"ok": True})
        if path == "/__admin/reset" and m == "POST":
            with db.connection() as conn:
                tables = sorted(db.schema.columns.keys())
                with conn.cursor() as cur:
                    if tables:
                        cur.execute("TRUNCATE " + ", ".join(postgrest.qi(t) for t in tables)
                                    + " RESTART IDENTITY CASCADE")
                conn.commit()
            state.clear()
            return self.send_json(200, {"ok": True})
        if path == "/__admin/sql" and m == "POST":
            req = self.admin_json(body)
            if not isinstance(req, dict) or not isinstance(req.get("sql"), str):
                raise ApiError(400, "admin", "expected {\"sql\": \"...\", \"params\"?: [...]}")
            with db.connection() as conn:
                try:
                    with conn.cursor() as cur:
                        params = req.get("params")
                        if params is None:
                            cur.execute(req["sql"])
                        else:
                            cur.execute(req["sql"], params)
                        rows = []
                        if cur.description is not None:
                            names = [d[0] for d in cur.description]
                            rows = [dict(zip(names, (plain_value(v) for v in r))) for r in cur.fetchall()]
                    conn.commit()
                except psycopg2.Error as e:
                    conn.rollback()
                    raise ApiError(400, e.pgcode or "XX000",
                                   (e.diag.message_primary or str(e)).strip(), details=e.diag.message_detail)
                db.reload_schema(conn)
            return self.send_json(200, rows)
        if path == "/__admin/faults":
            if m == "POST":
                rule = self.admin_json(body)
                rules = rule if isinstance(rule, list) else [rule]
                ids = []
                for r in rules:
                    if not isinstance(r, dict):
                        raise ApiError(400, "admin", "a fault rule is a JSON object")
                    r = dict(r)
                    if r.get("regex") is not None:
                        try:
                            re.compile(r["regex"])
                        except (re.error, TypeError) as e:
                            raise ApiError(400, "admin", "bad regex: %s" % e)
                    with state.lock:
                        state.fault_seq += 1
                        r["id"] = state.fault_seq
                        r["remaining"] = int(r["times"]) if r.get("times") is not None else None
                        r["hits"] = 0
                        state.faults.append(r)
                    ids.append(r["id"])
                return self.send_json(200, {"ids": ids} if isinstance(rule, list) else {"id": ids[0]})
            if m == "DELETE":
                with state.lock:
                    state.faults = []
                return self.send_json(200, {"ok": True})
            if m == "GET":
                with state.lock:
                    return self.send_json(200, copy.deepcopy(state.faults))
        if path == "/__admin/log":
            if m == "GET":
                with state.lock:
                    entries = copy.deepcopy(list(state.log))
                return self.send_json(200, entries)
            if m == "DELETE":
                with state.lock:
                    state.log.clear()
                return self.send_json(200, {"ok": True})
        if path in ("/__admin/ai/script", "/__admin/qa/script"):
            queue_name = "ai_queue" if "/ai/" in path else "qa_queue"
            if m == "POST":
                req = self.admin_json(body)
                if isinstance(req, dict) and isinstance(req.get("replies"), list):
                    items = req["replies"]
                elif isinstance(req, list):
                    items = req
                elif isinstance(req, dict):
                    items = [req]
                else:
                    raise ApiError(400, "admin", "expected a reply object or a list of them")
                if not all(isinstance(i, dict) for i in items):
                    raise ApiError(400, "admin", "each reply is a JSON object")
                with state.lock:
                    getattr(state, queue_name).extend(items)
                    n = len(getattr(state, queue_name))
                return self.send_json(200, {"queued": n})
            if m == "DELETE":
                with state.lock:
                    getattr(state, queue_name).clear()
                return self.send_json(200, {"ok": True})
            if m == "GET":
                with state.lock:
                    return self.send_json(200, list(getattr(state, queue_name)))
        if path == "/__admin/blob" and m == "GET":
            name = dict(parse_qsl(query, keep_blank_values=True)).get("path", "")
            with state.lock:
                blob = state.blobs.get(name)
            if blob is None:
                return self.send_json(404, {"message": "no blob at that path"})
            return self.send(200, blob["data"], content_type="application/octet-stream")
        if path == "/__admin/blobs" and m == "GET":
            with state.lock:
                out = [{"path": p, "size": len(b["data"]), "content_type": b["content_type"]}
                       for p, b in state.blobs.items()]
            return self.send_json(200, out)
        if path.startswith("/__admin/storage/") and m == "PUT":
            rest = path[len("/__admin/storage/"):]
            if "/" not in rest:
                raise ApiError(400, "admin", "expected /__admin/storage/<bucket>/<path>")
            bucket, name = rest.split("/", 1)
            ctype = self.headers.get("Content-Type") or "application/octet-stream"
            with state.lock:
                state.storage[(unquote(bucket), unquote(name))] = (body, ctype)
            return self.send_json(200, {"ok": True})
        if path == "/__admin/storage" and m == "POST":
            req = self.admin_json(body)
            if not isinstance(req, dict) or not isinstance(req.get("bucket"), str) \
                    or not isinstance(req.get("path"), str):
                raise ApiError(400, "admin", "expected {bucket, path, body | body_base64, content_type?}")
            if "body_base64" in req:
                data = base64.b64decode(req["body_base64"])
            else:
                b = req.get("body", "")
                data = b.encode("utf-8") if isinstance(b, str) else json_bytes(b)
            with state.lock:
                state.storage[(req["bucket"], req["path"])] = (
                    data, req.get("content_type", "application/json"))
            return self.send_json(200, {"ok": True})
        if path == "/__admin/storage" and m == "DELETE":
            with state.lock:
                state.storage.clear()
            return self.send_json(200, {"ok": True})
        if path == "/__admin/oauth/codes":
            if m == "POST":
                req = self.admin_json(body)
                if not isinstance(req, dict) or not isinstance(req.get("code"), str) \
                        or "user" not in req:
                    raise ApiError(400, "admin", "expected {code, user, times?, redirect_uri?}")
                with state.lock:
                    state.codes[req["code"]] = {
                        "user": req["user"], "redirect_uri": req.get("redirect_uri"),
                        "remaining": int(req["times"]) if req.get("times") is not None else None}
                return self.send_json(200, {"ok": True})
            if m == "GET":
                with state.lock:
                    out = [dict(v, code=k) for k, v in state.codes.items()]
                return self.send_json(200, copy.deepcopy(out))
        if path == "/__admin/oauth/user" and m == "POST":
            req = self.admin_json(body)
            if not isinstance(req, dict):
                raise ApiError(400, "admin", "expected a user object")
            with state.lock:
                state.oauth_user = req
            return self.send_json(200, {"ok": True})
        if path == "/__admin/updates":
            return updates.admin(self, state.updates, m, body, state.http_base or "")
        if path == "/__admin/shutdown" and m == "POST":
            self.send_json(200, {"ok": True})
            state.stopping.set()
            return
        self.send_json(404, {"message": "unknown admin route %s %s" % (m, path)})


# --------------------------------------------------------------------------------------
# Start-up
# --------------------------------------------------------------------------------------

def apply_schema(db):
    with open(SCHEMA_FILE, "r", encoding="utf-8") as f:
        sql = f.read()
    with db.connection() as conn:
        with conn.cursor() as cur:
            cur.execute(sql)
        conn.commit()
        db.reload_schema(conn)


def seed(db):
    with db.connection() as conn:
        with conn.cursor() as cur:
            cur.execute("INSERT INTO projects (name, description, creator_id) VALUES "
                        "('示例项目', '本地后端的示例数据', 'ou_local_tester') RETURNING id")
            pid = cur.fetchone()[0]
            cur.execute("INSERT INTO units (project_id, name, description) VALUES "
                        "(%s, '示例单位', '') RETURNING id", (pid,))
            uid = cur.fetchone()[0]
            cur.execute("INSERT INTO ops_records (project_id, unit_id, description, handling, status, "
                        "category, reporter, handler, submitted_at) VALUES "
                        "(%s, %s, '打印机无法连接', '重新安装驱动', '已完成', '操作', '张三', '李四', now()), "
                        "(%s, %s, '报表导出缓慢', '', '待回复', '体验', '王五', '', now())",
                        (pid, uid, pid, uid))
            cur.execute("INSERT INTO nickname_maps (nickname, real_name) VALUES "
                        "('小张', '张三'), ('老李', '李四')")
        conn.commit()


def write_state(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description="kavro local backend")
    ap.add_argument("--port", type=int, default=54321, help="plain http port (0: a free port)")
    ap.add_argument("--https-port", type=int, default=None, help="https port (0: a free port)")
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--anon-key", default="local-anon-key")
    ap.add_argument("--exchange-key", default="local-exchange-key")
    ap.add_argument("--upload-key", default="local-upload-key")
    ap.add_argument("--app-id", default="cli_local_kavro")
    ap.add_argument("--seed", action="store_true", help="insert a few example rows")
    ap.add_argument("--idle-exit", type=float, default=0,
                    help="end after this many seconds without a request (0: never)")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    state_file = os.path.join(state_dir, "state.json")
    try:
        os.remove(state_file)
    except OSError:
        pass

    stop = threading.Event()

    def on_signal(_signo, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    state = State(args)
    pg = PgServer(log=sys.stderr)
    db = None
    servers = []
    try:
        pg.start()
        db = Database(pg.dsn())
        apply_schema(db)
        if args.seed:
            seed(db)
        http_srv = Server(("127.0.0.1", args.port), state, db, "http")
        http_srv.base_url = "http://127.0.0.1:%d" % http_srv.server_address[1]
        state.http_base = http_srv.base_url
        servers.append(http_srv)
        ca_file = os.path.join(state_dir, "ca.pem")
        if args.https_port is not None:
            testca.ensure_certificates(state_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(state_dir, "server.pem"), os.path.join(state_dir, "server.key"))
            https_srv = Server(("127.0.0.1", args.https_port), state, db, "https", ctx)
            https_srv.base_url = "https://localhost:%d" % https_srv.server_address[1]
            state.https_base = https_srv.base_url
            servers.append(https_srv)
        for s in servers:
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        info = {"http": state.http_base, "key": args.anon_key, "exchange_key": args.exchange_key,
                "upload_key": args.upload_key, "pid": os.getpid(), "state_dir": state_dir}
        if state.https_base:
            info["https"] = state.https_base
            info["ca_file"] = ca_file
            info["other_ca_file"] = os.path.join(state_dir, "other-ca.pem")
        write_state(state_file, info)
        print("[local-backend] ready on %s%s" % (state.http_base,
              (" and " + state.https_base) if state.https_base else ""), flush=True)
        while not stop.is_set() and not state.stopping.is_set():
            stop.wait(0.5)
            if args.idle_exit and time.time() - state.last_activity > args.idle_exit:
                print("[local-backend] idle for %ds, ending" % args.idle_exit, flush=True)
                break
    except Exception as e:  # noqa: BLE001
        print("[local-backend] start failed: %s" % e, file=sys.stderr, flush=True)
        return_code = 1
    else:
        return_code = 0
    finally:
        state.stopping.set()
        for s in servers:
            try:
                s.shutdown()
                s.server_close()
            except Exception:  # noqa: BLE001
                pass
        if db is not None:
            db.close()
        pg.stop()
        try:
            os.remove(state_file)
        except OSError:
            pass
    return return_code


if __name__ == "__main__":
    sys.exit(main())
