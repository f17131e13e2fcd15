/*
 * Runs the page that reads an app list from a chosen tablet or the local library and installs the
 * ticked apps on other tablets. A bench update fills the source menu and the target panel. A fetch
 * fills apps_, which render_apps filters into the list model, and the ticks in app_ticks_ decide
 * what selected_apps hands to the clone button and to the hands-free box. Jobs report back through
 * callbacks that update the widgets. busy_ keeps a fetch and a button-started clone from
 * overlapping, while source_epoch_ tells a fetch result whether its source is still the chosen
 * one.
 */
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
#include "builders.h"
#include "device_panel.h"
#include "dialogs.h"
#include "hands_free.h"
#include "jobs/clone.h"
#include "jobs/targets.h"
#include "log_box.h"
#include "paths.h"
#include "preferences.h"
#include "theme.h"

namespace vek {

namespace {
const PhaseWords ROW_WORDS{QStringLiteral("Cloning..."), QStringLiteral("Cloned")};
}

using adb::DeviceRecord;
using cloner::CloneApp;

// The widgets have to exist before render_apps and apply_bench run, as both use them without a
// null check; render_apps then puts up the "choose a source" message.
ClonerTab::ClonerTab(QWidget* parent, LogBox* log) : QFrame(parent), log_(log) {
  setProperty("role", QStringLiteral("page"));
  build();
  render_apps();
  if (device_service::DeviceService* live = LiveDevicesScope::current()) {
    // The page feeds its target panel itself, so that the menu and the panel always see the
    // same list and the master is excluded before the panel shows it.
    target_panel_->follow(nullptr);
    connect(live, &device_service::DeviceService::bench_changed, this,
            [this](const adb::Bench& bench) { apply_bench(bench, false); });
    // The signal brings only later changes, so the bench as it stands now is applied once by hand.
    apply_bench(live->bench(), false);
  } else {
    // Without a live service the bench is read once here, on the calling thread; after that the
    // refresh button brings updates.
    apply_bench(adb::read_bench(), true);
  }
}

// ---------------------------------------------------------------------------------------------
// Layout

void ClonerTab::build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("App Cloner"),
      QStringLiteral(
          "Copy apps from a master tablet to this PC, then install them on other tablets."));
  QVBoxLayout* left_col = ui::page_column(content);
  QVBoxLayout* right_col = ui::page_column(content);
  build_source(left_col);
  build_apps(left_col);
  build_targets(right_col);
}

void ClonerTab::build_source(QVBoxLayout* column) {
  QLabel* step = ui::section_label(column, QStringLiteral("STEP 1: Select source"));
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 10);
  row->setSpacing(8);
  source_menu_ = ui::option_menu(this);
  source_menu_->setObjectName(QStringLiteral("source_menu"));
  source_menu_->addItem(LOCAL_CACHE_LABEL);
  source_menu_->setAccessibleName(QStringLiteral("Source"));
  step->setBuddy(source_menu_);  // screen readers on Linux name a menu by its label
  source_menu_->setAccessibleDescription(
      QStringLiteral("The master tablet whose apps are fetched, or the local app library"));
  source_refresh_btn_ =
      ui::secondary_button(QString(), QStringLiteral("refresh-cw"), 14, 34, theme::FONT, this);
  source_refresh_btn_->setObjectName(QStringLiteral("source_refresh_btn"));
  source_refresh_btn_->setFixedWidth(36);
  source_refresh_btn_->setProperty("icon_only", true);
  // It shows only an icon.
  source_refresh_btn_->setAccessibleName(QStringLiteral("Refresh sources"));
  source_refresh_btn_->setAccessibleDescription(
      QStringLiteral("Reads the list of tablets that can be the master again"));
  row->addWidget(source_menu_, 1);
  row->addWidget(source_refresh_btn_);
  column->addLayout(row);
  // textActivated fires when the user picks an entry, not when code sets the index, so the rebuild
  // in apply_bench does not come back as a change of source. It also fires when the same entry is
  // picked again, which on_source_changed has to sort out.
  connect(source_menu_, &QComboBox::textActivated, this,
          [this](const QString& label) { on_source_changed(label); });
  connect(source_refresh_btn_, &QPushButton::clicked, this, [this] { refresh_sources(); });
}

