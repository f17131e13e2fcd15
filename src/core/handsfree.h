#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "adb.h"

// The hands-free bench: which tablets are new, what each new tablet gets in which order, and
// when the line must leave a tablet alone. The pages run the steps; these rules decide them.
namespace vek::handsfree {

// A tablet that leaves the list and comes back within this long has blinked (a loose cable, a
// USB reset): it is the same tablet, not a new one.
inline constexpr qint64 BLINK_MS = 5000;

// What a tablet page does to a new tablet, in the order a tablet gets them.
enum class Step { Install, Clone, DeviceOwner };
inline const QList<Step> ORDER{Step::Install, Step::Clone, Step::DeviceOwner};

// How a step ended on a tablet.
enum class End { Ok, Failed, Stopped };

// The reason the steps after a failed one are not given: "Skipped: the install failed.".
QString skip_reason(Step failed);
// The reason a step that was stopped, and the steps after it, are not given: "Skipped: the
// install was stopped.".
QString stopped_reason(Step stopped);

inline const QString MASTER_REASON =
    QStringLiteral("Skipped: the tablet is the App Cloner's master.");
inline const QString CLOSED_REASON = QStringLiteral("Skipped: the tool was closed.");
// Said on the row of a tablet the line leaves alone because it cannot be told from another.
inline const QString TWIN_NOTE =
    QStringLiteral("Not taken: another tablet has the same serial. Use the page's button.");

// What the window must do for the line, in the order given.
struct Action {
  enum class Kind {
    Run,   // start `step` on `tablet`, as its page's own job; report its end with step_ended
    Skip,  // `tablet` does not get `step`: its row "Not started" and its record, with `reason`
    Wait,  // `tablet` waits for `step`: its row on that page says so
    Note,  // `tablet` is left alone: its row on the page of `step` says why (`reason`)
  };
  Kind kind = Kind::Run;
  adb::DeviceRecord tablet;
  Step step = Step::Install;
  QString reason = {};
};

// The hands-free line, without a widget: it follows the device lists, the ticked boxes, the
// App Cloner's master, the limit and the close question, and says what to run, skip and show.
//
// A tablet is new when it turns ready while a box is ticked and it has not been ready since it
// was plugged in: one listed before a box was ticked, back from a blink, or back after an adb
// restart (however long it then waits for "Allow USB debugging") is not. One unplugged for
// BLINK_MS or more is plugged in anew. A new tablet gets the steps ticked when it arrived, in
// ORDER, one at a time, as many tablets at once as the limit allows; a step runs only when the
// one before it worked, and every step it does not get is skipped with its reason, so each
// planned step has its record.
class Coordinator {
 public:
  // A device list received at `now_ms` (ids from the identity book). Lists while adb is down
  // or starting change nothing.
  QList<Action> follow(const adb::Bench& bench, qint64 now_ms);
  // A box ticked and confirmed (on), or unticked or stopped (off). Off ends the step on every
  // tablet: a tablet at it has the rest of its steps skipped when it ends, one waiting for it
  // has that step and every later one skipped now.
  QList<Action> set_ticked(Step step, bool on);
  // The App Cloner's master, or none. It never gets a step: in the line it leaves it, at once
  // when it waits, once its running step ends when it works.
  QList<Action> set_master(const std::optional<adb::DeviceRecord>& master);
  // How many tablets are prepared at once (at least one).
  QList<Action> set_limit(int at_once);
  // While held (the close question is open) no step starts; tablets keep joining the line.
  QList<Action> hold(bool on);
  // A step given by a Run ended.
  QList<Action> step_ended(const QString& id, Step step, End end);
  // The tool ends: every step not yet begun is skipped with CLOSED_REASON, and the line takes
  // nothing more. (A running step is stopped by its page and recorded as such.)
  QList<Action> close();
  // The tool did not end after all: the line, now empty, takes new tablets again.
  void reopen() { closed_ = false; }

  bool ticked(Step step) const { return ticked_.contains(step); }
  bool closed() const { return closed_; }
  // The tablets being prepared (admission order) and those waiting (arrival order).
  QStringList preparing() const;
  QStringList waiting() const;
  // The step a tablet is at, and those it has still to begin.
  std::optional<Step> running(const QString& id) const;
  QList<Step> plan(const QString& id) const;
  // How many tablets the line remembers, in it or not (stays flat on a long day).
  int remembered() const { return static_cast<int>(known_.size()); }

 private:
  // A tablet the lists have shown.
  struct Known {
    QString serial;
    QString usb;
    bool listed = false;        // in the last list, in any state
    bool ready = false;         // ready in the last list
    bool ready_before = false;  // has been ready since it was plugged in
    qint64 left_at = 0;         // when it last left every list
    bool carried = false;       // listed when adb restarted: not new when listed again
  };
  // A tablet in the line.
  struct Tablet {
    adb::DeviceRecord record;  // as listed last
    QList<Step> plan;          // steps not yet begun, in ORDER
    std::optional<Step> running;
    bool admitted = false;
    QString cut;  // the step it is at was ended: the rest is skipped with this when it ends
  };

  QList<Action> arrive(const adb::DeviceRecord& tablet, qint64 now_ms);
  bool cannot_tell_apart(const adb::DeviceRecord& tablet, qint64 now_ms) const;
  QList<Action> pump();
  QList<Action> next_step(const QString& id);
  QList<Action> leave(const QString& id, const QList<Step>& skipped, const QString& reason);
  bool is_master(const QString& id) const { return master_ && adb::device_id(*master_) == id; }

  QHash<QString, Known> known_;
  QHash<QString, Tablet> line_;
  QStringList order_;  // the line, in arrival order
  QList<Step> ticked_;
  std::optional<adb::DeviceRecord> master_;
  int limit_ = 1;
  bool held_ = false;
  bool closed_ = false;
  bool listed_ = false;  // a list has been followed
  int server_ = 0;
};

}  // namespace vek::handsfree
