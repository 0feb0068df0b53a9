// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The log forms of database names, addresses and open errors, without a
// server: which stretches of a value are hidden and how they are shown, and
// where an error text repeats the hidden values of both. The texts are the
// ones that libpq and the server were seen to write; tst_connection checks
// the same against the real server.
#include "testsupport.h"

#include <connection/logsanitizer.h>

using namespace PsqlConnection;

namespace {

const QLatin1String kFailed("connection to server at \"127.0.0.1\", port 5432 failed: ");
const QLatin1String kUnableToConnect("\nQPSQL: Unable to connect");

QString missingDatabase(const QString &shownName)
{
    return kFailed + QStringLiteral("FATAL:  database \"") + shownName
        + QStringLiteral("\" does not exist") + kUnableToConnect;
}

QString unknownHost(const QString &shownHost)
{
    return QStringLiteral("could not translate host name \"") + shownHost
        + QStringLiteral("\" to address: Name or service not known\n");
}

} // namespace

class TestLogSanitizer : public QObject {
    Q_OBJECT

private slots:
    void connectionText_data();
    void connectionText();
    void openErrorText_data();
    void openErrorText();
    void statementText_data();
    void statementText();
    void statementErrorText_data();
    void statementErrorText();
};

void TestLogSanitizer::connectionText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("nothing hidden") << "qortestdb"
                                    << "qortestdb";
    QTest::newRow("PWD part") << "nodb;PWD=s3cret;user=u"
                              << "nodb;PWD=<redacted>;user=u";
    QTest::newRow("keyword form after the name") << "dbname=postgres password=S3CRET"
                                                 << "dbname=postgres password=<redacted>";
    QTest::newRow("keyword form alone") << "password=S3CRET"
                                        << "password=<redacted>";
    QTest::newRow("keyword in capitals") << "nodb PASSWORD=S3CRET user=u"
                                         << "nodb PASSWORD=<redacted> user=u";
    QTest::newRow("keyword in mixed case") << "nodb PassWord=S3CRET"
                                           << "nodb PassWord=<redacted>";
    QTest::newRow("blanks around =") << "nodb password =  S3CRET user=u"
                                     << "nodb password=<redacted> user=u";
    QTest::newRow("tabs and line breaks are blanks") << "nodb\tpassword\t=\nS3CRET\nuser=u"
                                                     << "nodb\tpassword=<redacted>\nuser=u";
    QTest::newRow("quoted value with blanks") << "nodb password='S3 CR ET' user=u"
                                              << "nodb password=<redacted> user=u";
    QTest::newRow("quoted value, blanks around =") << "nodb password = 'S3 CRET' user=u"
                                                   << "nodb password=<redacted> user=u";
    QTest::newRow("escaped quote inside quotes") << "nodb password='S3\\'CR ET' user=u"
                                                 << "nodb password=<redacted> user=u";
    QTest::newRow("escaped backslash before the closing quote") << "nodb password='S3\\\\' u"
                                                                << "nodb password=<redacted> u";
    QTest::newRow("unterminated quotes hide the rest") << "nodb password='S3 CRET;user=u"
                                                       << "nodb password=<redacted>";
    QTest::newRow("quoted value holding ;") << "nodb;Password='S3;CRET';user=u"
                                            << "nodb;Password=<redacted>;user=u";
    // Read as ';'-parts, the PWD part runs to the end.
    QTest::newRow("quoted value holding a PWD part") << "nodb password='S3;PWD=x' user=u"
                                                     << "nodb password=<redacted>";
    QTest::newRow("Password part after an open quote") << "x password=';Password=S3'CR ET"
                                                       << "x password=<redacted>";
    QTest::newRow("escaped blank in a bare value") << "nodb password=S3\\ CRET user=u"
                                                   << "nodb password=<redacted> user=u";
    // libpq reads a database name that holds '=' as a connection string, in
    // which a ';' is part of the value.
    QTest::newRow("bare value runs over ;") << "nodb password=S3;CRET user=u"
                                            << "nodb password=<redacted> user=u";
    QTest::newRow("bare value at the start runs over ;") << "password=S3;CRET"
                                                         << "password=<redacted>";
    QTest::newRow("bare value of a ;-part ends at ;") << "nodb;password=S3CRET;user=u"
                                                      << "nodb;password=<redacted>;user=u";
    QTest::newRow("empty value at the end") << "nodb password="
                                            << "nodb password=<redacted>";
    QTest::newRow("blank value takes the next word") << "nodb password= S3CRET"
                                                     << "nodb password=<redacted>";
    QTest::newRow("two keyword forms") << "x password=a1 y password='b 2' z"
                                       << "x password=<redacted> y password=<redacted> z";
    QTest::newRow("part led by the key hidden whole") << "password=a1 x;y"
                                                      << "password=<redacted>;y";
    QTest::newRow("address with ; part") << "127.0.0.1;password=S3CRET"
                                         << "127.0.0.1;password=<redacted>";
    QTest::newRow("address with blank") << "127.0.0.1 password=S3CRET"
                                        << "127.0.0.1 password=<redacted>";
    QTest::newRow("address list") << "127.0.0.1,password=S3CRET"
                                  << "127.0.0.1,password=<redacted>";
    QTest::newRow("keyword after a letter outside ASCII") << "\u00e9password=S3CRET"
                                                          << "\u00e9password=<redacted>";
    QTest::newRow("keyword inside a word kept") << "nodb xpassword=a my_password=b"
                                                << "nodb xpassword=a my_password=b";
    QTest::newRow("longer key kept") << "nodb passwords=a password_x=b"
                                     << "nodb passwords=a password_x=b";
    QTest::newRow("keyword without = kept") << "nodb password S3CRET"
                                            << "nodb password S3CRET";
    QTest::newRow("pwd is no keyword form") << "nodb pwd=a"
                                            << "nodb pwd=a";
    QTest::newRow("password as a value kept") << "user=password dbname=password"
                                              << "user=password dbname=password";
    QTest::newRow("other keywords kept") << "host=db.example port=5432 passfile=/p sslmode=require"
                                         << "host=db.example port=5432 passfile=/p sslmode=require";
    QTest::newRow("empty text") << ""
                                << "";

    // The ';'-parts hidden before libpq's forms were: unchanged.
    QTest::newRow("Password part") << "nodb;Password=s3cret"
                                   << "nodb;Password=<redacted>";
    QTest::newRow("part key in any case, blanks around it") << " pWd =spaced;x"
                                                            << "pWd=<redacted>;x";
    QTest::newRow("part key without value") << "dbname;PWD"
                                            << "dbname;PWD=<redacted>";
    QTest::newRow("part values holding =") << "PWD=a=b=c;PASSWORD=x;y"
                                           << "PWD=<redacted>;PASSWORD=<redacted>;y";
    QTest::newRow("part value with blanks") << "nodb;Password = a b c;u"
                                            << "nodb;Password=<redacted>;u";
    QTest::newRow("empty parts kept") << ";nodb;;pAsSwOrD=x;"
                                      << ";nodb;;pAsSwOrD=<redacted>;";
    QTest::newRow("extended part keys kept") << "nodb;PWD2=a;Passwd=b;xPWD=c"
                                             << "nodb;PWD2=a;Passwd=b;xPWD=c";
    QTest::newRow("blanks kept where nothing is hidden") << " nodb ; user = u "
                                                         << " nodb ; user = u ";

    // libpq's other secret keyword.
    QTest::newRow("sslpassword") << "nodb sslpassword=S3CRET sslmode=require"
                                 << "nodb sslpassword=<redacted> sslmode=require";
    QTest::newRow("sslpassword in capitals, quoted") << "nodb SSLPassword = 'S3 CRET' x"
                                                     << "nodb SSLPassword=<redacted> x";
    QTest::newRow("sslpassword inside a word kept") << "nodb my_sslpassword=a"
                                                    << "nodb my_sslpassword=a";

    // Hostile values: each hides at least what libpq would read as the
    // password.
    QTest::newRow("backslash at the end") << "nodb password=S3\\"
                                          << "nodb password=<redacted>";
    QTest::newRow("escaped closing quote hides the rest") << "nodb password='S3\\' user=u"
                                                          << "nodb password=<redacted>";
    QTest::newRow("blanks that libpq knows") << "nodb\vpassword\f=\rS3CRET\vuser=u"
                                             << "nodb\vpassword=<redacted>\vuser=u";
    QTest::newRow("value cut short by an earlier quote") << "n password='x password='S3 CRET' z"
                                                         << "n password=<redacted> z";
    QTest::newRow("quoted value inside a bare one") << "n password=-password='S3 CRET' z"
                                                    << "n password=<redacted> z";
    QTest::newRow("keyword after a lone surrogate") << QString(QChar(0xd800))
            + "password=S3CRET" << QString(QChar(0xd800)) + "password=<redacted>";
    QTest::newRow("keyword after punctuation") << "nodb my.password=S3CRET"
                                               << "nodb my.password=<redacted>";

    // The password of a URI, wherever it stands.
    QTest::newRow("URI") << "postgresql://qortest:S3CRET@127.0.0.1:5432/qortestdb"
                         << "postgresql://qortest:<redacted>@127.0.0.1:5432/qortestdb";
    QTest::newRow("short scheme") << "postgres://u:S3CRET@h/db"
                                  << "postgres://u:<redacted>@h/db";
    QTest::newRow("scheme in capitals") << "PostgreSQL://u:S3CRET@h"
                                        << "PostgreSQL://u:<redacted>@h";
    QTest::newRow("URI without user") << "postgresql://:S3CRET@h"
                                      << "postgresql://:<redacted>@h";
    QTest::newRow("URI with empty password") << "postgresql://u:@h"
                                             << "postgresql://u:<redacted>@h";
    QTest::newRow("%-encoded password") << "postgresql://u:S%33CR%40ET@h"
                                        << "postgresql://u:<redacted>@h";
    QTest::newRow("password with raw @ and :") << "postgresql://u:S3@CR:ET@h/db"
                                               << "postgresql://u:<redacted>@h/db";
    QTest::newRow("password with raw / and ?") << "postgresql://u:S3/C?RET@h/db"
                                               << "postgresql://u:<redacted>@h/db";
    QTest::newRow("user name with a raw @") << "postgresql://me@corp:S3CRET@h/db"
                                            << "postgresql://me@corp:<redacted>@h/db";
    QTest::newRow("password with ;") << "postgresql://u:S3;CRET@h;x=y"
                                     << "postgresql://u:<redacted>@h;x=y";
    QTest::newRow("password of a host list") << "postgresql://u:S3CRET@h1:5432,h2:5433/db"
                                             << "postgresql://u:<redacted>@h1:5432,h2:5433/db";
    QTest::newRow("password parameter of a URI") << "postgresql://h/db?password=S3CRET"
                                                 << "postgresql://h/db?password=<redacted>";
    // Its value runs to a blank: a raw '&' may be part of it.
    QTest::newRow("both passwords of a URI")
        << "postgresql://u:S3CRET@h/db?password=S4CRET&sslmode=require x"
        << "postgresql://u:<redacted>@h/db?password=<redacted> x";
    QTest::newRow("URI after a blank ends at a blank") << "nodb postgresql://u:S3CRET@h x@y"
                                                       << "nodb postgresql://u:<redacted>@h x@y";
    QTest::newRow("URI as a ; part") << "nodb;postgresql://u:S3CRET@h;PWD=S4CRET"
                                     << "nodb;postgresql://u:<redacted>@h;PWD=<redacted>";
    QTest::newRow("user alone kept") << "postgresql://qortest@127.0.0.1:5432/qortestdb"
                                     << "postgresql://qortest@127.0.0.1:5432/qortestdb";
    QTest::newRow("port kept") << "postgresql://127.0.0.1:5432/qortestdb?sslmode=require"
                               << "postgresql://127.0.0.1:5432/qortestdb?sslmode=require";
    QTest::newRow("IPv6 host kept") << "postgresql://[::1]:5432/db"
                                    << "postgresql://[::1]:5432/db";
    QTest::newRow("no user info: host and port kept") << "postgresql://u:S3CRET"
                                                      << "postgresql://u:S3CRET";
    QTest::newRow("other schemes kept") << "http://u:p@h/"
                                        << "http://u:p@h/";
}

