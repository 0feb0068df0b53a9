#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 libpsql maintainers
# SPDX-License-Identifier: MIT
# The rows as a Python program would get them as JSON text: psycopg 3
# (Debian's python3-psycopg) fetches all rows of a statement as dictionaries
# and json.dumps writes them compactly, values it has no JSON type for
# (Decimal, datetime) as their str(). A child process of psqlbench, which
# times it side by side with the other contenders.
#
#   psycopg_client.py               serve requests, one JSON object a line on
#                                   standard input, one answer a line on output
#   psycopg_client.py --memory SQL  one run in this fresh process: prints
#                                   "memory <peak bytes> <text UTF-8 bytes>"
#
# A request {"statements": [...], "reps": N} runs every statement N times and
# answers {"seconds": <time of the whole request>, "rows": <rows of the last
# statement>, "columns": <members of its first row>, "bytes": <its UTF-8 size>}.
# The server comes from the PSQL_TEST_* variables of scripts/with-postgres.
import json
import os
import sys
import time

import psycopg
from psycopg.rows import dict_row


def connect():
    return psycopg.connect(
        host=os.environ["PSQL_TEST_HOST"],
        port=os.environ["PSQL_TEST_PORT"],
        dbname=os.environ["PSQL_TEST_DATABASE"],
        user=os.environ["PSQL_TEST_USER"],
        password=os.environ["PSQL_TEST_PASSWORD"],
        # Each statement on its own, as the plugin and libpq run them; the
        # default would keep a transaction open from the first one on.
        autocommit=True,
        row_factory=dict_row,
    )


def read_text(cursor, statement):
    cursor.execute(statement)
    rows = cursor.fetchall()
    return rows, json.dumps(rows, default=str, ensure_ascii=False, separators=(",", ":"))


def status_bytes(key):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def memory(statement):
    with connect() as connection, connection.cursor() as cursor:
        read_text(cursor, "SELECT 1 AS warm")
        before = status_bytes("VmRSS")
        # Writing 5 to clear_refs starts a new peak (VmHWM) from the current size.
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        rows, text = read_text(cursor, statement)
        peak = status_bytes("VmHWM") - before
        print("memory %d %d" % (peak, len(text.encode("utf-8"))), flush=True)


def serve():
    with connect() as connection, connection.cursor() as cursor:
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            request = json.loads(line)
            statements = request["statements"]
            rows, text = [], ""
            start = time.perf_counter()
            for _ in range(request["reps"]):
                for statement in statements:
                    rows, text = read_text(cursor, statement)
            seconds = time.perf_counter() - start
            answer = {
                "seconds": seconds,
                "rows": len(rows),
                "columns": len(rows[0]) if rows else 0,
                "bytes": len(text.encode("utf-8")),
            }
            print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--memory":
        memory(sys.argv[2])
    else:
        serve()
