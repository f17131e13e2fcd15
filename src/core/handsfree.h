#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "adb.h"

// The hands-free bench: which tablets are new, and what each new tablet gets in which order.
// The pages run the steps; these rules decide them.
namespace vek::handsfree {

// A tablet that leaves the list and comes back within this long has blinked (a loose cable, a
// USB reset): it is the same tablet, not a new one.
inline constexpr qint64 BLINK_MS = 5000;

// What a tablet page does to a new tablet, in the order a tablet gets them.
enum class Step { Install, Clone, DeviceOwner };
inline const QList<Step> ORDER{Step::Install, Step::Clone, Step::DeviceOwner};

// The reason the steps after a failed one are not given: "Skipped: the install failed.".
QString skip_reason(Step failed);

// Follows the ready tablets list by list and tells which are new: one that appears, or turns
// ready, while the watch is armed. Tablets listed before are not new; nor is one back from a
// blink, nor the excluded one (the App Cloner's master).
class ArrivalWatch {
 public:
  // Takes the ready tablets of a list received at `now_ms`; returns the ids of the new ones,
  // in list order. Unarmed, it only learns the list.
  QStringList follow(const QList<adb::DeviceRecord>& ready, qint64 now_ms, bool armed,
                     const std::optional<QString>& excluded = {});

 private:
  QStringList ready_;            // the last list's ready ids
  QHash<QString, qint64> left_;  // when each id last left the ready list
  bool first_ = true;
};

// The tablets being prepared and those waiting: each gets its steps in ORDER, one at a time,
// and a step runs only when the one before it succeeded. At most `at_once` tablets are being
// prepared at a time.
class Line {
 public:
  // What comes next on a tablet: a step to run, or none (the tablet is done), and the steps it
  // will not get with their reason.
  struct Next {
    std::optional<Step> step;
    QList<Step> skipped;
    QString reason;
  };

  // A new tablet with the steps ticked as it arrived (any order); ignored when it has none or
  // is already in the line.
  void add(const QString& id, QList<Step> steps);
  bool has(const QString& id) const;
  // Tablets that start now, in arrival order, so that at most `at_once` are being prepared.
  QStringList admit(int at_once);
  // The first step of a tablet just admitted.
  Next start(const QString& id);
  // What follows the step `done` on a tablet that ended ok or not. A tablet whose Next has no
  // step has left the line.
  Next after(const QString& id, Step done, bool ok);
  // The step is no longer given to any tablet that has not begun it (its box was unticked);
  // returns the waiting tablets left with nothing to do, which leave the line.
  QStringList drop(Step step);

  int preparing() const { return static_cast<int>(preparing_.size()); }
  const QStringList& waiting() const { return waiting_; }
  // The steps a tablet in the line has still to begin.
  QList<Step> plan(const QString& id) const { return plans_.value(id); }

 private:
  Next take(const QString& id);

  QStringList waiting_;    // in arrival order
  QStringList preparing_;  // in admission order
  QHash<QString, QList<Step>> plans_;
};

}  // namespace vek::handsfree
