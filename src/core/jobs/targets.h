#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "adb.h"
#include "jobs/runner.h"

// What every job that works on tablets or boards repeats, written once: each one's turn (one
// job at a time on a tablet), its section, row, result and record, and the lines that sum up.
namespace vek::jobs {

// One tablet or board a job works on.
struct Target {
  QString id;         // its row and its record: adb::device_id for a tablet, the port for a board
  QString model;      // the tablet's model, the board's chip
  QString head;       // its section head, "\n-- {model} [{serial}] --"
  QString name;       // how "Failed on:" names it, "{model} [{serial}]"
  QString port = {};  // a board's serial port, which its records keep; empty for a tablet
  // What its records name it by when that is known before its step and is not its id (the MAC
  // address of a board read earlier on its port).
  QString known_as = {};
};

// The name a target's records carry unless its step says otherwise.
QString record_name(const Target& target);

Target tablet_target(const adb::DeviceRecord& device);
QList<Target> tablet_targets(const QList<adb::DeviceRecord>& devices);

// What one target's step came to. A step ended by Stop reports Stopped and logs nothing of its
// own about it: "  Stopped" is added to its section here.
struct StepEnd {
  Outcome::Status status = Outcome::Status::Ok;
  QString reason;         // the failure sentence, as logged
  QString record_device;  // what the record names the target by, when not its record_name
  QString found_model;    // the model the step found out, when the job did not know it (a chip)
  bool recorded = true;   // false: the step changed nothing, and an earlier record stands

  static StepEnd ok() { return {}; }
  static StepEnd stopped() { return {Outcome::Status::Stopped, {}, {}, {}, true}; }
  static StepEnd failed(const QString& reason) {
    return {Outcome::Status::Failed, reason, {}, {}, true};
  }
};

// A job's place in the queue of each of its targets: one job at a time works on a tablet, in
// the order the jobs were started. Places are taken when the job starts, so a job started
// later never overtakes it on any tablet, and two jobs never wait for each other.
class TargetClaim {
 public:
  explicit TargetClaim(const QStringList& ids);
  ~TargetClaim();  // gives up every place still held
  TargetClaim(const TargetClaim&) = delete;
  TargetClaim& operator=(const TargetClaim&) = delete;

  // Waits until every job that claimed the target earlier is done with it; false when a stop
  // came first.
  bool wait_turn(const QString& id, const StopFlag& stop);
  // This job is done with the target; the next job in its queue may start on it.
  void release(const QString& id);

 private:
  void leave_queue(const QString& id);  // with the queues' lock held

  quint64 ticket_;
  QStringList held_;  // only under the queues' lock: every step thread of the job releases
};

// Whether a job holds a place on the target's queue: it works on it, or will.
bool claimed(const QString& id);

// How a job names its targets in the lines the run writes for it.
struct TargetWords {
  // The progress label while several targets run at once: %1 under way, %2 done, %3 in all.
  // Empty: the run reports no label of its own.
  QString counting = QStringLiteral("Working on %1 device(s)... %2 of %3 done.");
  // Added to the section of a target whose step was stopped.
  QString stopped = QStringLiteral("  Stopped");
  // Targets never started, with %1 for their number.
  QString not_started = QStringLiteral("Stopped: %1 device(s) not started.");
};

// The targets of one job and their bookkeeping.
class TargetRun {
 public:
  // Claims every target (unless the job's claim was taken as it started) and shows each row as
  // waiting.
  // `also_claim` names tablets the job reads from without making them targets (a clone's
  // master): they join the claim the run takes, so that one ticket orders every queue alike.
  TargetRun(Reporter& reporter, QList<Target> targets, TargetWords words = {},
            const QStringList& also_claim = {});

  // The job's place on the queues of its targets (and of what it also claimed).
  TargetClaim& claim() { return *claim_; }

  const QList<Target>& targets() const { return targets_; }
  int count() const { return static_cast<int>(targets_.size()); }

  // The results the job owes: one per target and subject (replacing what was said before).
  void owe(const QStringList& subjects);

  // Nothing can reach the targets (adb is not running): every step of run() fails at once with
  // this reason instead of running.
  void set_unreachable(const QString& reason) { unreachable_ = reason; }
  bool unreachable() const { return !unreachable_.isEmpty(); }

