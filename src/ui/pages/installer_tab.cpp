#include "pages/installer_tab.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "config.h"
#include "dialogs.h"
#include "downloads.h"
#include "installs.h"
#include "manifest.h"
#include "paths.h"
#include "widgets.h"
#include "worker.h"

namespace vek {

namespace {

// adb gets this long for one install.
constexpr int INSTALL_TIMEOUT = 300;

}  // namespace

InstallerTab::InstallerTab(QWidget* parent, LogBox* log)
    : QFrame(parent),
      log(log),
      apk_path(QDir(paths::APK_CACHE_DIR()).filePath(config::PRODUCT.apk_filename)) {
  setProperty("role", QStringLiteral("page"));
  _build();
  _refresh_status();
}

void InstallerTab::_build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("App Installer"),
      QStringLiteral("Download the latest Ombrel APK and install it to several tablets at once."));
  content->addWidget(ui::scroll_column(_build_left()), 1);
  content->addWidget(ui::scroll_column(_build_right()), 1);
}

QWidget* InstallerTab::_build_left() {
  QVBoxLayout* lay = nullptr;
  QFrame* left = ui::column_frame(&lay);
  ui::section_label(lay, QStringLiteral("STEP 1: The app being installed"));
  lay->addWidget(ui::product_card(&status_label));
  status_label->setObjectName(QStringLiteral("status_label"));
  lay->addSpacing(16);

  QFrame* note =
      ui::note_box(QStringLiteral("The APK is downloaded once and cached, so installing a second\n"
                                  "tablet does not download it again."));
  note->setObjectName(QStringLiteral("note_card"));
  lay->addWidget(note);
  lay->addStretch();
  return left;
}

QWidget* InstallerTab::_build_right() {
  QVBoxLayout* lay = nullptr;
  QFrame* right = ui::column_frame(&lay);
  ui::section_label(lay, QStringLiteral("STEP 2: Target devices"));
  device_panel = new DevicePanel(right, true);
  device_panel->setMinimumHeight(180);
  lay->addWidget(device_panel, 1);
  lay->addSpacing(16);

  // "&&" shows one ampersand; a single one would become a keyboard accelerator.
  install_btn = ui::primary_button(QStringLiteral("  Download && Install"),
                                   QStringLiteral("download-cloud"), 18, 46);
  install_btn->setObjectName(QStringLiteral("install_btn"));
  connect(install_btn, &QPushButton::clicked, this, [this] { _start_install(); });
  lay->addWidget(install_btn);
  lay->addSpacing(12);

  progress = ui::progress_bar();
  progress->setObjectName(QStringLiteral("progress"));
  lay->addWidget(progress);
  lay->addSpacing(4);

  progress_label = ui::label(IDLE_LABEL, theme::FONT_SM, "muted");
  progress_label->setObjectName(QStringLiteral("progress_label"));
  lay->addWidget(progress_label);
  return right;
}

void InstallerTab::_refresh_status() {
  status_label->setText(QStringLiteral("Status: ") + downloads::local_size(apk_path));
}

void InstallerTab::_start_install() {
  const QList<adb::DeviceRecord> devices = device_panel->get_selected();
  if (devices.isEmpty()) {
    dialogs::warning(this, QStringLiteral("No devices"),
                     QStringLiteral("Select at least one device."));
    return;
  }
  install_btn->setEnabled(false);
  ui::set_fraction(progress, 0.0);
  start_worker([this, devices] { _install_worker(devices); });
}

void InstallerTab::_install_worker(QList<adb::DeviceRecord> devices) {
  const config::Product& product = config::PRODUCT;
  _set_progress(0.0, QStringLiteral("Checking for the latest APK..."));
  const std::optional<QString> url =
      installs::resolve_apk_url(manifest::fetch_entry(config::APK_MANIFEST_URL(), product.slug));
  if (!url) {
    log->log(QStringLiteral("Could not find the Ombrel APK in the release manifest. Check the "
                            "internet connection, then try again."),
             QStringLiteral("error"));
    _finish(QStringLiteral("Could not find an APK to install."));
    return;
  }

  const std::optional<QString> apk = downloads::download_file(
      *url, paths::APK_CACHE_DIR(), product.apk_filename,
      [this](double fraction, const QString& message) { _set_progress(fraction, message); });
  if (!apk) {
    log->log(QStringLiteral("Download failed. The APK was not installed."),
             QStringLiteral("error"));
    _finish(QStringLiteral("Download failed."));
    return;
  }
  post(this, [this] { _refresh_status(); });
  log->log(QStringLiteral("%1 is ready to install.").arg(product.name), QStringLiteral("success"));

  int installed = 0;
  for (const adb::DeviceRecord& d : devices) {
    log->log(QStringLiteral("\n-- %1 [%2] --").arg(d.model, d.serial), QStringLiteral("info"));
    _set_progress(1.0, QStringLiteral("Installing on %1...").arg(d.model));
    const adb::AdbResult result = adb::run_adb(
        {QStringLiteral("install"), QStringLiteral("-r"), *apk}, d.serial, INSTALL_TIMEOUT);
    const installs::InstallOutcome outcome =
        installs::classify_install(result.code, result.out, result.err);
    if (outcome.ok) {
      ++installed;
      log->log(QStringLiteral("  Installed"), QStringLiteral("success"));
    } else {
      log->log(QStringLiteral("  Failed: ") + outcome.message, QStringLiteral("error"));
    }
  }

  const int total = static_cast<int>(devices.size());
  log->log(QStringLiteral("\nInstalled on %1 of %2 device(s).").arg(installed).arg(total),
           installed == total ? QStringLiteral("success") : QStringLiteral("warn"));
  _finish(QStringLiteral("Done. %1 of %2 installed.").arg(installed).arg(total));
}

void InstallerTab::_set_progress(double fraction, const QString& message) {
  post(this, [this, fraction, message] {
    ui::set_fraction(progress, fraction);  // clamped to 0..1
    progress_label->setText(message);
    emit progress_shown(fraction, message);
  });
}

void InstallerTab::_finish(const QString& message) {
  post(this, [this, message] {
    progress_label->setText(message);
    install_btn->setEnabled(true);
  });
}

}  // namespace vek
