"""The REST subset under /rest/v1/ over the private PostgreSQL (see postgrest.py for the
query forms): key check, select with counts and ranges, insert and upsert, update, delete."""

import json
from urllib.parse import unquote

import psycopg2
import psycopg2.extensions

import postgrest
from postgrest import ApiError


class Service:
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
            # The rows' JSON text stays the bytes the database sent: decoding it and encoding
            # it again would hold the interpreter lock for a time that grows with the answer,
            # and pages served at once would wait on each other there.
            psycopg2.extensions.register_type(psycopg2.extensions.BYTES, cur)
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


def register(routes):
    routes.prefix("/rest/v1/", lambda h, table, query, body, mods: h.rest(table, query, body, mods))
