"""A private PostgreSQL server in a temporary folder, listening only on a Unix socket there.

initdb and postgres refuse to run as root: when this program runs as root the folder is
handed to the `postgres` user and both run as that user.
"""

import ctypes
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin"
SUPERUSER = "kavro"
DBNAME = "kavro"


def _pdeathsig():
    # The server goes down with this program even when it is killed hard.
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGQUIT)
    except OSError:
        pass


class PgServer:
    def __init__(self, log):
        self.log = log
        self.tmp = None
        self.proc = None
        self.as_user = None

    @property
    def socket_dir(self):
        return os.path.join(self.tmp, "socket")

    @property
    def data_dir(self):
        return os.path.join(self.tmp, "data")

    def _run_as(self, argv, **kw):
        if self.as_user is not None:
            argv = ["runuser", "-u", self.as_user.pw_name, "--"] + argv
        return subprocess.run(argv, cwd=self.tmp, **kw)

    @staticmethod
    def sweep_stale(max_age=600):
        """Removes folders of servers whose owner was killed hard (the server itself went down
        with it): old enough, and no live postmaster in them."""
        import glob
        for d in glob.glob(os.path.join(tempfile.gettempdir(), "kavro-pg-*")):
            try:
                if time.time() - os.stat(d).st_mtime < max_age:
                    continue
                pid_file = os.path.join(d, "data", "postmaster.pid")
                if os.path.exists(pid_file):
                    with open(pid_file) as f:
                        pid = int(f.readline().strip() or "0")
                    if pid > 0 and os.path.exists("/proc/%d" % pid):
                        continue
                shutil.rmtree(d, ignore_errors=True)
            except (OSError, ValueError):
                continue

    def start(self):
        self.sweep_stale()
        for tool in ("initdb", "postgres"):
            if not os.access(os.path.join(PG_BIN, tool), os.X_OK):
                raise RuntimeError("PostgreSQL 15 not found in %s (install the package postgresql)" % PG_BIN)
        # A short path: the socket path must fit in 107 bytes.
        self.tmp = tempfile.mkdtemp(prefix="kavro-pg-")
        os.makedirs(self.socket_dir)
        if os.geteuid() == 0:
            self.as_user = pwd.getpwnam("postgres")
            for p in (self.tmp, self.socket_dir):
                os.chown(p, self.as_user.pw_uid, self.as_user.pw_gid)
        r = self._run_as([os.path.join(PG_BIN, "initdb"), "--auth=trust", "--username=" + SUPERUSER,
                          "--encoding=UTF8", "--locale=C.UTF-8", "--no-sync", "-D", self.data_dir],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise RuntimeError("initdb failed:\n" + r.stdout.decode("utf-8", "replace"))
        argv = [os.path.join(PG_BIN, "postgres"), "-D", self.data_dir,
                "-c", "listen_addresses=", "-c", "unix_socket_directories=" + self.socket_dir,
                "-c", "max_connections=60", "-c", "fsync=off", "-c", "synchronous_commit=off",
                "-c", "full_page_writes=off", "-c", "timezone=UTC", "-c", "log_min_messages=warning",
                "-c", "shared_buffers=32MB"]
        kw = {}
        if self.as_user is not None:
            kw = {"user": self.as_user.pw_uid, "group": self.as_user.pw_gid, "extra_groups": []}
        self.logfile = open(os.path.join(self.tmp, "postgres.log"), "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.logfile,
                                     stderr=subprocess.STDOUT, preexec_fn=_pdeathsig, cwd=self.tmp,
                                     **kw)
        deadline = time.time() + 60
        sock = os.path.join(self.socket_dir, ".s.PGSQL.5432")
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("postgres ended at start:\n" + self.read_log())
            if os.path.exists(sock):
                r = subprocess.run([os.path.join(PG_BIN, "pg_isready"), "-q", "-h", self.socket_dir,
                                    "-U", SUPERUSER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if r.returncode == 0:
                    break
            time.sleep(0.1)
        else:
            raise RuntimeError("postgres did not become ready:\n" + self.read_log())
        import psycopg2
        conn = psycopg2.connect(host=self.socket_dir, user=SUPERUSER, dbname="postgres")
        conn.autocommit = True
        with conn.cursor() as cur:
            cur.execute("CREATE DATABASE " + DBNAME)
        conn.close()

    def read_log(self):
        try:
            with open(os.path.join(self.tmp, "postgres.log"), "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def dsn(self):
        return {"host": self.socket_dir, "user": SUPERUSER, "dbname": DBNAME}

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGQUIT)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        self.proc = None
        if self.tmp is not None:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
