// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// Converts a PostgreSQL bigint and a JSON object through the functions that
// libpsql.so exports, and prints the item texts, one a line.
#include <sqljsonconversion.h>

#include <QJsonObject>

#include <cstdio>

int main()
{
    const QJsonValue number = SqlJson::postgresValueToJson(QVariant(qlonglong(42)), 20);
    const QJsonValue object = QJsonObject { { QStringLiteral("a"), 1 } };
    for (const QJsonValue &value : { number, object })
        std::printf("%s\n", SqlJson::jsonValueToItemString(value).toUtf8().constData());
    return 0;
}
