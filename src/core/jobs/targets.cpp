/*
 * Carries a job's work across a list of tablets or boards and keeps jobs that claim the same one
 * from working on it at once. A claim puts its ticket in a process-wide queue per target id and
 * leaves on release or destruction. TargetRun uses the job's claim or makes its own; run() then
 * waits for the turn, does the step, reports the result and lets the target go. Step threads share
 * its counts, statuses and failure reasons under its mutex. The statuses run() returns feed the
 * closing methods, which report what never started and log the summary.
 */
#include "jobs/targets.h"

#include <QHash>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "output.h"

namespace vek::jobs {

Target tablet_target(const adb::DeviceRecord& device) {
  const QString name = adb::device_name(device);
  return {adb::device_id(device), device.model, QStringLiteral("\n-- %1 --").arg(name), name};
}

// Results go under this name, while queues and rows go by the plain id, so the two must not be
// mixed up.
QString record_name(const Target& target) {
  return target.known_as.isEmpty() ? target.id : target.known_as;
}

QList<Target> tablet_targets(const QList<adb::DeviceRecord>& devices) {
  QList<Target> targets;
  for (const adb::DeviceRecord& d : devices) targets.append(tablet_target(d));
  return targets;
}

// ---- Claims --------------------------------------------------------------------------------

namespace {

// Each target's queue of tickets; the front one may work on it.
struct Queues {
  // Guards the queues, the ticket counter and each claim's held list.
  std::mutex mutex;
  // One condition serves the waiters of all targets, so a change has to wake them all: waking a
  // single one could pick a waiter for another target.
  std::condition_variable changed;
  QHash<QString, std::deque<quint64>> by_target;
  quint64 next_ticket = 1;
};

Queues& queues() {
  static Queues q;
  return q;
}

}  // namespace

TargetClaim::TargetClaim(const QStringList& ids) {
  Queues& q = queues();
  std::lock_guard lock(q.mutex);
  // One ticket for all of the job's targets, taken at once: every queue orders the jobs alike.
  ticket_ = q.next_ticket++;
  // With ticket 1 on X and Y and ticket 2 on Y and X, both queues read 1, 2, so neither job can
  // hold one target while waiting for the other. An id listed twice is queued once.
  for (const QString& id : ids) {
    if (held_.contains(id)) continue;
    q.by_target[id].push_back(ticket_);
    held_.append(id);
  }
}

// Gives up whatever was not released, including places kept on purpose or left by a step that
// threw, so that later jobs can move up.
TargetClaim::~TargetClaim() {
  Queues& q = queues();
  {
    std::lock_guard lock(q.mutex);
    for (const QString& id : held_) leave_queue(id);
    held_.clear();
  }
  q.changed.notify_all();
}

// The caller must hold the queues' lock. The ticket may stand anywhere in the queue, since a job
// can end before its turn. An emptied queue is removed because claimed() tests only whether the
// entry exists.
void TargetClaim::leave_queue(const QString& id) {
  Queues& q = queues();
  const auto it = q.by_target.find(id);
  if (it == q.by_target.end()) return;
  std::deque<quint64>& queue = *it;
  queue.erase(std::remove(queue.begin(), queue.end(), ticket_), queue.end());
  if (queue.empty()) q.by_target.erase(it);
}

// True once the ticket is at the front, or at once when nobody queues for the target; false when a
// stop comes first. The turn is tested before the stop, so a job already at the front gets true
// even after a stop was asked.
bool TargetClaim::wait_turn(const QString& id, const StopFlag& stop) {
  Queues& q = queues();
  std::unique_lock lock(q.mutex);
  for (;;) {
    // Looked up afresh on each pass, because the entry may have been erased while the wait had the
    // lock open.
    const auto it = q.by_target.constFind(id);
    if (it == q.by_target.constEnd() || it->empty() || it->front() == ticket_) return true;
    if (stop_asked(stop)) return false;
    // A stop does not signal this condition, so the wait is cut into short spells to notice it.
    q.changed.wait_for(lock, std::chrono::milliseconds(STOP_POLL_MS));
  }
}

void TargetClaim::release(const QString& id) {
  Queues& q = queues();
  {
    // The held list is shared by every step thread of the job: it is read and edited only
    // under the queues' lock, so a target is let go exactly once whoever ends its step.
    std::lock_guard lock(q.mutex);
    if (!held_.removeOne(id)) return;
    leave_queue(id);
  }
  q.changed.notify_all();
}

// True for a ticket that is still waiting as well as for one at the front.
bool claimed(const QString& id) {
  Queues& q = queues();
  std::lock_guard lock(q.mutex);
  return q.by_target.contains(id);
}

// ---- A job's targets -----------------------------------------------------------------------

TargetRun::TargetRun(Reporter& reporter, QList<Target> targets, TargetWords words,
                     const QStringList& also_claim)
    : reporter_(reporter),
      targets_(std::move(targets)),
      words_(std::move(words)),
      reasons_(targets_.size()) {
  claim_ = reporter_.claim();
  // The extra ids count only when the claim is made here; a claim taken at the job's start is used
  // as it is.
  if (!claim_) {
    QStringList ids;
    for (const Target& t : targets_) ids.append(t.id);
    ids += also_claim;
    claim_ = std::make_shared<TargetClaim>(ids);
  }
  for (const Target& t : targets_) reporter_.row(t.id, Phase::Waiting);
}

// Owes every subject on every target: 2 subjects on 3 targets make 6 entries. They are marked
// failed in advance, as that is what they become if the job breaks off.
void TargetRun::owe(const QStringList& subjects) {
  std::lock_guard lock(mutex_);
  owed_.clear();
  for (const QString& subject : subjects)
    for (const Target& t : targets_)
      owed_.append(outcome_of(t, subject, Outcome::Status::Failed, {}));
  reporter_.expect(owed_);
}

Outcome TargetRun::outcome_of(const Target& t, const QString& subject, Outcome::Status status,
                              const QString& reason) const {
  return {record_name(t), t.model, subject, status, reason, recorded_, t.port};
}

void TargetRun::owed_as(const QString& name, const QString& subject, const QString& device) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (Outcome& o : owed_) {
    if (o.device != name || o.subject != subject) continue;
    o.device = device;
    changed = true;
  }
  if (changed) reporter_.expect(owed_);
}

