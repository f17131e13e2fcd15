/*
 * Builds the page that makes the configured app device owner on tablets, and starts the jobs that
 * do it. The button's path runs from start_activate, which checks the ticked tablets and asks, to
 * launch; the hands-free box reaches the same launch through its start hook, one tablet at a time.
 * launch reads the settings on the UI thread, hands the job its own copy and sends the phases back
 * to the rows of device_panel_. When the button's job ends or the box reports a change,
 * work_changed decides from job_ and hands_free_ together whether Stop and the waiting label are
 * shown.
 */
#include "pages/device_owner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "builders.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "hands_free.h"
#include "jobs/device_owner.h"
#include "jobs/targets.h"
#include "log_box.h"
#include "preferences.h"

namespace vek {

namespace {
// Shared by the button's jobs and the hands-free hooks, so a row reads the same whichever started
// the work.
const PhaseWords ROW_WORDS{QStringLiteral("Activating..."), QStringLiteral("Activated")};
}

// log_ is set before build() runs because build_right() hands it to the hands-free hooks.
DeviceOwnerTab::DeviceOwnerTab(QWidget* parent, LogBox* log) : QFrame(parent), log_(log) {
  setProperty("role", QStringLiteral("page"));
  build();
}

void DeviceOwnerTab::build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("Device Owner"),
      QStringLiteral(
          "Make the Ombrel app the device administrator, so the tablet runs in kiosk mode."));
  content->addWidget(ui::scroll_column(build_left(), this), 1);
  content->addWidget(ui::scroll_column(build_right(), this), 1);
}

QWidget* DeviceOwnerTab::build_left() {
  const config::Product& product = config::PRODUCT;
  QVBoxLayout* lay = nullptr;
  QFrame* left = ui::column_frame(&lay);
  ui::section_label(lay, QStringLiteral("STEP 1: The app being promoted"));
  lay->addWidget(ui::product_card());
  lay->addSpacing(16);

  lay->addWidget(ui::label(QStringLiteral("Command that will run"), theme::FONT_SM, "muted"));
  lay->addSpacing(4);
  auto* command = new QPlainTextEdit;
  command->setObjectName(QStringLiteral("command_box"));
  command->setProperty("role", QStringLiteral("command"));
  command->setFont(theme::font(theme::MONO));
  command->setFixedHeight(56);
  // The component name has no spaces; word wrapping would let it run past the box.
  command->setWordWrapMode(QTextOption::WrapAnywhere);
  command->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // For reading only: the job takes config::PRODUCT itself, so changing this text changes nothing
  // that runs.
  command->setPlainText(QStringLiteral("adb shell ") + product.dpc_command);
  command->setReadOnly(true);
  lay->addWidget(command);
  lay->addSpacing(20);

  QFrame* danger = ui::frame("danger");
  danger->setObjectName(QStringLiteral("danger_box"));
  auto* danger_lay = new QVBoxLayout(danger);
  danger_lay->setContentsMargins(14, 12, 14, 0);
  danger_lay->setSpacing(0);
  danger_lay->addWidget(
      ui::label(QStringLiteral("Before you press the button"), theme::CARD_TITLE_FONT, "danger"));
  danger_lay->addSpacing(6);
  for (const QString& line : REQUIREMENTS) {
    QLabel* l = ui::label(line, theme::FONT, "danger_text");
    l->setWordWrap(true);
    l->setContentsMargins(0, 2, 0, 2);
    danger_lay->addWidget(l);
  }
  // An empty line with 4 px above and below stands in for the box's bottom margin, which is set to
  // 0 above.
  QLabel* spacer = ui::label(QString(), theme::FONT_SM);
  spacer->setContentsMargins(0, 4, 0, 4);
  danger_lay->addWidget(spacer);
  lay->addWidget(danger);
  lay->addStretch();
  return left;
}

