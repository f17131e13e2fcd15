/*
 * Keeps a panel of boards in step with the serial ports and flashes new ones on arrival. While
 * watched, a timer calls poll, which lists the ports off the UI thread; follow then updates
 * bench_, memory_ and the rows, and may call start_arrival. A port held by a job isn't reset when
 * its board changes: it goes into changed_busy_, and look_again deals with it after the job. The
 * page's detect and flash report here through sinks, and the chips they find land in bench_, from
 * which the page's firmware list is chosen.
 */
#include "pages/esp_boards.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "board_panel.h"
#include "builders.h"
#include "log_box.h"
#include "pages/esp_flasher.h"
#include "preferences.h"

namespace vek {

namespace {
// Any phase but these two counts as a last word, one added to the enum later included.
bool final_phase(jobs::Phase phase) {
  return phase != jobs::Phase::Waiting && phase != jobs::Phase::Working;
}
}  // namespace

EspBoards::EspBoards(EspFlasherTab* page, QWidget* host, QVBoxLayout* layout)
    : QObject(page), page_(page) {
  panel_ = new BoardPanel(host);
  panel_->show_at_least(BOARD_ROWS_IN_VIEW);
  layout->addWidget(panel_, 1);
  // The builds follow the ticked boards.
  connect(panel_, &TargetPanel::ticks_changed, page_, [this] { page_->chips_changed(); });
  arrival_check_ = ui::wrapping_check_box(FLASH_ON_ARRIVAL_TEXT, host);
  arrival_check_->setObjectName(QStringLiteral("arrival_check"));
  arrival_check_->setChecked(false);  // never kept: each run starts by asking
  layout->addWidget(arrival_check_);

  poll_timer_ = new QTimer(this);
  poll_timer_->setObjectName(QStringLiteral("port_poll_timer"));
  poll_timer_->setInterval(PORT_POLL_MS);
  connect(poll_timer_, &QTimer::timeout, this, &EspBoards::poll);
}

void EspBoards::watch(bool on) {
  if (!on) {
    poll_timer_->stop();
    return;
  }
  // Reads at once instead of after the first interval. The result comes back later, when the timer
  // is already active, as poll's handler requires.
  poll();
  poll_timer_->start();
}

void EspBoards::poll() {
  if (poll_job_.running()) return;
  // The system's list can take a while on some machines; the window never waits for it.
  poll_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return firmware::list_ports(); },
      [this](const QList<firmware::PortRecord>& ports) {
        // A list that arrives after watch(false) is dropped, so a hidden panel starts no arrival
        // flash.
        if (poll_timer_->isActive()) follow(ports);
      });
}

void EspBoards::follow(const QList<firmware::PortRecord>& ports) {
  // Must be read before bench_.follow, which updates the boards this list is compared with.
  QStringList before;
  for (const firmware::Board& b : bench_.boards()) before << b.port;
  const QStringList appeared = bench_.follow(ports);
  QStringList now;
  for (const firmware::PortRecord& p : ports) now << p.device;
  memory_->follow(now);
  // A board pulled out, or one plugged in where another was: its row starts afresh, once no
  // job holds its port.
  for (const QString& port : before)
    if (!bench_.has(port)) {
      if (in_use(port))
        changed_busy_.insert(port);
      else
        panel_->clear_state(port);
    }
  for (const QString& port : appeared)
    if (in_use(port))
      changed_busy_.insert(port);
    else
      panel_->clear_state(port);
  // The rows and then the page's build list are brought up to date first, since the choice below
  // reads the ticks and the selected build.
  panel_->show_boards(bench_.boards());
  page_->chips_changed();
  const QStringList go =
      firmware::flash_on_arrival(appeared, panel_->selected_ids(), arrival_check_->isChecked(),
                                 page_->selected_entry().has_value());
  for (const QString& port : go)
    if (!in_use(port)) start_arrival(port);
}

QStringList EspBoards::ticked() const {
  return panel_->selected_ids();
}

QList<jobs::BoardOnPort> EspBoards::ticked_boards() const {
  const QStringList ports = ticked();
  QList<jobs::BoardOnPort> out;
  for (const firmware::Board& b : bench_.boards())
    if (ports.contains(b.port)) out.append({b.port, b.chip.value_or(QString())});
  return out;
}

firmware::ListChip EspBoards::list_chip() const {
  return firmware::list_chip(bench_.boards(), ticked());
}

// The page's writes all share this one object, so a new limit also applies to the jobs already
// holding it.
std::shared_ptr<jobs::WriteSlots> EspBoards::write_slots(int at_once) {
  slots_->set_limit(at_once);
  return slots_;
}

void EspBoards::job_ended() {
  // Cleared first: in_use counts these ports, and look_again would skip them.
  manual_ports_.clear();
  look_again();
}

