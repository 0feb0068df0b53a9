-- SPDX-FileCopyrightText: 2026 libpsql maintainers
-- SPDX-License-Identifier: MIT

-- The sample schema of scripts/demo: one production line's status and
-- events, and the table that the console entry reads. Running it again
-- starts afresh.
DROP TABLE IF EXISTS QORTable, line_status, line_events;

CREATE TABLE QORTable (
    Column_1 integer PRIMARY KEY,
    Column_2 text NOT NULL
);
INSERT INTO QORTable VALUES (1, 'Hello from PostgreSQL');

CREATE TABLE line_status (
    line text PRIMARY KEY,
    speed numeric(6, 2) NOT NULL,
    running boolean NOT NULL,
    batch bigint NOT NULL
);
INSERT INTO line_status VALUES ('L1', 12.50, true, 4711);

CREATE TABLE line_events (
    id serial PRIMARY KEY,
    line text NOT NULL,
    message text NOT NULL
);
INSERT INTO line_events (line, message) VALUES ('L1', 'started'), ('L1', 'speed set to 12.50');
