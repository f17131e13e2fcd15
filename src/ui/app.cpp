#include "app.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "builders.h"
#include "command_line.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "end_request.h"
#include "hands_free.h"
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
#include "preferences.h"
#include "process_runner.h"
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
  resize(DEFAULT_WIDTH, DEFAULT_HEIGHT);
  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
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

  // Made first, started once the window is on screen: the pages show "Starting adb..." and
  // fill when its first list arrives, so the window never waits for adb, and adb (or the
  // server it starts) does not compete with the window's first paint. A window that is not
  // painted soon (hidden, on a screen that is off) still gets its list.
  live_devices_ = new device_service::DeviceService(this);
  live_devices_->setObjectName(QStringLiteral("live_devices"));
  QTimer::singleShot(WATCH_AT_LATEST_MS, live_devices_, &device_service::DeviceService::start);
  connect(qApp, &QCoreApplication::aboutToQuit, live_devices_,
          &device_service::DeviceService::stop);
  // Before the pages: the tablet pages join it as they are built.
  hands_free_ = new HandsFree(this, live_devices_);
  tabs_ = QList<QWidget*>(NAV.size(), nullptr);
  build_keys();
  restore_place();
  global_log_->log(QStringLiteral("Vek Provisioning Tool v%1 ready.").arg(config::VERSION),
                   QStringLiteral("info"));
}

void App::closeEvent(QCloseEvent* event) {
  if (ending_) {
    event->accept();
    return;
  }
  // No tablet starts its next step while the technician is asked, nor while jobs are stopped.
  hands_free_->hold(true);
  // The line writes the records of the steps it will not give before the jobs are stopped, so
  // that a stopped step's end does not read as a Stop on its page. An end asked from outside
  // while the question was open has done all of this itself.
  if (shutdown::stop_jobs_before_exit(this, [this] { hands_free_->close(); }) || ending_) {
    jobs::close_runner();  // also when nothing ran: the events still to come start no job
    save_place();
    event->accept();
  } else {
    hands_free_->hold(false);
    event->ignore();
  }
}

void App::end_from_outside() {
  if (ending_) return;
  ending_ = true;
  hands_free_->hold(true);
  hands_free_->close();
  shutdown::stop_jobs_now();
  save_place();
  // Its adb child ends here rather than with the process.
  live_devices_->stop();
  // Also ends a question or dialog that is open; what follows it starts nothing.
  QCoreApplication::exit(0);
}

void App::restore_place() {
  const std::optional<preferences::WindowPlace> saved = preferences::window_place();
  QList<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens()) screens << screen->availableGeometry();
  const QScreen* primary = QGuiApplication::primaryScreen();
  const QRect primary_area = primary ? primary->availableGeometry() : QRect();
  const preferences::Opening open =
      preferences::opening(saved, screens, primary_area, QSize(DEFAULT_WIDTH, DEFAULT_HEIGHT),
                           QSize(MIN_WIDTH, MIN_HEIGHT));
  // A screen smaller than the window's least size (a laptop at 150 %, a big screen at 200 %)
  // gets a window it can show whole; its pages scroll.
  setMinimumSize(open.minimum);
  setGeometry(open.place);
  if (open.restored && saved->log_height > 0) {
    set_log_height(saved->log_height);
    log_sized_ = true;
  }
  fit_log();
  if (open.restored) {
    if (saved->maximized) setWindowState(windowState() | Qt::WindowMaximized);
    switch_tab(saved->page >= 0 && saved->page < NAV.size() ? saved->page : 0);
    return;
  }
  switch_tab(0);
}

void App::fit_log() {
  if (log_sized_) return;
  set_log_height(
      preferences::usual_log_height(height(), MIN_HEIGHT, DEFAULT_LOG_HEIGHT, MIN_LOG_HEIGHT));
}

void App::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  const QScreen* on = screen();
  if (!on || isMaximized() || isFullScreen()) return;
  const QRect frame_rect = frameGeometry();
  const QRect client = geometry();
  const QMargins frame(client.left() - frame_rect.left(), client.top() - frame_rect.top(),
                       frame_rect.right() - client.right(), frame_rect.bottom() - client.bottom());
  // Not known yet on some desktops (the window manager tells it later): the place stands.
  if (frame.isNull()) return;
  const QRect area = on->availableGeometry();
  setMinimumSize(preferences::least_size(minimumSize(), frame, area));
  const QRect fitted = preferences::fit_window(client, frame, area);
  if (fitted == client) return;
  setGeometry(fitted);
  fit_log();
}