void ClonerTab::build_apps(QVBoxLayout* column) {
  ui::section_label(column, QStringLiteral("STEP 2: Fetch and select apps"));
  fetch_btn_ =
      ui::secondary_button(FETCH_LABEL, QStringLiteral("search"), 16, 38, theme::FONT, this);
  fetch_btn_->setObjectName(QStringLiteral("fetch_btn"));
  column->addWidget(fetch_btn_);
  connect(fetch_btn_, &QPushButton::clicked, this, [this] { start_fetch(); });

  search_box_ = new QLineEdit(this);
  search_box_->setObjectName(QStringLiteral("search_box"));
  search_box_->setPlaceholderText(QStringLiteral("Search app name or package..."));
  search_box_->setFont(theme::font(theme::FONT_SM));
  search_box_->setFixedHeight(34);
  search_box_->setEnabled(false);
  search_box_->setAccessibleName(QStringLiteral("Search apps"));
  column->addSpacing(8);
  column->addWidget(search_box_);
  column->addSpacing(8);
  connect(search_box_, &QLineEdit::textChanged, this, [this] { render_apps(); });

  QFrame* card = ui::frame("card", this);
  auto* card_lay = new QVBoxLayout(card);
  card_lay->setContentsMargins(8, 8, 8, 8);
  app_area_ = new QStackedWidget(card);
  // A view draws only the rows on screen, so a master with thousands of apps lists at once.
  app_model_ = new AppListModel(&app_ticks_, this);
  app_model_->setObjectName(QStringLiteral("app_model"));
  app_scroll_ = new QListView(app_area_);
  app_scroll_->setObjectName(QStringLiteral("app_scroll"));
  app_scroll_->setModel(app_model_);
  app_scroll_->setItemDelegate(new AppRowDelegate(app_scroll_));
  app_scroll_->setUniformItemSizes(true);
  app_scroll_->setSelectionMode(QAbstractItemView::NoSelection);
  app_scroll_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  app_scroll_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  app_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  app_scroll_->setFrameShape(QFrame::NoFrame);
  app_scroll_->setAccessibleName(QStringLiteral("Apps"));
  app_scroll_->setMouseTracking(true);
  app_scroll_->viewport()->setAttribute(Qt::WA_Hover);
  app_scroll_->viewport()->setAutoFillBackground(false);
  app_message_ = ui::label(QString(), theme::FONT_SM, "muted", app_area_);
  app_message_->setObjectName(QStringLiteral("app_message"));
  app_message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  app_message_->setContentsMargins(8, 20, 8, 20);
  app_message_->setWordWrap(true);
  app_area_->addWidget(app_scroll_);
  app_area_->addWidget(app_message_);
  card_lay->addWidget(app_area_);
  column->addWidget(card, 1);

  app_count_label_ = ui::label(QString(), theme::FONT_SM, "muted", this);
  app_count_label_->setObjectName(QStringLiteral("app_count_label"));
  app_count_label_->setContentsMargins(0, 6, 0, 0);
  column->addWidget(app_count_label_);
}

