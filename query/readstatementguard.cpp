#include "readstatementguard.h"

#include <plugininterface.h>

#include <QString>
#include <QVector>

namespace PsqlQuery {
namespace {

constexpr int kShortWindow = 10;
constexpr int kLongWindow = 15;

struct RefusedKeyword {
    QLatin1String keyword;
    int window; // characters examined at the start of each part
    QLatin1String warning;
};

const RefusedKeyword kRefusedKeywords[] = {
    { QLatin1String("update"), kShortWindow,
        QLatin1String("A read query cannot contain a UPDATE statement.") },
    { QLatin1String("delete"), kShortWindow,
        QLatin1String("A read query cannot contain a DELETE statement.") },
    { QLatin1String("insert into"), kLongWindow,
        QLatin1String("A read query cannot contain a INSERT statement.") },
    { QLatin1String("drop"), kShortWindow,
        QLatin1String("A read query cannot contain a DROP statement.") },
    { QLatin1String("truncate"), kShortWindow,
        QLatin1String("A read query cannot contain a TRUNCATE statement.") },
};

} // namespace

bool isValidReadStatement(const QString &statement, PluginInterface &host)
{
    bool valid = true;
    const QVector<QStringRef> parts
        = statement.splitRef(QLatin1Char(';'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (const QStringRef &part : parts) {
        // Lower-case each window size once per part, not once per keyword.
        // The windows are cut before lower-casing, as some characters grow.
        const QString shortWindow = part.left(kShortWindow).toString().toLower();
        const QString longWindow = part.left(kLongWindow).toString().toLower();
        for (const RefusedKeyword &refused : kRefusedKeywords) {
            const QString &window = refused.window == kShortWindow ? shortWindow : longWindow;
            if (window.contains(refused.keyword, Qt::CaseSensitive)) {
                host.logWarning(refused.warning);
                valid = false;
                break;
            }
        }
    }
    return valid;
}

} // namespace PsqlQuery
