#include "pages/cloner_tab.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "app_list_model.h"
#include "dialogs.h"
#include "installs.h"
#include "paths.h"
#include "theme.h"
#include "widgets.h"
#include "worker.h"

namespace vek {

using adb::DeviceRecord;
using cloner::CloneApp;

namespace {

QString trim_end(QString text) {
  qsizetype end = text.size();
  while (end > 0 && text.at(end - 1).isSpace()) --end;
  text.truncate(end);
  return text;
}

// Orders apps by name ignoring case; equal names keep their order.
void sort_by_name(QList<CloneApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), [](const CloneApp& a, const CloneApp& b) {
    return a.name.toLower() < b.name.toLower();
  });
}

}  // namespace

ClonerTab::ClonerTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
  _render_apps();
  _refresh_sources();
}

// ---------------------------------------------------------------------------------------------
// Layout

void ClonerTab::_build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("App Cloner"),
      QStringLiteral(
          "Copy apps from a master tablet to this PC, then install them on other tablets."));
  QVBoxLayout* left_col = ui::plain_column(content);
  QVBoxLayout* right_col = ui::plain_column(content);
  _build_source(left_col);
  _build_apps(left_col);
  _build_targets(right_col);
}

void ClonerTab::_build_source(QVBoxLayout* column) {
  ui::section_label(column, QStringLiteral("STEP 1: Select source"));
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 14);
  row->setSpacing(8);
  source_menu = new QComboBox(this);
  source_menu->setObjectName(QStringLiteral("source_menu"));
  source_menu->setFont(theme::font(theme::FONT));
  source_menu->setFixedHeight(34);
  source_menu->addItem(LOCAL_CACHE_LABEL);
  source_refresh_btn =
      ui::secondary_button(QString(), QStringLiteral("refresh-cw"), 14, 34, theme::FONT, this);
  source_refresh_btn->setObjectName(QStringLiteral("source_refresh_btn"));
  source_refresh_btn->setFixedWidth(36);
  row->addWidget(source_menu, 1);
  row->addWidget(source_refresh_btn);
  column->addLayout(row);
  connect(source_menu, &QComboBox::textActivated, this,
          [this](const QString& label) { _on_source_changed(label); });
  connect(source_refresh_btn, &QPushButton::clicked, this, [this] { _refresh_sources(); });
}

void ClonerTab::_build_apps(QVBoxLayout* column) {
  ui::section_label(column, QStringLiteral("STEP 2: Fetch and select apps"));
  fetch_btn =
      ui::secondary_button(FETCH_LABEL, QStringLiteral("search"), 16, 38, theme::FONT, this);
  fetch_btn->setObjectName(QStringLiteral("fetch_btn"));
  column->addWidget(fetch_btn);
  connect(fetch_btn, &QPushButton::clicked, this, [this] { _start_fetch(); });

  search_box = new QLineEdit(this);
  search_box->setObjectName(QStringLiteral("search_box"));
  search_box->setPlaceholderText(QStringLiteral("Search app name or package..."));
  search_box->setFont(theme::font(theme::FONT_SM));
  search_box->setFixedHeight(34);
  search_box->setEnabled(false);
  column->addSpacing(8);
  column->addWidget(search_box);
  column->addSpacing(8);
  connect(search_box, &QLineEdit::textChanged, this, [this] { _render_apps(); });

  QFrame* card = ui::frame("card", this);
  auto* card_lay = new QVBoxLayout(card);
  card_lay->setContentsMargins(8, 8, 8, 8);
  _app_area = new QStackedWidget(card);
  // A view draws only the rows on screen, so a master with thousands of apps lists at once.
  app_model = new AppListModel(&_app_vars, this);
  app_scroll = new QListView(_app_area);
  app_scroll->setObjectName(QStringLiteral("app_scroll"));
  app_scroll->setModel(app_model);
  app_scroll->setItemDelegate(new AppRowDelegate(app_scroll));
  app_scroll->setUniformItemSizes(true);
  app_scroll->setSelectionMode(QAbstractItemView::NoSelection);
  app_scroll->setEditTriggers(QAbstractItemView::NoEditTriggers);
  app_scroll->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  app_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  app_scroll->setFrameShape(QFrame::NoFrame);
  app_scroll->setMouseTracking(true);
  app_scroll->viewport()->setAttribute(Qt::WA_Hover);
  app_scroll->viewport()->setAutoFillBackground(false);
  app_message = ui::label(QString(), theme::FONT_SM, "muted", _app_area);
  app_message->setObjectName(QStringLiteral("app_message"));
  app_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  app_message->setContentsMargins(8, 20, 8, 20);
  app_message->setWordWrap(true);
  _app_area->addWidget(app_scroll);
  _app_area->addWidget(app_message);
  card_lay->addWidget(_app_area);
  column->addWidget(card, 1);

  app_count_label = ui::label(QString(), theme::FONT_SM, "muted", this);
  app_count_label->setObjectName(QStringLiteral("app_count_label"));
  app_count_label->setContentsMargins(0, 6, 0, 0);
  column->addWidget(app_count_label);
}

