#include "handsfree.h"

#include <algorithm>

namespace vek::handsfree {

QString skip_reason(Step failed) {
  switch (failed) {
    case Step::Install:
      return QStringLiteral("Skipped: the install failed.");
    case Step::Clone:
      return QStringLiteral("Skipped: the clone failed.");
    case Step::DeviceOwner:
      break;
  }
  return QStringLiteral("Skipped: the device owner step failed.");
}

QStringList ArrivalWatch::follow(const QList<adb::DeviceRecord>& ready, qint64 now_ms, bool armed,
                                 const std::optional<QString>& excluded) {
  QStringList now;
  for (const adb::DeviceRecord& d : ready) now.append(adb::device_id(d));
  for (const QString& id : ready_)
    if (!now.contains(id)) left_.insert(id, now_ms);
  QStringList fresh;
  if (!first_) {
    for (const QString& id : now) {
      if (ready_.contains(id)) continue;
      const auto left = left_.constFind(id);
      const bool blinked = left != left_.constEnd() && now_ms - *left < BLINK_MS;
      if (armed && !blinked && (!excluded || *excluded != id)) fresh.append(id);
    }
  }
  // Old departures can no longer make a blink.
  for (auto it = left_.begin(); it != left_.end();) {
    if (now_ms - it.value() >= BLINK_MS || now.contains(it.key()))
      it = left_.erase(it);
    else
      ++it;
  }
  ready_ = now;
  first_ = false;
  return fresh;
}

void Line::add(const QString& id, QList<Step> steps) {
  if (steps.isEmpty() || has(id)) return;
  QList<Step> ordered;
  for (Step s : ORDER)
    if (steps.contains(s)) ordered.append(s);
  plans_.insert(id, ordered);
  waiting_.append(id);
}

bool Line::has(const QString& id) const {
  return plans_.contains(id);
}

QStringList Line::admit(int at_once) {
  QStringList started;
  while (!waiting_.isEmpty() && preparing() < std::max(1, at_once)) {
    const QString id = waiting_.takeFirst();
    preparing_.append(id);
    started.append(id);
  }
  return started;
}

Line::Next Line::take(const QString& id) {
  Next next;
  QList<Step>& plan = plans_[id];
  if (!plan.isEmpty()) {
    next.step = plan.takeFirst();
  } else {
    plans_.remove(id);
    preparing_.removeAll(id);
  }
  return next;
}

Line::Next Line::start(const QString& id) {
  return take(id);
}

Line::Next Line::after(const QString& id, Step done, bool ok) {
  if (ok) return take(id);
  Next next;
  next.skipped = plans_.value(id);
  if (!next.skipped.isEmpty()) next.reason = skip_reason(done);
  plans_.remove(id);
  preparing_.removeAll(id);
  return next;
}

QStringList Line::drop(Step step) {
  QStringList emptied;
  for (auto it = plans_.begin(); it != plans_.end(); ++it) it->removeAll(step);
  for (const QString& id : QStringList(waiting_)) {
    if (!plans_.value(id).isEmpty()) continue;
    waiting_.removeAll(id);
    plans_.remove(id);
    emptied.append(id);
  }
  return emptied;
}

}  // namespace vek::handsfree