void ClonerTab::build_targets(QVBoxLayout* column) {
  ui::section_label(column, QStringLiteral("STEP 3: Select targets and clone"));
  target_panel_ = new DevicePanel(this, true);
  target_panel_->setObjectName(QStringLiteral("target_panel"));
  target_panel_->show_at_least(TARGET_ROWS_IN_VIEW);
  column->addWidget(target_panel_, 1);
  column->addSpacing(8);
  // Comes after the panel is made, because the hands-free hooks are given the target_panel_
  // pointer as it is at that moment.
  build_hands_free(column);

  clone_btn_ = ui::primary_button(CLONE_LABEL, QStringLiteral("copy"), 18, 46, this);
  clone_btn_->setObjectName(QStringLiteral("clone_btn"));
  connect(clone_btn_, &QPushButton::clicked, this, [this] { start_clone(); });
  column->addWidget(clone_btn_);

  progress_ = ui::progress_bar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  column->addSpacing(8);
  progress_label_ = ui::label(IDLE_LABEL, theme::FONT_SM, "muted", this);
  progress_label_->setObjectName(QStringLiteral("progress_label"));
  progress_label_->setWordWrap(true);
  stop_btn_ = ui::stop_button(&clone_job_, this);
  // Stop ends the page's work on every tablet, the hands-free bench's too.
  connect(stop_btn_, &QPushButton::clicked, this, [this] { hands_free_->stop(); });
  column->addLayout(ui::progress_row(progress_, progress_label_, stop_btn_));

  // Below the job's controls, so that at the window's smallest size the targets and the button
  // stay in view and the note is what scrolls.
  column->addSpacing(12);
  QFrame* note = ui::note_box(QStringLiteral("The master device is hidden from this list, so it "
                                             "can never\nbe a target of its own apps."),
                              this);
  note->setObjectName(QStringLiteral("note_box"));
  column->addWidget(note);
}

// ---------------------------------------------------------------------------------------------
// Source and list

void ClonerTab::refresh_sources() {
  // busy_ is not looked at here, so the sources can be read again while a fetch or a clone is
  // under way.
  if (sources_job_.running()) return;
  sources_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return adb::read_bench(); },
      [this](const adb::Bench& bench) { apply_bench(bench, true); });
}

// The menu is searched by text, so this has to give exactly the entry that apply_bench adds. A
// master labelled "Tab 1" that is away gives "Tab 1 (disconnected)".
QString ClonerTab::source_label() const {
  if (!source_) return LOCAL_CACHE_LABEL;
  const QString label = adb::get_device_label(*source_);
  return source_present_ ? label : label + DISCONNECTED_SUFFIX;
}

void ClonerTab::apply_bench(const adb::Bench& bench, bool tick_all) {
  target_panel_->show_bench(bench, tick_all);
  // While adb starts or is down nothing is known of the tablets: menu and choice stay.
  if (bench.adb != adb::AdbState::Running) return;
  source_devices_ = bench.ready;
  if (source_) {
    // The master is followed by its id: its label may change (a second tablet with its serial).
    const std::optional<DeviceRecord> listed =
        adb::find_device(source_devices_, adb::device_id(*source_));
    const bool present = listed.has_value();
    // The kept record is renewed at each update; when the master is away the last known one stays,
    // and source_label and the log name it from that.
    if (present) source_ = *listed;
    if (present != source_present_) {
      source_present_ = present;
      const QString name = adb::device_name(*source_);
      if (present)
        log_->log(QStringLiteral("The master tablet %1 is back.").arg(name),
                  QStringLiteral("info"));
      else
        log_->log(QStringLiteral("The master tablet %1 was disconnected.").arg(name),
                  QStringLiteral("warn"));
    }
  }
  QStringList entries{LOCAL_CACHE_LABEL};
  for (const DeviceRecord& d : source_devices_) entries << adb::get_device_label(d);
  // An absent master is not among the ready tablets, so it gets its own entry at the end. With two
  // ready tablets the menu then holds four entries: the local cache, the two tablets and the
  // disconnected master.
  if (source_ && !source_present_) entries << source_label();
  QStringList before;
  for (int i = 0; i < source_menu_->count(); ++i) before << source_menu_->itemText(i);
  // Rebuilt only when it changed: a live update must not close a menu the technician has open.
  const QSignalBlocker block(source_menu_);
  if (entries != before) {
    source_menu_->clear();
    source_menu_->addItems(entries);
  }
  source_menu_->setCurrentIndex(std::max(0, static_cast<int>(entries.indexOf(source_label()))));
}

