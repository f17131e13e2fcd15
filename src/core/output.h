#pragma once

#include <QString>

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

}  // namespace vek::output
