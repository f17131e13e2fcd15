#include "jobs/runner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "config.h"
#include "jobs/targets.h"
#include "records.h"

namespace vek::jobs {

namespace {
// Job threads still running plus reports posted and not yet delivered.
std::atomic<int> g_running{0};
// Job threads still running.
std::atomic<int> g_threads{0};
// Technicians' job threads still running.
std::atomic<int> g_technician_threads{0};
// The tool is closing: no job starts any more.
std::atomic<bool> g_closing{false};

// A result's row in the records, as the page `record_as` names its action.
Status write_record(const QString& record_as, const Outcome& o) {
  return records::append({QDateTime::currentDateTime(), config::VERSION, record_as, o.device,
                          o.model, o.subject, status_text(o.status), o.reason, o.port});
}
}  // namespace

namespace detail {

// Consecutive log lines on their way to the window, delivered in one call.
struct Batch {
  QList<LogLine> lines;
};

struct JobState {
  // Read and written on the UI thread only.
  QPointer<QObject> context;
  Sinks sinks;
  bool finished = false;
  QMetaObject::Connection watch_context;

  std::atomic<bool> stop{false};
  std::atomic<bool> gone{false};  // the context was destroyed

  std::mutex mutex;
  std::condition_variable delivered;
  int in_flight = 0;  // reports and log lines posted and not yet delivered
  // The batch that further lines join, until another report is posted after it.
  std::shared_ptr<Batch> open_batch;
  // Results owed and results given, by device and subject, for an internal error's fallback.
  QList<Outcome> owed;
  QHash<QString, bool> reported;
  QString record_error;  // the first record that could not be written
  std::shared_ptr<TargetClaim> claim;
};

namespace {

// Every job not yet finished, so that closing the window can stop them all (UI thread).
QList<std::weak_ptr<JobState>>& registry() {
  static QList<std::weak_ptr<JobState>> jobs;
  return jobs;
}
std::mutex g_registry_mutex;

// Cache users and cache clearers running; the gate below keeps them apart.
std::mutex g_cache_mutex;
std::condition_variable g_cache_changed;
int g_cache_users = 0;
int g_cache_clearers = 0;

QString owed_key(const QString& device, const QString& subject) {
  return device + QChar(0) + subject;
}

// Queues `fn` for the UI thread. The target is the application, which outlives every page, so
// the queued call never names a page that may be freed; the page is checked on arrival.
void post(const std::shared_ptr<JobState>& state, std::function<void(JobState&)> fn) {
  {
    std::lock_guard lock(state->mutex);
    ++state->in_flight;
    state->open_batch.reset();  // lines after this report must not overtake it
  }
  g_running.fetch_add(1);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [state, fn = std::move(fn)] {
        if (state->context) fn(*state);
        {
          std::lock_guard lock(state->mutex);
          --state->in_flight;
        }
        state->delivered.notify_all();
        g_running.fetch_sub(1);
      },
      Qt::QueuedConnection);
}

class JobReporter final : public Reporter {
 public:
  explicit JobReporter(std::shared_ptr<JobState> state) : state_(std::move(state)) {}

  void log(const QString& message, const QString& kind) override {
    append({{QTime::currentTime(), message, kind}});
  }
  void log_block(const QList<LogLine>& lines) override { append(lines); }
  void progress(double fraction, const QString& label) override {
    if (state_->gone) return;
    post(state_, [fraction, label](JobState& s) {
      if (s.sinks.progress) s.sinks.progress(fraction, label);
    });
  }
  void milestone(const QString& name) override {
    if (state_->gone) return;
    post(state_, [name](JobState& s) {
      if (s.sinks.milestone) s.sinks.milestone(name);
    });
  }
  void result(const Outcome& outcome) override {
    {
      std::lock_guard lock(state_->mutex);
      state_->reported.insert(owed_key(outcome.device, outcome.subject), true);
    }
    if (!state_->sinks.record_as.isEmpty() && outcome.recorded) keep_record(outcome);
    if (state_->gone) return;
    post(state_, [outcome](JobState& s) {
      if (s.sinks.result) s.sinks.result(outcome);
    });
  }
  void row(const QString& device, Phase phase, const QString& reason) override {
    if (state_->gone) return;
    post(state_, [device, phase, reason](JobState& s) {
      if (s.sinks.row) s.sinks.row(device, phase, reason);
    });
  }
  void row_percent(const QString& device, int percent) override {
    if (state_->gone) return;
    post(state_, [device, percent](JobState& s) {
      if (s.sinks.row_percent) s.sinks.row_percent(device, percent);
    });
  }
  void expect(const QList<Outcome>& owed) override {
    std::lock_guard lock(state_->mutex);
    state_->owed = owed;
  }
  bool stop_requested() const override { return state_->stop.load(); }
  std::shared_ptr<TargetClaim> claim() const override { return state_->claim; }