// The caller holds the mutex. With 2 under way, 3 done and 8 targets, the placeholders are filled
// with 2, 3 and 8 in that order.
QString TargetRun::counting_label() const {
  if (words_.counting.isEmpty()) return {};
  return words_.counting.arg(under_way_).arg(done_).arg(count());
}

void TargetRun::show_progress(Reporter& section, const QString& single) {
  // Reported under the lock, so that the labels reach the bar in the order of their counts.
  std::lock_guard lock(mutex_);
  const QString label = several_ ? counting_label() : single;
  if (!label.isEmpty()) section.progress(fraction_ ? fraction_() : 1.0, label);
}

QList<Outcome::Status> TargetRun::run(int at_once, const QString& subject, const Step& step,
                                      const std::function<QString(const Target&)>& single_label,
                                      bool rows_stay, bool keep) {
  const int total = count();
  // An item that never starts, or gives up waiting for its turn, simply keeps this status.
  QList<Outcome::Status> statuses(total, Outcome::Status::NotStarted);
  {
    std::lock_guard lock(mutex_);
    under_way_ = 0;
    done_ = 0;
    // A single target gets its own label even when more could run at once.
    several_ = at_once > 1 && total > 1;
  }

  for_each_item(total, at_once, reporter_, [&](int i, Reporter& section) {
    const Target& target = targets_[i];
    // A stop while another job still holds the target: it was never started here.
    if (!claim_->wait_turn(target.id, section.stop_flag())) return;
    section.log(target.head, QStringLiteral("info"));
    section.row(target.id, Phase::Working);
    {
      std::lock_guard lock(mutex_);
      ++under_way_;
    }
    show_progress(section, single_label ? single_label(target) : QString());
    StepEnd end;
    // With a reason set here the step is not called, yet the target still gets its section, failed
    // result and row.
    if (!unreachable_.isEmpty()) {
      section.log(QStringLiteral("  Failed: ") + unreachable_, QStringLiteral("error"));
      end = StepEnd::failed(unreachable_);
    } else {
      end = step(i, section);
    }
    if (end.status == Outcome::Status::Stopped) section.log(words_.stopped, QStringLiteral("warn"));
    // A result under another name (a board's MAC) still settles what the target was owed.
    const QString owed_name = record_name(target);
    // The owed entry is renamed before the result is reported, so that both carry the same name by
    // then.
    if (!end.record_device.isEmpty() && end.record_device != owed_name)
      owed_as(owed_name, subject, end.record_device);
    section.result({end.record_device.isEmpty() ? owed_name : end.record_device,
                    end.found_model.isEmpty() ? target.model : end.found_model, subject, end.status,
                    end.reason, recorded_ && end.recorded, target.port});
    // With rows_stay the row goes on showing the work until final_row() settles it; with keep the
    // target stays claimed for a further run.
    if (!rows_stay) section.row(target.id, phase_of(end.status), end.reason);
    if (!keep) claim_->release(target.id);
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      statuses[i] = end.status;
      // Kept so that final_row() can still explain the failure after the run.
      if (end.status == Outcome::Status::Failed) reasons_[i] = end.reason;
      --under_way_;
      ++done_;
      // The last item to finish leaves the bar alone, so no label with nothing under way appears.
      // The label is shown after this block because show_progress() takes the mutex itself.
      more = several_ && under_way_ > 0;
    }
    if (more) show_progress(section, {});
  });
  return statuses;
}

