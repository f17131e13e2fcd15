#include "log_box.h"

#include <QScrollBar>
#include <QTextCursor>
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
}

void LogBox::log(const QString& message, const QString& kind) {
  const QTime now = QTime::currentTime();
  const bool on_ui_thread = thread() == QThread::currentThread();
  bool post_drain = false;
  {
    QMutexLocker lock(&mutex_);
    while (!on_ui_thread && pending_.size() >= MAX_BACKLOG) drained_.wait(&mutex_, 100);
    pending_.append({now, message, kind});
    if (!on_ui_thread && !drain_posted_) {
      drain_posted_ = true;
      post_drain = true;
    }
  }
  if (on_ui_thread) {
    drain();  // earlier lines from workers go first, keeping call order
  } else if (post_drain) {
    // Queued behind nothing the caller posts later, so a line logged before a
    // UI change is shown before that change.
    QMetaObject::invokeMethod(
        this, [this] { drain(); }, Qt::QueuedConnection);
  }
}

jobs::Sinks LogBox::job_sinks(const QString& record_as) {
  jobs::Sinks sinks;
  sinks.log = [this](const QString& message, const QString& kind) { log(message, kind); };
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

void LogBox::drain() {
  QList<Pending> batch;
  {
    QMutexLocker lock(&mutex_);
    batch.swap(pending_);
    drain_posted_ = false;
  }
  drained_.wakeAll();
  if (batch.isEmpty()) return;
  const QTextCharFormat stamp_fmt = format_for(QStringLiteral("dim"));
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  for (const Pending& p : batch) {
    cursor.insertText(QStringLiteral("[%1] ").arg(p.time.toString(QStringLiteral("HH:mm:ss"))),
                      stamp_fmt);
    const QTextCharFormat fmt = format_for(p.kind);
    // Each line of the message keeps the kind's colour; insertText turns \n into blocks.
    cursor.insertText(p.message + QLatin1Char('\n'), fmt);
    lines_.append({p.message, p.kind});
  }
  cursor.endEditBlock();
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

void LogBox::clear() {
  {
    QMutexLocker lock(&mutex_);
    pending_.clear();
  }
  drained_.wakeAll();
  lines_.clear();
  QPlainTextEdit::clear();
}

}  // namespace vek