void ClonerTab::on_source_changed(const QString& label) {
  const std::optional<DeviceRecord> chosen = resolve_source(label);
  // The local library has no id and gives an empty optional; two empty ones are equal, so picking
  // the library twice counts as no change.
  const auto id = [](const std::optional<DeviceRecord>& d) {
    return d ? std::optional<QString>(adb::device_id(*d)) : std::nullopt;
  };
  if (id(chosen) == id(source_)) return;  // the same source again: its list stays
  // Set before the calls below, since they and the hands-free master hook read source_ to learn
  // which tablet to leave out.
  source_ = chosen;
  source_present_ = true;
  // A fetch under way holds the count from its start. If it began at 3, this makes it 4, and its
  // result is dropped on arrival instead of filling the list of the new source.
  ++source_epoch_;
  target_panel_->set_exclude(id(source_));
  target_panel_->relist();
  // The hands-free line leaves it alone from now on, also where it waits or works.
  if (hands_free_) hands_free_->master_changed();
  apps_.clear();
  fetched_ = false;
  fetch_failed_ = false;
  app_ticks_.clear();
  {
    // Emptying the text must not draw the list on its own; it is drawn once below.
    const QSignalBlocker block(search_box_);
    search_box_->clear();
  }
  search_box_->setEnabled(false);
  render_apps();
}

// The kept source is tried first: while it is away it is missing from source_devices_ and its
// label carries the suffix, so the loop could not find it. A label that matches no tablet, such as
// the local cache entry, gives an empty optional, which stands for the library.
std::optional<DeviceRecord> ClonerTab::resolve_source(const QString& label) const {
  if (source_ && label == source_label()) return source_;
  for (const DeviceRecord& d : source_devices_) {
    if (adb::get_device_label(d) == label) return d;
  }
  return std::nullopt;
}

void ClonerTab::render_apps() {
  const QList<CloneApp> visible = cloner::filter_apps(apps_, search_box_->text());
  if (visible.isEmpty()) {
    // A failed fetch sets fetched_ too, so the failure is tested first; otherwise it would read as
    // a source without apps.
    QString message = fetch_failed_ ? FETCH_FAILED
                      : !fetched_   ? NOT_FETCHED
                      : !source_    ? EMPTY_LOCAL
                                    : EMPTY_DEVICE;
    // Apps are there but the search hides them all, so the messages about the source would
    // mislead. A search of nothing but spaces does not count as one.
    if (!apps_.isEmpty() && !search_box_->text().trimmed().isEmpty()) message = NO_MATCH;
    app_model_->set_apps({});
    app_message_->setText(message);
    app_area_->setCurrentWidget(app_message_);
    app_count_label_->clear();
    return;
  }

  // Only packages without an entry are added, unticked. Existing entries stay as they are, so a
  // tick outlasts a search that hides its row.
  for (const CloneApp& app : visible) {
    if (!app_ticks_.contains(app.package)) app_ticks_.insert(app.package, false);
  }
  app_model_->set_apps(visible);
  app_message_->clear();
  app_area_->setCurrentWidget(app_scroll_);
  app_count_label_->setText(
      QStringLiteral("%1 of %2 app(s) shown").arg(visible.size()).arg(apps_.size()));
}

// Goes through all of apps_, not just the rows on screen: with 3 apps ticked and a search that
// shows 1 of them, all 3 are cloned, in the order of apps_.
QList<CloneApp> ClonerTab::selected_apps() const {
  QList<CloneApp> chosen;
  for (const CloneApp& app : apps_) {
    if (app_ticks_.value(app.package, false)) chosen.append(app);
  }
  return chosen;
}

