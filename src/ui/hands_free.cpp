#include "hands_free.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <utility>

#include "builders.h"
#include "jobs/targets.h"
#include "log_box.h"
#include "preferences.h"
#include "target_panel.h"
#include "theme.h"

namespace vek {

using handsfree::Step;

HandsFree::HandsFree(QObject* parent, device_service::DeviceService* devices)
    : QObject(parent), devices_(devices) {
  setObjectName(QStringLiteral("hands_free"));
  clock_.start();
  if (devices) {
    connect(devices, &device_service::DeviceService::bench_changed, this,
            [this](const adb::Bench& bench) { follow(bench); });
    follow(devices->bench());
  }
}

HandsFree* HandsFree::of(const QWidget* widget) {
  if (!widget) return nullptr;
  return widget->window()->findChild<HandsFree*>(QStringLiteral("hands_free"),
                                                 Qt::FindDirectChildrenOnly);
}

void HandsFree::join(Station* station) {
  if (!stations_.contains(station)) stations_.append(station);
}

void HandsFree::leave(Station* station) {
  stations_.removeAll(station);
}

Station* HandsFree::station(Step step) const {
  for (Station* s : stations_)
    if (s->step() == step) return s;
  return nullptr;
}

void HandsFree::follow(const adb::Bench& bench) {
  // While adb starts or is down nothing is known of the tablets; the last list stands.
  if (bench.adb != adb::AdbState::Running) return;
  QList<Step> ticked;
  std::optional<QString> master;
  for (Station* s : stations_) {
    if (s->ticked()) ticked.append(s->step());
    if (const auto id = s->excluded()) master = id;
  }
  const QStringList fresh = watch_.follow(bench.ready, clock_.elapsed(), !ticked.isEmpty(), master);
  for (const QString& id : fresh) {
    if (line_.has(id)) continue;
    const std::optional<adb::DeviceRecord> record = adb::find_device(bench.ready, id);
    if (!record) continue;
    tablets_.insert(id, *record);
    line_.add(id, ticked);
    for (Step s : line_.plan(id))
      if (Station* st = station(s)) st->show_waiting(id, true);
  }
  pump();
}

void HandsFree::pump() {
  if (holding_) return;
  for (const QString& id : line_.admit(preferences::tablets_at_once())) go_on(id, line_.start(id));
}

adb::DeviceRecord HandsFree::current(const QString& id) const {
  // As listed now (its model may have changed); as it arrived when it has gone, so that its
  // step fails plainly rather than vanish.
  if (devices_)
    if (const auto listed = adb::find_device(devices_->bench().ready, id)) return *listed;
  return tablets_.value(id);
}

void HandsFree::hold(bool on) {
  holding_ = on;
  if (on) return;
  const auto due = std::exchange(held_, {});
  for (const auto& [id, next] : due) go_on(id, next);
}

void HandsFree::go_on(const QString& id, const handsfree::Line::Next& next) {
  if (holding_) {
    held_.append({id, next});
    return;
  }
  const adb::DeviceRecord tablet = current(id);
  running_.remove(id);
  for (Step s : next.skipped)
    if (Station* st = station(s)) st->pass_over(tablet, next.reason);
  if (!next.step) {
    tablets_.remove(id);
    pump();
    return;
  }
  const Step step = *next.step;
  Station* st = station(step);
  if (!st) {
    go_on(id, line_.after(id, step, true));  // the page is gone: its step is not given
    return;
  }
  running_.insert(id, step);
  st->prepare(tablet, [self = QPointer<HandsFree>(this), id, step](bool ok) {
    if (self) self->go_on(id, self->line_.after(id, step, ok));
  });
}

void HandsFree::ticked_changed(Station* station) {
  if (station->ticked()) return;
  // Unticked (by hand or by Stop): tablets that have not begun the step no longer get it.
  const Step step = station->step();
  for (auto it = tablets_.constBegin(); it != tablets_.constEnd(); ++it) {
    const auto at = running_.constFind(it.key());
    if (at == running_.constEnd() || *at != step) station->show_waiting(it.key(), false);
  }
  for (const QString& id : line_.drop(step)) tablets_.remove(id);
}

// ---- A page's box ---------------------------------------------------------------------------

StationBox::StationBox(QWidget* page, Step step, const QString& text, QVBoxLayout* column,
                       StationHooks hooks)
    : QObject(page), step_(step), hooks_(std::move(hooks)) {
  // In a holder of its own, after the panel: a search of the page for a check box meets the
  // panel's rows first, as it did before the box was there.
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("hands_free_holder"));
  auto* lay = new QHBoxLayout(holder);
  lay->setContentsMargins(0, 0, 0, 0);
  // At the window's smallest sizes its text goes on over two lines rather than being cut.
  box_ = ui::wrapping_check_box(text, holder);
  box_->setObjectName(QStringLiteral("hands_free_check"));
  box_->setChecked(false);  // never kept: each run starts with the buttons
  lay->addWidget(box_);
  column->addWidget(holder);
  connect(box_, &QCheckBox::toggled, this, &StationBox::toggled);
  coordinator_ = HandsFree::of(page);
  if (coordinator_) coordinator_->join(this);
}

