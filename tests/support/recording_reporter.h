#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <atomic>
#include <utility>

#include "jobs/runner.h"

namespace vek::test {

// Keeps everything a job reports, for tests that run a job directly on their own thread.
class RecordingReporter : public jobs::Reporter {
 public:
  using Line = std::pair<QString, QString>;

  void log(const QString& message, const QString& kind) override {
    QMutexLocker lock(&mutex_);
    lines_.append({message, kind});
  }
  // A block stays together here as it does in the log.
  void log_block(const QList<jobs::LogLine>& lines) override {
    QMutexLocker lock(&mutex_);
    for (const jobs::LogLine& line : lines) lines_.append({line.message, line.kind});
    blocks_.append(lines);
  }
  void progress(double fraction, const QString& label) override {
    QMutexLocker lock(&mutex_);
    progress_.append({fraction, label});
  }
  void milestone(const QString& name) override {
    QMutexLocker lock(&mutex_);
    milestones_.append(name);
  }
  void result(const jobs::Outcome& outcome) override {
    QMutexLocker lock(&mutex_);
    results_.append(outcome);
  }
  void row(const QString& device, jobs::Phase phase, const QString& reason) override {
    QMutexLocker lock(&mutex_);
    rows_.append({device, phase, reason});
  }
  void row_percent(const QString& device, int percent) override {
    QMutexLocker lock(&mutex_);
    percents_[device].append(percent);
  }
  bool stop_requested() const override { return stop.load(); }

  struct Row {
    QString device;
    jobs::Phase phase;
    QString reason;
  };

  QList<Line> lines() const {
    QMutexLocker lock(&mutex_);
    return lines_;
  }
  QList<std::pair<double, QString>> progress_reports() const {
    QMutexLocker lock(&mutex_);
    return progress_;
  }
  QStringList milestones() const {
    QMutexLocker lock(&mutex_);
    return milestones_;
  }
  QList<jobs::Outcome> results() const {
    QMutexLocker lock(&mutex_);
    return results_;
  }
  // Each block (a section) as it arrived.
  QList<QList<jobs::LogLine>> blocks() const {
    QMutexLocker lock(&mutex_);
    return blocks_;
  }
  QList<Row> rows() const {
    QMutexLocker lock(&mutex_);
    return rows_;
  }
  // Each device's percentages as its row was given them.
  QHash<QString, QList<int>> percents() const {
    QMutexLocker lock(&mutex_);
    return percents_;
  }
  // The last phase each device's row was given.
  QHash<QString, jobs::Phase> last_rows() const {
    QHash<QString, jobs::Phase> last;
    for (const Row& r : rows()) last.insert(r.device, r.phase);
    return last;
  }

  std::atomic<bool> stop{false};

 private:
  mutable QMutex mutex_;
  QList<Line> lines_;
  QList<std::pair<double, QString>> progress_;
  QStringList milestones_;
  QList<jobs::Outcome> results_;
  QList<QList<jobs::LogLine>> blocks_;
  QList<Row> rows_;
  QHash<QString, QList<int>> percents_;
};

}  // namespace vek::test
