// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The row writer's numbers (PsqlJson::TextWriter::appendNumber) against
// Qt's own shortest forms, for doubles of every size, spacing and digit
// count. A program of its own: it needs none of the slower leak checking
// that the JSON comparisons need under AddressSanitizer.
#include "testsupport.h"

#include <sqljson/compactjson.h>

#include <QByteArray>
#include <QLocale>
#include <QVector>

#include <cmath>
#include <cstring>
#include <limits>

class TestNumberText : public QObject {
    Q_OBJECT

private slots:
    void asQtWritesThem();
};

// The number writer against Qt's own shortest forms, which QJsonDocument
// uses: fixed notation for integral values below 2^64, the general form for
// all others, for doubles of every size, spacing and digit count.
void TestNumberText::asQtWritesThem()
{
    quint64 state = 0x2545f4914f6cdd1dULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto qtText = [](double d) {
        const bool integral = std::trunc(d) == d;
        const char format = integral && std::fabs(d) < 18446744073709551616.0 ? 'f' : 'g';
        if (integral && std::fabs(d) < 9007199254740992.0 && !(d == 0.0 && std::signbit(d)))
            return QByteArray::number(qint64(d));
        return QByteArray::number(d, format, QLocale::FloatingPointShortest);
    };
    QVector<double> values { 0.0, -0.0, 1.0, -1.0, 0.1, 0.0001, 0.00012, 1e-5, 1e15, 1e16, 1e17,
        1e19, 1e20, 1e21, 1e22, 9007199254740992.0, 9007199254740993.0, 18446744073709551616.0,
        18446744073709549568.0, std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
        123456789012345680000.0, 1.5e300, 2.5, 1e-300 };
    for (int i = 0; i < 1000000; ++i) {
        const quint64 bits = next();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            values.append(d);
        // Decimals of few digits at every scale, as servers send them.
        const double decimal = double(qint64(next() % 2000000000) - 1000000000)
            * std::pow(10.0, int(next() % 60) - 40);
        values.append(decimal);
        values.append(double(next() >> (next() % 64)));
    }
    int checked = 0;
    for (double d : values) {
        PsqlJson::TextWriter writer;
        writer.appendNumber(d);
        const QString written = writer.take();
        const QByteArray expected = qtText(d);
        if (written != QLatin1String(expected))
            QFAIL(qPrintable(QStringLiteral("%1: wrote %2, Qt writes %3")
                                 .arg(d, 0, 'g', 17)
                                 .arg(written, QString::fromLatin1(expected))));
        ++checked;
    }
    QVERIFY(checked > 2000000);
}

PSQL_TEST_MAIN(TestNumberText)
#include "tst_numbertext.moc"