void App::set_log_height(int height) {
  // The page's share is whatever is left: the splitter gives it the window's height less this.
  splitter_->setSizes({1, height + CONSOLE_BOTTOM});
}

void App::save_place() const {
  const bool maximized = isMaximized();
  QRect normal = maximized ? normalGeometry() : geometry();
  if (normal.isEmpty()) normal = geometry();
  const QWidget* console = findChild<QWidget*>(QStringLiteral("console"));
  // The log's height is kept only when the technician sized it: a usual height follows the
  // window it opens in next time.
  const int log_height = log_sized_ ? console->height() : 0;
  // A place that cannot be kept only costs the next start its default place.
  (void)preferences::set_window_place({normal, maximized, current_, log_height});
}

bool App::focusNextPrevChild(bool next) {
  // Reading order, whatever order the controls were made in (a panel's rows come with the
  // bench): the sidebar, the page column by column from the top, then the log. What is hidden
  // or disabled is passed over.
  const QList<QWidget*> order = ui::reading_order(this);
  QWidget* from = QApplication::focusWidget();
  qsizetype at = -1;
  for (QWidget* w = from; w && at < 0; w = w->parentWidget()) at = order.indexOf(w);
  const qsizetype n = order.size();
  qsizetype i = at;
  for (qsizetype step = 0; step < n; ++step) {
    i = i < 0 ? (next ? 0 : n - 1) : (i + (next ? 1 : n - 1)) % n;
    QWidget* to = order[i];
    if (!ui::takes_tab(to)) continue;
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // A control in a column that scrolls is brought into view.
    for (QWidget* up = to->parentWidget(); up; up = up->parentWidget())
      if (auto* area = qobject_cast<QScrollArea*>(up)) area->ensureWidgetVisible(to, 8, 8);
    return true;
  }
  return false;
}

namespace {

// A focused control that takes typed text, which keeps every key it is given.
QWidget* text_field_with_focus() {
  QWidget* w = QApplication::focusWidget();
  if (!w) return nullptr;
  if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w)) return w;
  if (auto* plain = qobject_cast<QPlainTextEdit*>(w); plain && !plain->isReadOnly()) return w;
  if (auto* rich = qobject_cast<QTextEdit*>(w); rich && !rich->isReadOnly()) return w;
  if (auto* combo = qobject_cast<QComboBox*>(w); combo && combo->isEditable()) return w;
  return nullptr;
}

}  // namespace

void App::build_keys() {
  const auto bind = [this](QKeyCombination keys, std::function<void()> act) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    connect(shortcut, &QShortcut::activated, this, [shortcut, keys, act = std::move(act)] {
      if (QWidget* field = text_field_with_focus()) {
        // The field gets the key as if no shortcut had been there; off meanwhile, so that the
        // key does not come back here.
        shortcut->setEnabled(false);
        QKeyEvent press(QEvent::KeyPress, keys.key(), keys.keyboardModifiers());
        QKeyEvent release(QEvent::KeyRelease, keys.key(), keys.keyboardModifiers());
        QCoreApplication::sendEvent(field, &press);
        QCoreApplication::sendEvent(field, &release);
        shortcut->setEnabled(true);
        return;
      }
      act();
    });
  };
  for (int i = 0; i < NAV.size(); ++i)
    bind(Qt::CTRL | Qt::Key(Qt::Key_1 + i), [this, i] { switch_tab(i); });
  bind(QKeyCombination(Qt::Key_F5), [this] {
    press_on_page({QStringLiteral("refresh_btn"), QStringLiteral("scan_btn")});
  });
  bind(QKeyCombination(Qt::Key_Escape), [this] { press_on_page({QStringLiteral("stop_btn")}); });
  bind(Qt::CTRL | Qt::Key_L, [this] {
    if (auto* clear = findChild<QPushButton*>(QStringLiteral("clear_log_btn"))) clear->click();
  });
}

void App::press_on_page(const QStringList& names) {
  QWidget* page = tab_container_->currentWidget();
  if (!page) return;
  for (const QString& name : names)
    for (QPushButton* button : page->findChildren<QPushButton*>(name))
      if (button->isVisibleTo(page) && button->isEnabled()) {
        button->click();
        return;
      }
}

void App::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (painted_) return;
  painted_ = true;
  // After this paint has reached the screen.
  QTimer::singleShot(0, this, &App::after_first_paint);
}

void App::after_first_paint() {
  live_devices_->start();  // once only, whichever comes first
  // The quiet check says something only when there is an offer.
  update_check_ = jobs::start(
      this, {}, [](jobs::Reporter& r) { return updater::check(r.stop_flag()); },
      [this](const updater::Decision& decision) {
        if (decision.should_offer) offer_update(decision);
      });
  checking_ = true;
  build_rest();
}