  // Runs `step` on each target, at most `at_once` at a time: each waits for its turn on the
  // target (another job may hold it), opens its section with the head, shows its row as
  // working, and when done gets its result (and record) and, unless `rows_stay`, its final row.
  // `single_label` names the work on one target for the progress label when one target runs at
  // a time; with several the label counts them. Targets whose step ran are released unless
  // `keep` (a job that comes back to them releases them at its end). Returns each target's
  // status, NotStarted for those never started (no result given for them: see not_started).
  using Step = std::function<StepEnd(int index, Reporter& section)>;
  QList<Outcome::Status> run(int at_once, const QString& subject, const Step& step,
                             const std::function<QString(const Target&)>& single_label,
                             bool rows_stay = false, bool keep = false);

  // Results "not started" (with records) for the targets whose status says so, for `subject`.
  void not_started(const QList<Outcome::Status>& statuses, const QString& subject);
  // The same result for every target: the job could not reach any of them.
  void all(Outcome::Status status, const QString& subject, const QString& reason);
  // A target's final row.
  void final_row(int index, Outcome::Status status, const QString& reason = {});

  // Whether the targets' results go to the record file (a detect's do not).
  void set_recorded(bool recorded) { recorded_ = recorded; }
  // The bar's fraction whenever the run reports a label (the whole bar unless set), asked from
  // any step's thread.
  void set_fraction(std::function<double()> fraction) { fraction_ = std::move(fraction); }
  // Reports the bar with the label of the moment: the counting label while several targets
  // run at once, else `single` (nothing when it is empty). Safe from any step.
  void show_progress(Reporter& section, const QString& single);

  // The words' not-started line ("Stopped: {k} device(s) not started.") when k > 0.
  void say_not_started(int k);
  // "Failed on: {name}, ..." for the failed targets in list order, else nothing.
  void say_failed(const QList<bool>& failed);

  // How every job on targets ends: "not started" results for those never started, the line
  // that counts them, `summary` with %1 the targets that worked and %2 all of them (success when
  // all worked, else warn), then "Failed on: ...". Returns how many worked.
  int sum_up(const QList<Outcome::Status>& statuses, const QString& subject,
             const QString& summary);

 private:
  QString counting_label() const;  // with mutex_ held
  // The result of target `t` for `subject`, under the name its records carry.
  Outcome outcome_of(const Target& t, const QString& subject, Outcome::Status status,
                     const QString& reason) const;
  // The result owed under `name` for `subject` is given under the name `device`.
  void owed_as(const QString& name, const QString& subject, const QString& device);

  Reporter& reporter_;
  QList<Target> targets_;
  const TargetWords words_;
  std::shared_ptr<TargetClaim> claim_;
  QList<QString> reasons_;  // each target's last failure, for its final row
  std::function<double()> fraction_;
  bool recorded_ = true;
  // Where the current run stands, for the counting label.
  mutable std::mutex mutex_;
  int under_way_ = 0;
  int done_ = 0;
  bool several_ = false;
  QString unreachable_;
  QList<Outcome> owed_;  // what the job owes, as last told to the reporter
};

// A step a tablet does not get: its section says why, and its row and its result for each
// subject are "not started" with `reason`.
void pass_over(const adb::DeviceRecord& tablet, const QStringList& subjects, const QString& reason,
               Reporter& reporter);

// Logs `prefix` and a text from adb or esptool with `kind`, cut to its head when long (then
// "  ... {n} more line(s) not shown" follows, dim); gives back the text as logged, without the
// prefix, for the record.
QString log_cut(Reporter& reporter, const QString& prefix, const QString& text,
                const QString& kind);

// Whether any of the statuses is Stopped or NotStarted: the job's label then ends as "Stopped.".
bool cut_short(const QList<Outcome::Status>& statuses);
// The label a job ends with: "Stopped." when cut short, else `done` with %1 the targets that
// worked and %2 all of them ("Done. %1 of %2 installed.").
QString end_label(const QList<Outcome::Status>& statuses, const QString& done);
int count_of(const QList<Outcome::Status>& statuses, Outcome::Status status);
// Which statuses are Failed, for say_failed.
QList<bool> failed_flags(const QList<Outcome::Status>& statuses);

}  // namespace vek::jobs