// The panel comes first because the hooks need it. The changed hook reads hands_free_, stop_btn_
// and progress_label_ through this, and those are set further down, so it must not run before this
// method returns.
QWidget* DeviceOwnerTab::build_right() {
  QVBoxLayout* lay = nullptr;
  QFrame* right = ui::column_frame(&lay);
  device_panel_ = ui::target_devices(lay, right);
  StationHooks hooks;
  hooks.start = [this](const adb::DeviceRecord& tablet, std::function<void(bool)> ended) {
    // The job's sinks fill the tally and the completion reads it, so both lambdas share ownership;
    // it lives until the later of them is gone.
    auto tally = std::make_shared<StepTally>();
    return launch(
        {tablet}, [tally, ended] { ended(tally->passed()); },
        [tally](jobs::Sinks& sinks) { tally_results(sinks, tally); });
  };
  panel_hooks(hooks, log_, device_panel_, QStringLiteral("device-owner"), ROW_WORDS,
              [] { return QStringList{config::PRODUCT.package}; });
  hooks.confirm = [this] {
    return dialogs::ask_yes_no(
        this, QStringLiteral("Confirm"),
        QStringLiteral("Make %1 the device owner on every tablet plugged in from now on?")
            .arg(config::PRODUCT.name),
        true);
  };
  hooks.changed = [this] { work_changed(); };
  hands_free_ =
      new StationBox(this, handsfree::Step::DeviceOwner, HANDS_FREE_TEXT, lay, std::move(hooks));
  lay->addSpacing(8);

  activate_btn_ = ui::primary_button(QStringLiteral("  Activate Device Owner"),
                                     QStringLiteral("shield-check"), 18, 46);
  activate_btn_->setObjectName(QStringLiteral("activate_btn"));
  connect(activate_btn_, &QPushButton::clicked, this, [this] { start_activate(); });
  lay->addWidget(activate_btn_);
  lay->addSpacing(8);
  progress_label_ = ui::label(WAITING_FOR_TABLETS, theme::FONT_SM, "muted", right);
  progress_label_->setObjectName(QStringLiteral("progress_label"));
  progress_label_->setWordWrap(true);
  progress_label_->hide();
  stop_btn_ = ui::stop_button(&job_, right);
  // Stop ends the page's work on every tablet, the hands-free bench's too.
  connect(stop_btn_, &QPushButton::clicked, this, [this] { hands_free_->stop(); });
  lay->addLayout(ui::progress_row(nullptr, progress_label_, stop_btn_));
  return right;
}

void DeviceOwnerTab::start_activate() {
  const QList<adb::DeviceRecord> devices = device_panel_->get_selected();
  if (devices.isEmpty()) {
    dialogs::warning(this, QStringLiteral("No devices"),
                     QStringLiteral("Select at least one device."));
    return;
  }
  const QString question = QStringLiteral("Make %1 the device owner on %2 device(s)?")
                               .arg(config::PRODUCT.name)
                               .arg(devices.size());
  // Irreversible on every ticked tablet: Enter (and Esc) answer No.
  if (!dialogs::ask_yes_no(this, QStringLiteral("Confirm"), question, true)) return;
  // Off until the completion below, so a second press can't replace job_ while it runs.
  activate_btn_->setEnabled(false);
  device_panel_->clear_states();
  job_ = launch(devices, [this] {
    activate_btn_->setEnabled(true);
    work_changed();
  });
}

jobs::Job DeviceOwnerTab::launch(const QList<adb::DeviceRecord>& devices,
                                 std::function<void()> done,
                                 const std::function<void(jobs::Sinks&)>& more) {
  ui::offer_stop(stop_btn_);
  // Settings are read once, here; the job works on this copy, so a later change to the
  // tablets-at-once setting reaches only the next launch.
  jobs::DeviceOwnerInput input{devices, config::PRODUCT, preferences::tablets_at_once(),
                               device_panel_->adb_down()};
  jobs::Sinks sinks = log_->job_sinks(QStringLiteral("device-owner"));
  sinks.ask_before_close = true;
  for (const adb::DeviceRecord& d : devices) sinks.claim << adb::device_id(d);
  sinks.row = [this](const QString& device, jobs::Phase phase, const QString& reason) {
    show_phase(device_panel_, device, phase, reason, ROW_WORDS);
  };
  // Runs after the row sink is set, so it adds to sinks that are otherwise ready. The button
  // passes nothing, and calling an empty std::function would throw.
  if (more) more(sinks);
  jobs::Job job = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { jobs::make_device_owners(input, r); },
      std::move(done));
  progress_label_->hide();
  return job;
}

// Example: the button's job ends while the box is still busy, so idle is false: Stop stays and the
// waiting label stays hidden. Once both are done, Stop goes, and the label returns only if the box
// is ticked.
void DeviceOwnerTab::work_changed() {
  const bool idle = !job_.running() && !hands_free_->busy();
  if (idle) stop_btn_->hide();
  progress_label_->setVisible(idle && hands_free_->ticked());
}

}  // namespace vek
