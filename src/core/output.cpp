#include "output.h"

#include <QRegularExpression>
#include <QStringList>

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

namespace {

// "java.lang.IllegalStateException: {message}" and its like (android.os..., kotlin...), also
// behind "Error: " or another prefix; the class is dotted and its name ends in Exception or Error.
const QRegularExpression& exception_line() {
  static const QRegularExpression re(QStringLiteral(
      R"((?:^|[\s:(\[])(?:[A-Za-z_$][\w$]*\.)+[A-Z][\w$]*(?:Exception|Error):\s+(\S.*)$)"));
  return re;
}

}  // namespace

std::optional<QString> explaining_line(const QString& answer) {
  static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
  for (const QString& raw : answer.split(breaks, Qt::SkipEmptyParts)) {
    const QString line = raw.trimmed();
    if (line.contains(QLatin1String("Failure ["))) return line;
    QRegularExpressionMatch m = exception_line().match(line);
    // dpm's and pm's own complaint after their usage text: "Error: Unknown admin: ..."
    if (!m.hasMatch() && line.startsWith(QLatin1String("Error: "))) return line;
    if (!m.hasMatch()) continue;
    QString message = m.captured(1).trimmed();
    // "java.lang.RuntimeException: java.lang.IllegalStateException: {message}"
    for (m = exception_line().match(message); m.hasMatch() && m.capturedStart() == 0;
         m = exception_line().match(message))
      message = m.captured(1).trimmed();
    return message;
  }
  return std::nullopt;
}

QString failure_reason(const QString& answer, const QString& logged) {
  const std::optional<QString> line = explaining_line(answer);
  if (!line || logged.trimmed() == *line) return logged;
  return *line + QLatin1Char('\n') + logged;
}

}  // namespace vek::output
