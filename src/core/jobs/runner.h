#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The job engine: what a job reports, and the one runner that owns every job's lifetime.
//
// A job is a plain function of its inputs and a Reporter, run on a thread of its own. It never
// knows a page. What it reports reaches the page (the job's context object) on the UI thread,
// in the order it was reported; once the context is gone, reports are dropped, never delivered
// to freed memory. The process never waits for a job: closing the window ends it at once.
namespace vek::jobs {

// One tablet's or board's result.
struct Outcome {
  enum class Status { Ok, Failed, Stopped, NotStarted };
  QString device;   // tablet serial; for a board its MAC address, or the port when none was read
  QString model;    // tablet model; the chip for a board
  QString subject;  // what was put on it: package (and version), or firmware build
  Status status = Status::Ok;
  QString reason;  // the failure sentence as logged; empty on success
};

// What a job may say while it runs. Every call is safe from any thread.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // One log line with its kind (success, error, info, warn, dim, or plain).
  virtual void log(const QString& message, const QString& kind = {}) = 0;
  // The progress bar's fraction and the label under it.
  virtual void progress(double fraction, const QString& label) = 0;
  // A named point the page may react to (for instance a fresh download to show).
  virtual void milestone(const QString& name) = 0;
  // One tablet's or board's result, as soon as it is known.
  virtual void result(const Outcome& outcome) = 0;
  // Whether the technician asked the job to stop starting new work.
  virtual bool stop_requested() const = 0;
};

// Where reports go on the UI thread. Empty members drop that kind of report.
struct Sinks {
  std::function<void(const QString& message, const QString& kind)> log;
  std::function<void(double fraction, const QString& label)> progress;
  std::function<void(const QString& name)> milestone;
  std::function<void(const Outcome& outcome)> result;
  // Non-empty: every result is also appended, on the job's thread, to the day's record file
  // under this action ("install", "device-owner", "clone", "flash").
  QString record_as;
};

// How a result is named in the record file: ok, failed, stopped, not started.
QString status_text(Outcome::Status status);

namespace detail {
struct JobState;
using Body = std::function<std::function<void()>(Reporter&)>;
std::shared_ptr<JobState> launch(QObject* context, Sinks sinks, Body body);
}  // namespace detail

// A handle on a started job, kept by the page (UI thread).
class Job {
 public:
  Job() = default;
  // Asks the job to start no further tablet or step; what is under way finishes.
  void stop();
  bool stop_requested() const;
  // Whether the job has not yet delivered its completion.
  bool running() const;

 private:
  friend Job start_job(QObject*, Sinks, detail::Body);
  explicit Job(std::shared_ptr<detail::JobState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JobState> state_;
};

Job start_job(QObject* context, Sinks sinks, detail::Body body);

// Starts `job(reporter)` on its own thread, tied to `context` (its page; created on the UI
// thread). `done(result)` runs on the UI thread after every report, unless the context is gone.
template <class Fn, class Done>
Job start(QObject* context, Sinks sinks, Fn job, Done done) {
  using R = std::invoke_result_t<Fn&, Reporter&>;
  return start_job(context, std::move(sinks),
                   [job = std::move(job),
                    done = std::move(done)](Reporter& reporter) mutable -> std::function<void()> {
                     if constexpr (std::is_void_v<R>) {
                       job(reporter);
                       return [done]() mutable { done(); };
                     } else {
                       auto result = std::make_shared<R>(job(reporter));
                       return [done, result]() mutable { done(std::move(*result)); };
                     }
                   });
}

// Jobs and posted reports not yet delivered, over every job of the process.
int running();
// Job threads that have not yet returned.
int running_jobs();

// Processes events until no job runs and every report has been delivered (tests).
bool wait_idle(int timeout_ms = 10000);

// A log that must keep up: a job more than this many lines ahead of the window waits.
inline constexpr int MAX_BACKLOG = 250;

// Runs `step` for each item, at most `at_once` at a time, on threads of the calling job. Items
// start in list order; once a stop is asked, no further item starts. Each step logs through its
// own reporter: the log gets each item's lines together, in list order, whatever the order in
// which they finish (the first unfinished item's lines pass at once, later ones wait their
// turn). Returns whether each item was started.
QList<bool> for_each_item(int count, int at_once, Reporter& reporter,
                          const std::function<void(int index, Reporter& section)>& step);

}  // namespace vek::jobs
