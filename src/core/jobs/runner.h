#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QTime>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "stop.h"

namespace vek::test {
struct CoreProbe;
}

// The job engine: what a job reports, and the one runner that owns every job's lifetime.
//
// A job is a plain function of its inputs and a Reporter, run on a thread of its own. It never
// knows a page. What it reports reaches the page (the job's context object) on the UI thread,
// in the order it was reported; once the context is gone, reports are dropped, never delivered
// to freed memory. Stop reaches every wait of a job through its stop flag; closing the window
// stops every job and waits a moment for them to write their records.
namespace vek::jobs {

class TargetClaim;

// One tablet's or board's result.
struct Outcome {
  enum class Status { Ok, Failed, Stopped, NotStarted };
  QString device;   // tablet id (adb::device_id); for a board its MAC address, or the port
  QString model;    // tablet model; the chip for a board
  QString subject;  // what was put on it: package (and version), or firmware build
  Status status = Status::Ok;
  QString reason;  // the failure sentence as logged; empty on success
  // False for a result that changed nothing on the target (a board's chip read by a detect):
  // it reaches the page but never the record file.
  bool recorded = true;
  // A board's serial port, kept in its record beside its name (a row that names the board by
  // its port before its MAC is known is then matched with its later rows); empty for a tablet.
  QString port = {};
};

// One line of a job's log, stamped when the job reported it, not when the window shows it.
struct LogLine {
  QTime time;
  QString message;
  QString kind;  // success, error, info, warn, dim, or plain (empty)
};

// Where a tablet or board stands in its page's current job, for its row in the panel.
enum class Phase { Waiting, Working, Ok, Failed, Stopped, NotStarted };

// What a job may say while it runs. Every call is safe from any thread.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // One log line with its kind (success, error, info, warn, dim, or plain).
  virtual void log(const QString& message, const QString& kind = {}) = 0;
  // Lines that reach the log together, never split by another line (one tablet's section).
  virtual void log_block(const QList<LogLine>& lines) {
    for (const LogLine& line : lines) log(line.message, line.kind);
  }
  // The progress bar's fraction and the label under it.
  virtual void progress(double fraction, const QString& label) = 0;
  // A named point the page may react to (for instance a fresh download to show).
  virtual void milestone(const QString& name) = 0;
  // One tablet's or board's result, as soon as it is known.
  virtual void result(const Outcome& outcome) = 0;
  // The state of one tablet or board (its id as in Outcome::device) for its row; `reason`
  // explains a failure.
  virtual void row(const QString& device, Phase phase, const QString& reason = {}) {
    Q_UNUSED(device);
    Q_UNUSED(phase);
    Q_UNUSED(reason);
  }
  // How far the work on one tablet or board has got while its row shows it working, in whole
  // percent (a board's write).
  virtual void row_percent(const QString& device, int percent) {
    Q_UNUSED(device);
    Q_UNUSED(percent);
  }
  // The results this job owes (device, model and subject of each), replacing what it said it
  // owed before: should it end by an internal error, each one it has not reported is reported
  // as failed.
  virtual void expect(const QList<Outcome>& owed) { Q_UNUSED(owed); }
  // Whether the technician asked the job to stop.
  virtual bool stop_requested() const = 0;
  // The job's place on its targets' queues, taken when it was started (see Sinks::claim); null
  // when it took none.
  virtual std::shared_ptr<TargetClaim> claim() const { return nullptr; }

  // The stop flag that every wait of the job hands on (child processes, requests, queues).
  StopFlag stop_flag() const {
    return [this] { return stop_requested(); };
  }
};

// Where reports go on the UI thread, and what the runner must know of the job. Empty members
// drop that kind of report.
struct Sinks {
  // Consecutive lines, in order; a block is never split between two calls.
  std::function<void(const QList<LogLine>& lines)> log;
  std::function<void(double fraction, const QString& label)> progress;
  std::function<void(const QString& name)> milestone;
  std::function<void(const Outcome& outcome)> result;
  std::function<void(const QString& device, Phase phase, const QString& reason)> row;
  std::function<void(const QString& device, int percent)> row_percent;
  // Non-empty: every result is also appended, on the job's thread, to the day's record file
  // under this action ("install", "device-owner", "clone", "flash").
  QString record_as;
  // A technician's job: closing the window while it runs asks first, then stops it and waits
  // for its records.
  bool ask_before_close = false;
  // The job reads or writes the download caches: clearing them is refused while it runs.
  bool uses_cache = false;
  // The job empties the download caches: jobs that use them wait for it to end.
  bool clears_cache = false;
  // The tablets or boards (their ids) the job will work on: its place on each one's queue is
  // taken as it is started, so that a job started later never works on them first.
  QStringList claim;
};

