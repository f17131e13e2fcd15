#include "handsfree.h"

#include <algorithm>

namespace vek::handsfree {

namespace {

QString step_words(Step step) {
  switch (step) {
    case Step::Install:
      return QStringLiteral("the install");
    case Step::Clone:
      return QStringLiteral("the clone");
    case Step::DeviceOwner:
      break;
  }
  return QStringLiteral("the device owner step");
}

}  // namespace

QString skip_reason(Step failed) {
  return QStringLiteral("Skipped: %1 failed.").arg(step_words(failed));
}

QString stopped_reason(Step stopped) {
  return QStringLiteral("Skipped: %1 was stopped.").arg(step_words(stopped));
}

QList<Action> Coordinator::follow(const adb::Bench& bench, qint64 now_ms) {
  // While adb starts or is down nothing is known of the tablets; the last list stands.
  if (closed_ || bench.adb != adb::AdbState::Running) return {};
  const bool first = !listed_;
  if (listed_ && bench.server != server_) {
    // adb restarted: every tablet it listed comes back through a new server, often after a
    // wait for "Allow USB debugging". None of them is plugged in anew.
    for (auto it = known_.begin(); it != known_.end(); ++it)
      if (it->listed || now_ms - it->left_at < BLINK_MS) it->carried = true;
  }
  listed_ = true;
  server_ = bench.server;

  QSet<QString> now;
  QList<adb::DeviceRecord> turned_ready;
  const auto see = [&](const QString& id, const QString& serial, const QString& usb, bool ready) {
    now.insert(id);
    Known& k = known_[id];
    if (!k.listed) {
      // Back after BLINK_MS or more (and not across a restart): plugged in anew.
      if (!first && !k.carried && k.left_at > 0 && now_ms - k.left_at >= BLINK_MS)
        k.ready_before = false;
      k.carried = false;
    }
    k.serial = serial;
    if (!usb.isEmpty()) k.usb = usb;
    k.listed = true;
    const bool turns_ready = ready && !k.ready && !k.ready_before;
    k.ready = ready;
    // Ready through the new server: the restart is behind it, and from here on it leaves and
    // comes back as any tablet does.
    if (ready) {
      k.ready_before = true;
      k.carried = false;
    }
    return turns_ready && !first;
  };
  for (const adb::DeviceRecord& d : bench.ready)
    if (see(adb::device_id(d), d.serial, d.usb, true)) turned_ready.append(d);
  for (const adb::NotReadyDevice& d : bench.not_ready)
    see(adb::device_id(d), d.serial, d.usb, false);

  for (auto it = known_.begin(); it != known_.end();) {
    Known& k = it.value();
    if (!now.contains(it.key()) && k.listed) {
      k.listed = false;
      k.ready = false;
      k.left_at = std::max<qint64>(now_ms, 1);
    }
    // What left long ago cannot make a blink any more; what the line holds stays.
    const bool forgotten =
        !k.listed && !k.carried && now_ms - k.left_at >= BLINK_MS && !line_.contains(it.key());
    it = forgotten ? known_.erase(it) : std::next(it);
  }
  // The line works on each tablet as it is listed now.
  for (const adb::DeviceRecord& d : bench.ready)
    if (auto t = line_.find(adb::device_id(d)); t != line_.end()) t->record = d;

  QList<Action> actions;
  for (const adb::DeviceRecord& d : turned_ready) actions += arrive(d, now_ms);
  return actions + pump();
}

bool Coordinator::cannot_tell_apart(const adb::DeviceRecord& tablet, qint64 now_ms) const {
  // With a port path the identity book keeps a tablet's id through a blink. Without one (adb
  // on Windows) a twin that blinks comes back as a new id, like a tablet never seen.
  if (!tablet.usb.isEmpty()) return false;
  const QString id = adb::device_id(tablet);
  if (master_ && master_->serial == tablet.serial) return true;
  for (auto it = known_.constBegin(); it != known_.constEnd(); ++it) {
    if (it.key() == id || it->serial != tablet.serial) continue;
    if (it->listed || it->carried || now_ms - it->left_at < BLINK_MS) return true;
  }
  return false;
}

QList<Action> Coordinator::arrive(const adb::DeviceRecord& tablet, qint64 now_ms) {
  const QString id = adb::device_id(tablet);
  if (tablet.usb.isEmpty()) {
    // A twin with no port path comes back from an adb restart under a new id: it is the one
    // listed before the restart, not a new tablet.
    for (auto it = known_.begin(); it != known_.end(); ++it) {
      if (it.key() == id || it->listed || !it->carried || it->serial != tablet.serial) continue;
      known_.erase(it);
      return {};
    }
  }
  if (ticked_.isEmpty() || is_master(id) || line_.contains(id)) return {};
  QList<Step> plan;
  for (Step s : ORDER)
    if (ticked_.contains(s)) plan.append(s);
  QList<Action> actions;
  if (cannot_tell_apart(tablet, now_ms)) {
    for (Step s : plan) actions.append({Action::Kind::Note, tablet, s, TWIN_NOTE});
    return actions;
  }
  line_.insert(id, Tablet{tablet, plan, std::nullopt, false, {}});
  order_.append(id);
  for (Step s : plan) actions.append({Action::Kind::Wait, tablet, s});
  return actions;
}

QList<Action> Coordinator::leave(const QString& id, const QList<Step>& skipped,
                                 const QString& reason) {
  QList<Action> actions;
  const auto t = line_.constFind(id);
  if (t == line_.constEnd()) return actions;
  for (Step s : skipped) actions.append({Action::Kind::Skip, t->record, s, reason});
  line_.remove(id);
  order_.removeAll(id);
  return actions;
}

QList<Action> Coordinator::next_step(const QString& id) {
  Tablet& t = line_[id];
  // Right before each step: the technician may have chosen it as the master meanwhile.
  if (is_master(id)) return leave(id, t.plan, MASTER_REASON);
  if (t.plan.isEmpty()) return leave(id, {}, {});
  const Step step = t.plan.takeFirst();
  if (!ticked_.contains(step)) {
    // Unticking skips a step where it stands; this only guards against a box out of step.
    QList<Step> rest{step};
    rest += t.plan;
    return leave(id, rest, stopped_reason(step));
  }
  t.running = step;
  return {{Action::Kind::Run, t.record, step}};
}

QList<Action> Coordinator::pump() {
  QList<Action> actions;
  if (held_ || closed_) return actions;
  // Tablets between two steps go on first, in the order they were admitted.
  for (const QString& id : QStringList(order_)) {
    const auto t = line_.constFind(id);
    if (t != line_.constEnd() && t->admitted && !t->running) actions += next_step(id);
  }
  for (const QString& id : QStringList(order_)) {
    if (preparing().size() >= std::max(1, limit_)) break;
    const auto t = line_.find(id);
    if (t == line_.end() || t->admitted) continue;
    t->admitted = true;
    actions += next_step(id);
  }
  return actions;
}

QList<Action> Coordinator::set_ticked(Step step, bool on) {
  // A closed line gives nothing, but keeps the boxes as they are for when it is opened again.
  if (on) {
    if (!ticked_.contains(step)) ticked_.append(step);
    return {};
  }
  ticked_.removeAll(step);
  if (closed_) return {};
  const QString reason = stopped_reason(step);
  QList<Action> actions;
  for (const QString& id : QStringList(order_)) {
    Tablet& t = line_[id];
    if (t.running == step) {
      t.cut = reason;  // its job is stopped by its page; the rest goes when it ends
      continue;
    }
    const qsizetype at = t.plan.indexOf(step);
    if (at < 0) continue;  // past it, or never given it
    const QList<Step> skipped = t.plan.mid(at);
    t.plan = t.plan.mid(0, at);
    for (Step s : skipped) actions.append({Action::Kind::Skip, t.record, s, reason});
    if (t.plan.isEmpty() && !t.running) actions += leave(id, {}, {});
  }
  return actions + pump();
}

QList<Action> Coordinator::set_master(const std::optional<adb::DeviceRecord>& master) {
  master_ = master;
  if (closed_ || !master) return {};
  const QString id = adb::device_id(*master);
  QList<Action> actions;
  const auto t = line_.constFind(id);
  if (t != line_.constEnd() && !t->running) actions += leave(id, t->plan, MASTER_REASON);
  return actions + pump();
}

QList<Action> Coordinator::set_limit(int at_once) {
  limit_ = at_once;
  return pump();
}

QList<Action> Coordinator::hold(bool on) {
  held_ = on;
  return pump();
}

QList<Action> Coordinator::step_ended(const QString& id, Step step, End end) {
  if (closed_) return {};
  const auto found = line_.find(id);
  if (found == line_.end() || found->running != step) return {};
  Tablet& t = *found;
  t.running.reset();
  QList<Action> actions;
  if (!t.cut.isEmpty())
    actions = leave(id, t.plan, t.cut);
  else if (is_master(id))
    actions = leave(id, t.plan, MASTER_REASON);
  else if (end == End::Failed)
    actions = leave(id, t.plan, skip_reason(step));
  else if (end == End::Stopped)
    actions = leave(id, t.plan, stopped_reason(step));
  return actions + pump();
}

QList<Action> Coordinator::close() {
  if (closed_) return {};
  closed_ = true;
  QList<Action> actions;
  for (const QString& id : QStringList(order_))
    actions += leave(id, line_.value(id).plan, CLOSED_REASON);
  return actions;
}

QStringList Coordinator::preparing() const {
  QStringList ids;
  for (const QString& id : order_)
    if (line_.value(id).admitted) ids.append(id);
  return ids;
}

QStringList Coordinator::waiting() const {
  QStringList ids;
  for (const QString& id : order_)
    if (!line_.value(id).admitted) ids.append(id);
  return ids;
}

std::optional<Step> Coordinator::running(const QString& id) const {
  const auto t = line_.constFind(id);
  return t == line_.constEnd() ? std::nullopt : t->running;
}

QList<Step> Coordinator::plan(const QString& id) const {
  return line_.value(id).plan;
}

}  // namespace vek::handsfree