void TestLogSanitizer::connectionText()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(sanitizeConnectionStringForLogging(text), shown);
}

void TestLogSanitizer::openErrorText_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("databaseName");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QString>("shown");

    const QString plain = missingDatabase(QStringLiteral("qortestdb"));
    QTest::newRow("nothing hidden") << plain << "qortestdb"
                                    << "127.0.0.1" << plain;
    QTest::newRow("keyword form in the database name")
        << missingDatabase(QStringLiteral("dbname=postgres password=S3CRET"))
        << "dbname=postgres password=S3CRET"
        << "127.0.0.1" << missingDatabase(QStringLiteral("dbname=postgres password=<redacted>"));
    QTest::newRow("quoted value in the database name")
        << missingDatabase(QStringLiteral("nodb password = 'S3 CR\\'ET'"))
        << "nodb password = 'S3 CR\\'ET'"
        << "127.0.0.1" << missingDatabase(QStringLiteral("nodb password=<redacted>"));

    // The server repeats the first 63 bytes only: the quotes are left open.
    const QString longValue = QString(70, QLatin1Char('x'));
    const QString longName = QStringLiteral("nodb password='") + longValue + QLatin1Char('\'');
    QTest::newRow("database name cut inside quotes")
        << missingDatabase(longName.left(63)) << longName << "127.0.0.1"
        << missingDatabase(QStringLiteral("nodb password=<redacted>"));
    // Cut inside a two-byte character, which the error shows as U+FFFD.
    const QString wideName = QStringLiteral("nodb password=") + QString(40, QChar(0xe9));
    const QString wideCut
        = QString::fromUtf8(wideName.toUtf8().left(63)); // ends in the replacement character
    QTest::newRow("database name cut inside a character")
        << missingDatabase(wideCut) << wideName << "127.0.0.1"
        << missingDatabase(QStringLiteral("nodb password=<redacted>"));

    QTest::newRow("address with ; part")
        << unknownHost(QStringLiteral("127.0.0.1;password=S3CRET")) + kUnableToConnect
        << "qortestdb"
        << "127.0.0.1;password=S3CRET"
        << unknownHost(QStringLiteral("127.0.0.1;password=<redacted>")) + kUnableToConnect;
    QTest::newRow("second host of the list") << kFailed + QStringLiteral("Connection refused\n")
            + unknownHost(QStringLiteral("password=S3CRET")) + kUnableToConnect
                                             << "qortestdb"
                                             << "127.0.0.1,password=S3CRET"
                                             << kFailed + QStringLiteral("Connection refused\n")
            + unknownHost(QStringLiteral("password=<redacted>")) + kUnableToConnect;
    QTest::newRow("quoted value across the list's comma")
        << unknownHost(QStringLiteral("a password='S3CRET")) + unknownHost(QStringLiteral("TAIL'"))
            + kUnableToConnect
        << "qortestdb"
        << "a password='S3CRET,TAIL'"
        << unknownHost(QStringLiteral("a password=<redacted>"))
            + unknownHost(QStringLiteral("<redacted>")) + kUnableToConnect;
    QTest::newRow("value of a host repeated in a socket path")
        << QStringLiteral(
               "connection to server on socket \"/nosock password=S3CRET/.s.PGSQL.5432\" "
               "failed: No such file or directory")
        << "qortestdb"
        << "/nosock password=S3CRET"
        << QStringLiteral(
               "connection to server on socket \"/nosock password=<redacted>/.s.PGSQL.5432\" "
               "failed: No such file or directory");
    QTest::newRow("host and database name both hidden")
        << unknownHost(QStringLiteral("h password=S3CRET"))
            + missingDatabase(QStringLiteral("n password=S4CRET"))
        << "n password=S4CRET"
        << "h password=S3CRET"
        << unknownHost(QStringLiteral("h password=<redacted>"))
            + missingDatabase(QStringLiteral("n password=<redacted>"));

    // Qt hands the name over in the local 8-bit encoding: what it cannot
    // hold comes back as '?'.
    QTest::newRow("database name with a lone surrogate")
        << missingDatabase(QStringLiteral("? password=S3CRET"))
        << QString(QChar(0xd800)) + QStringLiteral(" password=S3CRET") << "127.0.0.1"
        << missingDatabase(QStringLiteral("? password=<redacted>"));
    QTest::newRow("host with a lone surrogate")
        << unknownHost(QStringLiteral("? password=S3CRET")) + kUnableToConnect << "qortestdb"
        << QString(QChar(0xd800)) + QStringLiteral(" password=S3CRET")
        << unknownHost(QStringLiteral("? password=<redacted>")) + kUnableToConnect;

    QTest::newRow("URI as the database name")
        << missingDatabase(QStringLiteral("postgresql://u:S3CRET@h/db"))
        << "postgresql://u:S3CRET@h/db"
        << "127.0.0.1" << missingDatabase(QStringLiteral("postgresql://u:<redacted>@h/db"));
    // The cut leaves no '@': the cut text alone would show no password.
    const QString longUri
        = QStringLiteral("postgresql://qortest:") + QString(60, QLatin1Char('s')) + "@h/db";
    QTest::newRow("URI cut before its @")
        << missingDatabase(longUri.left(63)) << longUri << "127.0.0.1"
        << missingDatabase(QStringLiteral("postgresql://qortest:<redacted>"));
    const QString wideUri
        = QStringLiteral("postgresql://") + QString(48, QLatin1Char('u')) + ":\u00e9s@h";
    QTest::newRow("URI cut inside the first character of its password")
        << missingDatabase(QString::fromUtf8(wideUri.toUtf8().left(63))) << wideUri << "127.0.0.1"
        << missingDatabase(
               QStringLiteral("postgresql://") + QString(48, QLatin1Char('u')) + ":<redacted>");
    const QString atEquals = QString(49, QLatin1Char('n')) + " password=S3CRET";
    QTest::newRow("database name cut right after =")
        << missingDatabase(atEquals.left(63)) << atEquals << "127.0.0.1"
        << missingDatabase(QString(49, QLatin1Char('n')) + " password=<redacted>");
    QTest::newRow("database name cut before the form")
        << missingDatabase(QString(63, QLatin1Char('n')))
        << QString(63, QLatin1Char('n')) + " password=S3CRET"
        << "127.0.0.1" << missingDatabase(QString(63, QLatin1Char('n')));
    QTest::newRow("sslpassword in the database name")
        << missingDatabase(QStringLiteral("nodb sslpassword='S3 CRET'"))
        << "nodb sslpassword='S3 CRET'"
        << "127.0.0.1" << missingDatabase(QStringLiteral("nodb sslpassword=<redacted>"));

    QTest::newRow("URI as the address")
        << unknownHost(QStringLiteral("postgresql://u:S3CRET@h")) + kUnableToConnect << "qortestdb"
        << "postgresql://u:S3CRET@h"
        << unknownHost(QStringLiteral("postgresql://u:<redacted>@h")) + kUnableToConnect;
    // libpq splits the address at the ',' inside the password.
    QTest::newRow("URI address split inside its password")
        << unknownHost(QStringLiteral("postgresql://u:S3")) + unknownHost(QStringLiteral("CRET@h"))
            + kUnableToConnect
        << "qortestdb"
        << "postgresql://u:S3,CRET@h"
        << unknownHost(QStringLiteral("postgresql://u:<redacted>"))
            + unknownHost(QStringLiteral("<redacted>@h")) + kUnableToConnect;
    // A host as short as a piece of the password is not hidden elsewhere.
    QTest::newRow("short host repeated outside quotes")
        << unknownHost(QStringLiteral("a password=x")) + QStringLiteral("x a\n") << "qortestdb"
        << "a password=x"
        << unknownHost(QStringLiteral("a password=<redacted>")) + QStringLiteral("x a\n");
}

