#pragma once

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
  bool stop_requested() const override { return stop.load(); }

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

  std::atomic<bool> stop{false};

 private:
  mutable QMutex mutex_;
  QList<Line> lines_;
  QList<std::pair<double, QString>> progress_;
  QStringList milestones_;
  QList<jobs::Outcome> results_;
};

}  // namespace vek::test
