#include "pages/cloner_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "dialogs.h"
#include "jobs/clone.h"
#include "paths.h"
#include "theme.h"
#include "widgets.h"

namespace vek {

using adb::DeviceRecord;
using cloner::CloneApp;

ClonerTab::ClonerTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
  _render_apps();
  if (device_service::DeviceService* live = LiveDevicesScope::current()) {
    // The page feeds its target panel itself, so that the menu and the panel always see the
    // same list and the master is excluded before the panel shows it.
    target_panel->follow(nullptr);
    connect(live, &device_service::DeviceService::devices_changed, this,
            [this](const QList<DeviceRecord>& found) { _apply_sources(found, false); });
    if (live->devices()) _apply_sources(*live->devices(), false);
  } else {
    _apply_sources(adb::get_connected_devices(), true);
  }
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
  app_scroll = new QScrollArea(card);
  app_scroll->setObjectName(QStringLiteral("app_scroll"));
  app_scroll->setWidgetResizable(true);
  app_scroll->setFrameShape(QFrame::NoFrame);
  app_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _app_list = new QWidget;
  _app_list->setObjectName(QStringLiteral("app_list"));
  _app_list_layout = new QVBoxLayout(_app_list);
  _app_list_layout->setContentsMargins(0, 0, 0, 0);
  _app_list_layout->setSpacing(0);
  _app_list_layout->addStretch();
  app_scroll->setWidget(_app_list);
  card_lay->addWidget(app_scroll);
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
  if (sources_job_.running()) return;
  sources_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return adb::get_connected_devices(); },
      [this](const QList<DeviceRecord>& found) { _apply_sources(found, true); });
}

void ClonerTab::_apply_sources(const QList<DeviceRecord>& found, bool tick_all) {
  _source_devices = found;
  QStringList entries{LOCAL_CACHE_LABEL};
  for (const DeviceRecord& d : _source_devices) entries << adb::get_device_label(d);
  QStringList before;
  for (int i = 0; i < source_menu->count(); ++i) before << source_menu->itemText(i);
  // Rebuilt only when it changed: a live update must not close a menu the technician has open.
  if (entries != before) {
    const QString shown = source_menu->currentText();
    const QSignalBlocker block(source_menu);
    source_menu->clear();
    source_menu->addItems(entries);
    const int index = source_menu->findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
    source_menu->setCurrentIndex(index >= 0 ? index : 0);
  }
  const QString label = source_menu->currentText();
  target_panel->show_devices(found, tick_all);
  if (_resolve_source(label) != source) _on_source_changed(label);
}

void ClonerTab::_on_source_changed(const QString& label) {
  source = _resolve_source(label);
  ++_source_epoch;
  target_panel->exclude_serial =
      source ? std::optional<QString>(source->serial) : std::optional<QString>();
  target_panel->relist();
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
  // Everything but the closing stretch goes.
  while (_app_list_layout->count() > 1) {
    QLayoutItem* item = _app_list_layout->takeAt(0);
    delete item->widget();
    delete item;
  }

  const QList<CloneApp> visible = cloner::filter_apps(apps, search_box->text());
  if (visible.isEmpty()) {
    QString message = _fetch_failed ? FETCH_FAILED
                      : !_fetched   ? NOT_FETCHED
                      : !source     ? EMPTY_LOCAL
                                    : EMPTY_DEVICE;
    if (!apps.isEmpty() && !search_box->text().trimmed().isEmpty()) message = NO_MATCH;
    QLabel* l = ui::label(message, theme::FONT_SM, "muted", _app_list);
    l->setObjectName(QStringLiteral("app_message"));
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setContentsMargins(8, 20, 8, 20);
    l->setWordWrap(true);
    _app_list_layout->insertWidget(0, l);
    app_count_label->clear();
    return;
  }

  int at = 0;
  for (const CloneApp& app : visible) {
    if (!_app_vars.contains(app.package)) _app_vars.insert(app.package, false);
    QFrame* row = ui::frame("transparent", _app_list);
    row->setObjectName(QStringLiteral("app_row"));
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(2, 2, 2, 2);
    lay->setSpacing(0);
    // Qt would read a lone "&" in a name as an accelerator.
    auto* check =
        new QCheckBox(QString(app.name).replace(QLatin1Char('&'), QStringLiteral("&&")), row);
    check->setObjectName(QStringLiteral("app_check"));
    check->setProperty("package", app.package);
    check->setFont(theme::font(theme::FONT));
    check->setChecked(_app_vars.value(app.package));
    const QString package = app.package;
    connect(check, &QCheckBox::toggled, this,
            [this, package](bool on) { _app_vars.insert(package, on); });
    QLabel* pkg = ui::label(app.package, theme::MONO, "muted", row);
    pkg->setObjectName(QStringLiteral("app_package"));
    pkg->setContentsMargins(8, 0, 4, 0);
    lay->addWidget(check);
    lay->addStretch(1);
    lay->addWidget(pkg);
    _app_list_layout->insertWidget(at++, row);
  }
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
  jobs::Sinks sinks;
  sinks.log = [this](const QString& message, const QString& kind) { log->log(message, kind); };
  fetch_job_ = jobs::start(
      this, std::move(sinks),
      [from, cache = paths::APK_CACHE_DIR()](jobs::Reporter& r) {
        return jobs::fetch_apps(from, cache, r);
      },
      [this, epoch](const jobs::FetchResult& found) {
        if (epoch != _source_epoch) {
          // The list belongs to a source that is no longer chosen: cloning it from the new
          // source would ask the wrong tablet (or the library) for those packages.
          log->log(QStringLiteral("The source was changed while its apps were read; that list "
                                  "was dropped. Fetch again."),
                   QStringLiteral("warn"));
          _end_fetch_ui();
          return;
        }
        _finish_fetch(found.apps, found.failed);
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
  jobs::CloneInput input{chosen, targets, source, paths::APK_CACHE_DIR()};
  jobs::Sinks sinks;
  sinks.log = [this](const QString& message, const QString& kind) { log->log(message, kind); };
  sinks.progress = [this](double fraction, const QString& message) {
    _show_progress(fraction, message);
  };
  clone_job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::clone_apps(input, r); },
      [this](const jobs::CloneResult& result) {
        progress_label->setText(result.label);
        clone_btn->setEnabled(true);
        fetch_btn->setEnabled(true);
        _busy = false;
      });
}

void ClonerTab::_on_pull_line(const QString& line, const QString& app_name) {
  if (const auto p = jobs::pull_progress(line, app_name)) _show_progress(p->first, p->second);
}

void ClonerTab::_show_progress(double fraction, const QString& message) {
  ui::set_fraction(progress, fraction);
  progress_label->setText(message);
}

}  // namespace vek