QWidget* App::page(int index) {
  if (index < 0 || index >= tabs_.size()) return nullptr;
  if (QWidget* built = tabs_[index]) return built;
  QWidget* built = nullptr;
  {
    // Its device panels follow the bench from its latest list, whenever the page is built.
    const LiveDevicesScope scope(live_devices_);
    built = NAV[index].make(tab_container_, global_log_);
  }
  tabs_[index] = built;
  // The stack keeps NAV order whatever order the pages are built in.
  int at = 0;
  for (int i = 0; i < index; ++i) at += tabs_[i] != nullptr;
  tab_container_->insertWidget(at, built);
  return built;
}

void App::build_rest() {
  for (int i = 0; i < tabs_.size(); ++i) {
    if (tabs_[i]) continue;
    // Polished now rather than when first shown, so that switching to it takes no time.
    page(i)->ensurePolished();
    QTimer::singleShot(0, this, &App::build_rest);  // input is handled between two pages
    return;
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
    b->setToolTip(QStringLiteral("%1 (Ctrl+%2)").arg(QString::fromLatin1(NAV[i].label)).arg(i + 1));
    b->setAccessibleName(QString::fromLatin1(NAV[i].label));
    b->setAccessibleDescription(
        QStringLiteral("Shows the %1 page").arg(QString::fromLatin1(NAV[i].label)));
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
  // Its header and a few lines, however far the technician drags the splitter down.
  console->setMinimumHeight(MIN_LOG_HEIGHT);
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
  clear->setToolTip(QStringLiteral("Clear (Ctrl+L)"));
  clear->setAccessibleDescription(QStringLiteral("Removes every line of the process log"));
  header->addWidget(clear);
  console_lay->addLayout(header);
  global_log_ = new LogBox(console);
  console_lay->addWidget(global_log_, 1);
  connect(clear, &QPushButton::clicked, global_log_, &LogBox::clear);

  tab_container_ = new QStackedWidget(content);
  tab_container_->setObjectName(QStringLiteral("tab_container"));
  // The page keeps its header and a little of its body; the rest scrolls.
  tab_container_->setMinimumHeight(MIN_PAGE_HEIGHT);
  // The technician sizes the log by dragging the handle between it and the page; the page
  // takes what the window gains or loses.
  splitter_ = new QSplitter(Qt::Vertical, content);
  splitter_->setObjectName(QStringLiteral("log_splitter"));
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(10);
  splitter_->addWidget(tab_container_);
  auto* console_row = new QWidget(splitter_);
  console_row->setObjectName(QStringLiteral("console_row"));
  auto* console_row_lay = new QHBoxLayout(console_row);
  console_row_lay->setContentsMargins(20, 0, 20, CONSOLE_BOTTOM);
  console_row_lay->addWidget(console);
  splitter_->addWidget(console_row);
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  set_log_height(DEFAULT_LOG_HEIGHT);
  connect(splitter_, &QSplitter::splitterMoved, this, [this] { log_sized_ = true; });
  lay->addWidget(splitter_, 1);
  static_cast<QHBoxLayout*>(layout())->addWidget(content, 1);
}

void App::switch_tab(int index) {
  QWidget* target = page(index);
  if (!target) return;
  tab_container_->setCurrentWidget(target);
  target->raise();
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
  // Answered before the data folder or a display is touched.
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  if (const command_line::Reply reply = command_line::reply_for(command_line::parse(args));
      !reply.text.isEmpty()) {
#ifdef Q_OS_WIN
    // A GUI program has no console of its own; write to the one it was started from.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      std::freopen("CONOUT$", "w", stdout);
      std::freopen("CONOUT$", "w", stderr);
    }
#endif
    std::fputs(reply.text.toLocal8Bit().constData(), reply.to_stderr ? stderr : stdout);
    std::fflush(reply.to_stderr ? stderr : stdout);
    return reply.status;
  }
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
  // Before any job or child: from here on a signal ends the tool in order. One that arrives
  // before the window exists is taken when the event loop runs, after the window is made.
  App* window = nullptr;
  end_request::watch(&app, [&window] {
    if (window) window->end_from_outside();
  });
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
  window = new App;
  window->show();
  const int rc = app.exec();
  // What a job left running (past its 5 s, or a lookup no job waits for) ends before the tool.
  process::end_every_child(1000);
  // End here rather than tear down globals under a thread that may still be running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

}  // namespace vek