// How a result is named in the record file: ok, failed, stopped, not started.
QString status_text(Outcome::Status status);
// The row state that shows a result.
Phase phase_of(Outcome::Status status);

// The final label of a job that ended by an internal error.
inline const QString INTERNAL_ERROR_LABEL = QStringLiteral("Internal error. See the process log.");

namespace detail {
struct JobState;
using Completion = std::function<void()>;
using Body = std::function<Completion(Reporter&)>;
}  // namespace detail

// A handle on a started job, kept by the page (UI thread).
class Job {
 public:
  Job() = default;
  // Asks the job to stop: what runs is ended, nothing further starts.
  void stop();
  bool stop_requested() const;
  // Whether the job has not yet delivered its completion.
  bool running() const;

 private:
  friend Job start_job(QObject*, Sinks, detail::Body, detail::Completion);
  explicit Job(std::shared_ptr<detail::JobState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JobState> state_;
};

// `body` runs on a thread of its own and gives back the completion to run on the UI thread;
// `fallback` is the completion when the body ended by an exception.
Job start_job(QObject* context, Sinks sinks, detail::Body body, detail::Completion fallback);

// Starts `job(reporter)` on its own thread, tied to `context` (its page; created on the UI
// thread). `done(result)` runs on the UI thread after every report, unless the context is gone.
// Once the runner is closing (close_runner) nothing starts and `done` never runs.
// A job that throws ends with "Internal error: {what}" in the log, a failed result for each
// result it owed, and `done` with a default result (its label, when it has one, says so).
template <class Fn, class Done>
Job start(QObject* context, Sinks sinks, Fn job, Done done) {
  using R = std::invoke_result_t<Fn&, Reporter&>;
  detail::Completion fallback;
  if constexpr (std::is_void_v<R>) {
    fallback = [done]() mutable { done(); };
  } else {
    R empty{};
    if constexpr (requires(R & r) { r.label = INTERNAL_ERROR_LABEL; })
      empty.label = INTERNAL_ERROR_LABEL;
    fallback = [done, empty]() mutable { done(empty); };
  }
  return start_job(
      context, std::move(sinks),
      [job = std::move(job), done](Reporter& reporter) mutable -> detail::Completion {
        if constexpr (std::is_void_v<R>) {
          job(reporter);
          return [done]() mutable { done(); };
        } else {
          auto result = std::make_shared<R>(job(reporter));
          return [done, result]() mutable { done(std::move(*result)); };
        }
      },
      std::move(fallback));
}

// Runs `job` at once on the calling thread (the UI thread), its reports going straight to
// `sinks` and its results to the record file; a record that cannot be written is said in the
// log after the job's lines. For quick work that needs no thread and must be done even while
// the tool closes (the record of a step that a tablet will not get), when start() is refused.
void run_here(const Sinks& sinks, const std::function<void(Reporter&)>& job);

// What the runner has under way over every job of the process. Nothing in the tool waits on
// it; the tests' probe settles on it.
class Census {
  friend struct vek::test::CoreProbe;
  // Jobs and posted reports not yet delivered.
  static int running();
  // Job threads that have not yet returned.
  static int threads();
  // Processes events until no job runs and every report has been delivered.
  static bool wait_idle(int timeout_ms);
};

// From now on every start() is refused: it runs nothing and gives back a handle on no job
// (the tool is closing). open_runner() lifts that, for a window that opens again or an exit
// that did not happen.
void close_runner();
void open_runner();
bool runner_closing();

// Technicians' jobs that have not delivered their completion (UI thread).
int technician_jobs();
// Asks every job to stop.
void stop_all();
// Processes events (but no user input) until every technician's job thread has returned, at
// most `timeout_ms`; whether they all did.
bool wait_for_technician_jobs(int timeout_ms);
// Whether a job that uses the caches (or clears them) runs.
bool caches_busy();

// A log that must keep up: a job more than this many lines ahead of the window waits.
inline constexpr int MAX_BACKLOG = 250;

// Runs `step` for each item, at most `at_once` at a time (on threads of the calling job when
// more than one). Items start in list order; once a stop is asked, no further item starts.
// Each step logs through its own reporter, whose lines reach the log as one block when the
// step is done, so sections come whole and in the order the items finish. An exception from a
// step lets the running steps finish, starts no further one, and is thrown on from here.
// Returns whether each item was started.
QList<bool> for_each_item(int count, int at_once, Reporter& reporter,
                          const std::function<void(int index, Reporter& section)>& step);

}  // namespace vek::jobs
