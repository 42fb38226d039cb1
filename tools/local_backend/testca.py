"""Test certificates, made with the openssl command line tool:
ca.pem (the test CA), server.pem + server.key (for "localhost" and 127.0.0.1, signed by it),
other-ca.pem (an unrelated CA, for clients that must reject the server).
Kept in the state folder and made again only when missing or expiring soon."""

import os
import subprocess


def _openssl(*args, cwd):
    r = subprocess.run(["openssl"] + list(args), cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stdout.decode("utf-8", "replace")))


def _valid_for_a_day(path, cwd):
    if not os.path.exists(path):
        return False
    r = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-checkend", "86400"], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def _make_ca(d, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", name + ".key", "-out", name + ".pem", "-days", "3650", "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    os.chmod(os.path.join(d, name + ".key"), 0o600)


def ensure_certificates(d):
    os.makedirs(d, exist_ok=True)
    names = ["ca.pem", "ca.key", "server.pem", "server.key", "other-ca.pem"]
    if all(os.path.exists(os.path.join(d, n)) for n in names) and \
            _valid_for_a_day(os.path.join(d, "server.pem"), d) and \
            _valid_for_a_day(os.path.join(d, "ca.pem"), d):
        return
    _make_ca(d, "ca", "/CN=kavro local test CA")
    _make_ca(d, "other-ca", "/CN=kavro unrelated test CA")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=d)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "825", "-extfile", "server.ext", cwd=d)
    os.chmod(os.path.join(d, "server.key"), 0o600)
    for leftover in ("server.csr", "server.ext", "ca.srl"):
        try:
            os.remove(os.path.join(d, leftover))
        except OSError:
            pass
