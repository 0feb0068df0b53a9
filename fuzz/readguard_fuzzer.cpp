// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Arbitrary UTF-8 text through the read-statement guard.
//
// The guard must answer exactly as its rule says: split at every ";" (empty
// parts kept), and refuse a part when its first 10 characters, lower-cased,
// hold "update", "delete", "drop" or "truncate", or its first 15 hold
// "insert into". Each refused part logs exactly one warning, and the answer
// is false exactly when some part was refused. The rule is restated here on
// plain QString calls, independently of the plugin's own code.
#include <query/readstatementguard.h>

#include <plugininterface.h>
#include <qorhostcontrol.h>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

int warnings = 0;

int refusedParts(const QString &statement)
{
    int refused = 0;
    for (const QString &part : statement.split(QLatin1Char(';'), Qt::KeepEmptyParts)) {
        const QString shortWindow = part.mid(0, 10).toLower();
        const QString longWindow = part.mid(0, 15).toLower();
        if (shortWindow.contains(QLatin1String("update"))
            || shortWindow.contains(QLatin1String("delete"))
            || longWindow.contains(QLatin1String("insert into"))
            || shortWindow.contains(QLatin1String("drop"))
            || shortWindow.contains(QLatin1String("truncate")))
            ++refused;
    }
    return refused;
}

PluginInterface *host = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Millions of warnings: neither printed nor kept, only counted.
    QorHost::setLogEcho(false);
    QorHost::setLogKeep(false);
    QorHost::setLogSink([](const QorHost::LogLine &line) {
        if (line.level == QorHost::LogLevel::Warning)
            ++warnings;
    });
    host = new PluginInterface;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString statement = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    warnings = 0;
    const bool valid = PsqlQuery::isValidReadStatement(statement, *host);
    const int expected = refusedParts(statement);
    if (valid != (expected == 0) || warnings != expected) {
        std::fprintf(stderr,
            "guard answered %d with %d warnings, rule says %d refused parts: [%s]\n", int(valid),
            warnings, expected, statement.toUtf8().constData());
        std::abort();
    }
    return 0;
}
