#!/usr/bin/python3
"""The reference for SqliteScriptBench: the same statements through Python's sqlite3 module on
the same kind of file (write-ahead logging, synchronous=FULL, temporary tables in memory).
10 runs of 10,000 single-row inserts in one transaction, then 10 runs of 10,000 point selects
by key; prints the mean milliseconds of a run, of the clock and of the process's CPU time (the
figure to hold against the SQLite benchmark's time, which is its process's CPU time). Use
Debian's /usr/bin/python3, whose sqlite3 is the system library the server links."""
import os
import sqlite3
import tempfile
import time

STATEMENTS = 10000
RUNS = 10


def main():
    with tempfile.TemporaryDirectory() as folder:
        db = sqlite3.connect(os.path.join(folder, "bench.db"), isolation_level=None)
        for pragma in ("journal_mode=WAL", "synchronous=full", "temp_store=MEMORY"):
            db.execute("PRAGMA " + pragma)
        db.execute("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)")
        next_key = 0

        def inserts():
            nonlocal next_key
            db.execute("BEGIN")
            for _ in range(STATEMENTS):
                next_key += 1
                db.execute("INSERT INTO t (k, v) VALUES (?, ?)", (next_key, "value %d" % next_key))
            db.execute("COMMIT")

        def selects():
            found = 0
            for key in range(1, STATEMENTS + 1):
                if db.execute("SELECT v FROM t WHERE k = ?", (key,)).fetchone():
                    found += 1
            assert found == STATEMENTS

        for name, body in (("inserts", inserts), ("point selects", selects)):
            start = time.perf_counter()
            cpu_start = time.process_time()
            for _ in range(RUNS):
                body()
            mean_ms = (time.perf_counter() - start) * 1000 / RUNS
            cpu_ms = (time.process_time() - cpu_start) * 1000 / RUNS
            print("python sqlite3 %-13s %8.2f ms per %d statements, CPU %8.2f ms (sqlite %s)"
                  % (name, mean_ms, STATEMENTS, cpu_ms, sqlite3.sqlite_version))


if __name__ == "__main__":
    main()