void TestLogSanitizer::openErrorText()
{
    QFETCH(QString, error);
    QFETCH(QString, databaseName);
    QFETCH(QString, hostName);
    QFETCH(QString, shown);
    QCOMPARE(sanitizeOpenErrorText(error, databaseName, hostName), shown);
}

void TestLogSanitizer::statementText_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("shown");

    const QString same; // null: the statement as it is
    QTest::newRow("no password") << "SELECT 1 AS n; INSERT INTO t VALUES ('x')" << same;
    QTest::newRow("a column named password") << "SELECT password FROM users" << same;
    // Only a constant right after the keyword is hidden; a value that is
    // compared with or assigned to a column of that name is data.
    QTest::newRow("a column named password, set") << "UPDATE users SET password = 'x'" << same;
    QTest::newRow("keyword inside a word") << "SELECT old_password 'x', password_at 'y'" << same;
    QTest::newRow("keyword after a dollar") << "SELECT $password 'x'" << same;
    QTest::newRow("keyword without a constant") << "ALTER ROLE app PASSWORD NULL" << same;
    QTest::newRow("a parameter after the keyword") << "ALTER ROLE app PASSWORD $1" << same;
    QTest::newRow("an empty statement") << "" << same;

    QTest::newRow("PASSWORD") << "ALTER ROLE app PASSWORD 'Other-Secret-777'"
                              << "ALTER ROLE app PASSWORD <redacted>";
    QTest::newRow("lower case") << "alter role app password 'Other-Secret-777'"
                                << "alter role app password <redacted>";
    QTest::newRow("mixed case") << "Alter Role app PassWord 'Other-Secret-777' Login"
                                << "Alter Role app PassWord <redacted> Login";
    QTest::newRow("ENCRYPTED PASSWORD") << "ALTER USER app ENCRYPTED PASSWORD 'Other-Secret-777'"
                                        << "ALTER USER app ENCRYPTED PASSWORD <redacted>";
    QTest::newRow("CREATE ROLE WITH PASSWORD")
        << "CREATE ROLE app WITH LOGIN PASSWORD 'Other-Secret-777' VALID UNTIL '2030-01-01'"
        << "CREATE ROLE app WITH LOGIN PASSWORD <redacted> VALID UNTIL '2030-01-01'";
    QTest::newRow("CREATE USER") << "CREATE USER app PASSWORD 'Other-Secret-777'"
                                 << "CREATE USER app PASSWORD <redacted>";
    QTest::newRow("no blank before the constant") << "ALTER ROLE app PASSWORD'Other-Secret-777'"
                                                  << "ALTER ROLE app PASSWORD<redacted>";
    QTest::newRow("tab and line break before the constant")
        << "ALTER ROLE app\tPASSWORD\t\n 'Other-Secret-777'"
        << "ALTER ROLE app\tPASSWORD\t\n <redacted>";
    QTest::newRow("comments before the constant")
        << "ALTER ROLE app PASSWORD /* new /* nested */ */ -- one\n'Other-Secret-777'"
        << "ALTER ROLE app PASSWORD /* new /* nested */ */ -- one\n<redacted>";
    QTest::newRow("doubled quotes inside") << "ALTER ROLE app PASSWORD 'it''s-777' LOGIN"
                                           << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("doubled quotes at the end") << "ALTER ROLE app PASSWORD 'x''''' LOGIN"
                                               << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("E'' with escapes") << "ALTER ROLE app PASSWORD E'Other\\'Secret\\\\' LOGIN"
                                      << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("e'' in lower case") << "ALTER ROLE app PASSWORD e'Other\\x41' LOGIN"
                                       << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("U&''") << "ALTER ROLE app PASSWORD U&'d\\0061t\\+000061' LOGIN"
                          << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    // With standard_conforming_strings off a backslash escapes the quote:
    // the longer reading is hidden.
    QTest::newRow("backslash read both ways")
        << "ALTER ROLE app PASSWORD 'a\\' VALID UNTIL 'infinity'"
        << "ALTER ROLE app PASSWORD <redacted>infinity'";
    QTest::newRow("dollar-quoted") << "ALTER ROLE app PASSWORD $$Other-Secret-777$$ LOGIN"
                                   << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("dollar-quoted with a tag")
        << "ALTER ROLE app PASSWORD $pw$Other$$Secret$pw$ LOGIN"
        << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("continued on the next line")
        << "ALTER ROLE app PASSWORD 'Other-'\n  'Secret-777' LOGIN"
        << "ALTER ROLE app PASSWORD <redacted> LOGIN";
    QTest::newRow("a second constant on the same line is none")
        << "ALTER ROLE app PASSWORD 'Other' 'x'"
        << "ALTER ROLE app PASSWORD <redacted> 'x'";
    QTest::newRow("several") << "CREATE ROLE a PASSWORD 'One-111'; ALTER ROLE b PASSWORD "
                                "$$Two-222$$; ALTER USER c ENCRYPTED PASSWORD E'Three-333'"
                             << "CREATE ROLE a PASSWORD <redacted>; ALTER ROLE b PASSWORD "
                                "<redacted>; ALTER USER c ENCRYPTED PASSWORD <redacted>";
    QTest::newRow("left open") << "ALTER ROLE app PASSWORD 'Other-Secret-777 LOGIN"
                               << "ALTER ROLE app PASSWORD <redacted>";
    QTest::newRow("dollar quote left open") << "ALTER ROLE app PASSWORD $$Other-Secret-777"
                                            << "ALTER ROLE app PASSWORD <redacted>";
    QTest::newRow("a comment left open") << "ALTER ROLE app PASSWORD /* Other-Secret-777"
                                         << "ALTER ROLE app PASSWORD <redacted>";
    // A statement that a function runs, written inside its string.
    QTest::newRow("inside a string")
        << "DO $$BEGIN EXECUTE 'ALTER ROLE app PASSWORD ''Other-Secret-777'''; END$$"
        << "DO $$BEGIN EXECUTE 'ALTER ROLE app PASSWORD <redacted>; END$$";
    QTest::newRow("inside an escaped string")
        << "SELECT E'ALTER ROLE app PASSWORD \\'Other-Secret-777\\''"
        << "SELECT E'ALTER ROLE app PASSWORD <redacted>'";
    QTest::newRow("options of a user mapping")
        << "CREATE USER MAPPING FOR app SERVER s OPTIONS (user 'u', password 'Other-Secret-777')"
        << "CREATE USER MAPPING FOR app SERVER s OPTIONS (user 'u', password <redacted>)";
    QTest::newRow("letters beyond ASCII")
        << QStringLiteral("ALTER ROLE \"M\u00fcller\" PASSWORD 'Gr\u00fc\u00dfe-777' LOGIN")
        << QStringLiteral("ALTER ROLE \"M\u00fcller\" PASSWORD <redacted> LOGIN");
}

