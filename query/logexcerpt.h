// Values, statements and error texts as log lines carry them: a log line
// stays readable and a cycle's log stays small whatever the size of the text.
// Records (errors, mappings, item values) keep the whole text.
// Internal to the library.
#ifndef PSQL_LOGEXCERPT_H
#define PSQL_LOGEXCERPT_H

#include <QString>

namespace PsqlQuery {

constexpr int kLogExcerptLength = 4096;

// The text itself when it has at most kLogExcerptLength characters;
// otherwise its first kLogExcerptLength (one fewer where the cut would split
// a surrogate pair) followed by " … (N characters)", N the text's length.
QString logExcerpt(const QString &text);

} // namespace PsqlQuery

#endif
