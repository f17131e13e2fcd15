#pragma once

#include <QString>
#include <optional>

// What the log shows of a long answer from adb or esptool: a tablet can print a stack trace
// of thousands of lines, and the log and the records should keep its head, not all of it.
namespace vek::output {

inline constexpr int MAX_LINES = 20;
inline constexpr int MAX_CHARS = 4000;

struct Cut {
  QString text;          // the lines shown, joined by line feeds
  qsizetype hidden = 0;  // lines not shown; a line cut short by the character bound counts here
};

// The first `max_lines` lines of `text`, at most `max_chars` characters in all (line feeds
// between them included). Lines end at LF, CR LF or a lone CR; a final line break starts no
// further line. A line that does not fit whole is shown as far as it fits (never half a
// surrogate pair) and counted as not shown, so the reader is told something is missing.
Cut cut(const QString& text, int max_lines = MAX_LINES, int max_chars = MAX_CHARS);

// The line logged (dim) after a cut text that left lines out: "  ... {n} more line(s) not
// shown".
QString hidden_line(qsizetype hidden);

// The line of a tablet's answer that says why it failed, whichever comes first: a Java
// exception's message (the text after "java.lang.IllegalStateException: " and its like, one
// exception wrapped in another unwrapped), adb's "Failure [...]" line, or the "Error: ..." line a
// tablet's command prints after its usage text. None when the answer holds none of them (a stack
// trace without a message, a plain sentence).
std::optional<QString> explaining_line(const QString& answer);

// What a failed tablet's row tooltip and record say: the answer's explaining line first, then the
// answer as the log shows it (`logged`) when that says more; `logged` alone when no line explains.
QString failure_reason(const QString& answer, const QString& logged);

}  // namespace vek::output