// ---------------------------------------------------------------------------------------------
// Fetch

void ClonerTab::start_fetch() {
  // busy_ is cleared again in end_fetch_ui, which both branches of the result callback reach. A
  // new branch has to call it as well, or the fetch and clone buttons stay disabled.
  if (busy_) return;
  busy_ = true;
  fetch_btn_->setEnabled(false);
  fetch_btn_->setText(FETCHING_LABEL);
  clone_btn_->setEnabled(false);
  progress_->setRange(0, 0);  // indeterminate: the bar moves on its own
  // Source and epoch are copied now because the source menu stays usable during the fetch, and
  // source_ may be another tablet by the time the result comes.
  const std::optional<DeviceRecord> from = source_;
  const quint64 epoch = source_epoch_;
  jobs::Sinks sinks = log_->job_sinks();
  sinks.ask_before_close = true;
  sinks.uses_cache = !from;  // the library is read from the cache
  fetch_job_ = jobs::start(
      this, std::move(sinks),
      [from, cache = paths::apk_cache_dir()](jobs::Reporter& r) {
        return jobs::fetch_apps(from, cache, r);
      },
      [this, epoch](const jobs::FetchResult& found) {
        if (epoch != source_epoch_) {
          // The list belongs to a source that is no longer chosen: cloning it from the new
          // source would ask the wrong tablet (or the library) for those packages.
          log_->log(QStringLiteral("The source was changed while its apps were read; that list "
                                   "was dropped. Fetch again."),
                    QStringLiteral("warn"));
          // Only the controls need resetting: on_source_changed has already emptied the list and
          // its flags.
          end_fetch_ui();
          return;
        }
        finish_fetch(found.apps, found.failed);
      });
}

// Ticks are dropped even when the same source is fetched again, so each fetched list starts with
// nothing ticked. Text left in the search box still applies, because render_apps reads it, and
// must therefore run after apps_ is replaced.
void ClonerTab::finish_fetch(const QList<CloneApp>& new_apps, bool failed) {
  apps_ = new_apps;
  fetched_ = true;
  fetch_failed_ = failed;
  app_ticks_.clear();
  search_box_->setEnabled(!apps_.isEmpty());
  end_fetch_ui();
  render_apps();
}

// Going from the range 0 to 0 back to 0 to 1000 ends the moving bar and lets it show a fraction
// again.
void ClonerTab::end_fetch_ui() {
  progress_->setRange(0, 1000);
  progress_->setValue(0);
  fetch_btn_->setEnabled(true);
  fetch_btn_->setText(FETCH_LABEL);
  clone_btn_->setEnabled(true);
  busy_ = false;
}

// ---------------------------------------------------------------------------------------------
// Clone job

void ClonerTab::start_clone() {
  if (busy_) return;
  // Both lists are checked before busy_ is set, so the early return leaves the page ready for
  // another try.
  const QList<CloneApp> chosen = selected_apps();
  const QList<DeviceRecord> targets = target_panel_->get_selected();
  if (chosen.isEmpty() || targets.isEmpty()) {
    dialogs::warning(this, QStringLiteral("Nothing to clone"),
                     QStringLiteral("Select a source, at least one app, and at least one target "
                                    "device."));
    return;
  }
  busy_ = true;
  clone_btn_->setEnabled(false);
  fetch_btn_->setEnabled(false);
  target_panel_->clear_states();
  clone_job_ = launch(chosen, targets, [this](const jobs::CloneResult& result) {
    progress_label_->setText(result.label);
    clone_btn_->setEnabled(true);
    fetch_btn_->setEnabled(true);
    busy_ = false;
    // Comes after the result label is set, because with the hands-free box ticked and idle it
    // replaces that text with the waiting message.
    work_changed();
  });
}

