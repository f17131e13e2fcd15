#include "output.h"

namespace vek::output {

namespace {

bool line_break(QChar c) {
  return c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

// Where the line that ends at `end` is followed by the next one.
qsizetype after_break(const QString& text, qsizetype end) {
  if (end >= text.size()) return end;
  if (text[end] == QLatin1Char('\r') && end + 1 < text.size() && text[end + 1] == QLatin1Char('\n'))
    return end + 2;
  return end + 1;
}

// The lines from `from` (the start of a line) to the end of the text.
qsizetype count_lines(const QString& text, qsizetype from) {
  const qsizetype n = text.size();
  if (from >= n) return 0;
  qsizetype breaks = 0;
  const QChar* data = text.constData();
  for (qsizetype i = from; i < n; ++i) {
    if (data[i] == QLatin1Char('\n')) {
      ++breaks;
    } else if (data[i] == QLatin1Char('\r')) {
      ++breaks;
      if (i + 1 < n && data[i + 1] == QLatin1Char('\n')) ++i;
    }
  }
  return breaks + (line_break(text.back()) ? 0 : 1);
}

}  // namespace

Cut cut(const QString& text, int max_lines, int max_chars) {
  Cut out;
  qsizetype pos = 0;
  int shown = 0;
  while (pos < text.size() && shown < max_lines) {
    qsizetype end = pos;
    while (end < text.size() && !line_break(text[end])) ++end;
    const qsizetype separator = shown > 0 ? 1 : 0;
    const qsizetype room = max_chars - out.text.size() - separator;
    const qsizetype length = end - pos;
    if (length > room) {
      // What fits of the line is shown; the line still counts as not shown.
      qsizetype take = room;
      if (take > 0 && text[pos + take - 1].isHighSurrogate()) --take;
      if (take > 0) {
        if (separator) out.text += QLatin1Char('\n');
        out.text += QStringView(text).mid(pos, take);
      }
      break;
    }
    if (separator) out.text += QLatin1Char('\n');
    out.text += QStringView(text).mid(pos, length);
    ++shown;
    pos = after_break(text, end);
  }
  out.hidden = count_lines(text, pos);
  return out;
}

QString hidden_line(qsizetype hidden) {
  return QStringLiteral("  ... %1 more line(s) not shown").arg(hidden);
}

}  // namespace vek::output
