// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The console harness of libpsql. This program holds no code of its own: its
// entry point, main, is the one that libpsql.so exports (harness.cpp), so
// running it runs exactly what the library ships.
