#include "jobs/runner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "config.h"
#include "records.h"

namespace vek::jobs {

namespace {
// Job threads still running plus reports posted and not yet delivered.
std::atomic<int> g_running{0};
// Job threads still running.
std::atomic<int> g_threads{0};
}  // namespace

namespace detail {

struct JobState {
  // Read and written on the UI thread only.
  QPointer<QObject> context;
  Sinks sinks;
  bool finished = false;

  std::atomic<bool> stop{false};
  std::atomic<bool> gone{false};  // the context was destroyed
  std::atomic<bool> record_warned{false};

  std::mutex mutex;
  std::condition_variable delivered;
  int in_flight = 0;  // reports posted and not yet delivered
};

namespace {

// Queues `fn` for the UI thread. The target is the application, which outlives every page, so
// the queued call never names a page that may be freed; the page is checked on arrival.
void post(const std::shared_ptr<JobState>& state, std::function<void(JobState&)> fn) {
  {
    std::lock_guard lock(state->mutex);
    ++state->in_flight;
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
    if (state_->gone) return;
    wait_for_window();
    post(state_, [message, kind](JobState& s) {
      if (s.sinks.log) s.sinks.log(message, kind);
    });
  }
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
    if (!state_->sinks.record_as.isEmpty()) keep_record(outcome);
    if (state_->gone) return;
    post(state_, [outcome](JobState& s) {
      if (s.sinks.result) s.sinks.result(outcome);
    });
  }
  bool stop_requested() const override { return state_->stop.load(); }

 private:
  // A job far ahead of the window waits, so that no single drain stalls the window for long.
  void wait_for_window() {
    std::unique_lock lock(state_->mutex);
    while (state_->in_flight >= MAX_BACKLOG && !state_->gone)
      state_->delivered.wait_for(lock, std::chrono::milliseconds(100));
  }

  // The row is written here, on the job's thread, so the window never waits for the disk. A
  // record that cannot be written is said once per job; the job goes on.
  void keep_record(const Outcome& o) {
    const Status written =
        records::append({QDateTime::currentDateTime(), config::VERSION, state_->sinks.record_as,
                         o.device, o.model, o.subject, status_text(o.status), o.reason});
    if (!written && !state_->record_warned.exchange(true))
      log(QStringLiteral("Could not write the job record: %1").arg(written.error()),
          QStringLiteral("warn"));
  }

  std::shared_ptr<JobState> state_;
};

}  // namespace

std::shared_ptr<JobState> launch(QObject* context, Sinks sinks, Body body) {
  auto state = std::make_shared<JobState>();
  state->context = context;
  state->sinks = std::move(sinks);
  // Runs on the UI thread while the page is destroyed: later reports are not even queued.
  std::weak_ptr<JobState> weak = state;
  QObject::connect(context, &QObject::destroyed, [weak] {
    if (auto s = weak.lock()) {
      s->gone = true;
      s->delivered.notify_all();
    }
  });
  g_running.fetch_add(1);
  g_threads.fetch_add(1);
  std::thread([state, body = std::move(body)]() mutable {
    JobReporter reporter(state);
    std::function<void()> done = body(reporter);
    post(state, [done = std::move(done)](JobState& s) mutable {
      s.finished = true;
      if (done) done();
    });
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

Job start_job(QObject* context, Sinks sinks, detail::Body body) {
  return Job(detail::launch(context, std::move(sinks), std::move(body)));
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

int running() {
  return g_running.load();
}

int running_jobs() {
  return g_threads.load();
}

bool wait_idle(int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (g_running.load() > 0) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  QCoreApplication::processEvents();
  return true;
}

// ---- Several items at once, one whole log section each ------------------------------------

namespace {

class Sections {
 public:
  Sections(Reporter& parent, int count) : parent_(parent), buffered_(count), done_(count, false) {}

  void log(int index, const QString& message, const QString& kind) {
    std::lock_guard lock(mutex_);
    if (index == head_)
      parent_.log(message, kind);
    else
      buffered_[index].append({message, kind});
  }

  void finish(int index) {
    std::lock_guard lock(mutex_);
    done_[index] = true;
    while (head_ < static_cast<int>(done_.size()) && done_[head_]) {
      ++head_;
      if (head_ < static_cast<int>(done_.size())) {
        for (const auto& [message, kind] : buffered_[head_]) parent_.log(message, kind);
        buffered_[head_].clear();
      }
    }
  }

 private:
  Reporter& parent_;
  std::mutex mutex_;
  std::vector<QList<std::pair<QString, QString>>> buffered_;
  std::vector<bool> done_;
  int head_ = 0;
};

class SectionReporter final : public Reporter {
 public:
  SectionReporter(Reporter& parent, Sections& sections, int index)
      : parent_(parent), sections_(sections), index_(index) {}
  void log(const QString& message, const QString& kind) override {
    sections_.log(index_, message, kind);
  }
  void progress(double fraction, const QString& label) override {
    parent_.progress(fraction, label);
  }
  void milestone(const QString& name) override { parent_.milestone(name); }
  void result(const Outcome& outcome) override { parent_.result(outcome); }
  bool stop_requested() const override { return parent_.stop_requested(); }

 private:
  Reporter& parent_;
  Sections& sections_;
  int index_;
};

}  // namespace

QList<bool> for_each_item(int count, int at_once, Reporter& reporter,
                          const std::function<void(int index, Reporter& section)>& step) {
  QList<bool> started(count, false);
  if (at_once <= 1) {
    for (int i = 0; i < count; ++i) {
      if (reporter.stop_requested()) break;
      started[i] = true;
      step(i, reporter);
    }
    return started;
  }

  Sections sections(reporter, count);
  std::atomic<int> next{0};
  std::mutex start_mutex;
  auto work = [&] {
    for (;;) {
      int i;
      {
        // Taking the next item and checking for a stop together keeps "started" exact.
        std::lock_guard lock(start_mutex);
        if (reporter.stop_requested() || next.load() >= count) return;
        i = next.fetch_add(1);
        started[i] = true;
      }
      SectionReporter section(reporter, sections, i);
      step(i, section);
      sections.finish(i);
    }
  };
  std::vector<std::thread> threads;
  const int n = std::min(at_once, count);
  threads.reserve(n);
  for (int t = 0; t < n; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  // Items never started hold no lines; closing them lets nothing wait behind them.
  for (int i = 0; i < count; ++i)
    if (!started[i]) sections.finish(i);
  return started;
}

}  // namespace vek::jobs