  // After an exception: the error line, then a failed result for everything still owed.
  void fail_owed(const QString& what) {
    const QString reason = QStringLiteral("Internal error: %1").arg(what);
    log(reason, QStringLiteral("error"));
    QList<Outcome> missing;
    {
      std::lock_guard lock(state_->mutex);
      for (const Outcome& o : state_->owed)
        if (!state_->reported.contains(owed_key(o.device, o.subject))) missing.append(o);
    }
    QHash<QString, bool> rows;
    for (Outcome o : missing) {
      o.status = Outcome::Status::Failed;
      o.reason = reason;
      result(o);
      // A board's row is its port's, whatever name its record carries.
      const QString id = o.port.isEmpty() ? o.device : o.port;
      if (!rows.contains(id)) row(id, Phase::Failed, reason);
      rows.insert(id, true);
    }
  }

  // Said once, after everything else the job logged (its summary included).
  void report_record_error() {
    QString error;
    {
      std::lock_guard lock(state_->mutex);
      error = state_->record_error;
    }
    if (!error.isEmpty())
      log(QStringLiteral("Could not write the job record: %1").arg(error), QStringLiteral("warn"));
  }

 private:
  void append(const QList<LogLine>& lines) {
    if (state_->gone || lines.isEmpty()) return;
    wait_for_window();
    std::shared_ptr<Batch> fresh;
    {
      std::lock_guard lock(state_->mutex);
      state_->in_flight += static_cast<int>(lines.size());
      if (state_->open_batch) {
        state_->open_batch->lines += lines;
        return;
      }
      fresh = std::make_shared<Batch>(Batch{lines});
      state_->open_batch = fresh;
    }
    g_running.fetch_add(1);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state = state_, fresh] {
          QList<LogLine> taken;
          {
            std::lock_guard lock(state->mutex);
            taken.swap(fresh->lines);
            if (state->open_batch == fresh) state->open_batch.reset();
            state->in_flight -= static_cast<int>(taken.size());
          }
          state->delivered.notify_all();
          if (state->context && state->sinks.log && !taken.isEmpty()) state->sinks.log(taken);
          g_running.fetch_sub(1);
        },
        Qt::QueuedConnection);
  }

  // A job far ahead of the window waits, so that no single drain stalls the window for long.
  void wait_for_window() {
    std::unique_lock lock(state_->mutex);
    while (state_->in_flight >= MAX_BACKLOG && !state_->gone)
      state_->delivered.wait_for(lock, std::chrono::milliseconds(100));
  }

  // The row is written here, on the job's thread, so the window never waits for the disk. A
  // record that cannot be written is said once per job, after its summary; the job goes on.
  void keep_record(const Outcome& o) {
    const Status written = write_record(state_->sinks.record_as, o);
    if (written) return;
    std::lock_guard lock(state_->mutex);
    if (state_->record_error.isEmpty()) state_->record_error = written.error();
  }

  std::shared_ptr<JobState> state_;
};

// Jobs that use the caches wait while they are cleared, listening to Stop.
void enter_cache_gate(const JobState& state) {
  if (!state.sinks.uses_cache) return;
  std::unique_lock lock(g_cache_mutex);
  while (g_cache_clearers > 0 && !state.stop)
    g_cache_changed.wait_for(lock, std::chrono::milliseconds(STOP_POLL_MS));
}

void leave_cache_gate(const Sinks& sinks) {
  if (!sinks.uses_cache && !sinks.clears_cache) return;
  {
    std::lock_guard lock(g_cache_mutex);
    if (sinks.uses_cache) --g_cache_users;
    if (sinks.clears_cache) --g_cache_clearers;
  }
  g_cache_changed.notify_all();
}

}  // namespace

