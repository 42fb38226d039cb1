"""An OpenAI-compatible endpoint (model list and chat completions) with scripted replies."""

import json
import secrets
import time

DEFAULT_AI_CONTENT = "OK"


class Service:
    def ai(self, path, body):
        state = self.server.state
        auth = self.headers.get("Authorization") or ""
        # As a real endpoint: no key, or a key of blanks only, is no key.
        if not auth.startswith("Bearer ") or not auth[len("Bearer "):].strip():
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


def register(routes):
    for path in ("/v1/models", "/v1/chat/completions"):
        routes.exact(path, lambda h, path, query, body, mods: h.ai(path, body))
