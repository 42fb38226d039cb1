"""The test-control API under /__admin/ (loopback callers without an Origin only): health, reset,
SQL, fault rules, the request log, scripted AI and question replies, blobs, storage objects,
sign-in codes and user, shutdown."""

import base64
import copy
import datetime
import decimal
import json
import re
from urllib.parse import parse_qsl, unquote

import psycopg2

import postgrest
from postgrest import ApiError
from core import json_bytes
import updates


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



class Service:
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