StationBox::~StationBox() {
  if (coordinator_) coordinator_->leave(this);
}

bool StationBox::ticked() const {
  return box_->isChecked();
}

void StationBox::toggled(bool on) {
  if (on && hooks_.confirm && !hooks_.confirm()) {
    const QSignalBlocker block(box_);
    box_->setChecked(false);
    return;
  }
  if (coordinator_) coordinator_->ticked_changed(this);
  if (hooks_.changed) hooks_.changed();
}

void StationBox::prepare(const adb::DeviceRecord& tablet, std::function<void(bool ok)> done) {
  jobs::Job job = hooks_.start(tablet, [this, done = std::move(done)](bool ok) {
    jobs_.removeIf([](const jobs::Job& j) { return !j.running(); });
    done(ok);
    if (hooks_.changed) hooks_.changed();
  });
  if (job.running()) jobs_.append(job);
  if (hooks_.changed) hooks_.changed();
}

void StationBox::pass_over(const adb::DeviceRecord& tablet, const QString& reason) {
  hooks_.pass_over(tablet, reason);
}

void StationBox::show_waiting(const QString& id, bool waiting) {
  hooks_.show_waiting(id, waiting);
}

std::optional<QString> StationBox::excluded() const {
  return hooks_.excluded ? hooks_.excluded() : std::nullopt;
}

bool StationBox::busy() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const jobs::Job& j) { return j.running(); });
}

void StationBox::stop() {
  box_->setChecked(false);
  for (jobs::Job& j : jobs_) j.stop();
}

void tally_results(jobs::Sinks& sinks, const std::shared_ptr<StepTally>& tally) {
  sinks.result = [tally, before = sinks.result](const jobs::Outcome& outcome) {
    if (before) before(outcome);
    ++(outcome.status == jobs::Outcome::Status::Ok ? tally->ok : tally->other);
  };
}

void panel_hooks(StationHooks& hooks, QWidget* page, LogBox* log, TargetPanel* panel,
                 const QString& record_as, const PhaseWords& words,
                 std::function<QStringList()> subjects) {
  hooks.pass_over = [page, log, panel, record_as, words, subjects = std::move(subjects)](
                        const adb::DeviceRecord& tablet, const QString& reason) {
    jobs::Sinks sinks = log->job_sinks(record_as);
    sinks.row = [panel, words](const QString& device, jobs::Phase phase, const QString& why) {
      show_phase(panel, device, phase, why, words);
    };
    jobs::start(
        page, std::move(sinks),
        [tablet, reason, subjects = subjects()](jobs::Reporter& r) {
          jobs::pass_over(tablet, subjects, reason, r);
        },
        [] {});
  };
  hooks.show_waiting = [panel, words](const QString& id, bool waiting) {
    if (waiting)
      show_phase(panel, id, jobs::Phase::Waiting, {}, words);
    else
      panel->clear_state(id);
  };
}

}  // namespace vek
