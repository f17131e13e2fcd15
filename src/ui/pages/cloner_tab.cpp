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

#include "app_list_model.h"
#include "dialogs.h"
#include "jobs/clone.h"
#include "paths.h"
#include "preferences.h"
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
  stop_btn = ui::stop_button(this);
  connect(stop_btn, &QPushButton::clicked, this, [this] {
    clone_job_.stop();
    stop_btn->setEnabled(false);
  });
  column->addLayout(ui::label_row(progress_label, stop_btn));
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
  jobs::Sinks sinks = log->job_sinks();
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
  stop_btn->setEnabled(true);
  stop_btn->show();
  jobs::CloneInput input{chosen, targets, source, paths::APK_CACHE_DIR(),
                         preferences::tablets_at_once()};
  jobs::Sinks sinks = log->job_sinks(QStringLiteral("clone"));
  sinks.progress = [this](double fraction, const QString& message) {
    _show_progress(fraction, message);
  };
  clone_job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::clone_apps(input, r); },
      [this](const jobs::CloneResult& result) {
        progress_label->setText(result.label);
        clone_btn->setEnabled(true);
        fetch_btn->setEnabled(true);
        stop_btn->hide();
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
