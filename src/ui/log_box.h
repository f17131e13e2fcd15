#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>
#include <QTime>

#include "jobs/runner.h"

namespace vek {

// The lines the process log keeps at most, the oldest going first: well over a long day's
// sections of a busy bench, so that a tool left running for days holds no more than this.
inline constexpr int MAX_LOG_LINES = 50000;
// Past MAX_LOG_LINES this many of the oldest lines go at once: dropping lines costs about the
// same for one line as for a thousand.
inline constexpr int LOG_LINES_DROPPED = 1000;

// The process log: time-stamped, coloured by kind, at most MAX_LOG_LINES lines. Only the UI
// thread writes to it; a job's lines come through the job runner (job_sinks), stamped when the
// job reported them.
class LogBox : public QPlainTextEdit {
  Q_OBJECT
 public:
  struct Line {
    QString message;
    QString kind;
    QTime time;
  };

  explicit LogBox(QWidget* parent = nullptr);

  // Appends one line stamped with the time now (UI thread).
  void log(const QString& message, const QString& kind = {});
  // Appends lines in one go, each with its own time; nothing comes between them (UI thread).
  void append(const QList<jobs::LogLine>& lines);

  // Sinks that put a job's log lines here; `record_as` names the job in the record file.
  jobs::Sinks job_sinks(const QString& record_as = {});

  void clear();

  // The lines kept, oldest first (UI thread).
  QList<Line> lines() const { return lines_; }
  // How many lines were appended since start or the last clear, those no longer kept too.
  qint64 appended() const { return appended_; }

 private:
  QTextCharFormat format_for(const QString& kind) const;
  // Past MAX_LOG_LINES, drops the oldest lines down to MAX_LOG_LINES - LOG_LINES_DROPPED, from
  // the text and from lines_ alike.
  void drop_oldest();

  QList<Line> lines_;
  QList<int> blocks_;  // how many blocks of the text each kept line took
  qint64 appended_ = 0;
};

}  // namespace vek
