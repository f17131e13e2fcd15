#pragma once

// What the core keeps to itself that tests settle on or look at: the jobs still under way and
// how often the device watcher has started adb.

#include "device_service.h"
#include "jobs/runner.h"

namespace vek::test {

struct CoreProbe {
  // Jobs and posted reports not yet delivered, over every job of the process.
  static int running() { return jobs::Census::running(); }
  // Job threads that have not yet returned.
  static int job_threads() { return jobs::Census::threads(); }
  // Processes events until no job runs and every report has been delivered.
  static bool wait_idle(int timeout_ms = 10000) { return jobs::Census::wait_idle(timeout_ms); }
  // How many times the watcher started adb and had a first list back.
  static int streams(const device_service::DeviceService& service) {
    return service.streams_.load();
  }
  // Whether the service was started (and not yet stopped).
  static bool watching(const device_service::DeviceService& service) {
    return service.thread_.joinable();
  }
};

}  // namespace vek::test
