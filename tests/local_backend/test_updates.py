"""The local backend's update feed: what it publishes verifies with Debian's minisign, a
tampered package does not, and a withdrawn release is gone.
Run by CTest against the fixture (KAVRO_TEST_BACKEND_STATE names its state file)."""

import json
import os
import subprocess
import tempfile
import unittest
import urllib.request
from urllib.parse import urlsplit

from test_local_backend import admin, call

FEED = "/storage/v1/object/public/kavro-updates/latest.json"
MINISIGN = "/usr/bin/minisign"


def get(url_or_path):
    path = urlsplit(url_or_path).path if "://" in url_or_path else url_or_path
    status, headers, raw = call("GET", path, key=False)
    return status, headers, raw


class UpdateFeed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kavro-updates-test-")
        d = cls.tmp.name
        cls.pub, cls.key = os.path.join(d, "k.pub"), os.path.join(d, "k.key")
        subprocess.run([MINISIGN, "-G", "-f", "-W", "-p", cls.pub, "-s", cls.key], check=True,
                       capture_output=True)
        cls.package = os.path.join(d, "package")
        with open(cls.package, "wb") as f:
            f.write(os.urandom(300000))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def tearDown(self):
        admin("DELETE", "updates")

    def verifies(self, data, signature):
        d = self.tmp.name
        with open(os.path.join(d, "got"), "wb") as f:
            f.write(data)
        with open(os.path.join(d, "got.minisig"), "w") as f:
            f.write(signature)
        r = subprocess.run([MINISIGN, "-V", "-p", self.pub, "-m", os.path.join(d, "got"), "-x",
                            os.path.join(d, "got.minisig")], capture_output=True)
        return r.returncode == 0

    def test_withdrawn_release_is_gone(self):
        admin("POST", "updates", {"version": "0.3.0", "secret_key": self.key, "package_path": self.package})
        url = json.loads(get(FEED)[2])["platforms"]["linux-x86_64"]["url"]
        admin("DELETE", "updates")
        self.assertEqual(get(FEED)[0], 404)
        self.assertEqual(get(url)[0], 404)

    def test_published_release_and_tampered_package(self):
        with open(self.package, "rb") as f:
            original = f.read()
        for tamper, legacy in ((False, False), (False, True), (True, False)):
            with self.subTest(tamper=tamper, legacy=legacy):
                admin("POST", "updates", {"version": "0.3.0", "secret_key": self.key, "notes": "新版本",
                                          "package_path": self.package, "tamper": tamper,
                                          "legacy": legacy})
                status, _, raw = get(FEED)
                self.assertEqual(status, 200)
                manifest = json.loads(raw)
                self.assertEqual(manifest["version"], "0.3.0")
                self.assertEqual(manifest["notes"], "新版本")
                entry = manifest["platforms"]["linux-x86_64"]
                self.assertEqual(len(entry["signature"].splitlines()), 4)
                status, headers, data = get(entry["url"])
                self.assertEqual(status, 200)
                self.assertEqual(int(headers["content-length"]), len(original))
                self.assertEqual(data == original, not tamper)
                self.assertEqual(self.verifies(data, entry["signature"]), not tamper)

    def test_bad_publish_calls(self):
        for body in ({}, {"version": "0.3.0", "secret_key": self.key},
                     {"version": "0.3.0", "secret_key": "/nonexistent", "package_path": self.package},
                     {"version": "0.3.0", "secret_key": self.key, "package_path": "/nonexistent"}):
            with self.subTest(body=body):
                status, _, _ = call("POST", "/__admin/updates", body, key=False)
                self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