std::shared_ptr<JobState> launch(QObject* context, Sinks sinks, Body body, Completion fallback) {
  auto state = std::make_shared<JobState>();
  state->context = context;
  state->sinks = std::move(sinks);
  // Runs on the UI thread while the page is destroyed: later reports are not even queued.
  // Dropped when the job ends, so a page keeps nothing of the jobs it ran.
  std::weak_ptr<JobState> weak = state;
  state->watch_context = QObject::connect(context, &QObject::destroyed, [weak] {
    if (auto s = weak.lock()) {
      s->gone = true;
      s->delivered.notify_all();
    }
  });
  {
    std::lock_guard lock(g_registry_mutex);
    QList<std::weak_ptr<JobState>>& jobs = registry();
    jobs.removeIf([](const std::weak_ptr<JobState>& j) { return j.expired(); });
    jobs.append(state);
  }
  {
    std::lock_guard lock(g_cache_mutex);
    if (state->sinks.uses_cache) ++g_cache_users;
    if (state->sinks.clears_cache) ++g_cache_clearers;
  }
  if (!state->sinks.claim.isEmpty())
    state->claim = std::make_shared<TargetClaim>(state->sinks.claim);
  const bool technician = state->sinks.ask_before_close;
  g_running.fetch_add(1);
  g_threads.fetch_add(1);
  if (technician) g_technician_threads.fetch_add(1);
  std::thread([state, body = std::move(body), fallback = std::move(fallback),
               technician]() mutable {
    JobReporter reporter(state);
    Completion done;
    // Nothing a job throws may end the program: the job ends, said plainly.
    try {
      enter_cache_gate(*state);
      done = body(reporter);
    } catch (const std::exception& e) {
      reporter.fail_owed(QString::fromUtf8(e.what()));
      done = std::move(fallback);
    } catch (...) {
      reporter.fail_owed(QStringLiteral("unknown error"));
      done = std::move(fallback);
    }
    reporter.report_record_error();
    state->claim.reset();  // the next job in line may start on the targets
    leave_cache_gate(state->sinks);
    post(state, [done = std::move(done)](JobState& s) mutable {
      s.finished = true;
      QObject::disconnect(s.watch_context);
      if (done) done();
    });
    if (technician) g_technician_threads.fetch_sub(1);
    g_threads.fetch_sub(1);
    g_running.fetch_sub(1);
  }).detach();
  return state;
}

}  // namespace detail

QString status_text(Outcome::Status status) {
  switch (status) {
    case Outcome::Status::Ok:
      return QStringLiteral("ok");
    case Outcome::Status::Failed:
      return QStringLiteral("failed");
    case Outcome::Status::Stopped:
      return QStringLiteral("stopped");
    case Outcome::Status::NotStarted:
      return QStringLiteral("not started");
  }
  return {};
}

Phase phase_of(Outcome::Status status) {
  switch (status) {
    case Outcome::Status::Ok:
      return Phase::Ok;
    case Outcome::Status::Failed:
      return Phase::Failed;
    case Outcome::Status::Stopped:
      return Phase::Stopped;
    case Outcome::Status::NotStarted:
      return Phase::NotStarted;
  }
  return Phase::Failed;
}

Job start_job(QObject* context, Sinks sinks, detail::Body body, detail::Completion fallback) {
  // Whatever asks (a board plugged in, the device watcher, a timer's update check), nothing
  // starts once the technician chose to close: it would run under a tool about to exit.
  if (g_closing.load()) return Job();
  return Job(detail::launch(context, std::move(sinks), std::move(body), std::move(fallback)));
}

void Job::stop() {
  if (state_) state_->stop = true;
}

bool Job::stop_requested() const {
  return state_ && state_->stop.load();
}

bool Job::running() const {
  return state_ && !state_->finished;
}

int Census::running() {
  return g_running.load();
}

int Census::threads() {
  return g_threads.load();
}

