/*
 * Lays out the installer page and starts install jobs for it. The button installs on the tablets
 * picked in the device panel, while the hands-free box starts a job for one tablet at a time
 * through its hook. Both go through launch(), which fills in the job's input and sinks, so they
 * share the bar, the progress label, the Stop button and the row words. When the button's job
 * ends, or the hands-free box reports a change, work_changed() decides what Stop and the label
 * show.
 */
#include "pages/installer_tab.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "builders.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "downloads.h"
#include "hands_free.h"
#include "jobs/install.h"
#include "jobs/targets.h"
#include "log_box.h"
#include "paths.h"
#include "preferences.h"

namespace vek {

namespace {
const PhaseWords ROW_WORDS{QStringLiteral("Installing..."), QStringLiteral("Installed")};
}

// The order matters: refresh_status() writes to status_label_, which is null until build() has
// made the left column.
InstallerTab::InstallerTab(QWidget* parent, LogBox* log)
    : QFrame(parent),
      log_(log),
      apk_path_(QDir(paths::apk_cache_dir()).filePath(config::PRODUCT.apk_filename)) {
  setProperty("role", QStringLiteral("page"));
  build();
  refresh_status();
}

void InstallerTab::build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("App Installer"),
      QStringLiteral("Download the latest Ombrel APK and install it to several tablets at once."));
  content->addWidget(ui::scroll_column(build_left(), this), 1);
  content->addWidget(ui::scroll_column(build_right(), this), 1);
}

QWidget* InstallerTab::build_left() {
  QVBoxLayout* lay = nullptr;
  QFrame* left = ui::column_frame(&lay);
  ui::section_label(lay, QStringLiteral("STEP 1: The app being installed"));
  lay->addWidget(ui::product_card(&status_label_));
  status_label_->setObjectName(QStringLiteral("status_label"));
  lay->addSpacing(16);

  QFrame* note =
      ui::note_box(QStringLiteral("The APK is downloaded once and cached, so installing a second\n"
                                  "tablet does not download it again."));
  note->setObjectName(QStringLiteral("note_card"));
  lay->addWidget(note);
  lay->addStretch();
  return left;
}

QWidget* InstallerTab::build_right() {
  QVBoxLayout* lay = nullptr;
  QFrame* right = ui::column_frame(&lay);
  device_panel_ = ui::target_devices(lay, right);
  StationHooks hooks;
  // The tally is shared by two callbacks that outlive this call: the sinks feed it while the job
  // runs, and the closing callback reads passed() from it. The verdict given to the box therefore
  // comes from the tally, and the InstallResult itself is ignored.
  hooks.start = [this](const adb::DeviceRecord& tablet, std::function<void(bool)> ended) {
    auto tally = std::make_shared<StepTally>();
    return launch(
        {tablet}, [tally, ended](const jobs::InstallResult&) { ended(tally->passed()); },
        [tally](jobs::Sinks& sinks) { tally_results(sinks, tally); });
  };
  panel_hooks(hooks, log_, device_panel_, QStringLiteral("install"), ROW_WORDS,
              [] { return QStringList{config::PRODUCT.package}; });
  hooks.changed = [this] { work_changed(); };
  hands_free_ =
      new StationBox(this, handsfree::Step::Install, HANDS_FREE_TEXT, lay, std::move(hooks));
  lay->addSpacing(8);

  // "&&" shows one ampersand; a single one would become a keyboard accelerator.
  install_btn_ = ui::primary_button(QStringLiteral("  Download && Install"),
                                    QStringLiteral("download-cloud"), 18, 46);
  install_btn_->setObjectName(QStringLiteral("install_btn"));
  connect(install_btn_, &QPushButton::clicked, this, [this] { start_install(); });
  lay->addWidget(install_btn_);
  lay->addSpacing(8);

  progress_ = ui::progress_bar();
  progress_->setObjectName(QStringLiteral("progress"));
  progress_label_ = ui::label(IDLE_LABEL, theme::FONT_SM, "muted");
  progress_label_->setObjectName(QStringLiteral("progress_label"));
  progress_label_->setWordWrap(true);
  // The button is given the address of job_, so it still refers to the right member after
  // start_install() assigns a new job there. Hands-free jobs are not kept in job_, hence the
  // second connection below.
  stop_btn_ = ui::stop_button(&job_, right);
  // Stop ends the page's work on every tablet, the hands-free bench's too.
  connect(stop_btn_, &QPushButton::clicked, this, [this] { hands_free_->stop(); });
  lay->addLayout(ui::progress_row(progress_, progress_label_, stop_btn_));
  return right;
}

void InstallerTab::refresh_status() {
  status_label_->setText(QStringLiteral("Status: ") + downloads::local_size(apk_path_));
}

void InstallerTab::start_install() {
  const QList<adb::DeviceRecord> devices = device_panel_->get_selected();
  if (devices.isEmpty()) {
    dialogs::warning(this, QStringLiteral("No devices"),
                     QStringLiteral("Select at least one device."));
    return;
  }
  // Stays off until the result arrives, because a second press would replace job_ while its
  // install still runs.
  install_btn_->setEnabled(false);
  device_panel_->clear_states();
  job_ = launch(devices, [this](const jobs::InstallResult& result) {
    progress_label_->setText(result.label);
    install_btn_->setEnabled(true);
    work_changed();
  });
}

jobs::Job InstallerTab::launch(const QList<adb::DeviceRecord>& devices,
                               std::function<void(const jobs::InstallResult&)> done,
                               const std::function<void(jobs::Sinks&)>& more) {
  ui::offer_stop(stop_btn_);
  ui::set_fraction(progress_, 0.0);
  // The job works on its own copy of this input, so a new "Tablets at once" choice in the settings
  // applies from the next launch.
  jobs::InstallInput input{devices,
                           config::PRODUCT,
                           config::apk_manifest_url(),
                           paths::apk_cache_dir(),
                           preferences::tablets_at_once(),
                           device_panel_->adb_down()};
  jobs::Sinks sinks = log_->job_sinks(QStringLiteral("install"));
  sinks.ask_before_close = true;
  sinks.uses_cache = true;
  for (const adb::DeviceRecord& d : devices) sinks.claim << adb::device_id(d);
  sinks.row = [this](const QString& device, jobs::Phase phase, const QString& reason) {
    show_phase(device_panel_, device, phase, reason, ROW_WORDS);
  };
  sinks.progress = [this](double fraction, const QString& message) {
    ui::set_fraction(progress_, fraction);  // clamped to 0..1
    progress_label_->setText(message);
    emit progress_shown(fraction, message);
  };
  // The milestone's text is not used; the status line is read afresh from the file on disk.
  sinks.milestone = [this](const QString&) { refresh_status(); };
  // Runs once the page's own sinks are set, so that the caller can add to them, and before they
  // are moved into the job.
  if (more) more(sinks);
  return jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::install_app(input, r); },
      std::move(done));
}

void InstallerTab::work_changed() {
  // One kind of work may end while the other goes on, and Stop must then stay. hands_free_ is null
  // until its constructor has returned, so it is tested before use.
  if (job_.running() || (hands_free_ && hands_free_->busy())) return;
  stop_btn_->hide();
  // With the box unticked, just the waiting text is reset. The closing label of a finished install
  // stays readable.
  if (hands_free_ && hands_free_->ticked())
    progress_label_->setText(WAITING_FOR_TABLETS);
  else if (progress_label_->text() == WAITING_FOR_TABLETS)
    progress_label_->setText(IDLE_LABEL);
}

}  // namespace vek