// Serves both the clone button and the hands-free box, which share the one progress bar, label and
// Stop button. Source and settings are read here, at the start, so choosing another source later
// does not redirect a job already started.
jobs::Job ClonerTab::launch(const QList<CloneApp>& apps, const QList<DeviceRecord>& targets,
                            std::function<void(const jobs::CloneResult&)> done,
                            const std::function<void(jobs::Sinks&)>& more) {
  ui::set_fraction(progress_, 0.0);
  ui::offer_stop(stop_btn_);
  jobs::CloneInput input{apps,
                         targets,
                         source_,
                         paths::apk_cache_dir(),
                         preferences::tablets_at_once(),
                         target_panel_->adb_down()};
  jobs::Sinks sinks = log_->job_sinks(QStringLiteral("clone"));
  sinks.ask_before_close = true;
  sinks.uses_cache = true;
  // For targets A and B the job claims A, B and the master; when the apps come from the library it
  // claims A and B alone.
  for (const DeviceRecord& d : targets) sinks.claim << adb::device_id(d);
  // The master is read from: the job holds it for its pulls.
  if (source_) sinks.claim << adb::device_id(*source_);
  sinks.row = [this](const QString& device, jobs::Phase phase, const QString& reason) {
    show_phase(target_panel_, device, phase, reason, ROW_WORDS);
  };
  sinks.progress = [this](double fraction, const QString& message) {
    show_progress(fraction, message);
  };
  // Runs once the page's own sinks are in place and before they are moved into the job, so a
  // caller can add to them or replace them.
  if (more) more(sinks);
  return jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::clone_apps(input, r); },
      std::move(done));
}

void ClonerTab::build_hands_free(QVBoxLayout* column) {
  StationHooks hooks;
  // Starts a job for a single tablet. busy_ is neither checked nor set, so this can run beside a
  // fetch or a button-started clone, and the job is returned to the box instead of being stored in
  // clone_job_.
  hooks.start = [this](const DeviceRecord& tablet, std::function<void(bool)> ended) {
    // Shared by two callbacks that outlive this call: the sinks are set up with the tally when the
    // job is launched, and the done callback reads from it whether the tablet passed.
    auto tally = std::make_shared<StepTally>();
    // With no app ticked the job fails the tablet and says so.
    return launch(
        selected_apps(), {tablet},
        [tally, ended](const jobs::CloneResult&) { ended(tally->passed()); },
        [tally](jobs::Sinks& sinks) { tally_results(sinks, tally); });
  };
  panel_hooks(hooks, log_, target_panel_, QStringLiteral("clone"), ROW_WORDS, [this] {
    QStringList subjects;
    for (const CloneApp& app : selected_apps()) subjects << app.package;
    // With nothing ticked the list still gets one blank entry, so the receiver does not see an
    // empty list; two ticked apps give their two package names.
    if (subjects.isEmpty()) subjects << QString();
    return subjects;
  });
  hooks.changed = [this] { work_changed(); };
  // The master is never a target of its own apps, nor a new tablet.
  hooks.master = [this] { return source_; };
  hands_free_ =
      new StationBox(this, handsfree::Step::Clone, CLONE_HANDS_FREE_TEXT, column, std::move(hooks));
  column->addSpacing(8);
}

// Does nothing while a button-started clone runs or the hands-free box is busy, so Stop and the
// progress text stay. Once both are idle, Stop is hidden. The idle text replaces only the waiting
// message: after a clone with the box unticked, its result stays readable.
void ClonerTab::work_changed() {
  if (clone_job_.running() || hands_free_->busy()) return;
  stop_btn_->hide();
  if (hands_free_->ticked())
    progress_label_->setText(WAITING_FOR_TABLETS);
  else if (progress_label_->text() == WAITING_FOR_TABLETS)
    progress_label_->setText(IDLE_LABEL);
}

void ClonerTab::show_progress(double fraction, const QString& message) {
  ui::set_fraction(progress_, fraction);
  progress_label_->setText(message);
}

}  // namespace vek
