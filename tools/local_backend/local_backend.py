#!/usr/bin/python3
"""Local stand-in for the hosted backend of kavro and its outside services.

Serves on 127.0.0.1 (plain http, and optionally https with a test CA):
  /rest/v1/<table>                          the REST subset over a private PostgreSQL   rest.py
  /storage/v1/object/public/<bucket>/<path> public storage objects                     storage.py
  /storage/v1/object/public/kavro-updates/  the update feed: one release signed at publish time  updates.py
  /blob/<path>?sig=...                      blob store (PUT with x-ms-blob-type: BlockBlob)
  /api/oauthexchange?code=<key>             code exchange of the sign-in                functions.py
  /api/getUploadUrl?code=<key>              signed upload URLs of the blob store
  /functions/v1/qa-proxy                    question answering with scripted answers
  /open-apis/authen/v1/authorize            local authorisation page -> kavro://oauth-callback
  /oauth/redirect                           local redirect page -> kavro://oauth-callback  authpage.py
  /v1/models, /v1/chat/completions          OpenAI-compatible endpoint with scripted replies  ai.py
  /__admin/...                              test control (see README.md)                admin.py

core.py holds the shared state, the database pool, the HTTP plumbing and the route table.
Run it with Debian's /usr/bin/python3 (it needs python3-psycopg2).
"""

import argparse
import json
import os
import signal
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import admin  # noqa: E402
import ai  # noqa: E402
import authpage  # noqa: E402
import core  # noqa: E402
import functions  # noqa: E402
import rest  # noqa: E402
import storage  # noqa: E402
from core import Database, Server, State  # noqa: E402
from pgserver import PgServer  # noqa: E402
import testca  # noqa: E402
import updates  # noqa: E402

SCHEMA_FILE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "backend", "schema.sql")

# The services. Another one hooks in here: a module with a `Service` class (methods of the
# request handler) and `register(routes)`, added to this list.
SERVICES = [rest, updates, storage, functions, authpage, ai]


class Handler(*(s.Service for s in SERVICES), admin.Service, core.BaseHandler):
    """Answers one connection's requests through the routes of the services."""


def make_routes():
    routes = core.Routes()
    for service in SERVICES:
        service.register(routes)
    return routes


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
        routes = make_routes()
        http_srv = Server(("127.0.0.1", args.port), state, db, "http", Handler, routes)
        http_srv.base_url = "http://127.0.0.1:%d" % http_srv.server_address[1]
        state.http_base = http_srv.base_url
        servers.append(http_srv)
        ca_file = os.path.join(state_dir, "ca.pem")
        if args.https_port is not None:
            testca.ensure_certificates(state_dir)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(state_dir, "server.pem"), os.path.join(state_dir, "server.key"))
            https_srv = Server(("127.0.0.1", args.https_port), state, db, "https", Handler, routes, ctx)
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
