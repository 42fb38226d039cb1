"""The serverless functions: the sign-in code exchange and the upload URLs (a function key
in the query), and the backend's question-answering function (scripted answers)."""

import copy
import json
import secrets
import uuid
from urllib.parse import parse_qsl, quote

DEFAULT_QA_ANSWER = {"answer": "本地问答服务的默认回答。", "sources": []}


class Service:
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


def register(routes):
    routes.exact("/api/oauthexchange", lambda h, path, query, body, mods: h.oauth_exchange(query, body))
    routes.exact("/api/getUploadUrl", lambda h, path, query, body, mods: h.get_upload_url(query, body))
    routes.exact("/functions/v1/qa-proxy", lambda h, path, query, body, mods: h.qa_proxy(body))
