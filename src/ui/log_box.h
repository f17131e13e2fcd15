#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>
#include <QTime>

#include "jobs/runner.h"

namespace vek {

// The process log: append-only, time-stamped, coloured by kind. Only the UI thread writes to
// it; a job's lines come through the job runner (job_sinks), stamped when the job reported them.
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

  // Lines appended since start or the last clear, in order (UI thread).
  QList<Line> lines() const { return lines_; }

 private:
  QTextCharFormat format_for(const QString& kind) const;

  QList<Line> lines_;
};

}  // namespace vek
