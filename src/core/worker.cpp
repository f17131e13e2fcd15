/*
 * Runs each job on its own detached thread and keeps an atomic count of those not yet finished.
 */
#include "worker.h"

#include <atomic>
#include <thread>

namespace vek {

namespace {
std::atomic<int> g_running{0};
}

void start_worker(std::function<void()> job) {
  // Counted before the thread exists, so a caller that reads the count right after starting a job
  // already sees it.
  g_running.fetch_add(1);
  std::thread([job = std::move(job)] {
    job();
    g_running.fetch_sub(1);
  }).detach();
}

int running_workers() {
  return g_running.load();
}

}  // namespace vek
