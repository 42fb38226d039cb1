"""The update feed of the local backend: one published release, signed at publish time.

  GET  /storage/v1/object/public/kavro-updates/latest.json   the release manifest
  GET  /storage/v1/object/public/kavro-updates/<package>     the package (optionally paced)
  POST /__admin/updates      publish: {version, secret_key, package_path | package_base64,
                             notes?, pub_date?, platform? ("linux-x86_64"), trusted_comment?,
                             legacy? (minisign's legacy form), tamper? (serve the package with
                             one byte changed after signing), chunk_size?, chunk_pause_ms?}
                             -> the manifest
  DELETE /__admin/updates    withdraw it

The package is signed with Debian's minisign and the secret key file named in the call (made
without a password). Without a published release the bucket is ordinary public storage
(latest.json is 404 unless placed as a storage object).
"""

import base64
import datetime
import json
import os
import subprocess
import tempfile
import threading
import time

BUCKET = "kavro-updates"
PREFIX = "/storage/v1/object/public/%s/" % BUCKET
MANIFEST = "latest.json"
MINISIGN = "/usr/bin/minisign"


class AdminError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def sign(data, secret_key, trusted_comment, legacy):
    """The text of minisign's signature file for `data`."""
    with tempfile.TemporaryDirectory(prefix="kavro-update-sign-") as tmp:
        package = os.path.join(tmp, "package")
        sig = os.path.join(tmp, "package.minisig")
        with open(package, "wb") as f:
            f.write(data)
        argv = [MINISIGN, "-S", "-s", secret_key, "-m", package, "-x", sig, "-t", trusted_comment]
        if legacy:
            argv.insert(2, "-l")
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if r.returncode != 0:
            raise AdminError(400, "minisign could not sign: %s" % r.stderr.decode("utf-8", "replace").strip())
        with open(sig, encoding="utf-8") as f:
            return f.read()


class Updates:
    def __init__(self):
        self.lock = threading.Lock()
        self.release = None  # {"manifest": bytes, "name": str, "data": bytes, "chunk_size", "pause"}

    def publish(self, req, base_url):
        if not isinstance(req, dict) or not isinstance(req.get("version"), str) \
                or not isinstance(req.get("secret_key"), str):
            raise AdminError(400, "expected {version, secret_key, package_path | package_base64, ...}")
        if isinstance(req.get("package_path"), str):
            with open(req["package_path"], "rb") as f:
                data = f.read()
        elif isinstance(req.get("package_base64"), str):
            data = base64.b64decode(req["package_base64"])
        else:
            raise AdminError(400, "expected package_path or package_base64")
        version = req["version"]
        platform = req.get("platform", "linux-x86_64")
        comment = req.get("trusted_comment", "kavro %s %s" % (version, platform))
        signature = sign(data, req["secret_key"], comment, bool(req.get("legacy")))
        if req.get("tamper"):
            at = len(data) // 2
            data = data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]
        name = "kavro-%s-%s" % (version, platform)
        manifest = {
            "version": version,
            "notes": req.get("notes", ""),
            "pub_date": req.get("pub_date") or datetime.datetime.now(datetime.timezone.utc)
            .strftime("%Y-%m-%dT%H:%M:%SZ"),
            "platforms": {platform: {"url": base_url + PREFIX + name, "signature": signature}},
        }
        with self.lock:
            self.release = {
                "manifest": json.dumps(manifest, ensure_ascii=False).encode("utf-8"),
                "name": name,
                "data": data,
                "chunk_size": max(1, int(req.get("chunk_size", 64 * 1024))),
                "pause": max(0, int(req.get("chunk_pause_ms", 0))) / 1000.0,
            }
        return manifest

    def withdraw(self):
        with self.lock:
            self.release = None


def serve(handler, updates, path):
    """Answers the feed's paths; False for any other path (and for other objects of the bucket,
    which the ordinary storage answers)."""
    if not path.startswith(PREFIX) or handler.command not in ("GET", "HEAD"):
        return False
    name = path[len(PREFIX):]
    with updates.lock:
        release = updates.release
    if release is None:
        return False
    if name == MANIFEST:
        handler.send(200, release["manifest"])
        return True
    if name != release["name"]:
        return False
    data = release["data"]
    handler.set_entry("status", 200)
    try:
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        if handler.command == "GET":
            step = release["chunk_size"]
            for at in range(0, len(data), step):
                handler.wfile.write(data[at:at + step])
                handler.wfile.flush()
                if release["pause"] and at + step < len(data):
                    time.sleep(release["pause"])
    except OSError:
        handler.mark_aborted()
        handler.close_connection = True
    return True


def admin(handler, updates, method, body, base_url):
    """POST publishes, DELETE withdraws."""
    try:
        if method == "POST":
            try:
                req = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                raise AdminError(400, "body is not JSON: %s" % e)
            return handler.send_json(200, updates.publish(req, base_url))
        if method == "DELETE":
            updates.withdraw()
            return handler.send_json(200, {"ok": True})
        raise AdminError(405, "use POST or DELETE")
    except AdminError as e:
        return handler.send_json(e.status, {"message": e.message})
    except OSError as e:
        return handler.send_json(400, {"message": "cannot read the package: %s" % e})


class Service:
    def update_feed(self, rest):
        """The feed's objects while a release is published; the bucket's other objects (and all
        of them while none is) as ordinary storage."""
        if not serve(self, self.server.state.updates, PREFIX + rest):
            self.storage_get(BUCKET + "/" + rest)


def register(routes):
    routes.prefix(PREFIX, lambda h, rest, query, body, mods: h.update_feed(rest))