void ClonerTab::_build_targets(QVBoxLayout* column) {
  ui::section_label(column, QStringLiteral("STEP 3: Select targets and clone"));
  target_panel = new DevicePanel(this, true);
  target_panel->setObjectName(QStringLiteral("target_panel"));
  column->addWidget(target_panel, 1);
  column->addSpacing(12);

  QFrame* note = ui::note_box(QStringLiteral("The master device is hidden from this list, so it "
                                             "can never\nbe a target of its own apps."),
                              this);
  note->setObjectName(QStringLiteral("note_box"));
  column->addWidget(note);
  column->addSpacing(12);

  clone_btn = ui::primary_button(CLONE_LABEL, QStringLiteral("copy"), 18, 46, this);
  clone_btn->setObjectName(QStringLiteral("clone_btn"));
  column->addWidget(clone_btn);
  connect(clone_btn, &QPushButton::clicked, this, [this] { _start_clone(); });

  progress = ui::progress_bar(this);
  progress->setObjectName(QStringLiteral("progress"));
  column->addSpacing(12);
  column->addWidget(progress);
  column->addSpacing(4);
  progress_label = ui::label(IDLE_LABEL, theme::FONT_SM, "muted", this);
  progress_label->setObjectName(QStringLiteral("progress_label"));
  column->addWidget(progress_label);
}

// ---------------------------------------------------------------------------------------------
// Source and list

void ClonerTab::_refresh_sources() {
  _source_devices = adb::get_connected_devices();
  const QString shown = source_menu->currentText();
  {
    const QSignalBlocker block(source_menu);
    source_menu->clear();
    source_menu->addItem(LOCAL_CACHE_LABEL);
    for (const DeviceRecord& d : _source_devices) source_menu->addItem(adb::get_device_label(d));
    const int index = source_menu->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
    source_menu->setCurrentIndex(index >= 0 ? index : 0);
  }
  const QString label = source_menu->currentText();
  if (_resolve_source(label) == source) {
    target_panel->refresh();
  } else {
    _on_source_changed(label);
  }
}

void ClonerTab::_on_source_changed(const QString& label) {
  source = _resolve_source(label);
  ++_source_epoch;
  target_panel->exclude_serial =
      source ? std::optional<QString>(source->serial) : std::optional<QString>();
  target_panel->refresh();
  apps.clear();
  _fetched = false;
  _fetch_failed = false;
  _app_vars.clear();
  {
    // Emptying the text must not draw the list on its own; it is drawn once below.
    const QSignalBlocker block(search_box);
    search_box->clear();
  }
  search_box->setEnabled(false);
  _render_apps();
}

std::optional<DeviceRecord> ClonerTab::_resolve_source(const QString& label) const {
  for (const DeviceRecord& d : _source_devices) {
    if (adb::get_device_label(d) == label) return d;
  }
  return std::nullopt;
}

void ClonerTab::_render_apps() {
  const QList<CloneApp> visible = cloner::filter_apps(apps, search_box->text());
  if (visible.isEmpty()) {
    QString message = _fetch_failed ? FETCH_FAILED
                      : !_fetched   ? NOT_FETCHED
                      : !source     ? EMPTY_LOCAL
                                    : EMPTY_DEVICE;
    if (!apps.isEmpty() && !search_box->text().trimmed().isEmpty()) message = NO_MATCH;
    app_model->set_apps({});
    app_message->setText(message);
    _app_area->setCurrentWidget(app_message);
    app_count_label->clear();
    return;
  }

  for (const CloneApp& app : visible) {
    if (!_app_vars.contains(app.package)) _app_vars.insert(app.package, false);
  }
  app_model->set_apps(visible);
  app_message->clear();
  _app_area->setCurrentWidget(app_scroll);
  app_count_label->setText(
      QStringLiteral("%1 of %2 app(s) shown").arg(visible.size()).arg(apps.size()));
}

