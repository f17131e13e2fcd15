#include "app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "builders.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "icons.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "maintenance.h"
#include "pages/cloner_tab.h"
#include "pages/device_owner.h"
#include "pages/esp_flasher.h"
#include "pages/installer_tab.h"
#include "pages/settings.h"
#include "paths.h"
#include "shutdown.h"
#include "theme.h"
#include "update_offer.h"
#include "updater.h"

namespace vek {

namespace {
template <class Page>
QWidget* make_page(QWidget* container, LogBox* log) {
  return new Page(container, log);
}
}  // namespace

const QList<NavRow> NAV = {
    {"download", "App Installer", &make_page<InstallerTab>},
    {"copy", "App Cloner", &make_page<ClonerTab>},
    {"shield-check", "Device Owner", &make_page<DeviceOwnerTab>},
    {"cpu", "ESP Flasher", &make_page<EspFlasherTab>},
    {"settings", "Settings", &make_page<SettingsTab>},
};

App::App() {
  jobs::open_runner();  // a window that opens again after a close may start jobs
  theme::install();
  setObjectName(QStringLiteral("App"));
  setAttribute(Qt::WA_StyledBackground, true);
  setWindowTitle(QStringLiteral("Vek Provisioning Tool"));
  resize(1060, 680);
  setMinimumSize(880, 600);
  const QString icon_path = paths::resource(QStringLiteral("assets/icon.ico"));
  if (QFileInfo(icon_path).isFile()) {
    const QIcon icon(icon_path);
    if (!icon.isNull()) setWindowIcon(icon);
  }

  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  build_sidebar();
  build_content();

  // Started first: the pages show empty panels and fill when its first list arrives, so the
  // window never waits for adb.
  live_devices_ = new device_service::DeviceService(this);
  live_devices_->setObjectName(QStringLiteral("live_devices"));
  live_devices_->start();
  connect(qApp, &QCoreApplication::aboutToQuit, live_devices_,
          &device_service::DeviceService::stop);
  {
    const LiveDevicesScope scope(live_devices_);
    for (const NavRow& row : NAV) {
      QWidget* page = row.make(tab_container_, global_log_);
      tabs_.append(page);
      tab_container_->addWidget(page);
    }
  }
  switch_tab(0);
  global_log_->log(QStringLiteral("Vek Provisioning Tool v%1 ready.").arg(config::VERSION),
                   QStringLiteral("info"));

  // The quiet check says something only when there is an offer.
  update_check_ = jobs::start(
      this, {}, [](jobs::Reporter& r) { return updater::check(r.stop_flag()); },
      [this](const updater::Decision& decision) {
        if (decision.should_offer) offer_update(decision);
      });
}

void App::closeEvent(QCloseEvent* event) {
  if (shutdown::stop_jobs_before_exit(this)) {
    jobs::close_runner();  // also when nothing ran: the events still to come start no job
    event->accept();
  } else {
    event->ignore();
  }
}

void App::offer_update(const updater::Decision& decision) {
  update_offer::offer(this, global_log_, decision, true);
}

void App::build_sidebar() {
  auto* sidebar = new QFrame(this);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setAttribute(Qt::WA_StyledBackground, true);
  sidebar->setFixedWidth(250);
  auto* lay = new QVBoxLayout(sidebar);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  auto* brand = new QHBoxLayout;
  brand->setContentsMargins(24, 24, 24, 20);
  brand->setSpacing(12);
  auto* mark = new QFrame(sidebar);
  mark->setObjectName(QStringLiteral("brand_mark"));
  mark->setAttribute(Qt::WA_StyledBackground, true);
  mark->setFixedSize(42, 42);
  auto* mark_lay = new QVBoxLayout(mark);
  mark_lay->setContentsMargins(0, 0, 0, 0);
  QLabel* mark_text = ui::label(QStringLiteral("VEK"), theme::BRAND_FONT, nullptr, mark);
  mark_text->setObjectName(QStringLiteral("brand_mark_text"));
  mark_text->setAlignment(Qt::AlignCenter);
  mark_lay->addWidget(mark_text);
  brand->addWidget(mark);
  auto* words = new QVBoxLayout;
  words->setSpacing(0);
  words->addWidget(ui::label(QStringLiteral("PROVISIONING"), theme::BRAND_FONT));
  QLabel* version =
      ui::label(QStringLiteral("Tool v%1").arg(config::VERSION), theme::FONT_SM, "muted");
  version->setObjectName(QStringLiteral("version_label"));
  words->addWidget(version);
  brand->addLayout(words, 1);
  brand->setAlignment(words, Qt::AlignVCenter);
  lay->addLayout(brand);

  auto* line_row = new QHBoxLayout;
  line_row->setContentsMargins(20, 8, 20, 8);
  QFrame* hairline = ui::frame("hairline", sidebar);
  hairline->setFixedHeight(1);
  line_row->addWidget(hairline);
  lay->addLayout(line_row);

  auto* nav = new QVBoxLayout;
  nav->setContentsMargins(14, 0, 14, 0);
  nav->setSpacing(6);
  for (int i = 0; i < NAV.size(); ++i) {
    auto* b = new QPushButton(QStringLiteral("   ") + QString::fromLatin1(NAV[i].label), sidebar);
    b->setObjectName(QStringLiteral("nav_%1").arg(i));
    b->setProperty("variant", QStringLiteral("nav"));
    b->setFont(theme::font(theme::FONT_LG));
    b->setFixedHeight(44);
    b->setCursor(Qt::PointingHandCursor);
    ui::set_icon(b, QString::fromLatin1(NAV[i].icon), 18);
    connect(b, &QPushButton::clicked, this, [this, i] { switch_tab(i); });
    nav_buttons_.append(b);
    nav->addWidget(b);
  }
  lay->addSpacing(3);
  lay->addLayout(nav);
  lay->addStretch();
  static_cast<QHBoxLayout*>(layout())->addWidget(sidebar);
}

void App::build_content() {
  auto* content = new QFrame(this);
  content->setObjectName(QStringLiteral("content"));
  content->setAttribute(Qt::WA_StyledBackground, true);
  auto* lay = new QVBoxLayout(content);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  // The console is built first so that pages can log while they are created.
  auto* console = new QWidget(content);
  console->setObjectName(QStringLiteral("console"));
  console->setFixedHeight(190);
  auto* console_lay = new QVBoxLayout(console);
  console_lay->setContentsMargins(0, 0, 0, 0);
  console_lay->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->addWidget(ui::label(QStringLiteral("Process Log"), theme::FONT_LG));
  header->addStretch();
  QPushButton* clear = ui::secondary_button(QStringLiteral("  Clear"), QStringLiteral("eraser"), 14,
                                            28, theme::FONT_SM, console);
  clear->setObjectName(QStringLiteral("clear_log_btn"));
  clear->setProperty("radius", 6);
  clear->setProperty("tone", QStringLiteral("muted_strong"));
  clear->setFixedSize(86, 28);
  header->addWidget(clear);
  console_lay->addLayout(header);
  global_log_ = new LogBox(console);
  console_lay->addWidget(global_log_, 1);
  connect(clear, &QPushButton::clicked, global_log_, &LogBox::clear);

  tab_container_ = new QStackedWidget(content);
  tab_container_->setObjectName(QStringLiteral("tab_container"));
  lay->addWidget(tab_container_, 1);
  auto* console_row = new QHBoxLayout;
  console_row->setContentsMargins(20, 0, 20, 20);
  console_row->addWidget(console);
  lay->addLayout(console_row);
  static_cast<QHBoxLayout*>(layout())->addWidget(content, 1);
}

void App::switch_tab(int index) {
  if (index < 0 || index >= tabs_.size()) return;
  tab_container_->setCurrentIndex(index);
  tabs_[index]->raise();
  current_ = index;
  for (int i = 0; i < nav_buttons_.size(); ++i) {
    nav_buttons_[i]->setProperty("selected", i == index);
    ui::repolish(nav_buttons_[i]);
  }
}

namespace {

// Whether a window can be shown at all; Windows and macOS always have their desktop.
bool display_available() {
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
  return true;
#else
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const Status loaded = paths::load();
  if (!loaded) {
    const QString sentence =
        QStringLiteral("Vek Provisioning Tool cannot start: could not create its data folder %1.")
            .arg(QDir::toNativeSeparators(loaded.detail()));
    std::fprintf(stderr, "%s\n", qPrintable(sentence));
    // Started from a desktop shortcut there is no terminal to read the line above.
    if (display_available()) {
      QApplication app(argc, argv);
      dialogs::error(nullptr, QStringLiteral("Vek Provisioning Tool"), sentence);
    }
    return 1;
  }
  const auto started = std::filesystem::file_time_type::clock::now();
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !display_available()) {
    std::fprintf(stderr,
                 "Vek Provisioning Tool needs a graphical desktop: no display was found "
                 "(DISPLAY and WAYLAND_DISPLAY are unset).\n");
    return 1;
  }
#endif
  QApplication app(argc, argv);
  // Partial bodies left by a run that was ended mid-download (power cut). Only files older than
  // the start go, so a download started meanwhile is left alone.
  jobs::start(
      &app, {},
      [started, caches = QStringList{paths::apk_cache_dir(), paths::firmware_cache_dir()},
       root = paths::user_data_root()](jobs::Reporter&) {
        maintenance::remove_partial_downloads(caches, {root}, started);
      },
      [] {});
  QApplication::setApplicationName(QStringLiteral("Vek Provisioning Tool"));
  QApplication::setApplicationVersion(config::VERSION);
  icons();  // the shared loader exists before any control
  updater::platform().open_url = [](const QString& url) {
    return QDesktopServices::openUrl(QUrl(url));
  };
  // Never destroyed: workers are abandoned, not joined, and may still post to a page.
  auto* window = new App;
  window->show();
  const int rc = app.exec();
  // End here rather than tear down globals under a thread that may still be running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

}  // namespace vek
