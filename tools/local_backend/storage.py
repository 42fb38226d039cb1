"""Public storage objects (the update feed) and the blob store that takes signed-URL PUTs."""

import secrets
from urllib.parse import parse_qsl, unquote


class Service:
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


def register(routes):
    routes.prefix("/storage/v1/object/public/", lambda h, rest, query, body, mods: h.storage_get(rest))
    routes.prefix("/blob/", lambda h, rest, query, body, mods: h.blob_put(rest, query, body))