QList<CloneApp> ClonerTab::_selected_apps() const {
  QList<CloneApp> chosen;
  for (const CloneApp& app : apps) {
    if (_app_vars.value(app.package, false)) chosen.append(app);
  }
  return chosen;
}

// ---------------------------------------------------------------------------------------------
// Fetch

void ClonerTab::_start_fetch() {
  if (_busy) return;
  _busy = true;
  fetch_btn->setEnabled(false);
  fetch_btn->setText(FETCHING_LABEL);
  clone_btn->setEnabled(false);
  progress->setRange(0, 0);  // indeterminate: the bar moves on its own
  const std::optional<DeviceRecord> from = source;
  const quint64 epoch = _source_epoch;
  start_worker([this, from, epoch] { _fetch_worker(from, epoch); });
}

void ClonerTab::_fetch_worker(std::optional<DeviceRecord> from, quint64 epoch) {
  QList<CloneApp> found;
  bool failed = false;
  if (!from) {
    QStringList rejected;
    found = cloner::local_library(paths::APK_CACHE_DIR(), &rejected);
    for (const QString& package : rejected)
      log->log(
          QStringLiteral("Skipped a saved app with an unusable package name: \"%1\"").arg(package),
          QStringLiteral("error"));
    log->log(QStringLiteral("Found %1 app(s) saved on this PC.").arg(found.size()),
             QStringLiteral("info"));
  } else {
    log->log(
        QStringLiteral("Reading installed apps from %1 [%2]...").arg(from->model, from->serial),
        QStringLiteral("info"));
    const adb::AdbResult r =
        adb::run_adb({QStringLiteral("shell"), QStringLiteral("pm"), QStringLiteral("list"),
                      QStringLiteral("packages"), QStringLiteral("-3")},
                     from->serial);
    if (r.code != 0) {
      log->log(QStringLiteral("Failed to get packages: %1").arg(r.err.isEmpty() ? r.out : r.err),
               QStringLiteral("error"));
      failed = true;
    } else {
      for (const QString& package : cloner::parse_packages(r.out)) {
        // The name becomes a folder on this PC and an argument of the tablet's shell.
        if (!cloner::is_valid_package(package)) {
          log->log(QStringLiteral("Skipped \"%1\": not a valid package name.").arg(package),
                   QStringLiteral("error"));
          continue;
        }
        found.append({package, cloner::display_name(package)});
      }
      sort_by_name(found);
      log->log(QStringLiteral("Found %1 third-party app(s).").arg(found.size()),
               QStringLiteral("info"));
    }
  }
  post(this, [this, found, failed, epoch] {
    if (epoch != _source_epoch) {
      // The list belongs to a source that is no longer chosen: cloning it from the new source
      // would ask the wrong tablet (or the library) for those packages.
      log->log(QStringLiteral("The source was changed while its apps were read; that list was "
                              "dropped. Fetch again."),
               QStringLiteral("warn"));
      _end_fetch_ui();
      return;
    }
    _finish_fetch(found, failed);
  });
}

void ClonerTab::_finish_fetch(const QList<CloneApp>& new_apps, bool failed) {
  apps = new_apps;
  _fetched = true;
  _fetch_failed = failed;
  _app_vars.clear();
  search_box->setEnabled(!apps.isEmpty());
  _end_fetch_ui();
  _render_apps();
}

void ClonerTab::_end_fetch_ui() {
  progress->setRange(0, 1000);
  progress->setValue(0);
  fetch_btn->setEnabled(true);
  fetch_btn->setText(FETCH_LABEL);
  clone_btn->setEnabled(true);
  _busy = false;
}

// ---------------------------------------------------------------------------------------------
// Clone job

