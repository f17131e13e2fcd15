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

using handsfree::Action;
using handsfree::End;
using handsfree::Step;

HandsFree::HandsFree(QObject* parent, device_service::DeviceService* devices)
    : QObject(parent), devices_(devices) {
  setObjectName(QStringLiteral("hands_free"));
  clock_.start();
  line_.set_limit(preferences::tablets_at_once());
  // A raised limit starts waiting tablets at once, not when a running one ends.
  connect(preferences::notifier(), &preferences::Notifier::tablets_at_once_changed, this,
          [this] { apply(line_.set_limit(preferences::tablets_at_once())); });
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
  master_changed(station);
}

void HandsFree::leave(Station* station) {
  // Only as the window goes: a step of its page due later ends as not given (see carry_out).
  stations_.removeAll(station);
}

Station* HandsFree::station(Step step) const {
  for (Station* s : stations_)
    if (s->step() == step) return s;
  return nullptr;
}

void HandsFree::follow(const adb::Bench& bench) {
  apply(line_.follow(bench, clock_.elapsed()));
}

void HandsFree::ticked_changed(Station* station, bool on) {
  apply(line_.set_ticked(station->step(), on));
}

void HandsFree::master_changed(Station* station) {
  if (const std::optional<adb::DeviceRecord> master = station->master())
    apply(line_.set_master(master));
  else if (station->step() == Step::Clone)
    apply(line_.set_master(std::nullopt));
}

void HandsFree::hold(bool on) {
  apply(line_.hold(on));
}

void HandsFree::close() {
  apply(line_.close());
}

void HandsFree::reopen() {
  line_.reopen();
}

void HandsFree::apply(const QList<Action>& actions) {
  pending_ += actions;
  if (applying_) return;  // the call below this one carries them out, in order
  applying_ = true;
  while (!pending_.isEmpty()) carry_out(pending_.takeFirst());
  applying_ = false;
}

void HandsFree::carry_out(const Action& action) {
  Station* st = station(action.step);
  const QString id = adb::device_id(action.tablet);
  switch (action.kind) {
    case Action::Kind::Run:
      if (!st) {
        // The page is gone with its box: its step cannot be given.
        pending_ += line_.step_ended(id, action.step, End::Stopped);
        return;
      }
      st->prepare(action.tablet,
                  [self = QPointer<HandsFree>(this), id, step = action.step](End end) {
                    if (self) self->apply(self->line_.step_ended(id, step, end));
                  });
      return;
    case Action::Kind::Skip:
      if (st) st->pass_over(action.tablet, action.reason);
      return;
    case Action::Kind::Wait:
      if (st) st->show_waiting(id);
      return;
    case Action::Kind::Note:
      if (st) st->note(id, action.reason);
      return;
  }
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
  return box_->isChecked() && confirmed_;
}

void StationBox::changed() {
  if (hooks_.changed) hooks_.changed();
}

void StationBox::toggled(bool on) {
  if (on) {
    // The box takes part only from the Yes on: while its question is open, a tablet plugged in
    // gets nothing from it.
    const bool yes = !hooks_.confirm || hooks_.confirm();
    // The question runs its own event loop: the tool may be ending by the time it returns.
    const bool ending = coordinator_ && coordinator_->line().closed();
    if (!yes || ending || !box_->isChecked()) {
      const QSignalBlocker block(box_);
      box_->setChecked(false);
      changed();
      return;
    }
    confirmed_ = true;
    if (coordinator_) coordinator_->ticked_changed(this, true);
  } else {
    confirmed_ = false;
    // Unticked: the page's step ends on every tablet, as Stop ends it.
    if (coordinator_) coordinator_->ticked_changed(this, false);
    for (jobs::Job& j : jobs_) j.stop();
  }
  changed();
}

void StationBox::prepare(const adb::DeviceRecord& tablet, std::function<void(End)> done) {
  auto job = std::make_shared<jobs::Job>();
  *job = hooks_.start(tablet, [this, job, done](bool ok) {
    jobs_.removeIf([](const jobs::Job& j) { return !j.running(); });
    done(ok ? End::Ok : job->stop_requested() ? End::Stopped : End::Failed);
    changed();
  });
  if (!job->running()) {
    // Nothing started (the tool is closing): the step ends here.
    done(End::Stopped);
    return;
  }
  jobs_.append(*job);
  changed();
}

void StationBox::pass_over(const adb::DeviceRecord& tablet, const QString& reason) {
  hooks_.pass_over(tablet, reason);
}

void StationBox::show_waiting(const QString& id) {
  hooks_.show_waiting(id);
}

void StationBox::note(const QString& id, const QString& reason) {
  if (hooks_.note) hooks_.note(id, reason);
}

std::optional<adb::DeviceRecord> StationBox::master() const {
  return hooks_.master ? hooks_.master() : std::nullopt;
}

void StationBox::master_changed() {
  if (coordinator_) coordinator_->master_changed(this);
}

bool StationBox::busy() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const jobs::Job& j) { return j.running(); });
}

void StationBox::stop() {
  if (box_->isChecked()) {
    box_->setChecked(false);  // unticking stops its jobs and ends its step on every tablet
  } else {
    if (coordinator_) coordinator_->ticked_changed(this, false);
    for (jobs::Job& j : jobs_) j.stop();
  }
}

void tally_results(jobs::Sinks& sinks, const std::shared_ptr<StepTally>& tally) {
  sinks.result = [tally, before = sinks.result](const jobs::Outcome& outcome) {
    if (before) before(outcome);
    ++(outcome.status == jobs::Outcome::Status::Ok ? tally->ok : tally->other);
  };
}

void panel_hooks(StationHooks& hooks, LogBox* log, TargetPanel* panel, const QString& record_as,
                 const PhaseWords& words, std::function<QStringList()> subjects) {
  hooks.pass_over = [log, panel, record_as, words, subjects = std::move(subjects)](
                        const adb::DeviceRecord& tablet, const QString& reason) {
    jobs::Sinks sinks = log->job_sinks(record_as);
    sinks.row = [panel, words](const QString& device, jobs::Phase phase, const QString& why) {
      show_phase(panel, device, phase, why, words);
    };
    // At once, not on a job's thread: it must be written also while the tool closes, when no
    // job starts any more.
    jobs::run_here(sinks,
                   [&](jobs::Reporter& r) { jobs::pass_over(tablet, subjects(), reason, r); });
  };
  hooks.show_waiting = [panel, words](const QString& id) {
    show_phase(panel, id, jobs::Phase::Waiting, {}, words);
  };
  hooks.note = [panel](const QString& id, const QString& reason) {
    panel->set_state(id, NOT_TAKEN, "warning", reason);
  };
}

}  // namespace vek
