"""The local backend's database pool, on a private PostgreSQL of its own (no fixture needed)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "local_backend"))

import psycopg2  # noqa: E402

from core import Database  # noqa: E402
from pgserver import PgServer  # noqa: E402


def backend_pid(conn):
    with conn.cursor() as cur:
        cur.execute("SELECT pg_backend_pid()")
        return cur.fetchone()[0]


class Pool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = PgServer(log=sys.stderr)
        cls.pg.start()
        cls.db = Database(cls.pg.dsn(), size=3)

    @classmethod
    def tearDownClass(cls):
        cls.db.close()
        cls.pg.stop()

    def take_at_once(self, n):
        """Backend pids of n connections held at the same time."""
        def nested(k):
            if k == 0:
                return set()
            with self.db.connection() as conn:
                return {backend_pid(conn)} | nested(k - 1)
        return nested(n)

    def test_connections_held_at_once_are_kept_for_later_requests(self):
        first = self.take_at_once(3)
        self.assertEqual(len(first), 3)
        # A request that had to open a connection again would pay a server process start.
        self.assertEqual(self.take_at_once(3), first)

    def test_a_connection_left_in_a_failed_transaction_comes_back_clean(self):
        with self.db.connection() as conn:
            pid = backend_pid(conn)
            with conn.cursor() as cur:
                with self.assertRaises(psycopg2.Error):
                    cur.execute("SELECT 1/0")
        with self.db.connection() as conn:
            self.assertEqual(backend_pid(conn), pid)
            with conn.cursor() as cur:
                cur.execute("SELECT 1")
                self.assertEqual(cur.fetchone()[0], 1)

    def test_a_closed_connection_is_not_handed_out_again(self):
        with self.db.connection() as conn:
            pid = backend_pid(conn)
            conn.close()
        with self.db.connection() as conn:
            self.assertNotEqual(backend_pid(conn), pid)


if __name__ == "__main__":
    unittest.main()