void ClonerTab::_start_clone() {
  if (_busy) return;
  const QList<CloneApp> chosen = _selected_apps();
  const QList<DeviceRecord> targets = target_panel->get_selected();
  if (chosen.isEmpty() || targets.isEmpty()) {
    dialogs::warning(this, QStringLiteral("Nothing to clone"),
                     QStringLiteral("Select a source, at least one app, and at least one target "
                                    "device."));
    return;
  }
  _busy = true;
  clone_btn->setEnabled(false);
  fetch_btn->setEnabled(false);
  ui::set_fraction(progress, 0.0);
  const std::optional<DeviceRecord> from = source;
  start_worker([this, chosen, targets, from] { _clone_worker(chosen, targets, from); });
}

void ClonerTab::_clone_worker(QList<CloneApp> chosen, QList<DeviceRecord> targets,
                              std::optional<DeviceRecord> from) {
  int attempted = 0;
  int installed = 0;
  try {
    for (const CloneApp& app : chosen) {
      const QStringList files = _gather(app, from);
      if (files.isEmpty()) continue;
      const QStringList args = cloner::install_args(files);
      for (const DeviceRecord& target : targets) {
        ++attempted;
        log->log(QStringLiteral("\n-- %1 [%2] --").arg(target.model, target.serial),
                 QStringLiteral("info"));
        _set_progress(1.0, QStringLiteral("Installing %1 on %2...").arg(app.name, target.model));
        const adb::StreamResult r = adb::run_adb_stream(args, target.serial);
        const installs::InstallOutcome outcome = installs::classify_install(r.code, r.output, {});
        if (outcome.ok) {
          ++installed;
          log->log(QStringLiteral("  Installed %1").arg(app.name), QStringLiteral("success"));
        } else {
          log->log(QStringLiteral("  Failed: %1").arg(outcome.message), QStringLiteral("error"));
        }
      }
    }
  } catch (const std::exception& e) {
    // Whatever went wrong, the page must get its buttons back.
    log->log(QStringLiteral("\nThe clone job stopped: %1").arg(QString::fromLocal8Bit(e.what())),
             QStringLiteral("error"));
  }

  if (attempted == 0) {
    log->log(QStringLiteral("\nNothing was cloned - no app could be read."),
             QStringLiteral("error"));
    _finish(QStringLiteral("Nothing was cloned."));
    return;
  }
  log->log(QStringLiteral("\nInstalled %1 of %2 app/device combination(s).")
               .arg(installed)
               .arg(attempted),
           installed == attempted ? QStringLiteral("success") : QStringLiteral("warn"));
  _finish(QStringLiteral("Done. %1 of %2 installed.").arg(installed).arg(attempted));
}

QStringList ClonerTab::_gather(const CloneApp& app, const std::optional<DeviceRecord>& from) {
  return from ? _gather_from_master(app, *from) : _gather_from_library(app);
}

QStringList ClonerTab::_gather_from_library(const CloneApp& app) {
  log->log(QStringLiteral("\nLoading %1 (%2) from the PC library...").arg(app.name, app.package),
           QStringLiteral("info"));
  if (!cloner::is_valid_package(app.package)) {
    log->log(QStringLiteral("  Refused \"%1\": not a valid package name.").arg(app.package),
             QStringLiteral("error"));
    return {};
  }
  const QDir folder(QDir(paths::APK_CACHE_DIR()).filePath(app.package));
  QStringList names;
  for (const QFileInfo& f : folder.entryInfoList(QDir::Files | QDir::Hidden)) {
    if (f.fileName().endsWith(QStringLiteral(".apk"))) names.append(f.fileName());
  }
  std::sort(names.begin(), names.end());
  if (names.isEmpty()) {
    log->log(QStringLiteral("  No APK files are saved for this app."), QStringLiteral("error"));
    return {};
  }
  QStringList files;
  for (const QString& name : names) files.append(QDir::toNativeSeparators(folder.filePath(name)));
  _set_progress(1.0, QStringLiteral("Loaded from the local library."));
  return files;
}

