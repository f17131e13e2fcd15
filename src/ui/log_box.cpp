#include "log_box.h"

#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>

#include "theme.h"

namespace vek {

LogBox::LogBox(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("LogBox"));
  setReadOnly(true);
  setUndoRedoEnabled(false);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setFont(theme::font(theme::MONO));
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setAccessibleName(QStringLiteral("Process Log"));
  setAccessibleDescription(
      QStringLiteral("What the tool did, one time-stamped line per event, newest last"));
}

void LogBox::log(const QString& message, const QString& kind) {
  append({{QTime::currentTime(), message, kind}});
}

jobs::Sinks LogBox::job_sinks(const QString& record_as) {
  jobs::Sinks sinks;
  // Reports arrive only while the job's page lives; a log that went before its page (as in
  // a test) is simply not written to.
  sinks.log = [box = QPointer<LogBox>(this)](const QList<jobs::LogLine>& lines) {
    if (box) box->append(lines);
  };
  sinks.record_as = record_as;
  return sinks;
}

QTextCharFormat LogBox::format_for(const QString& kind) const {
  const char* colour = theme::TEXT;
  if (kind == QLatin1String("success"))
    colour = theme::SUCCESS;
  else if (kind == QLatin1String("error"))
    colour = theme::DANGER;
  else if (kind == QLatin1String("info"))
    colour = theme::PRIMARY;
  else if (kind == QLatin1String("warn"))
    colour = theme::WARNING;
  else if (kind == QLatin1String("dim"))
    colour = theme::MUTED;
  QTextCharFormat fmt;
  fmt.setForeground(theme::color(colour));
  return fmt;
}

void LogBox::append(const QList<jobs::LogLine>& lines) {
  Q_ASSERT(thread() == QThread::currentThread());
  if (lines.isEmpty()) return;
  const QTextCharFormat stamp_fmt = format_for(QStringLiteral("dim"));
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  for (const jobs::LogLine& line : lines) {
    const int before = document()->blockCount();
    cursor.insertText(QStringLiteral("[%1] ").arg(line.time.toString(QStringLiteral("HH:mm:ss"))),
                      stamp_fmt);
    // Each line of the message keeps the kind's colour; insertText turns \n into blocks.
    cursor.insertText(line.message + QLatin1Char('\n'), format_for(line.kind));
    lines_.append({line.message, line.kind, line.time});
    // Counted rather than worked out: the text box breaks lines at \r and U+2029 too.
    blocks_.append(document()->blockCount() - before);
  }
  appended_ += lines.size();
  drop_oldest();
  cursor.endEditBlock();
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void LogBox::drop_oldest() {
  if (lines_.size() <= MAX_LOG_LINES) return;
  const qsizetype extra = lines_.size() - (MAX_LOG_LINES - LOG_LINES_DROPPED);
  // Whole lines go, however many blocks of the text each took.
  int blocks = 0;
  for (qsizetype i = 0; i < extra; ++i) blocks += blocks_[i];
  lines_.remove(0, extra);
  blocks_.remove(0, extra);
  QTextCursor cursor(document());
  cursor.setPosition(document()->findBlockByNumber(blocks).position(), QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}

void LogBox::clear() {
  lines_.clear();
  blocks_.clear();
  appended_ = 0;
  QPlainTextEdit::clear();
}

}  // namespace vek