void TargetRun::not_started(const QList<Outcome::Status>& statuses, const QString& subject) {
  for (qsizetype i = 0; i < statuses.size() && i < targets_.size(); ++i) {
    if (statuses[i] != Outcome::Status::NotStarted) continue;
    reporter_.result(outcome_of(targets_[i], subject, Outcome::Status::NotStarted, {}));
    reporter_.row(targets_[i].id, Phase::NotStarted);
  }
}

void TargetRun::all(Outcome::Status status, const QString& subject, const QString& reason) {
  for (qsizetype i = 0; i < targets_.size(); ++i) {
    reporter_.result(outcome_of(targets_[i], subject, status, reason));
    final_row(static_cast<int>(i), status, reason);
  }
}

// A reason given here wins; an empty one falls back on what run() kept for the target.
void TargetRun::final_row(int index, Outcome::Status status, const QString& reason) {
  if (index < 0 || index >= targets_.size()) return;
  reporter_.row(targets_[index].id, phase_of(status),
                reason.isEmpty() ? reasons_.value(index) : reason);
}

void TargetRun::say_not_started(int k) {
  if (k > 0) reporter_.log(words_.not_started.arg(k), QStringLiteral("warn"));
}

void TargetRun::say_failed(const QList<bool>& failed) {
  QStringList names;
  for (qsizetype i = 0; i < targets_.size(); ++i)
    if (failed.value(i)) names << targets_[i].name;
  if (!names.isEmpty())
    reporter_.log(QStringLiteral("Failed on: ") + names.join(QStringLiteral(", ")),
                  QStringLiteral("warn"));
}

// Also reports the results of targets that never started, so not_started() must not be called for
// the same statuses as well. With 3 ok, 1 failed and 1 not started, the summary gets 3 and 5 and
// is logged as a warning.
int TargetRun::sum_up(const QList<Outcome::Status>& statuses, const QString& subject,
                      const QString& summary) {
  not_started(statuses, subject);
  say_not_started(count_of(statuses, Outcome::Status::NotStarted));
  const int worked = count_of(statuses, Outcome::Status::Ok);
  reporter_.log(summary.arg(worked).arg(statuses.size()),
                worked == statuses.size() ? QStringLiteral("success") : QStringLiteral("warn"));
  say_failed(failed_flags(statuses));
  return worked;
}

void pass_over(const adb::DeviceRecord& tablet, const QStringList& subjects, const QString& reason,
               Reporter& reporter) {
  const Target target = tablet_target(tablet);
  const QTime now = QTime::currentTime();
  // Sent as one block, so that no other line can come between the heading and its reason.
  reporter.log_block({{now, target.head, QStringLiteral("info")},
                      {now, QStringLiteral("  ") + reason, QStringLiteral("warn")}});
  for (const QString& subject : subjects)
    reporter.result({target.id, target.model, subject, Outcome::Status::NotStarted, reason});
  reporter.row(target.id, Phase::NotStarted, reason);
}

// A failure alone does not count as cut short: 3 ok and 1 failed fill the text with 3 and 4, while
// 3 ok and 1 not started give "Stopped."
QString end_label(const QList<Outcome::Status>& statuses, const QString& done) {
  if (cut_short(statuses)) return QStringLiteral("Stopped.");
  return done.arg(count_of(statuses, Outcome::Status::Ok)).arg(statuses.size());
}

// Gives back the shortened text without the prefix; the note on hidden lines goes only to the log.
QString log_cut(Reporter& reporter, const QString& prefix, const QString& text,
                const QString& kind) {
  const output::Cut cut = output::cut(text);
  reporter.log(prefix + cut.text, kind);
  if (cut.hidden > 0) reporter.log(output::hidden_line(cut.hidden), QStringLiteral("dim"));
  return cut.text;
}

bool cut_short(const QList<Outcome::Status>& statuses) {
  return std::any_of(statuses.begin(), statuses.end(), [](Outcome::Status s) {
    return s == Outcome::Status::Stopped || s == Outcome::Status::NotStarted;
  });
}

int count_of(const QList<Outcome::Status>& statuses, Outcome::Status status) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

// Flags keep the order of the statuses, which lets say_failed() match them to targets by index.
QList<bool> failed_flags(const QList<Outcome::Status>& statuses) {
  QList<bool> failed;
  for (Outcome::Status s : statuses) failed.append(s == Outcome::Status::Failed);
  return failed;
}

}  // namespace vek::jobs
