"""Tests of the local backend's REST subset, faults and services, over plain HTTP.
Run by CTest against the fixture (KAVRO_TEST_BACKEND_STATE names its state file)."""

import http.client
import json
import os
import re
import socket
import ssl
import threading
import time
import unittest
from urllib.parse import quote, urlsplit

STATE = json.load(open(os.environ["KAVRO_TEST_BACKEND_STATE"]))
HOST, PORT = urlsplit(STATE["http"]).hostname, urlsplit(STATE["http"]).port
KEY = STATE["key"]


def call(method, path, body=None, headers=None, key=True, timeout=30):
    """One request on its own connection; headers given as a list keep their order and repeats."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    conn.putrequest(method, path, skip_accept_encoding=True,
                    skip_host=any(k.lower() == "host" for k, _ in (headers or [])))
    hdrs = []
    if key:
        hdrs += [("apikey", KEY), ("Authorization", "Bearer " + KEY)]
    hdrs += list(headers or [])
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode()
        hdrs.append(("Content-Type", "application/json"))
        hdrs.append(("Content-Length", str(len(data))))
    for k, v in hdrs:
        conn.putheader(k, v)
    conn.endheaders()
    if data:
        conn.send(data)
    r = conn.getresponse()
    raw = r.read()
    conn.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), raw


def rows(method, path, body=None, headers=None):
    status, hdrs, raw = call(method, path, body, headers)
    return status, hdrs, (json.loads(raw) if raw else None)


def admin(method, path, body=None):
    status, _, raw = call(method, "/__admin/" + path, body, key=False)
    if status != 200:
        raise AssertionError("admin %s %s: %d %s" % (method, path, status, raw))
    return json.loads(raw) if raw else None


def sql(query, params=None):
    body = {"sql": query}
    if params is not None:
        body["params"] = params
    return admin("POST", "sql", body)


REP = [("Prefer", "return=representation")]


class Base(unittest.TestCase):
    def setUp(self):
        admin("POST", "reset")


class RestReads(Base):
    def seed_projects(self):
        sql("INSERT INTO projects (id, name, created_at) VALUES "
            "('p1', 'one', '2024-01-01T00:00:00Z'), ('p2', 'two', '2024-02-01T00:00:00Z'), "
            "('p3', 'three', '2024-03-01T00:00:00Z')")
        sql("INSERT INTO ops_records (id, project_id, description, submitted_at, created_at) VALUES "
            "('r1', 'p1', 'old', '2024-01-02T00:00:00Z', '2024-01-02T00:00:00Z'), "
            "('r2', 'p1', 'undated', NULL, '2024-01-05T00:00:00Z'), "
            "('r3', 'p1', 'new', '2024-01-03T00:00:00.5Z', '2024-01-01T00:00:00Z'), "
            "('r4', 'p2', 'only', NULL, '2024-02-02T00:00:00Z')")

    def test_project_list_with_embedded_count_and_latest(self):
        self.seed_projects()
        status, hdrs, data = rows("GET", "/rest/v1/projects?select=id,name,description,created_at,"
                                  "ops_records(count),latest:ops_records(description,submitted_at)"
                                  "&latest.order=submitted_at.desc.nullslast&latest.limit=1"
                                  "&order=created_at.desc")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["content-range"], "0-2/*")
        self.assertEqual([p["id"] for p in data], ["p3", "p2", "p1"])
        self.assertEqual(list(data[0].keys()),
                         ["id", "name", "description", "created_at", "ops_records", "latest"])
        by_id = {p["id"]: p for p in data}
        self.assertEqual(by_id["p1"]["ops_records"], [{"count": 3}])
        self.assertEqual(by_id["p3"]["ops_records"], [{"count": 0}])
        # nullslast puts the undated record behind the dated ones; the newest dated one wins.
        self.assertEqual(by_id["p1"]["latest"],
                         [{"description": "new", "submitted_at": "2024-01-03T00:00:00.5+00:00"}])
        self.assertEqual(by_id["p2"]["latest"], [{"description": "only", "submitted_at": None}])
        self.assertEqual(by_id["p3"]["latest"], [])
        self.assertEqual(by_id["p1"]["created_at"], "2024-01-01T00:00:00+00:00")

    def test_order_with_nulls_and_tie_breaks(self):
        self.seed_projects()
        cases = [
            ("submitted_at.desc.nullslast,created_at.desc,id.desc", ["r3", "r1", "r4", "r2"]),
            ("submitted_at.desc,id.asc", ["r2", "r4", "r3", "r1"]),  # desc puts nulls first
            ("submitted_at.asc.nullsfirst,id.desc", ["r4", "r2", "r1", "r3"]),
            ("id.asc", ["r1", "r2", "r3", "r4"]),
        ]
        for order, want in cases:
            with self.subTest(order=order):
                status, _, data = rows("GET", "/rest/v1/ops_records?select=id&order=" + order)
                self.assertEqual(status, 200)
                self.assertEqual([r["id"] for r in data], want)

    def test_filters(self):
        self.seed_projects()
        sql("UPDATE ops_records SET status = NULL WHERE id = 'r2'")
        sql("UPDATE ops_records SET status = '已完成' WHERE id = 'r3'")
        done = quote("已完成")
        cases = [
            ("project_id=eq.p1", ["r1", "r2", "r3"]),
            ("project_id=neq.p1", ["r4"]),
            ("status=eq." + done, ["r3"]),
            ("or=(status.is.null,status.neq.%s)" % done, ["r1", "r2", "r4"]),
            ("submitted_at=gte.2024-01-03T00:00:00Z", ["r3"]),
            ("submitted_at=lt.2024-01-03T00:00:00Z", ["r1"]),
            ("submitted_at=is.null", ["r2", "r4"]),
            ("id=in.(r1,r4,zz)", ["r1", "r4"]),
            ("id=not.in.(r1,r4)", ["r2", "r3"]),
            ("created_at=lte.2024-01-02T00:00:00Z", ["r1", "r3"]),
            ("created_at=gt.2024-01-02T00:00:00Z", ["r2", "r4"]),
            # the insight query: dated records by submitted_at, undated ones by created_at
            ("or=(submitted_at.gte.2024-01-03T00:00:00Z,and(submitted_at.is.null,"
             "created_at.gte.2024-01-03T00:00:00Z))", ["r2", "r3", "r4"]),
            ("project_id=eq.p1&or=(id.eq.r1,id.eq.r4)", ["r1"]),
        ]
        for f, want in cases:
            with self.subTest(filter=f):
                status, _, data = rows("GET", "/rest/v1/ops_records?select=id&%s&order=id.asc" % f)
                self.assertEqual(status, 200, data)
                self.assertEqual([r["id"] for r in data], want)

    def test_values_with_query_characters_are_one_value(self):
        odd = "a&b=c,d(e) 内"
        sql("INSERT INTO units (id, project_id, name) VALUES (%s, 'p', 'x'), ('a', 'p', 'y')", [odd])
        status, _, data = rows("GET", "/rest/v1/units?select=id,name&id=eq." + quote(odd, safe=""))
        self.assertEqual(status, 200)
        self.assertEqual(data, [{"id": odd, "name": "x"}])

    def test_exact_count_and_content_range(self):
        sql("INSERT INTO units (project_id, name) SELECT 'p', 'u' || g FROM generate_series(1, 42) g")
        cases = [
            ("limit=10&offset=0", 206, "0-9/42", 10),
            ("limit=10&offset=40", 206, "40-41/42", 2),
            ("limit=1000&offset=0", 200, "0-41/42", 42),
            ("name=eq.none", 200, "*/0", 0),
        ]
        for q, want_status, want_range, n in cases:
            with self.subTest(query=q):
                status, hdrs, data = rows("GET", "/rest/v1/units?select=id&" + q,
                                          headers=[("Prefer", "count=exact")])
                self.assertEqual(status, want_status)
                self.assertEqual(hdrs["content-range"], want_range)
                self.assertEqual(len(data), n)
        status, hdrs, _ = rows("GET", "/rest/v1/units?select=id&limit=5")
        self.assertEqual((status, hdrs["content-range"]), (200, "0-4/*"))

    def test_pages_join_up_to_the_whole_answer(self):
        # Pages are cut before their rows become JSON: every page, embeds and filters
        # included, must be exactly its slice of the one unpaged answer.
        self.seed_projects()
        sql("INSERT INTO ops_records (id, project_id, description, status, created_at) "
            "SELECT 'g' || lpad(g::text, 3, '0'), 'p' || (1 + g % 3), 'row ' || g, "
            "(ARRAY['待回复', '已完成'])[1 + g % 2], timestamptz '2024-01-01' + (g % 17) * interval '1 hour' "
            "FROM generate_series(1, 95) g")
        queries = [
            "ops_records?select=*&order=created_at.desc,id.desc",
            "ops_records?select=id,status,projects(name)&project_id=eq.p2&order=created_at,id",
            "projects?select=id,ops_records(count),latest:ops_records(id)&latest.order=id.desc&latest.limit=2"
            "&order=id",
        ]
        for q in queries:
            with self.subTest(query=q):
                _, _, whole = call("GET", "/rest/v1/" + q)
                whole = json.loads(whole)
                joined = []
                for offset in range(0, len(whole) + 10, 10):
                    status, _, page = rows("GET", "/rest/v1/%s&limit=10&offset=%d" % (q, offset))
                    self.assertIn(status, (200, 206))
                    self.assertEqual(page, whole[offset:offset + 10])
                    joined += page
                self.assertEqual(joined, whole)

    def test_row_cap(self):
        sql("INSERT INTO units (project_id, name) SELECT 'p', 'u' || g FROM generate_series(1, 30) g")
        admin("POST", "faults", {"path": "/rest/v1/units", "row_cap": 7})
        status, hdrs, data = rows("GET", "/rest/v1/units?select=id&limit=1000&offset=0",
                                  headers=[("Prefer", "count=exact")])
        self.assertEqual(len(data), 7)
        self.assertEqual(hdrs["content-range"], "0-6/30")
        self.assertEqual(status, 206)
        _, _, data = rows("GET", "/rest/v1/units?select=id&limit=3&offset=28")
        self.assertEqual(len(data), 2)
        _, _, data = rows("GET", "/rest/v1/units?select=id")
        self.assertEqual(len(data), 7)

    def test_errors(self):
        cases = [
            ("/rest/v1/nope?select=id", 404, "42P01"),
            ("/rest/v1/projects?select=nope", 400, "42703"),
            ("/rest/v1/projects?nope=eq.1", 400, "42703"),
            ("/rest/v1/projects?order=nope.desc", 400, "42703"),
            ("/rest/v1/projects?id=zz.1", 400, "PGRST100"),
            ("/rest/v1/projects?created_at=eq.yesterday-ish", 400, "22007"),
            ("/rest/v1/projects?select=id,units(id)", 400, "PGRST200"),
        ]
        for path, want_status, want_code in cases:
            with self.subTest(path=path):
                status, _, data = rows("GET", path)
                self.assertEqual(status, want_status, data)
                self.assertEqual(sorted(data.keys()), ["code", "details", "hint", "message"])
                self.assertEqual(data["code"], want_code)

    def test_admin_refuses_web_pages(self):
        for hdrs in ([("Origin", "https://example.com")], [("Host", "evil.example:%d" % PORT)]):
            with self.subTest(headers=hdrs):
                status, _, _ = call("POST", "/__admin/sql", {"sql": "SELECT 1"}, hdrs, key=False)
                self.assertEqual(status, 403)

    def test_key_required(self):
        status, _, _ = call("GET", "/rest/v1/projects", key=False)
        self.assertEqual(status, 401)
        status, _, _ = call("GET", "/rest/v1/projects", key=False, headers=[("apikey", "wrong")])
        self.assertEqual(status, 401)


class RestWrites(Base):
    def test_insert_representation_and_minimal(self):
        status, hdrs, data = rows("POST", "/rest/v1/projects",
                                  {"creator_id": "ou", "description": "d", "name": "n"}, REP)
        self.assertEqual(status, 201)
        self.assertEqual(len(data), 1)
        self.assertEqual(list(data[0].keys()), ["id", "name", "description", "creator_id", "created_at"])
        self.assertRegex(data[0]["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$")
        status, _, raw = call("POST", "/rest/v1/projects", {"name": "m"})
        self.assertEqual((status, raw), (201, b""))
        self.assertEqual(len(sql("SELECT id FROM projects")), 2)

    def test_unique_and_foreign_key_violations(self):
        rows("POST", "/rest/v1/nickname_maps", {"nickname": "a", "real_name": "A"})
        status, _, data = rows("POST", "/rest/v1/nickname_maps", {"nickname": "a", "real_name": "B"}, REP)
        self.assertEqual((status, data["code"]), (409, "23505"))
        status, _, data = rows("POST", "/rest/v1/ops_records", {"project_id": "missing"}, REP)
        self.assertEqual((status, data["code"]), (409, "23503"))
        status, _, data = rows("POST", "/rest/v1/projects", {"name": "x", "nope": 1}, REP)
        self.assertEqual((status, data["code"]), (400, "PGRST204"))
        status, _, data = rows("POST", "/rest/v1/ops_records",
                               {"project_id": "p", "submitted_at": ""}, REP)
        self.assertEqual(status, 400)

    def test_upsert_merges_with_two_prefer_lines(self):
        hdrs = [("Prefer", "resolution=merge-duplicates"), ("Prefer", "return=representation")]
        s1, _, first = rows("POST", "/rest/v1/nickname_maps?on_conflict=nickname",
                            {"nickname": "小张", "real_name": "张三"}, hdrs)
        s2, _, second = rows("POST", "/rest/v1/nickname_maps?on_conflict=nickname",
                             {"nickname": "小张", "real_name": "张四"}, hdrs)
        self.assertEqual((s1, s2), (201, 201))
        self.assertEqual(second[0]["id"], first[0]["id"])
        self.assertEqual(second[0]["real_name"], "张四")
        self.assertEqual(len(sql("SELECT id FROM nickname_maps")), 1)
        # without a return preference the upsert answers 201 with no body
        status, _, raw = call("POST", "/rest/v1/users?on_conflict=open_id",
                              {"avatar_url": "", "en_name": "", "name": "n", "open_id": "ou1"},
                              [("Prefer", "resolution=merge-duplicates")])
        self.assertEqual((status, raw), (201, b""))
        status, _, raw = call("POST", "/rest/v1/users?on_conflict=open_id",
                              {"avatar_url": "", "en_name": "", "name": "m", "open_id": "ou1"},
                              [("Prefer", "resolution=merge-duplicates")])
        self.assertEqual(status, 201)
        self.assertEqual(sql("SELECT name FROM users"), [{"name": "m"}])

    def test_patch_and_delete(self):
        sql("INSERT INTO projects (id, name) VALUES ('p1', 'one'), ('p2', 'two')")
        sql("INSERT INTO ops_records (id, project_id, unit_id) VALUES ('r1', 'p1', 'u1')")
        status, _, data = rows("PATCH", "/rest/v1/ops_records?id=eq.r1",
                               {"unit_id": None, "status": "处理中"}, REP)
        self.assertEqual(status, 200)
        self.assertEqual((data[0]["unit_id"], data[0]["status"]), (None, "处理中"))
        status, _, data = rows("PATCH", "/rest/v1/ops_records?id=eq.missing", {"status": "x"}, REP)
        self.assertEqual((status, data), (200, []))
        status, _, raw = call("PATCH", "/rest/v1/projects?id=eq.p2", {"name": "zwei"})
        self.assertEqual((status, raw), (204, b""))
        status, _, raw = call("DELETE", "/rest/v1/projects?id=eq.p2")
        self.assertEqual((status, raw), (204, b""))
        status, _, data = rows("DELETE", "/rest/v1/projects?id=eq.p1")
        self.assertEqual((status, data["code"]), (409, "23503"))
        self.assertEqual([r["id"] for r in sql("SELECT id FROM projects")], ["p1"])


class Faults(Base):
    def test_status_body_times_and_method(self):
        admin("POST", "faults", {"method": "POST", "path": "/rest/v1/units", "status": 500,
                                 "body": {"message": "boom"}, "times": 2})
        for _ in range(2):
            status, _, raw = call("POST", "/rest/v1/units", {"project_id": "p", "name": "n"})
            self.assertEqual((status, json.loads(raw)), (500, {"message": "boom"}))
        status, _, _ = call("GET", "/rest/v1/units")
        self.assertEqual(status, 200)
        status, _, _ = call("POST", "/rest/v1/units", {"project_id": "p", "name": "n"})
        self.assertEqual(status, 201)

    def test_malformed_and_non_utf8(self):
        admin("POST", "faults", {"path": "/rest/v1/units", "malformed": True, "times": 1})
        admin("POST", "faults", {"path": "/rest/v1/units", "non_utf8": True, "status": 502, "times": 1})
        status, _, raw = call("GET", "/rest/v1/units")
        self.assertEqual(status, 200)
        self.assertRaises(ValueError, json.loads, raw)
        status, _, raw = call("GET", "/rest/v1/units")
        self.assertEqual(status, 502)
        self.assertRaises(UnicodeDecodeError, raw.decode, "utf-8")

    def test_reset(self):
        admin("POST", "faults", {"path": "/api/getUploadUrl", "reset": True, "times": 1})
        with self.assertRaises((ConnectionError, http.client.RemoteDisconnected)):
            call("POST", "/api/getUploadUrl?code=" + STATE["upload_key"], {"fileName": "a"}, key=False)
        status, _, _ = call("POST", "/api/getUploadUrl?code=" + STATE["upload_key"], {"fileName": "a"},
                            key=False)
        self.assertEqual(status, 200)

    def test_cap_rules_combine_with_page_rules(self):
        sql("INSERT INTO units (id, project_id, name) SELECT lpad(g::text, 5, '0'), 'p', 'u' "
            "FROM generate_series(1, 1000) g")
        admin("POST", "faults", [
            {"path": "/rest/v1/units", "row_cap": 300},
            {"path": "/rest/v1/units", "contains": "offset=0"},
            {"path": "/rest/v1/units", "regex": "[?&]offset=600(&|$)", "status": 500, "body": "page"},
            {"path": "/rest/v1/units", "contains": ["limit=300", "offset="], "delay_ms": 1},
        ])
        base = "/rest/v1/units?select=id&order=id.asc"
        status, hdrs, data = rows("GET", base + "&limit=1000&offset=0", headers=[("Prefer", "count=exact")])
        self.assertEqual((status, hdrs["content-range"], len(data)), (206, "0-299/1000", 300))
        status, _, raw = call("GET", base + "&limit=300&offset=600")
        self.assertEqual((status, raw), (500, b"page"))
        status, _, data = rows("GET", base + "&limit=300&offset=900")
        self.assertEqual((status, [r["id"] for r in data]), (200, ["%05d" % i for i in range(901, 1001)]))
        hits = [r["hits"] for r in admin("GET", "faults")]
        self.assertEqual(hits, [3, 1, 1, 1])

    def test_content_range_override(self):
        sql("INSERT INTO units (project_id, name) SELECT 'p', 'u' FROM generate_series(1, 5) g")
        for value, want in (("0-4/*", "0-4/*"), ("", None)):
            with self.subTest(value=value):
                admin("DELETE", "faults")
                admin("POST", "faults", {"path": "/rest/v1/units", "content_range": value})
                status, hdrs, data = rows("GET", "/rest/v1/units?select=id", headers=[("Prefer", "count=exact")])
                self.assertEqual((status, hdrs.get("content-range"), len(data)), (200, want, 5))

    def test_delay(self):
        admin("POST", "faults", {"path": "/rest/v1/units", "delay_ms": 300, "times": 1})
        t0 = time.monotonic()
        status, _, _ = call("GET", "/rest/v1/units")
        self.assertEqual(status, 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.29)

    def test_hang_is_logged_as_aborted_and_blocks_nothing_else(self):
        admin("POST", "faults", {"path": "/v1/chat/completions", "hang": True})
        socks = []
        for _ in range(200):
            s = socket.create_connection((HOST, PORT), timeout=30)
            s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                      b"Content-Length: 2\r\n\r\n{}")
            socks.append(s)
        # another route still answers while 200 requests hang
        status, _, _ = call("GET", "/rest/v1/projects?select=id", timeout=20)
        self.assertEqual(status, 200)
        for s in socks:
            s.close()
        deadline = time.time() + 20
        while time.time() < deadline:
            hung = [e for e in admin("GET", "log") if e["path"] == "/v1/chat/completions"]
            if len(hung) == 200 and all(e.get("aborted") for e in hung):
                break
            time.sleep(0.1)
        self.assertEqual(len(hung), 200)
        self.assertEqual([e for e in hung if not e.get("aborted") or "status" in e], [])

    def test_many_parallel_database_requests(self):
        sql("INSERT INTO units (project_id, name) SELECT 'p', 'u' || g FROM generate_series(1, 50) g")
        results = {}

        def one(i):
            results[i] = rows("GET", "/rest/v1/units?select=id&limit=5&offset=%d" % i,
                              headers=[("Prefer", "count=exact")])[0]
        threads = [threading.Thread(target=one, args=(i,)) for i in range(80)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        # Of 50 rows, five from each offset: a part of them up to offset 50 (none at 50 itself),
        # beyond it a range that cannot be satisfied.
        expected = {i: 206 if i <= 50 else 416 for i in range(80)}
        self.assertEqual(results, expected)

    def test_log_keeps_headers_in_order_and_body(self):
        call("POST", "/rest/v1/nickname_maps?on_conflict=nickname", {"nickname": "n", "real_name": "r"},
             [("Prefer", "resolution=merge-duplicates"), ("Prefer", "return=representation")])
        entry = admin("GET", "log")[-1]
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(entry["path"], "/rest/v1/nickname_maps?on_conflict=nickname")
        names = [h[0] for h in entry["headers"]]
        self.assertEqual(names[:3], ["Host", "apikey", "Authorization"])
        self.assertEqual([h[1] for h in entry["headers"] if h[0] == "Prefer"],
                         ["resolution=merge-duplicates", "return=representation"])
        self.assertEqual(entry["body"], '{"nickname": "n", "real_name": "r"}')
        self.assertEqual(entry["status"], 201)



def https_conn(ca, timeout=30):
    u = urlsplit(STATE["https"])
    ctx = ssl.create_default_context(cafile=ca)
    return http.client.HTTPSConnection(u.hostname, u.port, context=ctx, timeout=timeout)


class Transport(Base):
    def test_keep_alive_and_chunked_body(self):
        conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
        hdrs = {"apikey": KEY, "Content-Type": "application/json", "Prefer": "return=representation"}
        conn.request("POST", "/rest/v1/units", body=iter([b'{"project_id":', '"p","name":"块"}'.encode()]),
                     headers=hdrs, encode_chunked=True)
        r = conn.getresponse()
        self.assertEqual(r.status, 201)
        self.assertEqual(json.loads(r.read())[0]["name"], "块")
        conn.request("GET", "/rest/v1/units?select=name", headers={"apikey": KEY})
        r = conn.getresponse()
        self.assertEqual(json.loads(r.read()), [{"name": "块"}])
        conn.close()
        entry = admin("GET", "log")[0]
        self.assertEqual(entry["body"], '{"project_id":"p","name":"块"}')

    def test_https_with_test_ca_and_refused_with_other_ca(self):
        conn = https_conn(STATE["ca_file"])
        conn.request("GET", "/rest/v1/projects?select=id", headers={"apikey": KEY})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn = https_conn(STATE["other_ca_file"])
            conn.request("GET", "/rest/v1/projects", headers={"apikey": KEY})
        self.assertEqual(admin("GET", "log")[0]["scheme"], "https")

    def test_https_hang_logged_as_aborted(self):
        admin("POST", "faults", {"path": "/functions/v1/qa-proxy", "hang": True})
        conn = https_conn(STATE["ca_file"], timeout=1)
        with self.assertRaises((socket.timeout, TimeoutError)):
            conn.request("POST", "/functions/v1/qa-proxy", body=b"{}",
                         headers={"Authorization": "Bearer " + KEY})
            conn.getresponse()
        conn.close()
        deadline = time.time() + 20
        while time.time() < deadline and not admin("GET", "log")[0].get("aborted"):
            time.sleep(0.1)
        self.assertTrue(admin("GET", "log")[0].get("aborted"))


class SignIn(Base):
    def test_authorise_then_exchange_once(self):
        redirect = "http://127.0.0.1:%d/oauth/redirect" % PORT
        status, hdrs, page = call("GET", "/open-apis/authen/v1/authorize?client_id=cli_local_kavro"
                                  "&redirect_uri=" + quote(redirect, safe="") +
                                  "&response_type=code&state=AbC123xyz", key=False)
        # The authorisation page sends the browser to redirect_uri, as the real one does; that
        # page sends it on to the program's link.
        self.assertEqual(status, 302)
        loc = hdrs["location"]
        self.assertRegex(loc, r"^" + re.escape(redirect) + r"\?code=[A-Za-z0-9]+&state=AbC123xyz$")
        self.assertIn(loc.replace("&", "&amp;").encode(), page)
        code = loc.split("code=")[1].split("&")[0]
        status, hdrs, page = call("GET", urlsplit(loc).path + "?" + urlsplit(loc).query, key=False)
        self.assertEqual(status, 302)
        link = hdrs["location"]
        self.assertEqual(link, "kavro://oauth-callback?code=%s&state=AbC123xyz" % code)
        self.assertIn(link.replace("&", "&amp;").encode(), page)
        exchange = "/api/oauthexchange?code=" + STATE["exchange_key"]
        status, _, raw = call("POST", exchange, {"code": code, "redirect_uri": redirect}, key=False)
        self.assertEqual(status, 200)
        user = json.loads(raw)
        self.assertEqual(list(user.keys()), ["name", "en_name", "avatar_url", "open_id", "union_id",
                                             "email", "access_token"])
        self.assertTrue(user["access_token"])
        status, _, _ = call("POST", exchange, {"code": code, "redirect_uri": redirect}, key=False)
        self.assertEqual(status, 400)  # a code is good once

    def test_exchange_refusals(self):
        admin("POST", "oauth/codes", {"code": "c1", "user": {"name": "x"}})
        body = {"code": "c1", "redirect_uri": "r"}
        cases = [
            ("/api/oauthexchange", body, 401),
            ("/api/oauthexchange?code=wrong", body, 401),
            ("/api/oauthexchange?code=" + STATE["exchange_key"], {"code": "zz", "redirect_uri": "r"}, 400),
            ("/api/oauthexchange?code=" + STATE["exchange_key"], b"not json", 400),
            ("/api/oauthexchange?code=" + STATE["exchange_key"], body, 200),
            ("/api/oauthexchange?code=" + STATE["exchange_key"], body, 200),  # admin codes: any number
        ]
        for path, b, want in cases:
            with self.subTest(path=path, body=b):
                self.assertEqual(call("POST", path, b, key=False)[0], want)

    def test_authorise_refuses_unknown_client(self):
        status, _, _ = call("GET", "/open-apis/authen/v1/authorize?client_id=other&redirect_uri=x"
                                   "&response_type=code&state=s", key=False)
        self.assertEqual(status, 400)

    def test_authorise_refuses_a_missing_or_odd_redirect_uri(self):
        for query in ["", "&redirect_uri=", "&redirect_uri=kavro%3A%2F%2Foauth-callback"]:
            with self.subTest(query=query):
                status, _, _ = call("GET", "/open-apis/authen/v1/authorize?client_id=cli_local_kavro"
                                           "&response_type=code&state=s" + query, key=False)
                self.assertEqual(status, 400)


class Services(Base):
    def upload_url(self, name="手册 1.pdf"):
        status, _, raw = call("POST", "/api/getUploadUrl?code=" + STATE["upload_key"],
                              {"fileName": name}, key=False)
        self.assertEqual(status, 200)
        return json.loads(raw)

    def test_upload_url_and_blob_put(self):
        reply = self.upload_url()
        self.assertEqual(sorted(reply.keys()), ["blobPath", "uploadUrl"])
        url = urlsplit(reply["uploadUrl"])
        target = url.path + "?" + url.query
        data = bytes(range(256))
        cases = [
            (target, [("x-ms-blob-type", "BlockBlob")], 201),
            (target, [], 400),
            (url.path + "?sig=wrong", [("x-ms-blob-type", "BlockBlob")], 403),
        ]
        for path, hdrs, want in cases:
            with self.subTest(path=path, headers=hdrs):
                self.assertEqual(call("PUT", path, data, hdrs, key=False)[0], want)
        status, _, raw = call("GET", "/__admin/blob?path=" + quote(reply["blobPath"], safe=""), key=False)
        self.assertEqual((status, raw), (200, data))
        self.assertEqual(call("POST", "/api/getUploadUrl?code=wrong", {"fileName": "a"}, key=False)[0], 401)
        self.assertEqual(call("POST", "/api/getUploadUrl?code=" + STATE["upload_key"], {}, key=False)[0], 400)

    def test_qa_proxy_script_and_default(self):
        admin("POST", "qa/script", [
            {"answer": "答", "sources": [{"source_type": "manual", "content": "c", "metadata": None,
                                          "similarity": 0.85}]},
            {"error": "没有资料", "answer": ""},
            {"status": 500, "body": "oops"},
        ])
        qa = "/functions/v1/qa-proxy"
        auth = [("Authorization", "Bearer " + KEY)]
        q = {"project_id": "p", "question": "?"}
        s, _, raw = call("POST", qa, q, auth, key=False)
        self.assertEqual((s, json.loads(raw)["sources"][0]["similarity"]), (200, 0.85))
        s, _, raw = call("POST", qa, q, auth, key=False)
        self.assertEqual((s, json.loads(raw)["error"]), (200, "没有资料"))
        self.assertEqual(call("POST", qa, q, auth, key=False)[:1], (500,))
        s, _, raw = call("POST", qa, q, auth, key=False)
        self.assertEqual((s, sorted(json.loads(raw).keys())), (200, ["answer", "sources"]))
        self.assertEqual(call("POST", qa, q, [("Authorization", "Bearer wrong")], key=False)[0], 401)
        self.assertEqual(call("POST", qa, q, key=False)[0], 401)

    def test_ai_script(self):
        admin("POST", "ai/script", {"replies": [
            {"content": "第一"},
            {"content": None},
            {"status": 429, "body": {"error": {"message": "slow down"}}},
            {"malformed": True},
            {"path": "/v1/models", "models": ["m1"]},
        ]})
        chat = "/v1/chat/completions"
        auth = [("Authorization", "Bearer sk-test")]
        req = {"messages": [{"content": "hi", "role": "user"}], "model": "deepseek-chat"}
        s, _, raw = call("GET", "/v1/models", None, auth, key=False)
        self.assertEqual([m["id"] for m in json.loads(raw)["data"]], ["m1"])
        s, _, raw = call("POST", chat, req, auth, key=False)
        self.assertEqual(json.loads(raw)["choices"][0]["message"]["content"], "第一")
        s, _, raw = call("POST", chat, req, auth, key=False)
        self.assertIsNone(json.loads(raw)["choices"][0]["message"]["content"])
        s, _, raw = call("POST", chat, req, auth, key=False)
        self.assertEqual((s, json.loads(raw)), (429, {"error": {"message": "slow down"}}))
        s, _, raw = call("POST", chat, req, auth, key=False)
        self.assertRaises(ValueError, json.loads, raw)
        s, _, raw = call("POST", chat, req, auth, key=False)
        self.assertEqual(json.loads(raw)["choices"][0]["message"]["content"], "OK")
        self.assertEqual(json.loads(raw)["model"], "deepseek-chat")
        self.assertEqual(call("POST", chat, req, key=False)[0], 401)
        logged = [e for e in admin("GET", "log") if e["path"] == chat]
        self.assertEqual(json.loads(logged[0]["body"]), req)

    def test_public_storage(self):
        status, _, _ = call("PUT", "/__admin/storage/kavro-updates/latest.json", b'{"version":"1"}',
                            [("Content-Type", "application/json")], key=False)
        self.assertEqual(status, 200)
        status, hdrs, raw = call("GET", "/storage/v1/object/public/kavro-updates/latest.json", key=False)
        self.assertEqual((status, raw, hdrs["content-type"]), (200, b'{"version":"1"}', "application/json"))
        status, _, _ = call("GET", "/storage/v1/object/public/kavro-updates/other.json", key=False)
        self.assertEqual(status, 404)
        admin("POST", "reset")
        status, _, _ = call("GET", "/storage/v1/object/public/kavro-updates/latest.json", key=False)
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