QStringList ClonerTab::_gather_from_master(const CloneApp& app, const DeviceRecord& master) {
  log->log(QStringLiteral("\nCloning %1 (%2) from the master device...").arg(app.name, app.package),
           QStringLiteral("info"));
  // The package goes to the tablet's shell and names a folder that is replaced here.
  if (!cloner::is_valid_package(app.package)) {
    log->log(QStringLiteral("  Refused \"%1\": not a valid package name.").arg(app.package),
             QStringLiteral("error"));
    return {};
  }
  const adb::AdbResult listing = adb::run_adb(
      {QStringLiteral("shell"), QStringLiteral("pm"), QStringLiteral("path"), app.package},
      master.serial);
  const QStringList remotes =
      listing.code == 0 ? cloner::parse_packages(listing.out) : QStringList();
  if (remotes.isEmpty()) {
    log->log(trim_end(QStringLiteral("  No APK paths found on the device. %1").arg(listing.err)),
             QStringLiteral("error"));
    return {};
  }
  // Every file name becomes a path on this PC: check them all before anything is touched.
  QStringList names;
  for (const QString& remote : remotes) {
    const std::optional<QString> name = cloner::remote_apk_name(remote);
    if (!name) {
      log->log(
          QStringLiteral("  Refused remote file \"%1\": not a plain .apk file name.").arg(remote),
          QStringLiteral("error"));
      return {};
    }
    names.append(*name);
  }
  // A second pull of the same name would overwrite the first, and the app would be installed
  // from one file twice.
  if (const std::optional<QString> twice = cloner::repeated_file_name(names)) {
    log->log(QStringLiteral("  Refused \"%1\": two of its files would be saved as \"%2\".")
                 .arg(app.package, *twice),
             QStringLiteral("error"));
    return {};
  }

  // Pull into a staging folder and put it in place only when complete, so that a failed pull
  // keeps the copy saved by an earlier run and the library never holds a partial app.
  const QString cache = paths::APK_CACHE_DIR();
  const QString staging = cloner::staging_dir(cache, app.package);
  const QString target = QDir(cache).filePath(app.package);
  cloner::remove_tree(staging);
  if (!QDir().mkpath(staging)) {
    log->log(QStringLiteral("  Could not save %1: could not create the folder %2")
                 .arg(app.name, QDir::toNativeSeparators(staging)),
             QStringLiteral("error"));
    return {};
  }
  for (qsizetype i = 0; i < remotes.size(); ++i) {
    const QString local = QDir(staging).filePath(names[i]);
    log->log(QStringLiteral("    Saving %1 to the PC...").arg(names[i]), QStringLiteral("dim"));
    const QString app_name = app.name;
    const adb::StreamResult r = adb::run_adb_stream(
        {QStringLiteral("pull"), remotes[i], QDir::toNativeSeparators(local)}, master.serial,
        [this, app_name](const QString& line) { _on_pull_line(line, app_name); });
    if (r.code != 0 || !QFileInfo::exists(local)) {
      log->log(QStringLiteral("  Pull failed: %1").arg(r.output), QStringLiteral("error"));
      cloner::remove_tree(staging);
      return {};
    }
  }
  QString error;
  if (!cloner::write_meta(staging, app.name, app.package, &error) ||
      !cloner::replace_dir(staging, target, &error)) {
    log->log(QStringLiteral("  Could not save %1: %2").arg(app.name, error),
             QStringLiteral("error"));
    cloner::remove_tree(staging);
    return {};
  }
  _set_progress(1.0, QStringLiteral("Saved %1 file(s) for %2.").arg(names.size()).arg(app.name));
  QStringList files;
  for (const QString& name : names)
    files.append(QDir::toNativeSeparators(QDir(target).filePath(name)));
  return files;
}

void ClonerTab::_on_pull_line(const QString& line, const QString& app_name) {
  const std::optional<double> fraction = cloner::extract_pull_percent(line);
  if (!fraction) return;
  _set_progress(
      *fraction,
      QStringLiteral("Pulling %1... %2%").arg(app_name, QString::number(qRound(*fraction * 100))));
}

void ClonerTab::_set_progress(double fraction, const QString& message) {
  post(this, [this, fraction, message] {
    ui::set_fraction(progress, fraction);
    progress_label->setText(message);
  });
}

void ClonerTab::_finish(const QString& message) {
  post(this, [this, message] {
    progress_label->setText(message);
    clone_btn->setEnabled(true);
    fetch_btn->setEnabled(true);
    _busy = false;
  });
}

}  // namespace vek
