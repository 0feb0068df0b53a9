-- SPDX-FileCopyrightText: 2026 libpsql maintainers
-- SPDX-License-Identifier: MIT

-- Written once through the write item 2_WRITE before the first read cycle.
INSERT INTO line_events (line, message) VALUES ('L1', 'speed set to 13.25');
UPDATE line_status SET speed = 13.25 WHERE line = 'L1';
