#pragma once

#include <QList>
#include <QMutex>
#include <QPlainTextEdit>
#include <QString>
#include <QTextCharFormat>
#include <QTime>
#include <QWaitCondition>

#include "jobs/runner.h"

namespace vek {

// The process log: append-only, time-stamped, coloured by kind, writable from any thread.
class LogBox : public QPlainTextEdit {
  Q_OBJECT
 public:
  struct Line {
    QString message;
    QString kind;
  };

  explicit LogBox(QWidget* parent = nullptr);

  // Safe from any thread. A worker that runs far ahead of the window waits here until the
  // backlog has been shown, so that no single append stalls the window for long.
  void log(const QString& message, const QString& kind = {});

  // Sinks that put a job's log lines here; `record_as` names the job in the record file.
  jobs::Sinks job_sinks(const QString& record_as = {});

  static constexpr int MAX_BACKLOG = 250;
  void clear();

  // Lines appended since start or the last clear, in order (UI thread).
  QList<Line> lines() const { return lines_; }

 private:
  struct Pending {
    QTime time;
    QString message;
    QString kind;
  };
  void drain();
  QTextCharFormat format_for(const QString& kind) const;

  QMutex mutex_;
  QWaitCondition drained_;
  QList<Pending> pending_;
  bool drain_posted_ = false;
  QList<Line> lines_;
};

}  // namespace vek