namespace {

// Waits, delivering events of `flags`, until `count` is zero; false after `timeout_ms`.
bool wait_for_zero(const std::atomic<int>& count, int timeout_ms,
                   QEventLoop::ProcessEventsFlags flags) {
  QElapsedTimer timer;
  timer.start();
  while (count.load() > 0) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(flags, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace

bool Census::wait_idle(int timeout_ms) {
  if (!wait_for_zero(g_running, timeout_ms, QEventLoop::AllEvents)) return false;
  QCoreApplication::processEvents();
  return true;
}

namespace {
QList<std::shared_ptr<detail::JobState>> live_jobs() {
  QList<std::shared_ptr<detail::JobState>> live;
  std::lock_guard lock(detail::g_registry_mutex);
  for (const std::weak_ptr<detail::JobState>& weak : detail::registry())
    if (auto s = weak.lock()) live.append(s);
  return live;
}
}  // namespace

int technician_jobs() {
  int n = 0;
  for (const auto& s : live_jobs())
    if (s->sinks.ask_before_close && !s->finished) ++n;
  return n;
}

void close_runner() {
  g_closing = true;
}

void open_runner() {
  g_closing = false;
}

bool runner_closing() {
  return g_closing.load();
}

void stop_all() {
  for (const auto& s : live_jobs()) s->stop = true;
}

bool wait_for_technician_jobs(int timeout_ms) {
  // Reports are still delivered, so that no job waits for the window; the technician's clicks
  // are not.
  return wait_for_zero(g_technician_threads, timeout_ms, QEventLoop::ExcludeUserInputEvents);
}

bool caches_busy() {
  std::lock_guard lock(detail::g_cache_mutex);
  return detail::g_cache_users > 0 || detail::g_cache_clearers > 0;
}

// ---- At once, on the calling thread ----------------------------------------------------------

namespace {

class HereReporter final : public Reporter {
 public:
  explicit HereReporter(const Sinks& sinks) : sinks_(sinks) {}

  void log(const QString& message, const QString& kind) override {
    log_block({{QTime::currentTime(), message, kind}});
  }
  void log_block(const QList<LogLine>& lines) override {
    if (sinks_.log && !lines.isEmpty()) sinks_.log(lines);
  }
  void progress(double fraction, const QString& label) override {
    if (sinks_.progress) sinks_.progress(fraction, label);
  }
  void milestone(const QString& name) override {
    if (sinks_.milestone) sinks_.milestone(name);
  }
  void result(const Outcome& o) override {
    if (!sinks_.record_as.isEmpty() && o.recorded) {
      const Status written = write_record(sinks_.record_as, o);
      if (!written && record_error.isEmpty()) record_error = written.error();
    }
    if (sinks_.result) sinks_.result(o);
  }
  void row(const QString& device, Phase phase, const QString& reason) override {
    if (sinks_.row) sinks_.row(device, phase, reason);
  }
  void row_percent(const QString& device, int percent) override {
    if (sinks_.row_percent) sinks_.row_percent(device, percent);
  }
  bool stop_requested() const override { return false; }

  QString record_error;

 private:
  const Sinks& sinks_;
};

}  // namespace

void run_here(const Sinks& sinks, const std::function<void(Reporter&)>& job) {
  HereReporter reporter(sinks);
  job(reporter);
  if (!reporter.record_error.isEmpty())
    reporter.log(QStringLiteral("Could not write the job record: %1").arg(reporter.record_error),
                 QStringLiteral("warn"));
}

// ---- Several items at once, one whole log section each ------------------------------------

namespace {

// One item's reporter: its lines are kept and reach the log as one block at the end.
class SectionReporter final : public Reporter {
 public:
  explicit SectionReporter(Reporter& parent) : parent_(parent) {}
  void log(const QString& message, const QString& kind) override {
    lines_.append({QTime::currentTime(), message, kind});
  }
  void log_block(const QList<LogLine>& lines) override { lines_ += lines; }
  void progress(double fraction, const QString& label) override {
    parent_.progress(fraction, label);
  }
  void milestone(const QString& name) override { parent_.milestone(name); }
  void result(const Outcome& outcome) override { parent_.result(outcome); }
  void row(const QString& device, Phase phase, const QString& reason) override {
    parent_.row(device, phase, reason);
  }
  void row_percent(const QString& device, int percent) override {
    parent_.row_percent(device, percent);
  }
  void expect(const QList<Outcome>& owed) override { parent_.expect(owed); }
  bool stop_requested() const override { return parent_.stop_requested(); }
  std::shared_ptr<TargetClaim> claim() const override { return parent_.claim(); }

  void flush() {
    if (!lines_.isEmpty()) parent_.log_block(lines_);
    lines_.clear();
  }

 private:
  Reporter& parent_;
  QList<LogLine> lines_;  // touched by the item's own thread only
};

}  // namespace

QList<bool> for_each_item(int count, int at_once, Reporter& reporter,
                          const std::function<void(int index, Reporter& section)>& step) {
  QList<bool> started(count, false);
  std::mutex mutex;
  int next = 0;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      int i;
      {
        // Taking the next item and checking for a stop together keeps "started" exact.
        std::lock_guard lock(mutex);
        if (failure || reporter.stop_requested() || next >= count) return;
        i = next++;
        started[i] = true;
      }
      SectionReporter section(reporter);
      try {
        step(i, section);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      section.flush();
    }
  };
  const int threads_wanted = std::min(at_once, count);
  if (threads_wanted <= 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(threads_wanted);
    for (int t = 0; t < threads_wanted; ++t) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
  }
  if (failure) std::rethrow_exception(failure);
  return started;
}

}  // namespace vek::jobs
