#pragma once

// A job reporter for benchmarks that time whole jobs: it keeps nothing but the failures.
#include "jobs/runner.h"

namespace bench {

class QuietReporter : public vek::jobs::Reporter {
 public:
  void log(const QString&, const QString&) override {}
  void progress(double, const QString&) override {}
  void milestone(const QString&) override {}
  void result(const vek::jobs::Outcome& o) override {
    failed += o.status != vek::jobs::Outcome::Status::Ok;
  }
  bool stop_requested() const override { return false; }
  int failed = 0;
};

}  // namespace bench