// Example: the board on COM5 is swapped during a flash and the polls see it. follow stores COM5 in
// changed_busy_; when the flash ends, the old chip is forgotten, the row cleared, and the port is
// weighed as a new arrival. A port whose board is gone by then is only dropped from the set.
void EspBoards::look_again() {
  QStringList fresh;
  // Goes over a copy, because the loop removes from the set.
  for (const QString& port : QStringList(changed_busy_.values())) {
    if (in_use(port)) continue;
    changed_busy_.remove(port);
    if (!bench_.has(port)) continue;
    bench_.set_chip(port, std::nullopt);
    panel_->clear_state(port);
    fresh << port;
  }
  if (fresh.isEmpty()) return;
  // In panel order, as arrivals are.
  QStringList ordered;
  for (const firmware::Board& b : bench_.boards())
    if (fresh.contains(b.port)) ordered << b.port;
  page_->chips_changed();
  const QStringList go =
      firmware::flash_on_arrival(ordered, panel_->selected_ids(), arrival_check_->isChecked(),
                                 page_->selected_entry().has_value());
  for (const QString& port : go)
    if (!in_use(port)) start_arrival(port);
}

bool EspBoards::in_use(const QString& port) const {
  return manual_ports_.contains(port) ||
         std::any_of(arrivals_.begin(), arrivals_.end(),
                     [&](const Arrival& a) { return a.port == port && a.job.running(); });
}

void EspBoards::detect_row(const QString& port, jobs::Phase phase, const QString& reason) {
  panel_->show_detect(port, phase, reason, bench_.chip(port).value_or(QString()));
}

// Any other status, such as a stopped detect, leaves the chip already known for the port.
void EspBoards::detect_result(const jobs::Outcome& outcome) {
  if (outcome.status == jobs::Outcome::Status::Ok)
    bench_.set_chip(outcome.device, outcome.model);
  else if (outcome.status == jobs::Outcome::Status::Failed)
    bench_.set_chip(outcome.device, std::nullopt);
  page_->chips_changed();
}

void EspBoards::detect_sinks(jobs::Sinks& sinks, const QStringList& ports) {
  manual_ports_ = ports;
  sinks.row = [this](const QString& port, jobs::Phase phase, const QString& reason) {
    detect_row(port, phase, reason);
  };
  sinks.result = [this](const jobs::Outcome& outcome) { detect_result(outcome); };
}

// Example: ports A and B, only B undetected. A's phases go straight to show_flash; B's go to
// detect_row up to and including its first final phase, and to show_flash after that.
void EspBoards::flash_sinks(jobs::Sinks& sinks, const QStringList& ports,
                            const QStringList& undetected) {
  manual_ports_ = ports;
  // The boards not yet detected show their detect until its last word, then their write.
  auto detecting = std::make_shared<QSet<QString>>(undetected.begin(), undetected.end());
  sinks.row = [this, detecting](const QString& port, jobs::Phase phase, const QString& reason) {
    if (!detecting->contains(port)) {
      panel_->show_flash(port, phase, reason);
      return;
    }
    detect_row(port, phase, reason);
    if (final_phase(phase)) detecting->remove(port);
  };
  sinks.result = [this](const jobs::Outcome& outcome) {
    if (outcome.subject.isEmpty()) detect_result(outcome);  // a detect names no build
  };
  sinks.row_percent = [this](const QString& port, int percent) {
    panel_->show_percent(port, percent);
  };
}

void EspBoards::start_arrival(const QString& port) {
  const auto entry = page_->selected_entry();
  if (!entry) return;
  const jobs::ArrivalInput input{*entry, port, page_->erase_check_->isChecked(), memory_,
                                 write_slots(preferences::boards_at_once())};
  jobs::Sinks sinks = page_->log_->job_sinks(QStringLiteral("flash"));
  sinks.ask_before_close = true;
  sinks.uses_cache = true;
  sinks.claim = {port};
  // The job detects, then writes: its rows show the detect until the detect's last word.
  auto detecting = std::make_shared<bool>(true);
  sinks.row = [this, detecting](const QString& id, jobs::Phase phase, const QString& reason) {
    if (!*detecting) {
      panel_->show_flash(id, phase, reason);
      return;
    }
    detect_row(id, phase, reason);
    if (final_phase(phase)) *detecting = false;
  };
  sinks.row_percent = [this](const QString& id, int percent) { panel_->show_percent(id, percent); };
  // The flag clears on the detect's last row phase, so its outcome must come before that phase to
  // be stored; later outcomes belong to the write.
  sinks.result = [this, detecting](const jobs::Outcome& outcome) {
    if (*detecting) detect_result(outcome);
  };
  jobs::Job job = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::flash_arrival(input, r); },
      [this](const jobs::ArrivalResult&) {
        // The finished job leaves the list first. look_again may then start another arrival, so
        // the page is told last and keeps Stop while that one runs.
        arrivals_.removeIf([](const Arrival& a) { return !a.job.running(); });
        look_again();
        page_->job_ended();
      });
  arrivals_.append({port, job});
  ui::offer_stop(page_->stop_btn_);
}

bool EspBoards::arrivals_running() const {
  return std::any_of(arrivals_.begin(), arrivals_.end(),
                     [](const Arrival& a) { return a.job.running(); });
}

void EspBoards::stop_arrivals() {
  for (Arrival& a : arrivals_) a.job.stop();
}

}  // namespace vek
