#pragma once

#include <functional>

namespace vek {

// Asked during every wait of a job: true once the technician pressed Stop or closed the
// window. Empty means nothing can stop the wait but its own limits.
using StopFlag = std::function<bool()>;

inline bool stop_asked(const StopFlag& stop) {
  return stop && stop();
}

// How often a wait looks up to see whether it was asked to stop, in milliseconds.
inline constexpr int STOP_POLL_MS = 100;

}  // namespace vek