void TestLogSanitizer::statementText()
{
    QFETCH(QString, statement);
    QFETCH(QString, shown);
    const QString sanitized = sanitizeStatementForLogging(statement);
    if (shown.isNull()) {
        QCOMPARE(sanitized, statement);
        // Byte for byte: the text itself, not a copy that happens to be equal.
        QVERIFY(sanitized.isSharedWith(statement) || statement.isEmpty());
    } else {
        QCOMPARE(sanitized, shown);
    }
}

void TestLogSanitizer::statementErrorText_data()
{
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QString>("shown");

    // As the server and libpq wrote them (tst_writecycle runs such
    // statements), with the code and text that Qt's driver adds.
    const QString qt = QStringLiteral("(42601) QPSQL: Unable to create query");
    const QString option = QStringLiteral("ERROR:  unrecognized role option \"garbage\"\n");
    const QString plain = QStringLiteral("ALTER ROLE nosuch PASSWORD 'Other-Secret-777' garbage");
    const QString caret = QString(54, QLatin1Char(' ')) + QStringLiteral("^\n");

    const QString noConstant = option
        + QStringLiteral("LINE 1: ALTER ROLE nosuch LOGIN garbage\n                          ^\n")
        + qt;
    QTest::newRow("no constant in the statement")
        << noConstant << "ALTER ROLE nosuch LOGIN garbage" << noConstant;
    const QString missing = QStringLiteral("ERROR:  role \"nosuch\" does not exist\n(42704) "
                                           "QPSQL: Unable to create query");
    QTest::newRow("no echo") << missing << "ALTER ROLE nosuch PASSWORD 'Other-Secret-777'"
                             << missing;
    QTest::newRow("context line") << option + "LINE 1: " + plain + "\n" + caret + qt << plain
                                  << option
            + "LINE 1: ALTER ROLE nosuch PASSWORD <redacted> garbage\n" + caret + qt;
    // libpq cuts a long line to a window, here inside the constant.
    const QString longer = QStringLiteral("ALTER ROLE nosuch WITH LOGIN NOCREATEDB NOINHERIT "
                                          "CONNECTION LIMIT 5 VALID UNTIL 'infinity' PASSWORD "
                                          "'Other-Secret-777-and-a-very-long-tail-of-characters' "
                                          "garbage");
    QTest::newRow("context line cut inside the constant")
        << option + "LINE 1: ...Other-Secret-777-and-a-very-long-tail-of-characters' garbage\n" + qt
        << longer << option + "LINE 1: ...<redacted> garbage\n" + qt;
    QTest::newRow("context line cut after the keyword")
        << option + "LINE 1: ...ROLE nosuch PASSWORD 'Other-Se...\n" + qt
        << "ALTER ROLE nosuch PASSWORD 'Other-Secret-777' " + QString(60, QLatin1Char('x'))
            + " garbage"
        << option + "LINE 1: ...ROLE nosuch PASSWORD <redacted>...\n" + qt;
    QTest::newRow("context line of a constant over three lines")
        << option + "LINE 3: 777' garbage\n             ^\n" + qt
        << "ALTER ROLE nosuch PASSWORD 'Other\nSecret\n777' garbage"
        << option + "LINE 3: <redacted> garbage\n             ^\n" + qt;
    QTest::newRow("context line with tabs shown as blanks")
        << option + "LINE 1: " + plain + "\n" + qt
        << "ALTER ROLE nosuch PASSWORD\t'Other-Secret-777'\tgarbage"
        << option + "LINE 1: ALTER ROLE nosuch PASSWORD <redacted> garbage\n" + qt;
    QTest::newRow("context line in German")
        << option + "ZEILE 1: " + plain + "\n" + qt << plain
        << option + "ZEILE 1: ALTER ROLE nosuch PASSWORD <redacted> garbage\n" + qt;
    QTest::newRow("context line in French")
        << option + "LIGNE 1 : ...SWORD 'Other-Secret-777' garbage\n" + qt << plain
        << option + "LIGNE 1 : ...SWORD <redacted> garbage\n" + qt;
    QTest::newRow("context line that the statement does not hold") << option
            + "LINE 1: SELECT 1 garbage\n" + qt << plain << option + "LINE 1: <redacted>\n" + qt;
    const QString tokenLine = QStringLiteral("\n                            ^\n");
    QTest::newRow("the constant as the token")
        << "ERROR:  syntax error at or near \"'Other-Secret-777'\"\nLINE 1: ALTER ROLE PASSWORD "
           "'Other-Secret-777'"
            + tokenLine + qt
        << "ALTER ROLE PASSWORD 'Other-Secret-777'"
        << "ERROR:  syntax error at or near \"<redacted>\"\nLINE 1: ALTER ROLE PASSWORD <redacted>"
            + tokenLine + qt;
    QTest::newRow("the token of an open constant")
        << "ERROR:  unterminated quoted string at or near \"'Other-Secret-777\"\n" + qt
        << "CREATE ROLE x PASSWORD 'Other-Secret-777"
        << "ERROR:  unterminated quoted string at or near \"<redacted>\"\n" + qt;
    QTest::newRow("the token in other quotes")
        << QStringLiteral("FEHLER:  Syntaxfehler bei \u00bb'Other-Secret-777'\u00ab\n") + qt
        << "ALTER ROLE PASSWORD 'Other-Secret-777'"
        << QStringLiteral("FEHLER:  Syntaxfehler bei \u00bb<redacted>\u00ab\n") + qt;
    QTest::newRow("a short constant as the token")
        << "ERROR:  syntax error at or near \"'ab'\"\n" + qt << "ALTER ROLE PASSWORD 'ab'"
        << "ERROR:  syntax error at or near \"<redacted>\"\n" + qt;
    QTest::newRow("a statement that a function ran")
        << "ERROR:  unrecognized role option \"garbage\"\nQUERY:  ALTER ROLE app PASSWORD "
           "'Other-Secret-777' garbage\n"
            + qt
        << "DO $$BEGIN EXECUTE 'ALTER ROLE app PASSWORD ''Other-Secret-777'' garbage'; END$$"
        << "ERROR:  unrecognized role option \"garbage\"\nQUERY:  ALTER ROLE app PASSWORD "
           "<redacted> garbage\n"
            + qt;
}

void TestLogSanitizer::statementErrorText()
{
    QFETCH(QString, error);
    QFETCH(QString, statement);
    QFETCH(QString, shown);
    QCOMPARE(sanitizeStatementErrorText(error, statement), shown);
}

PSQL_TEST_MAIN(TestLogSanitizer)
#include "tst_logsanitizer.moc"
